#include "serialization/state_arrow.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>

#include "serialization/arrow_ipc.hpp"
#include "support/text.hpp"
#include "support/try.hpp"

namespace qv::ser {

using cov::BlockKey;
using cov::BlockMap;
using cov::CsrParts;
using cov::shape_and_count_text;
using cov::SparseBlock;

inline namespace state_arrow_cpp {
namespace {

using Index = std::int64_t;

constexpr Index kListCapacity = std::numeric_limits<std::int32_t>::max();

std::unexpected<StateWriteError> write_error(StateWriteError::Kind kind, std::string message) {
  return std::unexpected(StateWriteError{kind, std::move(message)});
}
std::unexpected<StateReadError> read_error(StateReadError::Kind kind, std::string message) {
  return std::unexpected(StateReadError{kind, std::move(message)});
}

std::string key_text(const BlockKey& key) { return pair_text(key.first, key.second); }

std::shared_ptr<arrow::Schema> state_schema() {
  return arrow::schema({
      arrow::field("row_id", arrow::uint64(), /*nullable=*/false),
      arrow::field("col_id", arrow::uint64(), /*nullable=*/false),
      arrow::field("rows", arrow::uint32(), /*nullable=*/false),
      arrow::field("cols", arrow::uint32(), /*nullable=*/false),
      arrow::field("data", arrow::list(arrow::field("item", arrow::float64(), true)), /*nullable=*/false),
      arrow::field("indices", arrow::list(arrow::field("item", arrow::int32(), true)), /*nullable=*/false),
      arrow::field("indptr", arrow::list(arrow::field("item", arrow::int32(), true)), /*nullable=*/false),
  });
}

// One row of the table: a block and its key.
struct Row {
  BlockKey key;
  const SparseBlock* block;
};

// How many values the three list columns hold over all rows.
struct ListTotals {
  Index values = 0;    // "data" and "indices"
  Index pointers = 0;  // "indptr"
};

constexpr Index kShapeLimit = Index{1} << 32;

bool fits_shape(const SparseBlock& b) noexcept {
  return b.rows() < kShapeLimit && b.cols() < kShapeLimit && b.nnz() <= kListCapacity;
}

struct SortedRows {
  std::pmr::vector<Row> rows{&column_memory()};  // ascending keys
  ListTotals totals;
  bool shapes_fit = true;  // every block's shape and count; its indices are checked later
};

// Byte d of a key, counted from the least significant byte of `second` (0) to the
// most significant byte of `first` (15): the order in which the key compares.
unsigned key_byte(const BlockKey& key, int d) noexcept {
  const std::uint64_t word = d < 8 ? key.second : key.first;
  return static_cast<unsigned>((word >> (8 * (d % 8))) & 0xFF);
}

// Ascending keys by a least-significant-byte-first radix sort, which beats a
// comparison sort on this many rows. Ids are mostly small, so the bytes in which
// all keys agree are found first and skipped.
void sort_by_key(std::pmr::vector<Row>& rows) {
  std::uint64_t first_or = 0, first_and = ~std::uint64_t{0}, second_or = 0, second_and = ~std::uint64_t{0};
  for (const Row& r : rows) {
    first_or |= r.key.first;
    first_and &= r.key.first;
    second_or |= r.key.second;
    second_and &= r.key.second;
  }
  const BlockKey differing{first_or ^ first_and, second_or ^ second_and};
  std::vector<int> digits;
  for (int d = 0; d < 16; ++d) {
    if (key_byte(differing, d) != 0) digits.push_back(d);
  }
  std::vector<std::array<std::size_t, 256>> counts(digits.size());
  for (const Row& r : rows) {
    for (std::size_t k = 0; k < digits.size(); ++k) ++counts[k][key_byte(r.key, digits[k])];
  }
  std::pmr::vector<Row> scratch(rows.size(), rows.get_allocator());
  for (std::size_t k = 0; k < digits.size(); ++k) {
    std::size_t start = 0;
    for (std::size_t& c : counts[k]) start += std::exchange(c, start);
    for (const Row& r : rows) scratch[counts[k][key_byte(r.key, digits[k])]++] = r;
    rows.swap(scratch);
  }
}

// One walk over the map (each entry a cache miss of its own) gathers everything
// that does not depend on the order; then the rows are put in key order.
SortedRows rows_in_key_order(const BlockMap& blocks) {
  SortedRows out;
  out.rows.reserve(blocks.size());
  for (const auto& [key, block] : blocks) {
    out.rows.push_back(Row{key, &block});
    out.totals.values += block.nnz();
    out.totals.pointers += block.rows() + 1;
    out.shapes_fit = out.shapes_fit && fits_shape(block);
  }
  sort_by_key(out.rows);
  return out;
}

// The columns carry shapes in 32 bits, indices and row pointers as signed 32 bits
// and at most kListCapacity values per list column: anything wider would come back
// altered, so it is refused instead. The first block in key order that is too wide
// is named; a store too large as a whole comes after.
StateWriteError too_wide(std::span<const Row> rows) {
  ListTotals totals;
  for (const Row& row : rows) {
    const SparseBlock& b = *row.block;
    const bool wide_index = std::ranges::any_of(b.column_indices(), [](Index c) { return c > kListCapacity; });
    if (!fits_shape(b) || wide_index) {
      return StateWriteError{StateWriteError::Kind::TooWide,
                             "block " + key_text(row.key) + " " + shape_and_count_text(b.rows(), b.cols(), b.nnz()) +
                                 " cannot be written to the Arrow state: rows and columns must be "
                                 "below 2^32, column indices and stored values at most 2147483647"};
    }
    totals.values += b.nnz();
    totals.pointers += b.rows() + 1;
  }
  return StateWriteError{StateWriteError::Kind::TooWide,
                         "the store holds " + std::to_string(totals.values) + " stored values and " +
                             std::to_string(totals.pointers) +
                             " row pointers; the Arrow state holds at most 2147483647 of each"};
}

// An uninitialised buffer of n values of T from the library's pool.
template <class T>
arrow::Result<std::shared_ptr<arrow::Buffer>> allocate(Index n) {
  ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::Buffer> buffer,
                        arrow::AllocateBuffer(n * static_cast<Index>(sizeof(T))));
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

template <class T>
T* values_of(const std::shared_ptr<arrow::Buffer>& buffer) {
  return reinterpret_cast<T*>(buffer->mutable_data());
}

// The column buffers are filled in one pass over the rows, straight from the
// blocks, and handed to the writer as they are. Null when a column index is too
// wide for its 32 bits (the shapes and totals were checked before).
arrow::Result<std::shared_ptr<arrow::RecordBatch>> build_batch(std::span<const Row> rows, ListTotals totals) {
  const auto n = static_cast<Index>(rows.size());
  ARROW_ASSIGN_OR_RAISE(auto row_ids, allocate<std::uint64_t>(n));
  ARROW_ASSIGN_OR_RAISE(auto col_ids, allocate<std::uint64_t>(n));
  ARROW_ASSIGN_OR_RAISE(auto nrows, allocate<std::uint32_t>(n));
  ARROW_ASSIGN_OR_RAISE(auto ncols, allocate<std::uint32_t>(n));
  ARROW_ASSIGN_OR_RAISE(auto value_offsets, allocate<std::int32_t>(n + 1));
  ARROW_ASSIGN_OR_RAISE(auto pointer_offsets, allocate<std::int32_t>(n + 1));
  ARROW_ASSIGN_OR_RAISE(auto data, allocate<double>(totals.values));
  ARROW_ASSIGN_OR_RAISE(auto indices, allocate<std::int32_t>(totals.values));
  ARROW_ASSIGN_OR_RAISE(auto indptr, allocate<std::int32_t>(totals.pointers));

  auto* row_id = values_of<std::uint64_t>(row_ids);
  auto* col_id = values_of<std::uint64_t>(col_ids);
  auto* rows_out = values_of<std::uint32_t>(nrows);
  auto* cols_out = values_of<std::uint32_t>(ncols);
  auto* value_at = values_of<std::int32_t>(value_offsets);
  auto* pointer_at = values_of<std::int32_t>(pointer_offsets);
  auto* data_out = values_of<double>(data);
  auto* index_out = values_of<std::int32_t>(indices);
  auto* pointer_out = values_of<std::int32_t>(indptr);
  // The totals were checked to fit 32 bits, and so were the shapes; the indices
  // are checked here, as they are copied.
  std::int32_t values = 0, pointers = 0;
  bool indices_fit = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SparseBlock& b = *rows[i].block;
    row_id[i] = rows[i].key.first;
    col_id[i] = rows[i].key.second;
    rows_out[i] = static_cast<std::uint32_t>(b.rows());
    cols_out[i] = static_cast<std::uint32_t>(b.cols());
    value_at[i] = values;
    pointer_at[i] = pointers;
    if (b.nnz() != 0) std::memcpy(data_out + values, b.values().data(), b.values().size_bytes());
    for (Index c : b.column_indices()) {
      indices_fit = indices_fit && c <= kListCapacity;
      index_out[values++] = static_cast<std::int32_t>(c);
    }
    for (Index p : b.row_pointers()) pointer_out[pointers++] = static_cast<std::int32_t>(p + b.pointer_base());
  }
  if (!indices_fit) return nullptr;
  value_at[n] = values;
  pointer_at[n] = pointers;

  auto schema = state_schema();
  auto list = [&](int field, const std::shared_ptr<arrow::Buffer>& offsets, std::shared_ptr<arrow::Array> items) {
    return std::make_shared<arrow::ListArray>(schema->field(field)->type(), n, offsets, std::move(items));
  };
  std::vector<std::shared_ptr<arrow::Array>> columns = {
      std::make_shared<arrow::UInt64Array>(n, row_ids),
      std::make_shared<arrow::UInt64Array>(n, col_ids),
      std::make_shared<arrow::UInt32Array>(n, nrows),
      std::make_shared<arrow::UInt32Array>(n, ncols),
      list(4, value_offsets, std::make_shared<arrow::DoubleArray>(totals.values, data)),
      list(5, value_offsets, std::make_shared<arrow::Int32Array>(totals.values, indices)),
      list(6, pointer_offsets, std::make_shared<arrow::Int32Array>(totals.pointers, indptr)),
  };
  auto batch = arrow::RecordBatch::Make(schema, n, std::move(columns));
  ARROW_RETURN_NOT_OK(batch->Validate());
  return batch;
}

}  // namespace
}  // namespace state_arrow_cpp

std::expected<void, StateWriteError> covariance_store_to_ipc(const BlockMap& blocks, StreamSink& sink) {
  const SortedRows sorted = rows_in_key_order(blocks);
  const ListTotals& totals = sorted.totals;
  if (!sorted.shapes_fit || totals.values > kListCapacity || totals.pointers > kListCapacity) {
    return std::unexpected(too_wide(sorted.rows));
  }

  auto failure = [](const arrow::Status& s) { return write_error(StateWriteError::Kind::Arrow, s.ToString()); };
  auto batch = build_batch(sorted.rows, totals);
  if (!batch.ok()) return failure(batch.status());
  if (!*batch) return std::unexpected(too_wide(sorted.rows));
  auto written = write_stream(**batch, sink);
  if (!written.ok()) return failure(written.status());
  if (!*written) return write_error(StateWriteError::Kind::Sink, {});
  return {};
}

inline namespace state_arrow_cpp {
namespace {

// Demands on the seven leading columns of every batch.
constexpr arrow::Type::type kColumnTypes[] = {
    arrow::Type::UINT64, arrow::Type::UINT64, arrow::Type::UINT32, arrow::Type::UINT32,
    arrow::Type::LIST,   arrow::Type::LIST,   arrow::Type::LIST,
};
constexpr const char* kColumnTypeNames[] = {"uint64",       "uint64",      "uint32",     "uint32",
                                            "list<double>", "list<int32>", "list<int32>"};

std::unexpected<StateReadError> content_error(std::string message) {
  return read_error(StateReadError::Kind::Content, "invalid covariance state: " + std::move(message));
}

std::expected<void, StateReadError> check_batch(const arrow::RecordBatch& batch) {
  if (batch.num_columns() < 7) {
    return content_error("a record batch has " + std::to_string(batch.num_columns()) +
                         " columns, at least 7 are needed");
  }
  for (int i = 0; i < 7; ++i) {
    const auto& type = batch.column(i)->type();
    bool ok = type->id() == kColumnTypes[i];
    if (ok && i >= 4) {
      const auto value_type = static_cast<const arrow::ListType&>(*type).value_type()->id();
      ok = value_type == (i == 4 ? arrow::Type::DOUBLE : arrow::Type::INT32);
    }
    if (!ok) {
      return content_error("column " + std::to_string(i) + " has type " + type->ToString() + ", expected " +
                           kColumnTypeNames[i]);
    }
    // Offsets and buffer sizes are trusted below only once checked here.
    if (auto s = batch.column(i)->ValidateFull(); !s.ok()) {
      return read_error(StateReadError::Kind::Batch, s.ToString());
    }
  }
  return {};
}

// The values of one list slot, read in place. Loads go through memcpy, so nothing
// is assumed of the buffer's alignment.
template <class T>
struct SlotValues {
  const std::uint8_t* first = nullptr;
  std::size_t size = 0;

  T operator[](std::size_t i) const noexcept {
    T v;
    std::memcpy(&v, first + i * sizeof(T), sizeof(T));
    return v;
  }
  void copy_to(T* out) const noexcept {
    if (size != 0) std::memcpy(out, first, size * sizeof(T));
  }
};

// Slot r of a list column whose offsets and child buffer have been validated.
template <class T>
SlotValues<T> slot(const arrow::ListArray& list, std::int64_t r) {
  const std::int64_t begin = list.value_offset(r), end = list.value_offset(r + 1);
  if (begin == end) return {};  // an empty child may have no buffer at all
  const auto& child = *list.values()->data();
  return {child.buffers[1]->data() + (child.offset + begin) * static_cast<std::int64_t>(sizeof(T)),
          static_cast<std::size_t>(end - begin)};
}

// The row as a block, if it is a valid compressed-row description of one.
std::expected<SparseBlock, std::string> block_of_row(Index rows, Index cols, SlotValues<double> data,
                                                     SlotValues<std::int32_t> indices,
                                                     SlotValues<std::int32_t> indptr) {
  if (static_cast<Index>(indptr.size) != rows + 1) {
    return std::unexpected("indptr has " + std::to_string(indptr.size) + " entries for " + std::to_string(rows) +
                           " rows");
  }
  for (std::size_t r = 0; r < indptr.size; ++r) {
    if (indptr[r] < 0) return std::unexpected(std::string("indptr holds a negative entry"));
    if (r > 0 && indptr[r] < indptr[r - 1]) return std::unexpected(std::string("indptr decreases"));
  }
  const Index first = indptr[0];
  const Index count = Index{indptr[indptr.size - 1]} - first;
  if (static_cast<Index>(indices.size) != count || static_cast<Index>(data.size) != count) {
    return std::unexpected("indptr describes " + std::to_string(count) + " stored values, but indices has " +
                           std::to_string(indices.size) + " and data " + std::to_string(data.size));
  }
  CsrParts block{rows, cols, {}, {}, {}, first};
  block.indptr.resize(indptr.size);
  for (std::size_t r = 0; r < indptr.size; ++r) block.indptr[r] = indptr[r] - first;
  block.indices.resize(static_cast<std::size_t>(count));
  for (Index r = 0; r < rows; ++r) {
    Index previous = -1;
    for (Index p = block.indptr[static_cast<std::size_t>(r)]; p < block.indptr[static_cast<std::size_t>(r) + 1]; ++p) {
      const Index c = indices[static_cast<std::size_t>(p)];
      if (c < 0 || c >= cols) {
        return std::unexpected("column index " + std::to_string(c) + " outside 0 .. " + std::to_string(cols - 1));
      }
      if (c <= previous) return std::unexpected(std::string("column indices do not increase within a row"));
      previous = c;
      block.indices[static_cast<std::size_t>(p)] = c;
    }
  }
  block.data.resize(static_cast<std::size_t>(count));
  data.copy_to(block.data.data());
  return SparseBlock(std::move(block));
}

}  // namespace
}  // namespace state_arrow_cpp

std::expected<BlockMap, StateReadError> covariance_store_from_ipc(std::span<const std::uint8_t> stream) {
  // Read in place: the reader's column buffers are slices of the caller's memory,
  // which outlives them (every value is copied into the blocks before returning).
  auto input = std::make_shared<arrow::io::BufferReader>(borrowed_buffer(stream));
  // A message's metadata length may leave its body, and so every buffer in it, off
  // the alignment of its type; such buffers are copied to aligned memory, so the
  // library's own reads of a column (validation, offsets) are never misaligned.
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(input, options);
  if (!reader.ok()) return read_error(StateReadError::Kind::Open, reader.status().ToString());

  BlockMap blocks;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (auto s = (*reader)->ReadNext(&batch); !s.ok()) return read_error(StateReadError::Kind::Batch, s.ToString());
    if (!batch) break;
    QV_TRY(check_batch(*batch));
    const auto& row_id = static_cast<const arrow::UInt64Array&>(*batch->column(0));
    const auto& col_id = static_cast<const arrow::UInt64Array&>(*batch->column(1));
    const auto& nrows = static_cast<const arrow::UInt32Array&>(*batch->column(2));
    const auto& ncols = static_cast<const arrow::UInt32Array&>(*batch->column(3));
    const auto& data = static_cast<const arrow::ListArray&>(*batch->column(4));
    const auto& indices = static_cast<const arrow::ListArray&>(*batch->column(5));
    const auto& indptr = static_cast<const arrow::ListArray&>(*batch->column(6));
    // The whole batch is read, then entered: two tight loops run faster than
    // one that alternates between them.
    const auto n = static_cast<std::size_t>(batch->num_rows());
    std::pmr::vector<std::pair<BlockKey, SparseBlock>> read(&column_memory());
    read.reserve(n);
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      // Validity bits are not consulted: a null slot reads as what it holds.
      const BlockKey key{row_id.Value(r), col_id.Value(r)};
      auto block = block_of_row(nrows.Value(r), ncols.Value(r), slot<double>(data, r), slot<std::int32_t>(indices, r),
                                slot<std::int32_t>(indptr, r));
      if (!block) return content_error("block " + key_text(key) + ": " + block.error());
      read.emplace_back(key, std::move(*block));
    }
    blocks.reserve(blocks.size() + n);
    for (auto& [key, block] : read) blocks.insert_or_assign(key, std::move(block));
  }
  return blocks;
}

}  // namespace qv::ser
