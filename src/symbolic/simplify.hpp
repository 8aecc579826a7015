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

}  // namespace qv::sym
