#include "binding/numpy.hpp"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include "support/allocation.hpp"

namespace qv::py::numpy {
inline namespace numpy_cpp {
namespace {

PyArray_Descr* float64_descr = nullptr;  // strong, kept for the process

// NumPy's headers pick numpy._core (NumPy 2) or numpy.core (NumPy 1) themselves.
Status import_api() {
  if (float64_descr) return {};
  if (_import_array() < 0) return fail_fetch();
  PyArray_Descr* descr = PyArray_DescrFromType(NPY_FLOAT64);
  if (!descr) return fail_fetch();
  float64_descr = descr;
  return {};
}

template <class T>
Result<NewArray<T>> new_array(std::int64_t n, int typenum, std::string_view what) {
  QV_TRY(import_api());
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  Ref array = Ref::steal(PyArray_SimpleNew(1, dims, typenum));
  if (!array) {
    // NumPy's own text gives the size but not what the array was for.
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return fail_fetch();
    PyErr_Clear();
    const AllocationFailure failure(what, static_cast<std::uint64_t>(n), sizeof(T));
    return fail(PyError::make(PyExc_MemoryError, failure.what()));
  }
  T* data = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  return NewArray<T>{std::move(array), std::span<T>(data, static_cast<std::size_t>(n))};
}

}  // namespace
}  // namespace numpy_cpp

Result<Ref> as_f64_array(PyObject* o) {
  QV_TRY(import_api());
  if (!PyArray_Check(o) || !PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(o)), float64_descr)) {
    return fail(PyError::cannot_convert(o, kArrayTypeName));
  }
  return Ref::borrow(o);
}

ArrayLayout layout_of(PyObject* array) {
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  const int rank = PyArray_NDIM(a);
  const npy_intp* dims = PyArray_DIMS(a);
  const npy_intp* strides = PyArray_STRIDES(a);
  ArrayLayout layout;
  layout.origin = static_cast<const std::byte*>(PyArray_DATA(a));
  layout.shape.assign(dims, dims + rank);
  layout.byte_strides.assign(strides, strides + rank);
  return layout;
}

Result<NewArray<double>> new_f64_array(std::int64_t n, std::string_view what) {
  return new_array<double>(n, NPY_FLOAT64, what);
}
Result<NewArray<std::int32_t>> new_i32_array(std::int64_t n, std::string_view what) {
  return new_array<std::int32_t>(n, NPY_INT32, what);
}

}  // namespace qv::py::numpy
