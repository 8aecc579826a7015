#pragma once
// Structural equality of expression trees.
#include "symbolic/comparison_memo.hpp"
#include "symbolic/node.hpp"

namespace qv::sym {

// Same kinds and pairwise equal payloads: numbers by IEEE equality (NaN unequal to
// itself, 0.0 == -0.0), names byte for byte, quantities by name and unit id only,
// lists in order. Independent of the text: equal trees may print differently.
// Each pair of nodes is compared once, however many paths lead to it; `memo`, when
// given, holds what earlier comparisons of the same operation found, and learns
// what this one finds.
bool expr_eq(const Node& a, const Node& b, ComparisonMemo* memo = nullptr);

}  // namespace qv::sym
