#pragma once
// Arrow IPC helpers shared by the writers and the reader of this system's streams.
// Only the files that work with the Arrow library include this header.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <arrow/buffer.h>
#include <arrow/ipc/options.h>
#include <arrow/record_batch.h>
#include <arrow/result.h>

#include "serialization/arrow_stream.hpp"

namespace qv::ser {

// Writer settings every stream of this system shares.
arrow::ipc::IpcWriteOptions stream_write_options();

// Memory the caller owns, seen by Arrow without a copy; it must outlive every
// Arrow object built on it.
std::shared_ptr<arrow::Buffer> borrowed_buffer(const void* data, std::size_t bytes);
template <class T>
std::shared_ptr<arrow::Buffer> borrowed_buffer(std::span<const T> values) {
  return borrowed_buffer(values.data(), values.size_bytes());
}

// The schema message, the batch (after its dictionaries, if any) and the
// end-of-stream marker, written into memory from `sink`. The stream is laid out
// twice by the library: once into a byte counter to learn its size, then into the
// sink's memory, so every byte is copied once. False when the sink refused.
arrow::Result<bool> write_stream(const arrow::RecordBatch& batch, StreamSink& sink);

}  // namespace qv::ser
