#pragma once
// Symbolic differentiation, and the repeated differentiation of Expr.diff.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "symbolic/depth.hpp"
#include "symbolic/errors.hpp"
#include "symbolic/node.hpp"

namespace qv::sym {

// One derivative pass with respect to every Symbol or Quantity leaf named `var`
// (bytewise), built by fixed shapes and deliberately left unsimplified. Copies in
// the shapes share the input's sub-trees.
std::expected<Node, SymbolicError> differentiate_expr(const Node& e, std::string_view var);

// Why n passes of differentiation stopped.
enum class DiffFailure : std::uint8_t {
  Unsupported,  // a shape differentiation does not support (NotImplementedError, `message`)
  TooLarge,     // a pass left a tree of more than kMaxDiffNodes distinct nodes, and another was due
  OverBudget,   // a pass would have built more than kDiffPassBytes of nodes
  TooDeep,      // a pass left a tree deeper than kMaxIntermediateDepth, or the result
                // would be deeper than kMaxExprDepth once simplified
};

struct DiffError {
  DiffFailure failure;
  std::string message;  // for Unsupported
};

// Passes without simplification in between can multiply the size of the tree with
// each pass (the product rule repeats every factor once per factor): a tree of
// more distinct nodes than this is not differentiated again (each pass follows the
// distinct nodes, not every path through them)...
inline constexpr std::uint64_t kMaxDiffNodes = std::uint64_t{1} << 20;
// ...and no pass builds more than this many bytes of new nodes, so that even the
// first pass refuses before memory runs out (the derivative of a product of k
// factors holds k products of k factors each).
inline constexpr std::size_t kDiffPassBytes = std::size_t{512} << 20;
// Intermediate trees may reach twice the depth a Python object may hold (the
// final simplification can bring them back within it); beyond that passes stop.
inline constexpr std::size_t kMaxIntermediateDepth = 2 * kMaxExprDepth;

// What Expr.diff returns: n passes of differentiate_expr, each on the previous
// one's result, then one simplification (n = 0: the simplification alone). A tree
// of only sums, differences and numbers differentiates to its own shape with
// every number +0.0, which is its own derivative: after one such pass the rest
// would change nothing, so they are not run. A result that would be deeper than
// kMaxExprDepth once simplified is refused before it is simplified. Polls for
// interruption between passes as within them.
std::expected<Node, DiffError> differentiate_repeatedly(const Node& e, std::string_view var, std::uint64_t n);

}  // namespace qv::sym
