#include "covariance/sparse_block.hpp"

#include <sys/mman.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "covariance/csr_transpose.hpp"
#include "support/allocation.hpp"
#include "support/debug_assert.hpp"
#include "support/text.hpp"
#include "support/worker_pool.hpp"

namespace qv::cov {
inline namespace sparse_block_cpp {
namespace {

using Index = std::int64_t;

// Below these sizes a split across the pool costs more than it saves.
constexpr Index kPooledEntries = Index{1} << 16;
constexpr Index kPooledElements = Index{1} << 18;

double read_f64(const std::byte* p) noexcept {
  double x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

constexpr std::string_view kRowPointers = "the row pointers of a block";
constexpr std::string_view kEntries = "the entries of a block";
constexpr std::string_view kProductEntries = "the entries of a block product";
constexpr std::uint64_t kEntryBytes = sizeof(Index) + sizeof(double);  // a column and a value

// The machine's memory and swap together, in bytes; 0 when unknown.
std::uint64_t machine_bytes() noexcept {
  static const std::uint64_t bytes = [] {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::uint64_t{0};
    return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
  }();
  return bytes;
}

// Refuses `count` elements of `element_bytes` when, with `held` bytes of the same
// block, they exceed the machine's memory and swap: the allocator judges one request
// at a time and, overcommitting, may grant each vector of a block what the block as
// a whole could never have, to be ended by the out-of-memory killer once written.
void refuse_beyond_machine(std::string_view what, std::uint64_t count, std::uint64_t element_bytes,
                           std::uint64_t held) {
  const std::uint64_t machine = machine_bytes();
  const long double bytes = static_cast<long double>(count) * element_bytes + static_cast<long double>(held);
  if (machine != 0 && bytes > static_cast<long double>(machine)) throw_allocation_failure(what, count, element_bytes);
}

// Room for the row pointers of `rows` rows: a zero-size array, or a restored block
// read transposed, may have an axis of any length.
std::vector<Index> row_pointers(Index rows) {
  const std::uint64_t count = static_cast<std::uint64_t>(rows) + 1;
  refuse_beyond_machine(kRowPointers, count, sizeof(Index), 0);
  std::vector<Index> indptr;
  reserve_sized(indptr, count, kRowPointers);
  indptr.push_back(0);
  return indptr;
}

// Room for exactly `count` entries in `m`, both vectors allocated before either is
// written, so that a count no memory can hold fails here, having written nothing.
void reserve_entries(CsrParts& m, Index count, std::string_view what) {
  const auto n = static_cast<std::uint64_t>(count);
  if (n > m.indices.max_size()) throw_allocation_failure(what, n, kEntryBytes);
  refuse_beyond_machine(what, n, kEntryBytes, m.indptr.capacity() * sizeof(Index));
  sized_allocation(what, n, kEntryBytes, [&] {
    m.indices.reserve(static_cast<std::size_t>(n));
    m.data.reserve(static_cast<std::size_t>(n));
  });
}

Index saturating_mul(Index a, Index b) noexcept {
  Index p;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<Index>::max() : p;
}

Index saturating_add(Index a, Index b) noexcept {
  Index s;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<Index>::max() : s;
}

// Parts to split a task into: a few per thread of the pool, or 1 without one.
std::size_t pool_parts(std::size_t per_thread) {
  const std::size_t threads = pool_size();
  return threads == 1 ? 1 : threads * std::max<std::size_t>(1, per_thread);
}

// Makes `v` hold `n` values, the new ones zero. The first touch of fresh memory is
// where the kernel zeroes it, which for a large buffer costs more than the
// arithmetic that fills it: the new part is given leave to be backed by huge pages
// (as NumPy does for large arrays), which fault once per 2 MiB instead of once per
// 4 KiB, and is first touched by the pool, so that the kernel's zeroing is spread
// too. (The allocation has already created the elements the pool writes; resize then
// only writes them again.) The values `v` holds already are kept.
template <class T>
void resize_large(std::vector<T>& v, std::size_t n) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::size_t kept_bytes = v.size() * sizeof(T), bytes = n * sizeof(T);
  if (n > v.size() && bytes - kept_bytes >= 2 * kHuge) {
    if (n > v.capacity()) v.reserve(n);
    auto* begin = reinterpret_cast<std::byte*>(v.data()) + kept_bytes;
    const std::size_t fresh = bytes - kept_bytes;
    const auto address = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = (address + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (address + fresh) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only
    const std::size_t parts = std::min(pool_parts(1), fresh / kHuge);
    if (parts > 1) {
      run_on_pool(parts, [&](std::size_t i) {
        const std::size_t from = fresh / parts * i, to = i + 1 == parts ? fresh : fresh / parts * (i + 1);
        std::memset(begin + from, 0, to - from);
      });
    }
  }
  v.resize(n);
}

// The boundaries 0 = b0 < b1 < ... = rows (one range when rows is 0) of at most
// `parts` row ranges of about equal work, where prefix[r] is the work of the rows
// before r (rows + 1 entries).
std::vector<Index> balanced_ranges(std::span<const Index> prefix, std::size_t parts) {
  const Index rows = static_cast<Index>(prefix.size()) - 1;
  const auto total = static_cast<double>(prefix.back());
  std::vector<Index> bounds{0};
  bounds.reserve(parts + 1);
  for (std::size_t i = 1; i < parts && rows > 1; ++i) {
    const auto target = static_cast<Index>(total * static_cast<double>(i) / static_cast<double>(parts));
    const auto at = std::lower_bound(prefix.begin() + bounds.back() + 1, prefix.end() - 1, target);
    const auto r = static_cast<Index>(at - prefix.begin());
    if (r > bounds.back() && r < rows) bounds.push_back(r);
  }
  bounds.push_back(rows);
  return bounds;
}

// Rows first_row .. end_row - 1 of a result, made by one task: their entries, and
// after each row the number of entries so far.
struct Chunk {
  Index first_row = 0, end_row = 0;
  std::vector<Index> row_ends;
  std::vector<Index> indices;
  std::vector<double> data;
};

std::vector<Chunk> chunks_of(const std::vector<Index>& bounds) {
  std::vector<Chunk> chunks(bounds.size() - 1);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    chunks[i].first_row = bounds[i];
    chunks[i].end_row = bounds[i + 1];
    chunks[i].row_ends.reserve(static_cast<std::size_t>(bounds[i + 1] - bounds[i]));
  }
  return chunks;
}

// The block made of consecutive chunks. A lone chunk hands over its vectors unless
// they hold much more room than values (a copy costs less than a fresh allocation
// touched twice); several are copied in parallel.
SparseBlock assemble(Index rows, Index cols, std::vector<Chunk>& chunks) {
  CsrParts m{rows, cols, row_pointers(rows), {}, {}};
  for (const Chunk& c : chunks) {
    const Index base = m.indptr.back();
    for (Index end : c.row_ends) m.indptr.push_back(base + end);
  }
  const Index nnz = m.indptr.back();
  const std::size_t slack = chunks[0].data.size() / 2 + static_cast<std::size_t>(cols) + 64;
  if (chunks.size() == 1 && chunks[0].data.capacity() <= chunks[0].data.size() + slack) {
    m.indices = std::move(chunks[0].indices);
    m.data = std::move(chunks[0].data);
    return SparseBlock(std::move(m));
  }
  if (nnz < kPooledEntries) {
    m.indices.reserve(static_cast<std::size_t>(nnz));
    m.data.reserve(static_cast<std::size_t>(nnz));
    for (Chunk& c : chunks) {
      m.indices.insert(m.indices.end(), c.indices.begin(), c.indices.end());
      m.data.insert(m.data.end(), c.data.begin(), c.data.end());
      c = Chunk{};  // each chunk released once copied
    }
    return SparseBlock(std::move(m));
  }
  resize_large(m.indices, static_cast<std::size_t>(nnz));
  resize_large(m.data, static_cast<std::size_t>(nnz));
  run_on_pool(chunks.size(), [&](std::size_t i) {
    Chunk& c = chunks[i];
    const auto at = static_cast<std::ptrdiff_t>(m.indptr[static_cast<std::size_t>(c.first_row)]);
    std::copy(c.indices.begin(), c.indices.end(), m.indices.begin() + at);
    std::copy(c.data.begin(), c.data.end(), m.data.begin() + at);
    c = Chunk{};
  });
  return SparseBlock(std::move(m));
}

// Writes values one after the other into memory counted beforehand, from position n
// on, taking them as a vector takes them.
template <class T>
struct Cursor {
  T* base;
  std::size_t n;
  void push_back(T v) { base[n++] = v; }
  std::size_t size() const { return n; }
};

// The loops that read every element are kept apart from the code around them, which
// would otherwise crowd their counters out of registers (a tenth of the time of a
// small array), and start on a cache line, so that where the code around them ends
// cannot split their inner loop across two (a third of the time of a sparse array).
//
// Rows first .. end - 1 of a two-axis view: the kept entries of each row appended,
// then the number of entries so far appended to `ends`. Vectors, or cursors over a
// block's counted places.
template <class Indices, class Values, class Ends>
[[gnu::noinline, gnu::aligned(64)]] void convert_rows(const DenseView& view, Index first, Index end, Indices& indices,
                                                      Values& data, Ends& ends) {
  const Index cols = view.shape[1], s0 = view.byte_strides[0], s1 = view.byte_strides[1];
  for (Index j = first; j < end; ++j) {
    const std::byte* row = view.origin + j * s0;
    for (Index i = 0; i < cols; ++i) {
      const double x = read_f64(row + i * s1);
      if (kept(x)) {
        indices.push_back(i);
        data.push_back(x);
      }
    }
    ends.push_back(static_cast<Index>(data.size()));
  }
}

// Element k of a one-axis view becomes entry (k, 0) of `m` when kept.
[[gnu::noinline, gnu::aligned(64)]] void convert_column(const std::byte* origin, Index stride, Index n, CsrParts& m) {
  for (Index k = 0; k < n; ++k) {
    const double x = read_f64(origin + k * stride);
    if (kept(x)) {
      m.indices.push_back(0);
      m.data.push_back(x);
    }
    m.indptr.push_back(m.nnz());
  }
}

// visit(address, k) for every element of `view` in logical row-major order (last
// index fastest), whatever the strides; k counts the elements visited before.
template <class Visit>
void for_each_element(const DenseView& view, Visit visit) {
  const std::size_t rank = view.shape.size();
  if (std::find(view.shape.begin(), view.shape.end(), 0) != view.shape.end()) return;
  if (rank == 0) {
    visit(view.origin, Index{0});
    return;
  }
  // Odometer over the outer axes; the last axis is walked by the inner loop.
  std::vector<Index> at(rank, 0);
  const Index inner = view.shape[rank - 1], inner_stride = view.byte_strides[rank - 1];
  const std::byte* base = view.origin;
  for (Index k = 0;; k += inner) {
    for (Index i = 0; i < inner; ++i) visit(base + i * inner_stride, k + i);
    std::size_t axis = rank - 1;
    for (;;) {
      if (axis == 0) return;
      --axis;
      if (++at[axis] < view.shape[axis]) {
        base += view.byte_strides[axis];
        break;
      }
      base -= view.byte_strides[axis] * (view.shape[axis] - 1);
      at[axis] = 0;
    }
  }
}

// Element k of `view` becomes entry (k, k) of `m` when kept.
[[gnu::noinline, gnu::aligned(64)]] void convert_diagonal(const DenseView& view, CsrParts& m) {
  for_each_element(view, [&m](const std::byte* p, Index k) {
    const double x = read_f64(p);
    if (kept(x)) {
      m.indices.push_back(k);
      m.data.push_back(x);
    }
    m.indptr.push_back(m.nnz());
  });
}

// The number of elements of `view` that the threshold keeps. An axis of stride 0
// repeats what the others hold, so it is counted once and multiplied: a broadcast
// view of a few bytes may have any number of elements, and its block is refused at
// once rather than after reading them all.
Index count_kept(const DenseView& view) {
  std::vector<Index> shape, strides;
  Index repeat = 1;
  for (std::size_t axis = 0; axis < view.shape.size(); ++axis) {
    if (view.byte_strides[axis] == 0) {
      repeat = saturating_mul(repeat, view.shape[axis]);
    } else {
      shape.push_back(view.shape[axis]);
      strides.push_back(view.byte_strides[axis]);
    }
  }
  if (repeat == 0) return 0;
  Index n = 0;
  for_each_element(DenseView{view.origin, shape, strides}, [&](const std::byte* p, Index) { n += kept(read_f64(p)); });
  return saturating_mul(n, repeat);
}

// The arrays of a block with no stored values.
CsrParts empty_parts(Index rows, Index cols) {
  CsrParts m{rows, cols, row_pointers(rows), {}, {}};
  m.indptr.resize(static_cast<std::size_t>(rows) + 1, 0);
  return m;
}

}  // namespace
}  // namespace sparse_block_cpp

SparseBlock::SparseBlock(CsrParts parts) noexcept
    : rows_(parts.rows),
      cols_(parts.cols),
      indptr_(std::move(parts.indptr)),
      indices_(std::move(parts.indices)),
      data_(std::move(parts.data)),
      pointer_base_(parts.pointer_base) {
  QV_DEBUG_ASSERT(rows_ >= 0 && cols_ >= 0);
  QV_DEBUG_ASSERT(indptr_.size() == static_cast<std::size_t>(rows_) + 1);
  QV_DEBUG_ASSERT(indptr_.front() == 0 && indptr_.back() == nnz());
  QV_DEBUG_ASSERT(indices_.size() == data_.size());
  if constexpr (kDebugChecks) {
    for (std::size_t r = 0; r < static_cast<std::size_t>(rows_); ++r) {
      QV_DEBUG_ASSERT(indptr_[r] <= indptr_[r + 1]);
      for (Index p = indptr_[r]; p < indptr_[r + 1]; ++p) {
        const Index c = indices_[static_cast<std::size_t>(p)];
        QV_DEBUG_ASSERT(c >= 0 && c < cols_);
        QV_DEBUG_ASSERT(p == indptr_[r] || indices_[static_cast<std::size_t>(p) - 1] < c);
      }
    }
  }
}

std::string shape_and_count_text(Index rows, Index cols, Index nnz) {
  return "of shape " + pair_text(rows, cols) + " with " + std::to_string(nnz) + " stored values";
}

SparseBlock empty_block(Index rows, Index cols) { return SparseBlock(empty_parts(rows, cols)); }

SparseBlock dense_to_csr(const DenseView& view) { return dense_to_csr(view, kCountedEntries); }

SparseBlock dense_to_csr(const DenseView& view, Index counted_entries) {
  if (view.shape.size() == 1) {
    const Index n = view.shape[0], stride = view.byte_strides[0];
    CsrParts m{n, 1, row_pointers(n), {}, {}};
    if (n > counted_entries) reserve_entries(m, count_kept(view), kEntries);
    convert_column(view.origin, stride, n, m);
    return SparseBlock(std::move(m));
  }
  if (view.shape.size() != 2) return SparseBlock();
  CsrParts m{view.shape[0], view.shape[1], row_pointers(view.shape[0]), {}, {}};
  if (saturating_mul(m.rows, m.cols) > counted_entries) {
    const Index count = count_kept(view);
    reserve_entries(m, count, kEntries);
    if (count == 0) {  // nothing to read the elements for
      m.indptr.resize(static_cast<std::size_t>(m.rows) + 1, 0);
      return SparseBlock(std::move(m));
    }
  }
  convert_rows(view, 0, m.rows, m.indices, m.data, m.indptr);
  return SparseBlock(std::move(m));
}

SparseBlock dense_to_csr_pooled(const DenseView& view) { return dense_to_csr_pooled(view, kCountedEntries); }

SparseBlock dense_to_csr_pooled(const DenseView& view, Index counted_entries) {
  if (view.shape.size() != 2 || view.shape[0] < 2 || view.shape[0] * view.shape[1] < kPooledElements ||
      pool_size() == 1) {
    return dense_to_csr(view, counted_entries);
  }
  const Index rows = view.shape[0], cols = view.shape[1];
  const auto parts = static_cast<Index>(std::min<std::size_t>(pool_parts(4), static_cast<std::size_t>(rows)));
  std::vector<Index> bounds;
  for (Index i = 0; i <= parts; ++i) bounds.push_back(rows / parts * i + std::min(i, rows % parts));
  if (saturating_mul(rows, cols) <= counted_entries) {
    std::vector<Chunk> chunks = chunks_of(bounds);
    run_on_pool(chunks.size(), [&](std::size_t i) {
      Chunk& c = chunks[i];
      convert_rows(view, c.first_row, c.end_row, c.indices, c.data, c.row_ends);
    });
    return assemble(rows, cols, chunks);
  }
  // Each range of rows counts its entries, all are allocated at once, then each
  // range writes its rows in place.
  CsrParts m{rows, cols, row_pointers(rows), {}, {}};
  std::vector<Index> starts(bounds.size(), 0);  // starts[i + 1]: first the count of range i
  run_on_pool(bounds.size() - 1, [&](std::size_t i) {
    const Index shape[] = {bounds[i + 1] - bounds[i], cols};
    starts[i + 1] = count_kept(DenseView{view.origin + bounds[i] * view.byte_strides[0], shape, view.byte_strides});
  });
  for (std::size_t i = 1; i < starts.size(); ++i) starts[i] = saturating_add(starts[i], starts[i - 1]);
  const Index nnz = starts.back();
  reserve_entries(m, nnz, kEntries);
  resize_large(m.indices, static_cast<std::size_t>(nnz));
  resize_large(m.data, static_cast<std::size_t>(nnz));
  m.indptr.resize(static_cast<std::size_t>(rows) + 1);
  if (nnz == 0) return SparseBlock(std::move(m));
  run_on_pool(bounds.size() - 1, [&](std::size_t i) {
    const auto start = static_cast<std::size_t>(starts[i]);
    Cursor<Index> indices{m.indices.data(), start}, ends{m.indptr.data() + bounds[i] + 1, 0};
    Cursor<double> data{m.data.data(), start};
    convert_rows(view, bounds[i], bounds[i + 1], indices, data, ends);
  });
  return SparseBlock(std::move(m));
}

SparseBlock diagonal_to_csr(const DenseView& view) { return diagonal_to_csr(view, kCountedEntries); }

SparseBlock diagonal_to_csr(const DenseView& view, Index counted_entries) {
  Index n = 1;
  for (Index d : view.shape) n = d == 0 ? 0 : n * d;  // the array's own size: cannot overflow
  if (n == 0) return SparseBlock();
  CsrParts m{n, n, row_pointers(n), {}, {}};
  if (n > counted_entries) reserve_entries(m, count_kept(view), kEntries);
  convert_diagonal(view, m);
  return SparseBlock(std::move(m));
}

SparseBlock transposed(const SparseBlock& m) {
  CsrParts t = empty_parts(m.cols(), m.rows());
  const Index nnz = m.nnz();
  reserve_entries(t, nnz, kEntries);
  resize_large(t.indices, static_cast<std::size_t>(nnz));
  resize_large(t.data, static_cast<std::size_t>(nnz));
  // A stable counting sort by column. Split across the pool, each range of source
  // rows counts its columns apart and writes behind the ranges before it, so every
  // row of the result still lists its columns (the source rows) ascending.
  std::size_t parts = nnz < kPooledEntries ? 1 : pool_parts(2);
  while (parts > 1 && static_cast<Index>(parts) * m.cols() > 4 * nnz) parts /= 2;  // counts would outweigh entries
  const std::vector<Index> bounds = balanced_ranges(m.row_pointers(), parts);
  parts = bounds.size() - 1;
  const auto cols = static_cast<std::size_t>(m.cols());
  if (parts == 1) {
    transpose_serial<Index, Index>(m.row_pointers(), m.column_indices(), m.values(), m.rows(), t.indptr,
                                   t.indices.data(), t.data.data());
    return SparseBlock(std::move(t));
  }
  // next[i * cols + c]: first the count of column c in range i, then where range i
  // writes its next entry of column c.
  std::vector<Index> next = sized_vector<Index>(static_cast<std::uint64_t>(parts) * cols, 0, kRowPointers);
  run_on_pool(parts, [&](std::size_t i) {
    const auto from = static_cast<std::size_t>(m.row_pointers()[static_cast<std::size_t>(bounds[i])]);
    const auto to = static_cast<std::size_t>(m.row_pointers()[static_cast<std::size_t>(bounds[i + 1])]);
    count_columns(m.column_indices().subspan(from, to - from), next.data() + i * cols);
  });
  Index at = 0;
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t i = 0; i < parts; ++i) {
      const Index n = next[i * cols + c];
      next[i * cols + c] = at;
      at += n;
    }
    t.indptr[c + 1] = at;
  }
  run_on_pool(parts, [&](std::size_t i) {
    scatter_rows(m.row_pointers(), m.column_indices(), m.values(), bounds[i], bounds[i + 1], next.data() + i * cols,
                 t.indices.data(), t.data.data());
  });
  return SparseBlock(std::move(t));
}

SparseBlock sum_dropping_zeros(const SparseBlock& a, const SparseBlock& b) {
  CsrParts m{a.rows(), a.cols(), row_pointers(a.rows()), {}, {}};
  m.indices.reserve(static_cast<std::size_t>(std::max(a.nnz(), b.nnz())));
  m.data.reserve(m.indices.capacity());
  auto emit = [&](Index c, double v) {
    if (v == 0.0) return;
    m.indices.push_back(c);
    m.data.push_back(v);
  };
  const Index *ap = a.row_pointers().data(), *ai = a.column_indices().data();
  const Index *bp = b.row_pointers().data(), *bi = b.column_indices().data();
  const double *av = a.values().data(), *bv = b.values().data();
  for (std::size_t r = 0; r < static_cast<std::size_t>(a.rows()); ++r) {
    Index p = ap[r], pe = ap[r + 1], q = bp[r], qe = bp[r + 1];
    while (p < pe && q < qe) {
      if (ai[p] < bi[q]) {
        emit(ai[p], av[p]);
        ++p;
      } else if (bi[q] < ai[p]) {
        emit(bi[q], bv[q]);
        ++q;
      } else {
        emit(ai[p], av[p] + bv[q]);
        ++p;
        ++q;
      }
    }
    for (; p < pe; ++p) emit(ai[p], av[p]);
    for (; q < qe; ++q) emit(bi[q], bv[q]);
    m.indptr.push_back(m.nnz());
  }
  return SparseBlock(std::move(m));
}

inline namespace sparse_block_cpp {
namespace {

// A dense accumulator over the result's columns. `acc` holds +0.0 wherever `seen`
// is 0, so that adding the first product to it gives that product plus +0.0.
struct Workspace {
  explicit Workspace(Index cols)
      : acc(static_cast<std::size_t>(cols)),
        seen(static_cast<std::size_t>(cols)),
        touched(static_cast<std::size_t>(cols) + 1) {}
  std::vector<double> acc;
  std::vector<unsigned char> seen;
  std::vector<Index> touched;
};

// A workspace per column pays off unless the result is very wide or the rows form
// few products; both ways give the same bits.
bool dense_workspace(Index cols, Index chunk_work, const ProductTuning& tuning) {
  return cols <= tuning.dense_workspace_limit && cols <= std::max<Index>(4096, 8 * chunk_work);
}

// Where a task writes the rows it computes: entries go through indices() and
// values(), after room() for as many as are about to be written.
//
// GrownRows: buffers of the task's own, grown as rows come and cut to the entries
// at the end.
class GrownRows {
 public:
  static constexpr bool kCounted = false;
  explicit GrownRows(Chunk& chunk) : c_(chunk) {}
  void room(Index n) {
    const auto size = static_cast<Index>(c_.data.size());
    if (used_ + n <= size) return;
    const auto grown = static_cast<std::size_t>(std::max(used_ + n, 2 * size));
    resize_large(c_.indices, grown);
    resize_large(c_.data, grown);
  }
  Index* indices() { return c_.indices.data() + used_; }
  double* values() { return c_.data.data() + used_; }
  void advance(Index n) { used_ += n; }
  void end_row() { c_.row_ends.push_back(used_); }
  void finish() {
    c_.indices.resize(static_cast<std::size_t>(used_));
    c_.data.resize(static_cast<std::size_t>(used_));
  }
  Index row_entries(std::size_t) const { return 0; }

 private:
  Chunk& c_;
  Index used_ = 0;
};

// PlacedRows: the rows' own places in the result, whose row pointers were counted
// beforehand; nothing may be written past a row's last entry, where another task
// may be writing.
class PlacedRows {
 public:
  static constexpr bool kCounted = true;
  PlacedRows(CsrParts& m, Index first_row)
      : indices_(m.indices.data()),
        values_(m.data.data()),
        indptr_(m.indptr.data()),
        at_(m.indptr[static_cast<std::size_t>(first_row)]) {}
  void room(Index) {}
  Index* indices() { return indices_ + at_; }
  double* values() { return values_ + at_; }
  void advance(Index n) { at_ += n; }
  void end_row() {}
  void finish() {}
  Index row_entries(std::size_t r) const { return indptr_[r + 1] - indptr_[r]; }

 private:
  Index* indices_;
  double* values_;
  const Index* indptr_;
  Index at_;
};

// `out` is taken by value, so that its position stays in a register.
template <class Out>
void multiply_rows(const SparseBlock& a, const SparseBlock& b, std::span<const Index> work, Index first_row,
                   Index end_row, Out out, const ProductTuning& tuning) {
  const Index *ap = a.row_pointers().data(), *ai = a.column_indices().data();
  const Index *bp = b.row_pointers().data(), *bi = b.column_indices().data();
  const double *av = a.values().data(), *bv = b.values().data();
  const Index cols = b.cols();
  const auto first = static_cast<std::size_t>(first_row), end = static_cast<std::size_t>(end_row);

  if (dense_workspace(cols, work[end] - work[first], tuning)) {
    // The entries are written through pointers, into room made before each row for
    // as many as it may write; the buffers are cut to the entries at the end.
    if constexpr (!Out::kCounted) {
      Index bound = cols;  // no row holds more entries than columns or than products
      for (std::size_t r = first; r < end; ++r) bound += std::min(cols, work[r + 1] - work[r]);
      out.room(std::min(bound, tuning.reserved_entries));
    }
    Workspace ws(cols);
    double* acc = ws.acc.data();
    unsigned char* seen = ws.seen.data();
    Index* touched = ws.touched.data();
    // Lists the row's columns in order by scanning the markers of all of them, without
    // a branch per column: every column is written and only the seen ones are kept.
    // Placed, the scan stops at the row's last entry instead of writing past it.
    auto emit_by_scan = [&](std::size_t r) {
      out.room(cols);
      Index* to_index = out.indices();
      double* to_value = out.values();
      Index n = 0;
      if constexpr (Out::kCounted) {
        for (Index c = 0, count = out.row_entries(r); c < cols && n < count; ++c) {
          to_index[n] = c;
          to_value[n] = acc[c];
          n += seen[c];
        }
      } else {
        for (Index c = 0; c < cols; ++c) {
          to_index[n] = c;
          to_value[n] = acc[c];
          n += seen[c];
        }
      }
      std::fill_n(acc, cols, 0.0);
      std::fill_n(seen, cols, 0);
      out.advance(n);
    };
    for (std::size_t r = first; r < end; ++r) {
      if (work[r + 1] - work[r] >= cols) {
        // At least as many products as columns: the scan costs no more than the
        // products, so the columns are not listed as they come.
        for (Index p = ap[r], pe = ap[r + 1]; p < pe; ++p) {
          const double x = av[p];
          for (Index q = bp[ai[p]], qe = bp[ai[p] + 1]; q < qe; ++q) {
            const Index c = bi[q];
            acc[c] += x * bv[q];
            seen[c] = 1;
          }
        }
        emit_by_scan(r);
        out.end_row();
        continue;
      }
      Index n = 0;  // distinct columns so far, listed in touched[0 .. n - 1]
      for (Index p = ap[r], pe = ap[r + 1]; p < pe; ++p) {
        const double x = av[p];
        for (Index q = bp[ai[p]], qe = bp[ai[p] + 1]; q < qe; ++q) {
          const Index c = bi[q];
          acc[c] += x * bv[q];
          touched[n] = c;
          n += 1 - seen[c];
          seen[c] = 1;
        }
      }
      // Sorting the columns touched costs about n log n, scanning them all `cols`.
      if (n * std::bit_width(static_cast<std::uint64_t>(n)) * 2 >= static_cast<std::uint64_t>(cols)) {
        emit_by_scan(r);
      } else {
        std::sort(touched, touched + n);
        out.room(n);
        Index* to_index = out.indices();
        double* to_value = out.values();
        for (Index t = 0; t < n; ++t) {
          const Index c = touched[t];
          to_index[t] = c;
          to_value[t] = acc[c];
          acc[c] = 0.0;
          seen[c] = 0;
        }
        out.advance(n);
      }
      out.end_row();
    }
    out.finish();
    return;
  }
  // The products of a row sorted by column, stably, so each entry still sums in
  // ascending k.
  std::vector<std::pair<Index, double>> terms;
  for (std::size_t r = first; r < end; ++r) {
    terms.clear();
    for (Index p = ap[r]; p < ap[r + 1]; ++p) {
      const Index k = ai[p];
      const double x = av[p];
      for (Index q = bp[k]; q < bp[k + 1]; ++q) terms.emplace_back(bi[q], x * bv[q]);
    }
    std::stable_sort(terms.begin(), terms.end(), [](const auto& l, const auto& r2) { return l.first < r2.first; });
    out.room(static_cast<Index>(terms.size()));
    Index* to_index = out.indices();
    double* to_value = out.values();
    Index n = 0;
    for (std::size_t t = 0; t < terms.size();) {
      const Index c = terms[t].first;
      double sum = 0.0;
      for (; t < terms.size() && terms[t].first == c; ++t) sum += terms[t].second;
      to_index[n] = c;
      to_value[n] = sum;
      ++n;
    }
    out.advance(n);
    out.end_row();
  }
  out.finish();
}

// counts[r] = the number of entries of row r of a * b, for rows first .. end - 1.
// On entry counts[r] holds a lower bound (the longest row of `b` that row r takes):
// where it reaches the upper bound (columns, products) it is the count already, and
// a row that reaches the upper bound while being counted stops there (a product
// that fills its rows is counted in a fraction of its products).
void count_rows(const SparseBlock& a, const SparseBlock& b, std::span<const Index> work, Index first_row, Index end_row,
                Index* counts, const ProductTuning& tuning) {
  const Index *ap = a.row_pointers().data(), *ai = a.column_indices().data();
  const Index *bp = b.row_pointers().data(), *bi = b.column_indices().data();
  const Index cols = b.cols();
  const auto first = static_cast<std::size_t>(first_row), end = static_cast<std::size_t>(end_row);
  const bool dense = dense_workspace(cols, work[end] - work[first], tuning);
  std::vector<Index> marks(dense ? static_cast<std::size_t>(cols) : 0, -1);  // the last row to see each column
  std::vector<Index> columns;
  for (std::size_t r = first; r < end; ++r) {
    const Index most = std::min(cols, work[r + 1] - work[r]);
    if (counts[r] == most) continue;
    const auto row = static_cast<Index>(r);
    Index n = 0;
    if (dense) {
      for (Index p = ap[r]; p < ap[r + 1] && n < most; ++p) {
        for (Index q = bp[ai[p]], qe = bp[ai[p] + 1]; q < qe; ++q) {
          Index& mark = marks[static_cast<std::size_t>(bi[q])];
          n += mark != row;
          mark = row;
        }
      }
    } else {
      columns.clear();
      for (Index p = ap[r]; p < ap[r + 1]; ++p) columns.insert(columns.end(), bi + bp[ai[p]], bi + bp[ai[p] + 1]);
      std::sort(columns.begin(), columns.end());
      n = std::unique(columns.begin(), columns.end()) - columns.begin();
    }
    counts[r] = n;
  }
}

// The product made in place. A product of small blocks can ask for any number of
// entries, and the buffers of the chunked path would grow by steps that each
// succeed until memory runs out: here the entries are counted first and allocated
// at once, so a size no memory can hold fails before any row is computed. The
// lower bounds come first, in one pass over `a`: when they alone cannot be
// allocated, the call fails without counting a single product.
SparseBlock counted_product(const SparseBlock& a, const SparseBlock& b, std::span<const Index> work, std::size_t parts,
                            const ProductTuning& tuning) {
  const Index rows = a.rows();
  const Index *ap = a.row_pointers().data(), *ai = a.column_indices().data(), *bp = b.row_pointers().data();
  CsrParts m{rows, b.cols(), row_pointers(rows), {}, {}};
  m.indptr.resize(static_cast<std::size_t>(rows) + 1);
  Index* counts = m.indptr.data() + 1;

  const std::vector<Index> scan_bounds =
      balanced_ranges(a.row_pointers(), a.nnz() < kPooledEntries ? 1 : pool_parts(2));
  run_on_pool(scan_bounds.size() - 1, [&](std::size_t i) {
    for (Index r = scan_bounds[i]; r < scan_bounds[i + 1]; ++r) {
      Index longest = 0;
      for (Index p = ap[r]; p < ap[r + 1]; ++p) longest = std::max(longest, bp[ai[p] + 1] - bp[ai[p]]);
      counts[r] = longest;
    }
  });
  Index lower = 0;
  for (Index r = 0; r < rows; ++r) lower += counts[r];
  reserve_entries(m, lower, kProductEntries);

  const std::vector<Index> bounds = balanced_ranges(work, parts);
  run_on_pool(bounds.size() - 1,
              [&](std::size_t i) { count_rows(a, b, work, bounds[i], bounds[i + 1], counts, tuning); });
  for (std::size_t r = 1; r < m.indptr.size(); ++r) m.indptr[r] += m.indptr[r - 1];
  const Index nnz = m.indptr.back();
  reserve_entries(m, nnz, kProductEntries);
  resize_large(m.indices, static_cast<std::size_t>(nnz));
  resize_large(m.data, static_cast<std::size_t>(nnz));
  run_on_pool(bounds.size() - 1, [&](std::size_t i) {
    multiply_rows(a, b, work, bounds[i], bounds[i + 1], PlacedRows(m, bounds[i]), tuning);
  });
  return SparseBlock(std::move(m));
}

}  // namespace
}  // namespace sparse_block_cpp

SparseBlock multiply(const SparseBlock& a, const SparseBlock& b, const ProductTuning& tuning) {
  const Index rows = a.rows(), cols = b.cols();
  const Index *ap = a.row_pointers().data(), *ai = a.column_indices().data(), *bp = b.row_pointers().data();

  // work[r]: the number of products the rows before r form.
  std::vector<Index> work =
      sized_vector<Index>(static_cast<std::uint64_t>(rows) + 1, 0, "the work counts of a product's rows");
  auto count = [&](Index from, Index to) {
    for (Index r = from; r < to; ++r) {
      Index f = 0;
      for (Index p = ap[r]; p < ap[r + 1]; ++p) f += bp[ai[p] + 1] - bp[ai[p]];
      work[static_cast<std::size_t>(r) + 1] = f;
    }
  };
  const std::vector<Index> count_bounds =
      balanced_ranges(a.row_pointers(), a.nnz() < kPooledEntries ? 1 : pool_parts(2));
  run_on_pool(count_bounds.size() - 1, [&](std::size_t i) { count(count_bounds[i], count_bounds[i + 1]); });
  Index bound = 0;  // of the entries: no row holds more than columns or than products
  for (std::size_t r = 1; r < work.size(); ++r) {
    bound += std::min(cols, work[r]);
    work[r] += work[r - 1];
  }

  const std::size_t parts = work.back() >= tuning.serial_flops ? pool_parts(tuning.chunks_per_thread) : 1;
  if (bound > tuning.counted_entries) return counted_product(a, b, work, parts, tuning);
  std::vector<Chunk> chunks = chunks_of(balanced_ranges(work, parts));
  run_on_pool(chunks.size(), [&](std::size_t i) {
    multiply_rows(a, b, work, chunks[i].first_row, chunks[i].end_row, GrownRows(chunks[i]), tuning);
  });
  return assemble(rows, cols, chunks);
}

}  // namespace qv::cov
