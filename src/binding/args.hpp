#pragma once
#include <cstddef>
#include <span>
#include <string_view>

#include "binding/error.hpp"

namespace qv::py {

// A function's parameters, all positional-or-keyword; the first `required` must be
// given. `function` is the name the binding errors show, e.g. "UnitRegistry.get_unit".
// A method's description (method.hpp) makes its Signature.
struct Signature {
  std::string_view function;
  std::span<const char* const> names;
  std::size_t required;
};

// Binds the call's arguments to the parameters: out[i] is a borrowed reference, or
// null for an optional parameter not given. The TypeErrors follow the interpreter's
// own wording for missing, surplus, duplicate and unexpected-keyword arguments.
Status bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> out);
Status bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

}  // namespace qv::py
