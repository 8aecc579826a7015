/*
 * Writes one Arrow record batch as an IPC stream into memory that the caller's sink provides,
 * sized exactly beforehand. write_stream runs write_into twice: first into a MockOutputStream that
 * only counts bytes, then into a fixed-size writer over the memory from sink.allocate. Both passes
 * use the same stream_write_options, so their layouts match. column_memory exposes Arrow's default
 * memory pool as a std::pmr resource, and borrowed_buffer wraps existing memory as a non-owning
 * Arrow buffer.
 */
#include "serialization/arrow_ipc.hpp"

#include <new>

#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/memory_pool.h>

namespace qv::ser {

arrow::ipc::IpcWriteOptions stream_write_options() {
  arrow::ipc::IpcWriteOptions options = arrow::ipc::IpcWriteOptions::Defaults();
  // Buffer bodies are padded to 64-byte boundaries, and both write passes use this same setting.
  options.alignment = 64;
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  options.write_legacy_ipc_format = false;
  options.codec = nullptr;
  return options;
}

// The buffer does not own data, so the caller must keep that memory alive for as long as the
// buffer is in use.
std::shared_ptr<arrow::Buffer> borrowed_buffer(const void* data, std::size_t bytes) {
  // An empty span may have no address; Arrow wants one all the same.
  alignas(64) static const std::uint8_t kNothing[64] = {};
  const auto* start = bytes == 0 ? kNothing : static_cast<const std::uint8_t*>(data);
  return std::make_shared<arrow::Buffer>(start, static_cast<std::int64_t>(bytes));
}

inline namespace arrow_ipc_cpp {
namespace {

class ArrowPoolResource final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    std::uint8_t* out = nullptr;
    if (!arrow::default_memory_pool()
             ->Allocate(static_cast<std::int64_t>(bytes), static_cast<std::int64_t>(alignment), &out)
             .ok()) {
      throw std::bad_alloc();
    }
    return out;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    arrow::default_memory_pool()->Free(static_cast<std::uint8_t*>(p), static_cast<std::int64_t>(bytes),
                                       static_cast<std::int64_t>(alignment));
  }
  // Instances compare equal only to themselves; column_memory hands out one static instance.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace
}  // namespace arrow_ipc_cpp

std::pmr::memory_resource& column_memory() noexcept {
  static ArrowPoolResource resource;
  return resource;
}

inline namespace arrow_ipc_cpp {
namespace {

arrow::Status write_into(const std::shared_ptr<arrow::io::OutputStream>& out, const arrow::RecordBatch& batch) {
  ARROW_ASSIGN_OR_RAISE(auto writer, arrow::ipc::MakeStreamWriter(out, batch.schema(), stream_write_options()));
  ARROW_RETURN_NOT_OK(writer->WriteRecordBatch(batch));
  // Close ends the stream, so the counting pass includes the end-of-stream bytes in the size it
  // measures.
  return writer->Close();
}

}  // namespace
}  // namespace arrow_ipc_cpp

arrow::Result<bool> write_stream(const arrow::RecordBatch& batch, StreamSink& sink) {
  auto counter = std::make_shared<arrow::io::MockOutputStream>();
  ARROW_RETURN_NOT_OK(write_into(counter, batch));
  ARROW_ASSIGN_OR_RAISE(const std::int64_t size, counter->Tell());
  std::uint8_t* memory = sink.allocate(static_cast<std::size_t>(size));
  // A null allocation from the sink is reported as false rather than as an Arrow error.
  if (!memory) return false;
  auto target =
      std::make_shared<arrow::io::FixedSizeBufferWriter>(std::make_shared<arrow::MutableBuffer>(memory, size));
  ARROW_RETURN_NOT_OK(write_into(target, batch));
  // The library lays out the same batch the same way twice; should it not, the
  // fixed-size target has refused to overrun, and a short stream is refused here.
  ARROW_ASSIGN_OR_RAISE(const std::int64_t written, target->Tell());
  if (written != size) return arrow::Status::Invalid("the stream took ", written, " bytes, ", size, " were sized");
  return true;
}

}  // namespace qv::ser
