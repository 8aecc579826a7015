#pragma once
#include <new>
#include <type_traits>

#include "binding/error.hpp"

namespace qv::py {

// The boundary: a binding function returns a Result; here it becomes the
// interpreter's convention (a new reference, or null with the exception set).
// Allocation failure inside the core arrives as std::bad_alloc and becomes MemoryError
// (raise_memory_error).
template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    Result<Ref> r = f();
    if (r) return r->release();
    std::move(r.error()).restore();
  } catch (const std::bad_alloc& e) {
    raise_memory_error(e);
  }
  return nullptr;
}

template <class F>
int guarded_status(F&& f) noexcept {
  try {
    Status s = f();
    if (s) return 0;
    std::move(s.error()).restore();
  } catch (const std::bad_alloc& e) {
    raise_memory_error(e);
  }
  return -1;
}

// Python reserves -1 for "error" in hash slots.
constexpr Py_hash_t hash_result(Py_hash_t h) noexcept { return h == -1 ? -2 : h; }

// A hash slot: -1 with the exception set on failure.
template <class F>
Py_hash_t guarded_hash(F&& f) noexcept {
  try {
    Result<Py_hash_t> h = f();
    if (h) return hash_result(*h);
    std::move(h.error()).restore();
  } catch (const std::bad_alloc& e) {
    raise_memory_error(e);
  }
  return -1;
}

inline Ref not_implemented() { return Ref::borrow(Py_NotImplemented); }
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

// `!=` for a class that defines only equality: the negation of a full Python `==`
// between the same operands, so the other operand gets its say as well.
inline Result<Ref> negated_equality(PyObject* a, PyObject* b) {
  Ref equal = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
  if (!equal) return fail_fetch();
  int truth = PyObject_IsTrue(equal.get());
  if (truth < 0) return fail_fetch();
  return boolean(truth == 0);
}

// Adapters from a binding function to the slot signatures (methods: method.hpp).
template <Result<Ref> (*F)(PyObject*)>
PyObject* unary_slot(PyObject* self) noexcept {
  return guarded([&] { return F(self); });
}

template <Result<Ref> (*F)(PyObject*, PyObject*)>
PyObject* binary_slot(PyObject* a, PyObject* b) noexcept {
  return guarded([&] { return F(a, b); });
}

template <Result<Ref> (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* ternary_slot(PyObject* a, PyObject* b, PyObject* c) noexcept {
  return guarded([&] { return F(a, b, c); });
}

template <Result<Ref> (*F)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* new_slot(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return F(cls, args, kwargs); });
}

template <Result<Ref> (*F)(PyObject*, PyObject*, int)>
PyObject* richcompare_slot(PyObject* a, PyObject* b, int op) noexcept {
  return guarded([&] { return F(a, b, op); });
}

}  // namespace qv::py
