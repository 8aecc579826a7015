/*
 * Converts Python objects to core values and core values to new Python objects, each returning a
 * Result. Failures either carry the interpreter's pending exception, captured by fail_fetch, or a
 * "cannot be converted" TypeError. The list helpers append_text and join_texts serve the templated
 * piecewise text builder in the header. Each piece is appended to a list, and the list is joined
 * once at the end.
 */
#include "binding/convert.hpp"

#include <cstring>

namespace qv::py {

Result<std::string_view> as_text(PyObject* o) {
  // Any str subclass passes this check; other types fail before any encoding is tried.
  if (!PyUnicode_Check(o)) return fail(PyError::cannot_convert(o, "PyString"));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (!utf8) return fail_fetch();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

inline namespace convert_cpp {
namespace {
// Recognises the NumPy type by its `__module__` and `__name__` without importing NumPy. A failed
// attribute lookup is cleared and answers false, so an odd type is simply not treated as one.
bool is_numpy_bool(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  Ref name = module ? Ref::steal(PyObject_GetAttrString(type, "__name__")) : Ref();
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         PyUnicode_Check(name.get()) &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0);
}
}  // namespace
}  // namespace convert_cpp

Result<bool> as_bool(PyObject* o) {
  // The bool singletons are compared by identity.
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(o)) {
    // Its own __bool__ gives the truth value; without one there is nothing to ask.
    if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__bool__")) {
      return fail(
          PyError::type_error("object of type '" + type_name_of(o) + "' does not define a '__bool__' conversion"));
    }
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return fail_fetch();
    return truth != 0;
  }
  // Ints and floats are refused here too: only the two accepted kinds convert.
  return fail(PyError::cannot_convert(o, "PyBool"));
}

Result<double> as_f64(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return fail_fetch();
  return v;
}

Result<std::int64_t> as_i64(PyObject* o) {
  // A value outside the signed 64-bit range makes the interpreter raise OverflowError, which is
  // passed through.
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return fail_fetch();
  return static_cast<std::int64_t>(v);
}

Result<std::uint64_t> as_u64(PyObject* o) {
  // The value goes through `__index__` explicitly first, since the unsigned conversion takes only
  // ints. Both -1 and 2**64 then fail with the interpreter's OverflowError.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return fail_fetch();
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All ones is 2^64 - 1, a valid result, so it is an error only when an exception is set.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_fetch();
  return static_cast<std::uint64_t>(v);
}

Result<Ref> to_py(double v) { return checked(PyFloat_FromDouble(v)); }
Result<Ref> to_py(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Result<Ref> new_list() { return checked(PyList_New(0)); }

Status append_text(PyObject* list, std::string_view piece) {
  QV_TRY_ASSIGN(Ref text, to_py(piece));
  if (PyList_Append(list, text.get()) < 0) return fail_fetch();
  return {};
}

Result<Ref> join_texts(PyObject* list) {
  // An empty separator makes the join a plain concatenation of the pieces.
  QV_TRY_ASSIGN(Ref empty, to_py(std::string_view()));
  return checked(PyUnicode_Join(empty.get(), list));
}

Result<Ref> to_py_u64(std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
Result<Ref> to_py_i64(std::int64_t v) { return checked(PyLong_FromLongLong(v)); }

Result<Ref> pair(Ref a, Ref b) {
  PyObject* t = PyTuple_New(2);
  if (!t) return fail_fetch();
  // PyTuple_SetItem steals each reference. If the tuple cannot be made, `a` and `b` are dropped by
  // their destructors instead.
  PyTuple_SetItem(t, 0, a.release());
  PyTuple_SetItem(t, 1, b.release());
  return Ref::steal(t);
}

Result<Ref> call(PyObject* callable, std::initializer_list<PyObject*> args) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return fail_fetch();
  Py_ssize_t i = 0;
  // Each item gets its own new reference for the tuple to steal, and the tuple drops it when it
  // goes.
  for (PyObject* a : args) PyTuple_SetItem(tuple.get(), i++, Ref::borrow(a).release());
  return checked(PyObject_Call(callable, tuple.get(), nullptr));
}

}  // namespace qv::py
