#pragma once
#include <expected>
#include <new>
#include <string>
#include <string_view>

#include "binding/ref.hpp"
#include "support/try.hpp"

namespace qv::py {

inline constexpr std::string_view kNoExceptionSet = "attempted to fetch exception but none was set";

// A Python exception held as a value: either built lazily from a class and a
// message, or captured from the interpreter's error indicator. It becomes the
// interpreter's pending exception only at the boundary (restore()).
class PyError {
 public:
  // Takes the pending exception; a failed call that set none becomes SystemError.
  static PyError fetch();
  static PyError make(PyObject* type, std::string_view message);
  static PyError type_error(std::string_view message) { return make(PyExc_TypeError, message); }
  static PyError value_error(std::string_view message) { return make(PyExc_ValueError, message); }
  static PyError runtime_error(std::string_view message) { return make(PyExc_RuntimeError, message); }
  // "'{}' object cannot be converted to '{}'" with the type name of `obj`.
  static PyError cannot_convert(PyObject* obj, std::string_view expected);

  // Sets the interpreter's error indicator from this value.
  void restore() &&;

  PyObject* type() const noexcept { return type_.get(); }
  bool is_exactly(PyObject* exc_type) const noexcept { return type_.get() == exc_type; }

  // "argument '{}': {}": only an error of exactly TypeError is rewritten, and the
  // new error takes over the original's own cause; anything else passes unchanged.
  PyError with_argument_name(std::string_view name) &&;

 private:
  PyError(Ref type, Ref value, Ref traceback)
      : type_(std::move(type)), value_(std::move(value)), traceback_(std::move(traceback)) {}
  Ref type_, value_, traceback_;
};

template <class T>
using Result = std::expected<T, PyError>;
using Status = std::expected<void, PyError>;

// Shorthand for returning an error from a function whose result is a Result.
inline std::unexpected<PyError> fail(PyError e) { return std::unexpected<PyError>(std::move(e)); }
inline std::unexpected<PyError> fail_fetch() { return fail(PyError::fetch()); }

// A Ref from a new reference returned by an interpreter call, or the pending error.
inline Result<Ref> checked(PyObject* new_ref) {
  if (!new_ref) return fail_fetch();
  return Ref::steal(new_ref);
}

// The name of an object's type, for messages.
std::string type_name_of(PyObject* obj);
// The type name as the interpreter's own messages print it, its tp_name: "module.Name"
// for types defined in C, such as numpy.ndarray, decimal.Decimal and ours, the bare
// name for builtins and classes defined in Python.
std::string interpreter_type_name_of(PyObject* obj);

// Sets MemoryError for an allocation failure caught at the boundary: the text of an
// AllocationFailure (what could not be allocated, and how large it was), else the
// interpreter's own bare MemoryError.
void raise_memory_error(const std::bad_alloc& e) noexcept;

// Ends the process: for violated invariants only, never for anything a caller passes.
[[noreturn]] void fatal(const char* message, const char* file, int line);
#define QV_FATAL(msg) ::qv::py::fatal((msg), __FILE__, __LINE__)

// The names every file at the edge uses: `using namespace py::edge;` at its top.
namespace edge {
using py::fail;
using py::fail_fetch;
using py::PyError;
using py::Ref;
using py::Result;
using py::Status;
}  // namespace edge

}  // namespace qv::py
