/*
 * Binds the arguments of a Python call to a Signature's parameters in two call shapes: an argument
 * array whose keyword values follow the positional ones, with their names in a tuple, or a tuple
 * plus a dict. Both entry points clear `out`, reject surplus positionals, copy the positionals
 * into the leading slots and place each keyword by name. They then check that every required slot
 * is filled. A null slot means "not given", and every failure is a TypeError worded as the
 * interpreter words it.
 */
#include "binding/args.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace qv::py {
inline namespace args_cpp {
namespace {

std::string quoted_list(std::span<const char* const> names) {
  // 'a' / 'a' and 'b' / 'a', 'b', and 'c', as the interpreter writes it.
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    s += "'";
    s += names[i];
    s += "'";
  }
  return s;
}

// With required 1 and three names, a call with 4 positionals reads "f() takes from 1 to 3
// positional arguments but 4 were given".
PyError too_many_positional(const Signature& sig, Py_ssize_t given) {
  std::string msg(sig.function);
  std::size_t max = sig.names.size();
  if (sig.required == max) {
    msg += "() takes " + std::to_string(max) + " positional argument" + (max == 1 ? "" : "s");
  } else {
    msg += "() takes from " + std::to_string(sig.required) + " to " + std::to_string(max) + " positional arguments";
  }
  msg += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
  return PyError::type_error(msg);
}

// Lists only the required slots still null, in parameter order. With names x, y, both required and
// only y given, the message is "f() missing 1 required positional argument: 'x'".
PyError missing(const Signature& sig, std::span<PyObject*> out) {
  std::vector<const char*> absent;
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!out[i]) absent.push_back(sig.names[i]);
  std::string msg(sig.function);
  msg += "() missing " + std::to_string(absent.size()) + " required positional argument" +
         (absent.size() == 1 ? "" : "s") + ": " + quoted_list(absent);
  return PyError::type_error(msg);
}

// Places one keyword argument; `key` must be a str (the interpreter guarantees it).
Status place_keyword(const Signature& sig, PyObject* key, PyObject* value, std::span<PyObject*> out) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
  if (!utf8) return fail_fetch();
  std::string_view name(utf8, static_cast<std::size_t>(size));
  // A slot that is already filled, by a positional or an earlier keyword, makes the name a
  // duplicate rather than a fresh binding.
  for (std::size_t i = 0; i < sig.names.size(); ++i) {
    if (name != sig.names[i]) continue;
    if (out[i]) {
      return fail(PyError::type_error(std::string(sig.function) + "() got multiple values for argument '" +
                                      std::string(name) + "'"));
    }
    out[i] = value;
    return {};
  }
  return fail(PyError::type_error(std::string(sig.function) + "() got an unexpected keyword argument '" +
                                  std::string(name) + "'"));
}

// Only the leading `required` slots are checked, because required parameters come first; optional
// slots may stay null.
Status finish(const Signature& sig, std::span<PyObject*> out) {
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!out[i]) return fail(missing(sig, out));
  return {};
}

}  // namespace
}  // namespace args_cpp

Status bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> out) {
  // Null is the "not given" mark, so stale pointers from the caller's array would otherwise count
  // as given arguments.
  std::fill(out.begin(), out.end(), nullptr);
  // Checked before copying, so the copy below never indexes `out` past its parameter count.
  if (static_cast<std::size_t>(nargs) > sig.names.size()) return fail(too_many_positional(sig, nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values sit right after the `nargs` positionals in `args`, in the order of
      // `kwnames`.
      QV_TRY(place_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], out));
    }
  }
  return finish(sig, out);
}

Status bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  std::fill(out.begin(), out.end(), nullptr);
  // A null tuple counts as no positionals; the stored pointers are borrowed from the tuple and the
  // dict.
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (static_cast<std::size_t>(nargs) > sig.names.size()) return fail(too_many_positional(sig, nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      QV_TRY(place_keyword(sig, key, value, out));
    }
  }
  return finish(sig, out);
}

}  // namespace qv::py
