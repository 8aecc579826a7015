#include "symbolic/comparison_memo.hpp"

#include <functional>

namespace qv::sym {

NodePair ComparisonMemo::key(const Node& a, const Node& b, bool& swapped) noexcept {
  swapped = std::less<const void*>{}(b.identity(), a.identity());
  return swapped ? NodePair{b.identity(), a.identity()} : NodePair{a.identity(), b.identity()};
}

ComparisonMemo::Known& ComparisonMemo::entry(const Node& a, const Node& b, bool& swapped) {
  const NodePair k = key(a, b, swapped);
  auto it = known_.find(k);
  if (it == known_.end()) it = known_.emplace(k, Known{swapped ? b : a, swapped ? a : b}).first;
  return it->second;
}

std::optional<bool> ComparisonMemo::equal(const Node& a, const Node& b) const {
  if (known_.empty()) return std::nullopt;
  bool swapped;
  const auto it = known_.find(key(a, b, swapped));
  if (it == known_.end() || it->second.equal == kUnknown) return std::nullopt;
  return it->second.equal == 1;
}

void ComparisonMemo::remember_equal(const Node& a, const Node& b, bool equal) {
  bool swapped;
  entry(a, b, swapped).equal = equal ? 1 : 0;
}

std::optional<int> ComparisonMemo::order(const Node& a, const Node& b) const {
  if (known_.empty()) return std::nullopt;
  bool swapped;
  const auto it = known_.find(key(a, b, swapped));
  if (it == known_.end() || it->second.order == kUnknown) return std::nullopt;
  return swapped ? -it->second.order : it->second.order;
}

void ComparisonMemo::remember_order(const Node& a, const Node& b, int order) {
  bool swapped;
  Known& k = entry(a, b, swapped);
  const int sign = (order > 0) - (order < 0);
  k.order = static_cast<std::int8_t>(swapped ? -sign : sign);
}

}  // namespace qv::sym
