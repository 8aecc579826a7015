#pragma once
#include <cstddef>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "binding/borrow.hpp"
#include "binding/error.hpp"

namespace qv::py {

// Memory layout of every instance of our classes: the header, the instance
// dictionary slot (left null until first used, unused by classes without one),
// the borrow counter and the C++ value. Allocation zero-fills, so a fresh object
// has no dictionary and no borrows before the value is moved in.
template <class T>
struct Instance {
  PyObject_HEAD
  PyObject* dict;
  BorrowFlag borrow;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
Instance<T>* instance(PyObject* o) noexcept {
  return reinterpret_cast<Instance<T>*>(o);
}

template <class T>
constexpr Py_ssize_t dict_offset() noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  return static_cast<Py_ssize_t>(offsetof(Instance<T>, dict));
#pragma GCC diagnostic pop
}

// A new object of `cls` (our class or a Python subclass of it) owning `value`.
// On failure the value is simply dropped by the caller's scope.
template <class T>
Result<Ref> new_instance(PyTypeObject* cls, T&& value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
  PyObject* obj = alloc ? alloc(cls, 0) : PyType_GenericAlloc(cls, 0);
  if (!obj) return fail_fetch();
  std::construct_at(&instance<T>(obj)->value(), std::move(value));
  return Ref::steal(obj);
}

// tp_dealloc for every class: value first, then the instance dictionary, then the
// memory through the free slot of the object's actual class (a Python subclass
// frees its own instances), then the reference the instance held on its heap type.
template <class T>
void dealloc_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  Instance<T>* inst = instance<T>(self);
  std::destroy_at(&inst->value());
  Py_CLEAR(inst->dict);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Shared and exclusive borrows of an instance already known to be of our class.
template <class T>
Result<SharedBorrow<T>> borrow_shared(PyObject* o) {
  Instance<T>* inst = instance<T>(o);
  if (!inst->borrow.try_shared()) return fail(PyError::runtime_error(kAlreadyMutablyBorrowed));
  return SharedBorrow<T>(&inst->borrow, &inst->value());
}
template <class T>
Result<ExclusiveBorrow<T>> borrow_exclusive(PyObject* o) {
  Instance<T>* inst = instance<T>(o);
  if (!inst->borrow.try_exclusive()) return fail(PyError::runtime_error(kAlreadyBorrowed));
  return ExclusiveBorrow<T>(&inst->borrow, &inst->value());
}

// The class test of every extract_* service: the class or a subclass of it, else
// "'{}' object cannot be converted to '{}'" naming `class_name`.
template <class T>
Result<SharedBorrow<T>> extract_shared(PyObject* o, PyTypeObject* cls, std::string_view class_name) {
  if (!PyObject_TypeCheck(o, cls)) return fail(PyError::cannot_convert(o, class_name));
  return borrow_shared<T>(o);
}

// What makes a class: everything the interpreter needs to build its type object
// once, as a heap type made by PyType_FromSpec.
struct ClassSpec {
  const char* qualified_name;  // "quorvantel_core.Name"
  const char* doc;             // "Name(signature)\n--\n\ntext": the interpreter splits it
  int basicsize;
  bool subclassable;
  Py_ssize_t dict_offset;  // 0: no instance __dict__
  PyMethodDef* methods;    // static arrays, null-terminated (or nullptr)
  PyGetSetDef* getset;
  std::vector<PyType_Slot> slots;  // without the terminator
};

// What the interpreter allows of a class's instances: Closed classes cannot be
// subclassed and have no instance __dict__; Open ones can and have one.
enum class Instances { Closed, Open };

// A ClassSpec for instances holding a T: size, dictionary offset and the
// deallocation slot follow from T.
template <class T>
ClassSpec class_spec(const char* qualified_name, const char* doc, Instances instances, PyMethodDef* methods,
                     PyGetSetDef* getset, std::vector<PyType_Slot> slots) {
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<T>)});
  const bool open = instances == Instances::Open;
  return ClassSpec{
      qualified_name,  doc, static_cast<int>(sizeof(Instance<T>)), open, open ? dict_offset<T>() : 0, methods, getset,
      std::move(slots)};
}

// Builds the type object; the caller caches it for the process.
Result<PyTypeObject*> build_class(ClassSpec spec);

// The class's type object, built on first use from make() and kept in `cache`
// for the process (a failed build is tried again on the next use).
template <class MakeSpec>
Result<PyTypeObject*> class_once(PyTypeObject*& cache, MakeSpec make) {
  if (cache) return cache;
  Result<PyTypeObject*> type = build_class(make());
  if (type) cache = *type;
  return type;
}

// The attribute entry that exposes the instance dictionary of a class with one.
#define QV_DICT_GETSET \
  { const_cast<char*>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr }

}  // namespace qv::py
