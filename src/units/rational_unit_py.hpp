#pragma once
// The services through which other classes accept and hand out units.
#include "binding/borrow.hpp"
#include "binding/error.hpp"
#include "units/rational.hpp"
#include "units/unit_value.hpp"

namespace qv::units {

// The instance under a shared borrow; TypeError naming 'RationalUnit' otherwise.
py::Result<py::SharedBorrow<UnitValue>> extract_rational_unit_ref(PyObject* obj);
// A copy of the instance's unit value; the borrow lasts only for the copy.
py::Result<UnitValue> extract_rational_unit_owned(PyObject* obj);
// A fresh object of `cls` (RationalUnit or a subclass) owning `value`; never cached.
py::Result<py::Ref> new_rational_unit_object(UnitValue value, PyTypeObject* cls);
// The one shared RationalUnit object for value.id (process-wide, never evicted);
// `value` is copied only when no object holds that id yet.
py::Result<py::Ref> intern_unit_object(const UnitValue& value);

// Results of unit arithmetic on RationalUnit objects, remembered by the operands'
// identity numbers: the result is a function of the operands' entries, which their
// ids stand for everywhere else too, and the result object is the interned one, so
// a repeated product skips building and hashing a value it would throw away.
struct DerivedUnitKey {
  enum class Op : std::uint8_t { Mul, Div, Pow } op;
  std::uint64_t left;
  std::uint64_t right;       // the right operand's id, or the power's numerator
  std::int64_t denominator;  // the power's denominator; 0 for products and quotients
  bool operator==(const DerivedUnitKey&) const = default;
};
// A new reference to the remembered result, or null.
PyObject* find_derived_unit(const DerivedUnitKey& key);
// Interns `value` and remembers the object under `key`.
py::Result<py::Ref> intern_derived_unit(const DerivedUnitKey& key, UnitValue value);

// Unit arithmetic that the rational limits refuse: a zero denominator met by
// reduction, or a 64-bit overflow.
py::PyError unit_arithmetic_error(RatioError e);

template <class T>
py::Result<T> unit_result(std::expected<T, RatioError> r) {
  if (!r) return py::fail(unit_arithmetic_error(r.error()));
  return std::move(*r);
}

}  // namespace qv::units
