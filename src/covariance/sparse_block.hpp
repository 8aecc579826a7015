#pragma once
// Covariance blocks and the sparse arithmetic on them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv::cov {

// A block's arrays while a kernel fills them, holding no promise of their own: a
// SparseBlock is made from them once they describe one.
struct CsrParts {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<std::int64_t> indptr = {0};
  std::vector<std::int64_t> indices;
  std::vector<double> data;
  std::int64_t pointer_base = 0;

  std::int64_t nnz() const noexcept { return static_cast<std::int64_t>(data.size()); }
};

// One block in compressed sparse row form: row r holds the entries at positions
// row_pointers()[r] .. row_pointers()[r + 1] - 1 of column_indices() and values().
// It keeps, from construction on: rows + 1 row pointers, the first 0, never
// decreasing, the last nnz(); as many values as column indices; the columns of
// each row strictly ascending, each in 0 .. cols - 1. 64-bit signed indices: an
// array axis (npy_intp) or an Arrow row (u32) always fits. (A small type of our own
// rather than a library matrix: blocks move in and out of maps, and must move, not
// copy.)
class SparseBlock {
 public:
  using Index = std::int64_t;

  // 0 x 0.
  SparseBlock() = default;
  // Takes over the arrays of `parts` (moved, never copied), which must describe a
  // block: builds with debug checks verify every promise above. Data from a caller
  // is validated before it comes here.
  explicit SparseBlock(CsrParts parts) noexcept;

  Index rows() const noexcept { return rows_; }
  Index cols() const noexcept { return cols_; }
  Index nnz() const noexcept { return static_cast<Index>(data_.size()); }
  std::span<const Index> row_pointers() const noexcept { return indptr_; }
  std::span<const Index> column_indices() const noexcept { return indices_; }
  std::span<const double> values() const noexcept { return data_; }
  // The row pointers as handed in and out are row_pointers()[r] + pointer_base().
  // Every block the store builds has base 0; a restored block keeps the first row
  // pointer of its Arrow row (which need not be 0), so that writing it and reading
  // it out give the pointers it came with. Arithmetic uses row_pointers(), which
  // always start at 0.
  Index pointer_base() const noexcept { return pointer_base_; }

 private:
  Index rows_ = 0;
  Index cols_ = 0;
  std::vector<Index> indptr_ = {0};
  std::vector<Index> indices_;
  std::vector<double> data_;
  Index pointer_base_ = 0;
};

// A float64 array read in place. `origin` is the element whose indices are all 0;
// strides are in bytes and may be negative, zero or not a multiple of 8. Elements
// are read with memcpy, so unaligned and byte-strided views are read correctly.
struct DenseView {
  const std::byte* origin = nullptr;
  std::span<const std::int64_t> shape;
  std::span<const std::int64_t> byte_strides;
};

// Values at or below this magnitude (and NaN) are never stored.
inline constexpr double kStoreThreshold = 1e-12;
inline bool kept(double x) noexcept { return x > kStoreThreshold || x < -kStoreThreshold; }

// A result that may hold more entries than this has them counted before it is made,
// and allocated at once: a size that no memory can hold is then refused, with an
// AllocationFailure naming it, before anything large is written. (A view of a few
// bytes may have any number of elements, and a product of small blocks any number of
// entries.) Smaller results collect their entries as they come. The overloads that
// take `counted_entries` let tests take the counted path with small inputs; it gives
// the same block.
inline constexpr std::int64_t kCountedEntries = std::int64_t{1} << 26;

// "of shape (rows, cols) with nnz stored values": a block as the messages that refuse
// to hand it out name it.
std::string shape_and_count_text(std::int64_t rows, std::int64_t cols, std::int64_t nnz);

// Rank 2: (d0, d1) block; rank 1: n x 1 column; any other rank: 0 x 0.
SparseBlock dense_to_csr(const DenseView& view);
SparseBlock dense_to_csr(const DenseView& view, std::int64_t counted_entries);
// The same block, with the rows of a large two-axis array split across the worker pool.
SparseBlock dense_to_csr_pooled(const DenseView& view);
SparseBlock dense_to_csr_pooled(const DenseView& view, std::int64_t counted_entries);
// n x n with element k (logical row-major order over all axes) at (k, k).
SparseBlock diagonal_to_csr(const DenseView& view);
SparseBlock diagonal_to_csr(const DenseView& view, std::int64_t counted_entries);

// A block with no stored values; a shape whose row pointers no allocation can hold
// throws std::bad_alloc.
SparseBlock empty_block(std::int64_t rows, std::int64_t cols);

// Every stored entry, explicit zeros included, with ascending columns per row. A large
// block is split across the worker pool by rows. Needs no more memory than the result
// and, split, counts bounded by the entries.
SparseBlock transposed(const SparseBlock& m);

// Equal shapes required. The union of both patterns without the entries whose
// sum compares equal to zero; NaN stays. The left operand is `a`.
SparseBlock sum_dropping_zeros(const SparseBlock& a, const SparseBlock& b);

// Knobs of the product kernel; the defaults serve the store, tests vary them to
// show that the result does not depend on them.
struct ProductTuning {
  std::int64_t dense_workspace_limit = std::int64_t{1} << 18;  // columns; above: sort per row
  std::int64_t serial_flops = std::int64_t{1} << 15;           // below: no pool
  std::size_t chunks_per_thread = 4;
  std::int64_t reserved_entries = std::int64_t{1} << 23;  // per chunk up front; beyond, it grows
  std::int64_t counted_entries = kCountedEntries;         // above this bound: counted, made in place
};

// a.cols() == b.rows() required. An entry wherever some k pairs (r, k) of `a` with
// (k, c) of `b`, explicit zeros included; each entry sums its products in ascending
// k, starting from +0.0 (a zero-filled accumulator), so an entry whose products are
// all -0.0 (an explicit zero times a negative value) comes out +0.0. Rows are split
// across the worker pool, each row computed whole by one worker, so the split never
// changes a bit. A result that may exceed `counted_entries` is counted row by row
// first and made in one allocation; one that cannot be allocated throws
// AllocationFailure ("the entries of a block product") before any row is computed.
SparseBlock multiply(const SparseBlock& a, const SparseBlock& b, const ProductTuning& tuning = {});

}  // namespace qv::cov
