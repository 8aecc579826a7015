#pragma once
// What is certain of the simplified form of a tree, found without simplifying it:
// a walk over the distinct nodes that follows each rule of simplify_expr only as far
// as it can be sure of, so that an operation can refuse a result deeper than it may
// hand out before spending the work of making it.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "symbolic/node.hpp"

namespace qv::sym {

// What numbers a simplified form brings into a product whose entry it is (itself,
// or a product's entries once flattened): none at all, only numbers that are NaN or
// at least 1 in magnitude (a product of those is never zero), or any.
enum class Brings : std::uint8_t { Nothing, Safe, Any };

struct SimplifiedOutline {
  std::uint32_t min_depth = 1;  // the depth of the simplified form lies in [min_depth, max_depth]
  std::uint32_t max_depth = 1;
  std::uint16_t kinds = 0;  // the kinds it may have: bit k for Kind k
  std::optional<double> value;  // it is certainly Number(value), bit for bit
  Brings factor = Brings::Any;  // as an entry of a product
  Brings term = Brings::Any;    // the worst `factor` of the non-number terms it leaves in a sum
  // The number it adds to the running product of a product it is an entry of (1.0
  // when none), and to the running sum of a sum (0.0 when none), when known.
  std::optional<double> product_number;
  std::optional<double> sum_number;
  // The simplified form itself, for small trees, which are simplified to know it.
  std::optional<Node> simplified;

  bool may_be(Kind k) const noexcept { return kinds & (1u << static_cast<unsigned>(k)); }
  bool only(Kind k) const noexcept { return kinds == (1u << static_cast<unsigned>(k)); }
};

// Trees this small (written out) are simplified to know their outline exactly: the
// first levels of a derivative are where rules meet equal-looking operands, which
// only their simplified forms tell apart, and the outlines above build on them.
inline constexpr std::uint64_t kSimplifiedSize = 64;

// The outline of simplify_expr(e), simplifying sub-trees of at most `simplified_size`
// nodes. Polls for interruption.
SimplifiedOutline simplified_outline(const Node& e, std::uint64_t simplified_size = kSimplifiedSize);

// A lower bound on the depth of simplify_expr(e).
std::size_t simplified_depth_floor(const Node& e);

}  // namespace qv::sym
