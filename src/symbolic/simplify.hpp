#pragma once
// Simplification of expression trees.
#include <cstddef>

#include "symbolic/comparison_memo.hpp"
#include "symbolic/node.hpp"

namespace qv::sym {

// One bottom-up pass that builds a new tree; never changes its input, fails only
// when interrupted (interrupt.hpp). Nodes the pass builds itself are not
// simplified again, so a second call can simplify further. What the pass leaves
// as it was is shared with the input.
Node simplify_expr(const Node& e);

// The same pass, sharing what its comparisons learn with the other steps of one
// operation (an integration simplifies several trees that have much in common).
Node simplify_expr(const Node& e, ComparisonMemo& memo);

// A lower bound on the depth of simplify_expr(e), found without simplifying: a walk
// over the distinct nodes of e that follows each rule of the pass only as far as it
// can be sure of, so that an operation can refuse a result deeper than it may hand
// out before spending the work of making it. Polls for interruption.
std::size_t simplified_depth_floor(const Node& e);

}  // namespace qv::sym
