#pragma once
// Simplification of expression trees.
#include "symbolic/node.hpp"

namespace qv::sym {

// One bottom-up pass that builds a new tree; never changes its input, fails only
// when interrupted (interrupt.hpp). Nodes the pass builds itself are not
// simplified again, so a second call can simplify further. What the pass leaves
// as it was is shared with the input.
Node simplify_expr(const Node& e);

}  // namespace qv::sym
