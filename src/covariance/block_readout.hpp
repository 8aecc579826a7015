#pragma once
// One block handed out as CSR arrays with 32-bit indices, as stored or transposed.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "covariance/sparse_block.hpp"

namespace qv::cov {

// What the read-out arrays hold, for the message of a failed allocation.
inline constexpr std::string_view kReadoutValues = "the values of a block read-out";
inline constexpr std::string_view kReadoutIndices = "the column indices of a block read-out";
inline constexpr std::string_view kReadoutRowPointers = "the row pointers of a block read-out";

struct CsrShape {
  std::int64_t rows = 0, cols = 0, nnz = 0;
};

// The shape of the matrix handed out, or why its indices do not fit in int32.
// Throws AllocationFailure for more rows than any array can hold.
std::expected<CsrShape, std::string> readout_shape(const SparseBlock& block, bool transpose);

// Fills arrays of the sizes readout_shape gave (nnz, nnz, rows + 1). The transposed
// form lists the stored block's columns as rows, column indices ascending.
void readout_fill(const SparseBlock& block, bool transpose, std::span<double> values, std::span<std::int32_t> indices,
                  std::span<std::int32_t> indptr) noexcept;

}  // namespace qv::cov
