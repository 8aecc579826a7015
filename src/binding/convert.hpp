#pragma once
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "binding/error.hpp"

namespace qv::py {

// Python objects -> core values. Each returns the interpreter's own error, or the
// "cannot be converted" TypeError naming the expected type as the callers document it.

// A str or str subclass as UTF-8 (valid while `o` lives). A string without a UTF-8
// form (a lone surrogate) raises the interpreter's encoding error unchanged.
Result<std::string_view> as_text(PyObject* o);

// A bool, or NumPy's boolean scalar (its truth value).
Result<bool> as_bool(PyObject* o);

// The interpreter's float conversion (PyFloat_AsDouble): a float, or an object with
// __float__ or __index__. -1.0 is only an error when an exception is set.
Result<double> as_f64(PyObject* o);

// The interpreter's integer conversion to signed 64 bits (int, bool, __index__).
Result<std::int64_t> as_i64(PyObject* o);

// An integer (or __index__ object) in 0 ..= 2^64 - 1.
Result<std::uint64_t> as_u64(PyObject* o);

// Any object, taken as it is (borrowed for the call): a parameter that is accepted
// and not converted.
inline Result<PyObject*> as_object(PyObject* o) { return o; }

// Core values -> new Python objects.
Result<Ref> to_py(double v);
Result<Ref> to_py(std::string_view s);
Result<Ref> to_py_u64(std::uint64_t v);
Result<Ref> to_py_i64(std::int64_t v);

// A two-item tuple of new references.
Result<Ref> pair(Ref a, Ref b);

// Calls `callable` with positional arguments (borrowed).
Result<Ref> call(PyObject* callable, std::initializer_list<PyObject*> args);

}  // namespace qv::py
