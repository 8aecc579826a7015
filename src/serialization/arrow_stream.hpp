#pragma once
// Where the Arrow IPC streams of this system are written. Plain C++: code that
// hands a stream to Python includes this and never an Arrow header.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

// A writer learns its stream's exact size first, asks the sink once for that much
// memory and writes the whole stream into it, so the caller's own result object
// (a Python bytes object) can be filled in place, with no buffer in between.
class StreamSink {
 public:
  // Memory for exactly `size` bytes (never 0: a stream always holds a schema),
  // valid until the writer returns; nullptr when none can be had. The sink keeps
  // the reason; the writer then stops and reports that the sink refused.
  virtual std::uint8_t* allocate(std::size_t size) = 0;

 protected:
  ~StreamSink() = default;
};

// A sink that keeps the stream in a vector of its own.
class ByteVectorSink final : public StreamSink {
 public:
  std::uint8_t* allocate(std::size_t size) override {
    bytes.resize(size);
    return bytes.data();
  }
  std::vector<std::uint8_t> bytes;
};

}  // namespace qv
