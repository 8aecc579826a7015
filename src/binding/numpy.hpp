#pragma once
// NumPy arrays at the boundary: the float64 type check, in-place views and new
// arrays that own their memory. NumPy's C API is imported on first use, once per
// process; only numpy.cpp includes NumPy's headers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "binding/error.hpp"

namespace qv::py::numpy {

inline constexpr std::string_view kArrayTypeName = "PyArray<T, D>";

// A NumPy array (or subclass instance) whose dtype NumPy deems equivalent to
// float64, as a new reference; anything else fails with "'{}' object cannot be
// converted to 'PyArray<T, D>'".
Result<Ref> as_f64_array(PyObject* o);

// Where the elements of an array from as_f64_array are: `origin` is element
// [0, ..., 0], strides are in bytes. Read while the array is referenced and no
// Python code runs in between, so nothing can move or free the memory.
struct ArrayLayout {
  const std::byte* origin = nullptr;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> byte_strides;
};
ArrayLayout layout_of(PyObject* array);

// A new writable one-axis array of `n` elements backed by its own buffer, and
// that buffer to fill. A refused allocation raises MemoryError naming `what`.
template <class T>
struct NewArray {
  Ref array;
  std::span<T> data;
};
Result<NewArray<double>> new_f64_array(std::int64_t n, std::string_view what);
Result<NewArray<std::int32_t>> new_i32_array(std::int64_t n, std::string_view what);

}  // namespace qv::py::numpy
