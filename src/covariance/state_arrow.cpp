/*
 * Writes a map of covariance blocks to an Arrow IPC stream as one record batch of seven columns
 * (two uint64 key parts, two uint32 shape values, and list columns of values, column indices and
 * row pointers), and reads such streams back into a map. Writing sorts the entries by key and
 * refuses any store whose shapes, indices or totals the 32-bit columns cannot hold. It then builds
 * every column from reservations made up front. Reading copies the stream into aligned memory,
 * checks each batch's leading column types and buffers, and checks every row as a compressed-row
 * description before it becomes a block. Failures come back as expected errors whose kind names
 * the stage that failed.
 */
#include "covariance/state_arrow.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>

#include "serialization/arrow_ipc.hpp"
#include "support/allocation.hpp"

namespace qv::cov {
namespace {

using Index = std::int64_t;

// The largest value an int32 can hold. Arrow list offsets are int32, so each list column's total
// child length must stay within it, as must every value cast to int32 when writing.
constexpr Index kListCapacity = std::numeric_limits<std::int32_t>::max();

std::unexpected<StateWriteError> write_error(StateWriteError::Kind kind, std::string message) {
  return std::unexpected(StateWriteError{kind, std::move(message)});
}
std::unexpected<StateReadError> read_error(StateReadError::Kind kind, std::string message) {
  return std::unexpected(StateReadError{kind, std::move(message)});
}

// Keys print as (first, second), the form every message that names a block uses.
std::string key_text(const BlockKey& key) {
  return "(" + std::to_string(key.first) + ", " + std::to_string(key.second) + ")";
}

// The field order here is what kColumnTypes and the positional casts in covariance_store_from_ipc
// assume, so reordering fields breaks reading. List items are declared nullable, but the writer
// appends no nulls.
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

// The columns carry shapes in 32 bits, indices and row pointers as signed 32 bits
// and at most kListCapacity values per list column: anything wider would come back
// altered, so it is refused instead.
std::expected<void, StateWriteError> check_widths(const std::vector<const BlockMap::value_type*>& rows) {
  // Shapes go into uint32 columns, so rows or cols of 4294967296 or more are refused, where a cast
  // would wrap them.
  constexpr Index kShapeLimit = Index{1} << 32;
  Index values = 0, pointers = 0;
  for (const auto* row : rows) {
    const SparseBlock& b = row->second;
    const bool wide_shape = b.rows >= kShapeLimit || b.cols >= kShapeLimit;
    // More stored values in one block, or a column index above the limit, would be altered by the
    // int32 casts in build_batch.
    const bool wide_index = b.nnz() > kListCapacity ||
                            std::any_of(b.indices.begin(), b.indices.end(), [](Index c) { return c > kListCapacity; });
    if (wide_shape || wide_index) {
      return write_error(StateWriteError::Kind::TooWide,
                         "block " + key_text(row->first) + " of shape (" + std::to_string(b.rows) + ", " +
                             std::to_string(b.cols) + ") with " + std::to_string(b.nnz()) +
                             " stored values cannot be written to the Arrow state: rows and columns must be "
                             "below 2^32, column indices and stored values at most 2147483647");
    }
    // Totals over all blocks, because each list column keeps one child array for all rows. For
    // example, two blocks of 3 rows hold 4 + 4 = 8 row pointers.
    values += b.nnz();
    pointers += b.rows + 1;
  }
  if (values > kListCapacity || pointers > kListCapacity) {
    return write_error(StateWriteError::Kind::TooWide,
                       "the store holds " + std::to_string(values) + " stored values and " +
                           std::to_string(pointers) +
                           " row pointers; the Arrow state holds at most 2147483647 of each");
  }
  return {};
}

// Builds one batch with the blocks in the given order. The int32 casts below assume check_widths
// has already passed for these rows.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> build_batch(const std::vector<const BlockMap::value_type*>& rows) {
  auto* pool = arrow::default_memory_pool();
  arrow::UInt64Builder row_id(pool), col_id(pool);
  arrow::UInt32Builder nrows(pool), ncols(pool);
  auto data_values = std::make_shared<arrow::DoubleBuilder>(pool);
  auto index_values = std::make_shared<arrow::Int32Builder>(pool);
  auto pointer_values = std::make_shared<arrow::Int32Builder>(pool);
  auto schema = state_schema();
  arrow::ListBuilder data(pool, data_values, schema->field(4)->type());
  arrow::ListBuilder indices(pool, index_values, schema->field(5)->type());
  arrow::ListBuilder indptr(pool, pointer_values, schema->field(6)->type());

  const auto n = static_cast<std::int64_t>(rows.size());
  // The totals are summed first so each builder reserves once. The UnsafeAppend calls below depend
  // on those reservations, since they write without growing or checking capacity.
  Index values = 0, pointers = 0;
  for (const auto* row : rows) {
    values += row->second.nnz();
    pointers += row->second.rows + 1;
  }
  ARROW_RETURN_NOT_OK(row_id.Reserve(n));
  ARROW_RETURN_NOT_OK(col_id.Reserve(n));
  ARROW_RETURN_NOT_OK(nrows.Reserve(n));
  ARROW_RETURN_NOT_OK(ncols.Reserve(n));
  ARROW_RETURN_NOT_OK(data.Reserve(n));
  ARROW_RETURN_NOT_OK(indices.Reserve(n));
  ARROW_RETURN_NOT_OK(indptr.Reserve(n));
  // The data and index children each hold exactly one entry per stored value, so both reserve the
  // same count.
  ARROW_RETURN_NOT_OK(data_values->Reserve(values));
  ARROW_RETURN_NOT_OK(index_values->Reserve(values));
  ARROW_RETURN_NOT_OK(pointer_values->Reserve(pointers));

  for (const auto* row : rows) {
    const BlockKey& key = row->first;
    const SparseBlock& b = row->second;
    row_id.UnsafeAppend(key.first);
    col_id.UnsafeAppend(key.second);
    nrows.UnsafeAppend(static_cast<std::uint32_t>(b.rows));
    ncols.UnsafeAppend(static_cast<std::uint32_t>(b.cols));
    // Append opens a new list slot. The slot's extent is set by the child values appended before
    // the next Append or Finish, so the order of these calls matters.
    ARROW_RETURN_NOT_OK(data.Append());
    if (!b.data.empty()) {  // an empty vector may have no storage to copy from
      ARROW_RETURN_NOT_OK(data_values->AppendValues(b.data.data(), static_cast<std::int64_t>(b.data.size())));
    }
    ARROW_RETURN_NOT_OK(indices.Append());
    for (Index c : b.indices) index_values->UnsafeAppend(static_cast<std::int32_t>(c));
    ARROW_RETURN_NOT_OK(indptr.Append());
    // The block's pointer_base is added back. A restored block whose row pointers began at 5
    // therefore writes 5, 7, ... again rather than 0, 2, ....
    for (Index p : b.indptr) pointer_values->UnsafeAppend(static_cast<std::int32_t>(p + b.pointer_base));
  }

  std::vector<std::shared_ptr<arrow::Array>> columns(7);
  ARROW_RETURN_NOT_OK(row_id.Finish(&columns[0]));
  ARROW_RETURN_NOT_OK(col_id.Finish(&columns[1]));
  ARROW_RETURN_NOT_OK(nrows.Finish(&columns[2]));
  ARROW_RETURN_NOT_OK(ncols.Finish(&columns[3]));
  ARROW_RETURN_NOT_OK(data.Finish(&columns[4]));
  ARROW_RETURN_NOT_OK(indices.Finish(&columns[5]));
  ARROW_RETURN_NOT_OK(indptr.Finish(&columns[6]));
  // Validate checks the lengths and offsets of the finished batch before anything is written to
  // the sink.
  auto batch = arrow::RecordBatch::Make(schema, n, std::move(columns));
  ARROW_RETURN_NOT_OK(batch->Validate());
  return batch;
}

}  // namespace

// Pointers, not copies of blocks, are collected, so sorting moves only pointers. The stream then
// lists blocks in ascending key order whatever order the map iterates in.
std::expected<void, StateWriteError> covariance_store_to_ipc(const BlockMap& blocks, StreamSink& sink) {
  std::vector<const BlockMap::value_type*> rows;
  rows.reserve(blocks.size());
  for (const auto& entry : blocks) rows.push_back(&entry);
  std::sort(rows.begin(), rows.end(), [](const auto* l, const auto* r) { return l->first < r->first; });
  if (auto ok = check_widths(rows); !ok) return std::unexpected(std::move(ok.error()));

  // Any Arrow status, from building or from writing, becomes Kind::Arrow carrying the status text.
  auto failure = [](const arrow::Status& s) { return write_error(StateWriteError::Kind::Arrow, s.ToString()); };
  auto batch = build_batch(rows);
  if (!batch.ok()) return failure(batch.status());
  auto written = write_stream(**batch, sink);
  if (!written.ok()) return failure(written.status());
  // write_stream returns false when the sink refuses the bytes. That case becomes Kind::Sink with
  // an empty message.
  if (!*written) return write_error(StateWriteError::Kind::Sink, {});
  return {};
}

namespace {

// Demands on the seven leading columns of every batch.
constexpr arrow::Type::type kColumnTypes[] = {
    arrow::Type::UINT64, arrow::Type::UINT64, arrow::Type::UINT32, arrow::Type::UINT32,
    arrow::Type::LIST,   arrow::Type::LIST,   arrow::Type::LIST,
};
constexpr const char* kColumnTypeNames[] = {"uint64", "uint64", "uint32", "uint32",
                                            "list<double>", "list<int32>", "list<int32>"};

// Every content complaint is prefixed the same way, so each one reads as a fault of the state
// rather than of the stream.
std::unexpected<StateReadError> content_error(std::string message) {
  return read_error(StateReadError::Kind::Content, "invalid covariance state: " + std::move(message));
}

// Only the first seven columns are examined. Extra columns are allowed and ignored.
std::expected<void, StateReadError> check_batch(const arrow::RecordBatch& batch) {
  if (batch.num_columns() < 7) {
    return content_error("a record batch has " + std::to_string(batch.num_columns()) + " columns, at least 7 are needed");
  }
  for (int i = 0; i < 7; ++i) {
    const auto& type = batch.column(i)->type();
    bool ok = type->id() == kColumnTypes[i];
    // For the three list columns the item type is checked too: data must hold doubles, and indices
    // and indptr must hold int32.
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

// The values of one list slot, copied out; child buffers need not be aligned.
template <class T>
std::vector<T> list_values(const arrow::ListArray& list, std::int64_t row) {
  // Offsets count child elements. The child's own offset is added below because a sliced child
  // begins partway into its buffer.
  const std::int64_t begin = list.value_offset(row), end = list.value_offset(row + 1);
  std::vector<T> out(static_cast<std::size_t>(end - begin));
  if (out.empty()) return out;  // an empty child may have no buffer at all
  const auto& child = *list.values()->data();
  // In Arrow's primitive layout, buffers[1] holds the values (buffers[0] is the validity bitmap).
  // The copy goes through memcpy, so no typed load touches the buffer directly.
  const auto* raw = child.buffers[1]->data() + (child.offset + begin) * static_cast<std::int64_t>(sizeof(T));
  std::memcpy(out.data(), raw, out.size() * sizeof(T));
  return out;
}

// The row as a block, if it is a valid compressed-row description of one.
std::expected<SparseBlock, std::string> block_of_row(Index rows, Index cols, std::vector<double> data,
                                                      const std::vector<std::int32_t>& indices,
                                                      const std::vector<std::int32_t>& indptr) {
  // A block of r rows needs r + 1 pointers; a block of 0 rows needs exactly one.
  if (static_cast<Index>(indptr.size()) != rows + 1) {
    return std::unexpected("indptr has " + std::to_string(indptr.size()) + " entries for " + std::to_string(rows) +
                           " rows");
  }
  for (std::size_t r = 0; r < indptr.size(); ++r) {
    if (indptr[r] < 0) return std::unexpected(std::string("indptr holds a negative entry"));
    if (r > 0 && indptr[r] < indptr[r - 1]) return std::unexpected(std::string("indptr decreases"));
  }
  // Pointers need not start at 0. The first one becomes the block's pointer base, and every
  // pointer is shifted down by it. For example, indptr 5, 7, 7, 9 gives count 4, pointers 0, 2, 2,
  // 4 and base 5.
  const Index first = indptr.front();
  const Index count = Index{indptr.back()} - first;
  if (static_cast<Index>(indices.size()) != count || static_cast<Index>(data.size()) != count) {
    return std::unexpected("indptr describes " + std::to_string(count) + " stored values, but indices has " +
                           std::to_string(indices.size()) + " and data " + std::to_string(data.size()));
  }
  SparseBlock block{rows, cols, {}, {}, std::move(data), first};
  block.indptr.reserve(indptr.size());
  for (std::int32_t p : indptr) block.indptr.push_back(p - first);
  block.indices.reserve(indices.size());
  // Columns are checked row by row through the shifted pointers. These are valid positions in
  // indices because count matched its size above.
  for (Index r = 0; r < rows; ++r) {
    Index previous = -1;
    for (Index p = block.indptr[static_cast<std::size_t>(r)]; p < block.indptr[static_cast<std::size_t>(r) + 1]; ++p) {
      const Index c = indices[static_cast<std::size_t>(p)];
      if (c < 0 || c >= cols) {
        return std::unexpected("column index " + std::to_string(c) + " outside 0 .. " + std::to_string(cols - 1));
      }
      // previous starts at -1, so column 0 may come first. A repeated column counts as not
      // increasing and is refused.
      if (c <= previous) return std::unexpected(std::string("column indices do not increase within a row"));
      previous = c;
      block.indices.push_back(c);
    }
  }
  return block;
}

}  // namespace

std::expected<BlockMap, StateReadError> covariance_store_from_ipc(std::span<const std::uint8_t> stream) {
  // An aligned copy: the reader may hand out the stream's own memory as column buffers.
  auto copy = arrow::AllocateBuffer(static_cast<std::int64_t>(stream.size()));
  // A copy that cannot be allocated goes to throw_allocation_failure instead of becoming a
  // StateReadError.
  if (!copy.ok()) throw_allocation_failure("an aligned copy of the state", stream.size(), 1);
  // An empty span's data pointer may be null, so memcpy is skipped for it.
  if (!stream.empty()) std::memcpy((*copy)->mutable_data(), stream.data(), stream.size());
  auto input = std::make_shared<arrow::io::BufferReader>(std::shared_ptr<arrow::Buffer>(std::move(*copy)));
  // A message's metadata length may leave its body, and so every buffer in it, off
  // the alignment of its type; such buffers are copied to aligned memory, so reading
  // a column value is never a misaligned load.
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(input, options);
  if (!reader.ok()) return read_error(StateReadError::Kind::Open, reader.status().ToString());

  BlockMap blocks;
  // Batches are read until ReadNext yields a null batch, which marks the end of the stream. Blocks
  // from every batch go into one map.
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (auto s = (*reader)->ReadNext(&batch); !s.ok()) return read_error(StateReadError::Kind::Batch, s.ToString());
    if (!batch) break;
    if (auto ok = check_batch(*batch); !ok) return std::unexpected(std::move(ok.error()));
    // These static casts rely on check_batch having confirmed each column's type just above.
    const auto& row_id = static_cast<const arrow::UInt64Array&>(*batch->column(0));
    const auto& col_id = static_cast<const arrow::UInt64Array&>(*batch->column(1));
    const auto& nrows = static_cast<const arrow::UInt32Array&>(*batch->column(2));
    const auto& ncols = static_cast<const arrow::UInt32Array&>(*batch->column(3));
    const auto& data = static_cast<const arrow::ListArray&>(*batch->column(4));
    const auto& indices = static_cast<const arrow::ListArray&>(*batch->column(5));
    const auto& indptr = static_cast<const arrow::ListArray&>(*batch->column(6));
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      // Validity bits are not consulted: a null slot reads as what it holds.
      const BlockKey key{row_id.Value(r), col_id.Value(r)};
      auto block = block_of_row(nrows.Value(r), ncols.Value(r), list_values<double>(data, r),
                                list_values<std::int32_t>(indices, r), list_values<std::int32_t>(indptr, r));
      if (!block) return content_error("block " + key_text(key) + ": " + block.error());
      // insert_or_assign means a key repeated across rows or batches keeps the block from its last
      // row.
      blocks.insert_or_assign(key, std::move(*block));
    }
  }
  return blocks;
}

}  // namespace qv::cov
