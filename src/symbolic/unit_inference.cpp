#include "symbolic/unit_inference.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "support/try.hpp"
#include "symbolic/flatten.hpp"
#include "symbolic/traverse.hpp"
#include "units/unit_text.hpp"

namespace qv::sym {

using units::dimension_map_debug_fmt;
using units::DimensionMap;
using units::ratio_approximate_float;
using units::RatioError;
using units::RationalExponent;
using units::unit_div;
using units::unit_from_dimensions;
using units::unit_mul;
using units::unit_pow;
using units::UnitValue;

inline namespace unit_inference_cpp {
namespace {

// A node's unit: null for none, otherwise an outcome holding a unit. Shared, since
// a sum has exactly the unit its first dimensioned term produced.
using Unit = std::shared_ptr<const UnitOutcome>;
using Outcome = std::expected<Unit, UnitError>;

std::unexpected<UnitError> value_error(std::string message) {
  return std::unexpected(UnitError{std::move(message), std::nullopt});
}

Outcome made(std::expected<UnitValue, RatioError> unit) {
  if (!unit) return std::unexpected(UnitError{{}, unit.error()});
  return std::make_shared<const UnitOutcome>(UnitOutcome{std::move(*unit)});
}

const UnitValue& value_of(const Unit& u) { return *u->result; }

bool has_dimensions(const Unit& u) { return u && !value_of(u).dimensions.empty(); }

// Sums and products fold their children's units as each child is finished, so
// that a conflict or a failing unit product ends inference before the next child
// is looked at: the running unit is kept in the first slot, and a child's slot is
// emptied once folded in.

// The Add rule: the first unit met stays, exactly as its term produced it; a later
// one must have its id.
std::optional<UnitError> fold_term(std::span<Unit> units) {
  Unit& acc = units.front();
  Unit& newest = units.back();
  if (!newest || &acc == &newest) return std::nullopt;
  if (!acc) {
    acc = std::move(newest);
  } else if (value_of(acc).id != value_of(newest).id) {
    return UnitError{"Incompatible units in Add: " + dimension_map_debug_fmt(value_of(acc).dimensions) + " vs " +
                         dimension_map_debug_fmt(value_of(newest).dimensions),
                     std::nullopt};
  }
  // Folded in: released now, a term at a time, rather than all at once when the sum
  // is left (millions of terms may share one unit).
  newest.reset();
  return std::nullopt;
}

// The Mul rule: the first unit met, then the product with each later one.
std::optional<UnitError> fold_factor(std::span<Unit> units) {
  Unit& acc = units.front();
  Unit& newest = units.back();
  if (!newest || &acc == &newest) return std::nullopt;
  if (!acc) {
    acc = std::move(newest);
    return std::nullopt;
  }
  Outcome product = made(unit_mul(value_of(acc), value_of(newest)));
  if (!product) return std::move(product.error());
  acc = std::move(*product);
  newest.reset();
  return std::nullopt;
}

Outcome quotient_rule(const Unit& numerator, const Unit& denominator) {
  if (numerator && denominator) return made(unit_div(value_of(numerator), value_of(denominator)));
  if (numerator) return numerator;
  if (denominator) return made(unit_div(unit_from_dimensions(DimensionMap{}), value_of(denominator)));
  return Unit();
}

Outcome power_rule(const Unit& base, const Node& exponent) {
  if (!base) return Unit();
  if (exponent.is(Kind::Number)) {
    const RationalExponent power = ratio_approximate_float(exponent.value()).value_or(RationalExponent{0, 1});
    return made(unit_pow(value_of(base), power));
  }
  if (has_dimensions(base)) return value_error(kNonConstantPower);
  return Unit();
}

// Works out each node once and keeps the outcome on the node, errors included.
struct Inference {
  static constexpr bool kRemembers = false;  // the nodes remember

  static std::optional<Outcome> known(const Node& n) {
    if (!n.holds_quantity()) return Unit();  // no leaf to give a unit, and so no error either
    const UnitOutcome* cached;
    if (!n.cached_unit(cached)) return std::nullopt;
    if (cached != nullptr && !cached->result) return std::unexpected(cached->result.error());
    return n.shared_unit();
  }

  static Outcome remember(const Node& n, Outcome outcome) {
    if (outcome) {
      n.cache_unit(*outcome);
    } else {
      n.cache_unit(std::make_shared<const UnitOutcome>(UnitOutcome{std::unexpected(outcome.error())}));
    }
    return outcome;
  }

  std::optional<Outcome> enter(const Node& n, NodeRefs& kids) const {
    if (std::optional<Outcome> k = known(n)) return k;
    switch (n.kind()) {
      case Kind::Quantity:
        return remember(n, std::make_shared<const UnitOutcome>(UnitOutcome{n.unit()}));  // map order kept
      case Kind::Pow:
        kids.push_back(&n.left());  // the exponent is never inferred
        break;
      default: push_children(n, kids); break;
    }
    return std::nullopt;
  }

  std::optional<UnitError> after_child(const Node& parent, std::span<Unit> units) const {
    std::optional<UnitError> error;
    switch (parent.kind()) {
      case Kind::Add:
      case Kind::Sub: error = fold_term(units); break;
      case Kind::Mul: error = fold_factor(units); break;
      default: break;
    }
    if (error) remember(parent, std::unexpected(*error));
    return error;
  }

  Outcome leave(const Node& n, std::span<const Node* const>, std::span<Unit> units) const {
    switch (n.kind()) {
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul: return remember(n, units.empty() ? Unit() : units.front());  // folded child by child
      case Kind::Div: return remember(n, quotient_rule(units[0], units[1]));
      case Kind::Pow: return remember(n, power_rule(units[0], n.right()));
      case Kind::Sin:
      case Kind::Cos:
      case Kind::Ln:
      case Kind::Exp:
        if (has_dimensions(units[0])) return remember(n, value_error(kTranscendentalArgument));
        return remember(n, Unit());
      case Kind::Number:
      case Kind::Symbol:
      case Kind::Quantity: break;  // finished in enter
    }
    return Unit();
  }
};

Outcome infer(const Node& n) {
  Inference inference;
  return bottom_up<Unit, UnitError>(n, inference);
}

// Both operands inferred, a first; two known units of different ids refused.
Outcome checked_operands(const Node& a, const Node& b) {
  QV_TRY_ASSIGN(auto&& left, infer(a));
  QV_TRY_ASSIGN(auto&& right, infer(b));
  if (left && right && value_of(left).id != value_of(right).id) {
    return value_error("Cannot add term with unit " + dimension_map_debug_fmt(value_of(left).dimensions) +
                       " to term with unit " + dimension_map_debug_fmt(value_of(right).dimensions) +
                       ": incompatible dimensions.");
  }
  return left ? std::move(left) : std::move(right);  // the unit of the sum or difference
}

}  // namespace
}  // namespace unit_inference_cpp

std::expected<std::optional<UnitValue>, UnitError> infer_unit(const Node& n) {
  QV_TRY_ASSIGN(auto&& outcome, infer(n));
  if (!outcome) return std::optional<UnitValue>();
  return std::optional<UnitValue>(value_of(outcome));
}

std::expected<void, UnitError> check_add_units(const Node& a, const Node& b) {
  QV_TRY(checked_operands(a, b));
  return {};
}

std::expected<Node, UnitError> checked_sum(const Node& a, const Node& b) {
  QV_TRY_ASSIGN(auto&& unit, checked_operands(a, b));
  Node sum = add(flatten_add_terms(list_of(a, b)));
  sum.cache_unit(std::move(unit));
  return sum;
}

std::expected<Node, UnitError> checked_difference(const Node& a, const Node& b) {
  QV_TRY_ASSIGN(auto&& unit, checked_operands(a, b));
  Node difference = sub(a, b);
  difference.cache_unit(std::move(unit));
  return difference;
}

}  // namespace qv::sym
