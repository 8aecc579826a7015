#include "covariance/block_readout.hpp"

#include <algorithm>
#include <limits>

#include "covariance/csr_transpose.hpp"
#include "support/allocation.hpp"

namespace qv::cov {

std::expected<CsrShape, std::string> readout_shape(const SparseBlock& block, bool transpose) {
  CsrShape shape{transpose ? block.cols() : block.rows(), transpose ? block.rows() : block.cols(), block.nnz()};
  // Row pointers for more rows than this could not be allocated (nor counted).
  constexpr std::int64_t kMaxRows = std::numeric_limits<std::int64_t>::max() / 4 - 1;
  if (shape.rows > kMaxRows) {
    throw_allocation_failure(kReadoutRowPointers, static_cast<std::uint64_t>(shape.rows) + 1, sizeof(std::int32_t));
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (shape.cols > kMax || shape.nnz > kMax) {
    return std::unexpected("block " + shape_and_count_text(shape.rows, shape.cols, shape.nnz) +
                           " does not fit int32 CSR arrays: columns and stored values must be at most 2147483647");
  }
  return shape;
}

void readout_fill(const SparseBlock& block, bool transpose, std::span<double> values, std::span<std::int32_t> indices,
                  std::span<std::int32_t> indptr) noexcept {
  if (!transpose) {
    std::ranges::copy(block.values(), values.begin());
    std::ranges::transform(block.column_indices(), indices.begin(),
                           [](std::int64_t c) { return static_cast<std::int32_t>(c); });
    const std::int64_t base = block.pointer_base();  // 0 unless restored with another first pointer
    std::ranges::transform(block.row_pointers(), indptr.begin(),
                           [base](std::int64_t p) { return static_cast<std::int32_t>(p + base); });
    return;
  }
  // The stored block's columns become the rows handed out.
  transpose_serial(block.row_pointers(), block.column_indices(), block.values(), block.rows(), indptr, indices.data(),
                   values.data());
}

}  // namespace qv::cov
