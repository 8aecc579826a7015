#pragma once
// Where the Arrow IPC streams of this system are written. Plain C++: code that
// hands a stream to Python includes this and never an Arrow header.
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <vector>

namespace qv::ser {

// The start of a RuntimeError's message when the Arrow library refuses to write a
// stream; the library's own description follows.
inline constexpr std::string_view kArrowError = "Arrow error: ";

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

// Memory for columns that a writer reads in place: the Arrow library's own
// allocator, which keeps freed memory for the next call, so building a large table
// does not fault in fresh pages every time (the extension reaches it through the
// Arrow half, like the writers). Allocation failure throws std::bad_alloc.
std::pmr::memory_resource& column_memory() noexcept;

// n values of T in column memory, uninitialised.
template <class T>
class ColumnBuffer {
 public:
  explicit ColumnBuffer(std::size_t n)
      : size_(n), data_(static_cast<T*>(column_memory().allocate(n * sizeof(T), kAlignment))) {}
  ~ColumnBuffer() { column_memory().deallocate(data_, size_ * sizeof(T), kAlignment); }
  ColumnBuffer(const ColumnBuffer&) = delete;
  ColumnBuffer& operator=(const ColumnBuffer&) = delete;

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }

 private:
  static constexpr std::size_t kAlignment = 64;
  std::size_t size_;
  T* data_;
};

}  // namespace qv::ser
