#include "symbolic/equality.hpp"

#include <optional>

#include <boost/container/small_vector.hpp>

#include "symbolic/interrupt.hpp"

namespace qv::sym {
inline namespace equality_cpp {
namespace {

// Answers that need no walk: a tree holding a NaN equals nothing, not even itself
// (its NaN would have to equal the other tree's number in that place); a node equals
// itself otherwise; and trees of different kinds, structure hashes or sizes differ.
std::optional<bool> settled(const Node& x, const Node& y) {
  if (x.holds_nan() || y.holds_nan()) return false;
  if (x.same_node(y)) return true;
  if (x.kind() != y.kind() || x.structure_hash() != y.structure_hash() || x.size() != y.size()) return false;
  return std::nullopt;
}

}  // namespace
}  // namespace equality_cpp

// Iterative over an explicit stack of pairs still to compare: the depth of the
// trees never meets the native stack. The answer is the conjunction of the pairs'
// own tests, so it does not depend on the order in which pairs are compared, and a
// pair met again need not be compared again: while it waits on the stack or after
// it passed, the answer holds whatever it gives.
bool expr_eq(const Node& a, const Node& b, ComparisonMemo* memo) {
  if (const std::optional<bool> s = settled(a, b)) return *s;
  if (memo != nullptr) {
    if (const std::optional<bool> known = memo->equal(a, b)) return *known;
  }
  const bool consult = memo != nullptr && !memo->empty();
  VisitedPairs visited;
  bool recalled = false;  // an answer came from the memo: worth remembering, however short
  boost::container::small_vector<std::pair<const Node*, const Node*>, 32> stack;
  stack.emplace_back(&a, &b);
  bool equal = true;
  while (equal && !stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    WorkMeter::tick();
    if (const std::optional<bool> s = settled(*x, *y)) {
      equal = *s;
      continue;
    }
    switch (x->kind()) {
      case Kind::Number: equal = x->value() == y->value(); break;
      case Kind::Symbol: equal = x->name() == y->name(); break;
      case Kind::Quantity: equal = x->name() == y->name() && x->unit().id == y->unit().id; break;
      default: {
        if (visited.seen_before(*x, *y)) break;
        if (consult && (x->is_shared() || y->is_shared()) && (x != &a || y != &b)) {
          if (const std::optional<bool> known = memo->equal(*x, *y)) {
            equal = *known;
            recalled = true;
            break;
          }
        }
        const std::span<const Node> xs = x->children();
        const std::span<const Node> ys = y->children();
        if (xs.size() != ys.size()) {
          equal = false;
          break;
        }
        for (std::size_t i = xs.size(); i-- > 0;) stack.emplace_back(&xs[i], &ys[i]);
        break;
      }
    }
  }
  if (memo != nullptr && (recalled || ComparisonMemo::worth_remembering(visited.steps()))) {
    memo->remember_equal(a, b, equal);
  }
  return equal;
}

}  // namespace qv::sym
