/*
 * Gives a stream writer a new, uninitialised Python bytes object of the exact size to fill; a
 * failure is kept as the Python error, and take() later hands back either the filled object or
 * that error.
 */
#include "serialization/bytes_sink_py.hpp"

#include <limits>

namespace qv::ser {

std::uint8_t* BytesSink::allocate(std::size_t size) {
  // The bytes constructor takes a signed Py_ssize_t, so a larger size is refused as out of memory
  // rather than passed on as a negative length.
  if (size > static_cast<std::size_t>(std::numeric_limits<Py_ssize_t>::max())) {
    PyErr_NoMemory();
    error_ = py::PyError::fetch();
    return nullptr;
  }
  bytes_ = py::Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!bytes_) {
    error_ = py::PyError::fetch();
    return nullptr;
  }
  return reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes_.get()));
}

py::Result<py::Ref> BytesSink::take() && {
  if (error_) return py::fail(std::move(*error_));
  // No error and no object means allocate was never called.
  if (!bytes_) QV_FATAL("a stream writer reported success without writing");
  return std::move(bytes_);
}

}  // namespace qv::ser
