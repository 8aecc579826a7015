#pragma once
// The counting sort that transposes a CSR block, for the store's own blocks (64-bit
// indices) and for the int32 arrays handed out. Stable: the source rows are walked in
// order, so every row of the result lists its columns (the source rows) ascending,
// and every stored entry, explicit zeros included, moves with its exact bits.
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::cov {

// ++counts[c] for every column c in `columns`.
template <class Count>
void count_columns(std::span<const std::int64_t> columns, Count* counts) noexcept {
  for (const std::int64_t c : columns) ++counts[c];
}

// Rows first .. end - 1 of the source, entry (r, c, v) written as (r, v) at place
// write[c] of the result, which then advances to the place of the next entry of c.
template <class Pointer, class Index>
void scatter_rows(std::span<const std::int64_t> indptr, std::span<const std::int64_t> indices,
                  std::span<const double> data, std::int64_t first, std::int64_t end, Pointer* write,
                  Index* out_indices, double* out_values) noexcept {
  for (std::int64_t r = first; r < end; ++r) {
    for (std::int64_t p = indptr[static_cast<std::size_t>(r)]; p < indptr[static_cast<std::size_t>(r) + 1]; ++p) {
      const auto q = static_cast<std::size_t>(write[indices[static_cast<std::size_t>(p)]]++);
      out_indices[q] = static_cast<Index>(r);
      out_values[q] = data[static_cast<std::size_t>(p)];
    }
  }
}

// The whole transpose of a block of `rows` rows in one pass. `pointers` (one more than
// the source has columns) receives the result's row pointers. The columns are counted
// in it, so that a block of few entries and many columns needs no second array as
// long: pointers[c + 1] counts column c, then pointers[c] runs ahead as the insertion
// point of row c and is shifted back at the end.
template <class Pointer, class Index>
void transpose_serial(std::span<const std::int64_t> indptr, std::span<const std::int64_t> indices,
                      std::span<const double> data, std::int64_t rows, std::span<Pointer> pointers, Index* out_indices,
                      double* out_values) noexcept {
  Pointer* ptr = pointers.data();
  const std::size_t n = pointers.size() - 1;  // rows of the result
  for (std::size_t c = 0; c <= n; ++c) ptr[c] = 0;
  count_columns(indices, ptr + 1);
  for (std::size_t c = 0; c < n; ++c) ptr[c + 1] += ptr[c];
  scatter_rows(indptr, indices, data, 0, rows, ptr, out_indices, out_values);
  for (std::size_t c = n; c > 0; --c) ptr[c] = ptr[c - 1];
  ptr[0] = 0;
}

}  // namespace qv::cov
