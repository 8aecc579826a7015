/*
 * Stores, for each unordered pair of nodes, the equality and text order found so far, keyed by
 * identity with the lower address first. The stored order's sign is turned back when the caller's
 * pair is reversed.
 */
#include "symbolic/comparison_memo.hpp"

#include <functional>

namespace qv::sym {

NodePair ComparisonMemo::key(const Node& a, const Node& b, bool& swapped) noexcept {
  // std::less orders any two pointers, which the built-in < does not promise for unrelated
  // objects.
  swapped = std::less<const void*>{}(b.identity(), a.identity());
  return swapped ? NodePair{b.identity(), a.identity()} : NodePair{a.identity(), b.identity()};
}

ComparisonMemo::Known& ComparisonMemo::entry(const Node& a, const Node& b, bool& swapped) {
  const NodePair k = key(a, b, swapped);
  return *known_.try_emplace(k, [&] { return Known{swapped ? b : a, swapped ? a : b}; }).first;
}

std::optional<bool> ComparisonMemo::equal(const Node& a, const Node& b) const {
  if (known_.empty()) return std::nullopt;
  bool swapped;
  const Known* k = known_.find(key(a, b, swapped));
  if (k == nullptr || k->equal == kUnknown) return std::nullopt;
  return k->equal == 1;
}

void ComparisonMemo::remember_equal(const Node& a, const Node& b, bool equal) {
  bool swapped;
  entry(a, b, swapped).equal = equal ? 1 : 0;
}

std::optional<int> ComparisonMemo::order(const Node& a, const Node& b) const {
  if (known_.empty()) return std::nullopt;
  bool swapped;
  const Known* k = known_.find(key(a, b, swapped));
  if (k == nullptr || k->order == kUnknown) return std::nullopt;
  return swapped ? -k->order : k->order;
}

void ComparisonMemo::remember_order(const Node& a, const Node& b, int order) {
  bool swapped;
  Known& k = entry(a, b, swapped);
  // Only the sign is kept, for the key's pair: remember_order(a, b, 5) with a at the lower address
  // stores 1, and order(b, a) then returns -1.
  const int sign = (order > 0) - (order < 0);
  k.order = static_cast<std::int8_t>(swapped ? -sign : sign);
}

}  // namespace qv::sym
