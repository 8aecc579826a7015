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

// Iterative over an explicit stack of lists whose entries are compared pairwise:
// the depth of the trees never meets the native stack, and the entries of a wide
// list are taken one at a time. The answer is the conjunction of the pairs' own
// tests, so it does not depend on the order in which pairs are compared, and a
// pair met again need not be compared again: while it waits or after it passed,
// the answer holds whatever it gives.
bool expr_eq(const Node& a, const Node& b, ComparisonMemo* memo) {
  if (const std::optional<bool> s = settled(a, b)) return *s;
  if (memo != nullptr) {
    if (const std::optional<bool> known = memo->equal(a, b)) return *known;
  }
  const bool consult = memo != nullptr && !memo->empty();
  VisitedPairs visited;
  bool recalled = false;  // an answer came from the memo: worth remembering, however short
  struct Lists {
    const Node* xs;
    const Node* ys;
    std::size_t next;
    std::size_t size;
  };
  boost::container::small_vector<Lists, 32> stack;
  const Node* x = &a;
  const Node* y = &b;
  bool equal = true;
  for (;;) {
    WorkMeter::tick();
    if (const std::optional<bool> s = settled(*x, *y)) {
      equal = *s;
    } else {
      switch (x->kind()) {
        case Kind::Number: equal = x->value() == y->value(); break;
        case Kind::Symbol:
        case Kind::Quantity:
          equal = x->name() == y->name() && (x->is(Kind::Symbol) || x->unit().id == y->unit().id);
          WorkMeter::advance_bytes(x->name().size());  // names may be long
          break;
        default: {
          if (visited.seen_before(*x, *y)) break;
          if (consult && (x->is_shared() || y->is_shared()) && (x != &a || y != &b)) {
            if (const std::optional<bool> known = memo->equal(*x, *y)) {
              equal = *known;
              recalled = true;
              break;
            }
          }
          if (x->shape() == Shape::Unary && x->run() == y->run()) {
            // Runs of one length: equal exactly when the nodes below them are.
            x = &x->run_bottom();
            y = &y->run_bottom();
            continue;
          }
          const std::span<const Node> xs = x->children();
          const std::span<const Node> ys = y->children();
          if (xs.size() != ys.size()) {
            equal = false;
            break;
          }
          stack.push_back(Lists{xs.data(), ys.data(), 0, xs.size()});
          break;
        }
      }
    }
    if (!equal) break;
    while (!stack.empty() && stack.back().next == stack.back().size) stack.pop_back();
    if (stack.empty()) break;
    Lists& top = stack.back();
    x = top.xs + top.next;
    y = top.ys + top.next;
    ++top.next;
  }
  if (memo != nullptr && (recalled || ComparisonMemo::worth_remembering(visited.steps()))) {
    memo->remember_equal(a, b, equal);
  }
  return equal;
}

}  // namespace qv::sym
