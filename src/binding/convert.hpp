#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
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

// A str of a valid UTF-8 text of any length: decoded a piece of about `piece` bytes
// at a time (each ending on a whole character), calling between() after each piece
// (which may throw to stop), then joined. `text` is released once the pieces hold it.
// A text of a gigabyte takes a second to decode whole; in pieces, only the final join
// (one copy) goes without a break.
template <class Between>
Result<Ref> to_py_in_pieces(std::string&& text, std::size_t piece, Between&& between);
Result<Ref> new_list();
Status append_text(PyObject* list, std::string_view piece);
Result<Ref> join_texts(PyObject* list);
Result<Ref> to_py_u64(std::uint64_t v);
Result<Ref> to_py_i64(std::int64_t v);

// A two-item tuple of new references.
Result<Ref> pair(Ref a, Ref b);

// Calls `callable` with positional arguments (borrowed).
Result<Ref> call(PyObject* callable, std::initializer_list<PyObject*> args);

template <class Between>
Result<Ref> to_py_in_pieces(std::string&& text, std::size_t piece, Between&& between) {
  if (text.size() <= piece) return to_py(text);
  QV_TRY_ASSIGN(Ref pieces, new_list());
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = std::min(piece, rest.size());
    while (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) ++end;
    QV_TRY(append_text(pieces.get(), rest.substr(0, end)));
    rest.remove_prefix(end);
    between();
  }
  std::string().swap(text);
  return join_texts(pieces.get());
}

}  // namespace qv::py
