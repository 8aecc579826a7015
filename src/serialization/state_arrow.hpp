#pragma once
// A store's blocks as an Arrow IPC stream, one row per block. Plain C++ in and out:
// the Arrow library stays behind state_arrow.cpp.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "covariance/covariance_state.hpp"
#include "serialization/arrow_stream.hpp"

namespace qv::ser {

struct StateWriteError {
  enum class Kind {
    TooWide,  // a block the columns cannot carry intact
    Arrow,    // the library refused (message: its own description)
    Sink,     // the sink had no memory for the stream (the sink keeps the reason)
  } kind;
  std::string message;
};

// Columns row_id, col_id (UInt64), rows, cols (UInt32), data (List<Float64>),
// indices, indptr (List<Int32>); rows ordered by key. Schema, one record batch,
// end-of-stream marker, written once, into memory from `sink`.
std::expected<void, StateWriteError> covariance_store_to_ipc(const cov::BlockMap& blocks, StreamSink& sink);

struct StateReadError {
  enum class Kind {
    Open,     // no schema message could be read (message: the library's description)
    Batch,    // a record batch could not be read or is not valid Arrow data
    Content,  // valid Arrow data that does not describe blocks
  } kind;
  std::string message;
};

// Every block of the stream; a later row with the same key replaces an earlier one.
// Columns are taken by position; names, nullability and columns after the seventh
// are not consulted. Row pointers need not start at 0: the first one becomes the
// block's pointer_base, so the writer gives back the pointers the row came with.
std::expected<cov::BlockMap, StateReadError> covariance_store_from_ipc(std::span<const std::uint8_t> stream);

}  // namespace qv::ser
