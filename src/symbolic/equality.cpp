#include "symbolic/equality.hpp"

#include <boost/container/small_vector.hpp>

#include "symbolic/interrupt.hpp"

namespace qv::sym {

// Iterative over an explicit stack of pairs still to compare: the depth of the
// trees never meets the native stack. The answer does not depend on the order in
// which pairs are compared. A node shared by both sides is equal to itself unless
// it holds a NaN, and trees of different structure hashes or sizes differ.
bool expr_eq(const Node& a, const Node& b) {
  boost::container::small_vector<std::pair<const Node*, const Node*>, 32> stack;
  stack.emplace_back(&a, &b);
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    WorkMeter::tick();
    if (x->same_node(*y) && !x->holds_nan()) continue;
    if (x->kind() != y->kind() || x->structure_hash() != y->structure_hash() || x->size() != y->size()) return false;
    switch (x->kind()) {
      case Kind::Number:
        if (!(x->value() == y->value())) return false;
        break;
      case Kind::Symbol:
        if (x->name() != y->name()) return false;
        break;
      case Kind::Quantity:
        if (x->name() != y->name() || x->unit().id != y->unit().id) return false;
        break;
      default: {
        const std::span<const Node> xs = x->children();
        const std::span<const Node> ys = y->children();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = xs.size(); i-- > 0;) stack.emplace_back(&xs[i], &ys[i]);
        break;
      }
    }
  }
  return true;
}

}  // namespace qv::sym
