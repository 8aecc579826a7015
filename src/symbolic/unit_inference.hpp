#pragma once
// Unit inference over expression trees: the unit of the whole tree, derived from
// its Quantity leaves with the unit arithmetic, or an error. The outcome is a
// function of the node, worked out once and kept on it, so checking the operands
// of + and - costs nothing for trees already seen.
#include <expected>
#include <optional>
#include <string>

#include "symbolic/node.hpp"
#include "units/rational.hpp"
#include "units/unit_value.hpp"

namespace qv::sym {

// A ValueError with `message` (the four texts of unit inference), or, when `ratio`
// is set, a unit exponent that the rational arithmetic refuses (a stored zero
// denominator, a 64-bit overflow), raised like the same failure of RationalUnit
// arithmetic.
struct UnitError {
  std::string message;
  std::optional<units::RatioError> ratio;
};

// What inference found for a node that has a unit, or the error it met.
struct UnitOutcome {
  std::expected<units::UnitValue, UnitError> result;
};

inline constexpr const char* kNonConstantPower = "Cannot raise a dimensioned quantity to a non-constant power";
inline constexpr const char* kTranscendentalArgument = "Transcendental function argument must be dimensionless";

// None when no unit reaches the top (numbers and symbols are unitless and
// compatible with every unit). Units are compared by id only. Children are
// inferred depth first in order and the first error ends the inference.
// Iterative: the depth of the tree never meets the native stack.
std::expected<std::optional<units::UnitValue>, UnitError> infer_unit(const Node& n);

// The unit check of a + b and a - b: both sides inferred (a first), and two known
// units with different ids refused.
std::expected<void, UnitError> check_add_units(const Node& a, const Node& b);

// a + b and a - b as the operators build them, after the unit check: a sum of the
// flattened terms of both, and a difference. The result's unit is known at once.
std::expected<Node, UnitError> checked_sum(const Node& a, const Node& b);
std::expected<Node, UnitError> checked_difference(const Node& a, const Node& b);

}  // namespace qv::sym
