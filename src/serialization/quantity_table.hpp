#pragma once
// The quantities table as an Arrow IPC stream. Plain C++ in and out: the Arrow
// library stays behind quantity_table.cpp.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "serialization/arrow_stream.hpp"

namespace qv::ser {

struct ArrowFailure {
  enum class Stage {
    Dictionary,  // the library refused the unit column (message: its own text)
    Batch,       // the library refused the batch or the stream (message: its own text)
    Sink,        // the sink had no memory for the stream (the sink keeps the reason)
  } stage;
  std::string message;
};

// Columns "mean", "std_dev" and "unit" (UInt32 indices into `unit_texts`); the stream
// holds the schema, one dictionary batch, one record batch and the end marker, and
// is written once, into memory from `sink`. The columns are read in place (see
// ColumnBuffer). Every index must be below unit_texts.size().
std::expected<void, ArrowFailure> write_quantity_table(std::span<const double> means, std::span<const double> std_devs,
                                                       std::span<const std::uint32_t> unit_indices,
                                                       std::span<const std::string> unit_texts, StreamSink& sink);

}  // namespace qv::ser
