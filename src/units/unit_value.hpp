#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "units/rational.hpp"

namespace qv::units {

// Base-unit name -> exponent, in insertion order. Nothing depends on the order
// for identity, equality or the unit text, but it shows in the debug texts
// embedded in expression texts, so a copy must iterate exactly like its source.
// Units rarely have more than a few base units: the inline capacity avoids any
// allocation beyond names too long for the string's small buffer.
class DimensionMap {
 public:
  struct Entry {
    std::string name;
    RationalExponent exponent;
  };
  using Storage = boost::container::small_vector<Entry, 4>;
  using const_iterator = Storage::const_iterator;

  // nullptr when absent.
  // The map of `entries` as if each were inserted in order with insert_or_assign
  // (a repeated name keeps its first position and takes its last exponent), in
  // linear time: a unit built from a large dictionary must not cost n^2.
  static DimensionMap from_entries(std::vector<Entry> entries);

  const RationalExponent* find(std::string_view name) const;
  // Replaces in place (keeping the position) or appends a new name.
  void insert_or_assign(std::string_view name, RationalExponent e);
  // Keeps the order of the remaining entries.
  bool erase(std::string_view name);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

 private:
  friend struct DimensionMapAccess;
  Storage entries_;
};

// Map equality as Python `==` sees it: the same names with identical stored
// pairs, in any order. (2, 4) and (1, 2) are different exponents here.
bool same_entries(const DimensionMap& left, const DimensionMap& right);

struct UnitValue {
  DimensionMap dimensions;
  std::uint64_t id = 0;
};

// The only way to make a unit value: id is the XOR over entries of
// siphash13(name bytes, 0xFF, numerator LE8, denominator LE8) of the pairs as
// stored, so it ignores entry order and the empty map has id 0.
UnitValue unit_from_dimensions(DimensionMap map);

// Product and quotient: left's entries keep their stored pairs unless the right
// operand names them; every name of the right operand ends up reduced, or is
// dropped when its exponent becomes zero.
std::expected<UnitValue, RatioError> unit_mul(const UnitValue& left, const UnitValue& right);
std::expected<UnitValue, RatioError> unit_div(const UnitValue& left, const UnitValue& right);

// Every exponent reduced and multiplied by `power`; zero results are dropped.
// `power` is expected reduced; a zero denominator is refused even for the
// dimensionless unit.
std::expected<UnitValue, RatioError> unit_pow(const UnitValue& unit, RationalExponent power);

}  // namespace qv::units
