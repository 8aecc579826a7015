#include "binding/error.hpp"

#include <cstdio>
#include <cstdlib>

#include "support/allocation.hpp"

namespace qv::py {

PyError PyError::fetch() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return make(PyExc_SystemError, kNoExceptionSet);
  return PyError(Ref::steal(type), Ref::steal(value), Ref::steal(tb));
}

PyError PyError::make(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (!text) return fetch();  // the message itself could not be made: report why
  return PyError(Ref::borrow(type), Ref::steal(text), Ref());
}

PyError PyError::cannot_convert(PyObject* obj, std::string_view expected) {
  std::string msg = "'" + type_name_of(obj) + "' object cannot be converted to '";
  msg += expected;
  msg += "'";
  return type_error(msg);
}

void PyError::restore() && { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

PyError PyError::with_argument_name(std::string_view name) && {
  if (!is_exactly(PyExc_TypeError)) return std::move(*this);
  PyObject *type = type_.release(), *value = value_.release(), *tb = traceback_.release();
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), tr = Ref::steal(tb);
  Ref text = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
  if (!text) return fetch();
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%.200s': %U", std::string(name).c_str(), text.get()));
  if (!message) return fetch();
  Ref fresh = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!fresh) return fetch();
  if (PyObject* cause = PyException_GetCause(v.get())) PyException_SetCause(fresh.get(), cause);
  return PyError(Ref::borrow(PyExc_TypeError), std::move(fresh), Ref());
}

std::string type_name_of(PyObject* obj) {
  // PyType_GetName is newer than the 3.10 stable ABI; read __name__ instead.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
  Py_ssize_t size = 0;
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return "<unknown>";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::string interpreter_type_name_of(PyObject* obj) {
  // The interpreter's messages print tp_name, which no stable-ABI call returns (__name__
  // drops the module of a type made from a spec, such as decimal.Decimal on 3.13, and
  // __module__ cannot tell such a type from a class statement, whose tp_name is bare).
  // The field itself is reachable: every CPython that loads abi3 modules lays a type
  // object out as the variable-size object header followed by tp_name.
  PyTypeObject* type = Py_TYPE(obj);
  const char* tp_name =
      *reinterpret_cast<const char* const*>(reinterpret_cast<const char*>(type) + sizeof(PyVarObject));
  std::string name = type_name_of(obj);
  // __name__ is tp_name after its last dot, whatever made the type; anything else means
  // the layout is not the one above, and the name stays the one Python shows.
  if (tp_name) {
    std::string_view full(tp_name);
    if (full.ends_with(name) && (full.size() == name.size() || full[full.size() - name.size() - 1] == '.'))
      return std::string(full);
  }
  return name;
}

void raise_memory_error(const std::bad_alloc& e) noexcept {
  if (dynamic_cast<const AllocationFailure*>(&e)) {
    PyErr_SetString(PyExc_MemoryError, e.what());  // a failure to make the text sets MemoryError too
  } else {
    PyErr_NoMemory();
  }
}

void fatal(const char* message, const char* file, int line) {
  std::fprintf(stderr, "quorvantel_core: fatal: %s (%s:%d)\n", message, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv::py
