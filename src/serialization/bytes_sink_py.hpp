#pragma once
// A stream sink whose memory is a new Python bytes object: the writer fills the
// caller's result in place.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "binding/error.hpp"
#include "serialization/arrow_stream.hpp"

namespace qv::ser {

class BytesSink final : public StreamSink {
 public:
  std::uint8_t* allocate(std::size_t size) override;
  // The bytes object the writer filled, or why none could be made. Once only.
  py::Result<py::Ref> take() &&;

 private:
  py::Ref bytes_;
  std::optional<py::PyError> error_;
};

}  // namespace qv::ser
