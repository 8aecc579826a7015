#include "symbolic/differentiate.hpp"

#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "symbolic/interrupt.hpp"
#include "symbolic/outline.hpp"
#include "symbolic/simplify.hpp"
#include "symbolic/traverse.hpp"

namespace qv::sym {
inline namespace differentiate_cpp {
namespace {

constexpr const char* kNonConstantExponent = "Differentiation of non-constant exponents is not supported yet";

using Result = std::expected<Node, DiffError>;

std::unexpected<DiffError> refused(DiffFailure why) { return std::unexpected(DiffError{why, {}}); }

// The bytes of the nodes a pass builds for `n` (its own derivative, taking those of
// its children as made): the product rule's k products of k factors and their sum;
// the fixed shapes of the other rules; nothing for leaves.
std::size_t pass_bytes_of(const Node& n) {
  const std::size_t two = Node::footprint(2);
  switch (n.kind()) {
    case Kind::Add: return Node::footprint(n.children().size());
    case Kind::Mul: return (n.children().size() + 1) * Node::footprint(n.children().size());
    case Kind::Sub:
    case Kind::Ln: return two;
    case Kind::Div: return 6 * two;
    case Kind::Pow: return Node::footprint(3) + 3 * two;
    case Kind::Sin:
    case Kind::Exp: return 2 * two;
    case Kind::Cos: return Node::footprint(3) + 2 * two;
    case Kind::Number:
    case Kind::Symbol:
    case Kind::Quantity: break;
  }
  return 0;
}

// A Pow whose exponent is not a number: differentiation refuses it.
bool unsupported(const Node& n) { return n.is(Kind::Pow) && !n.right().is(Kind::Number); }

class Differentiator {
 public:
  Differentiator(std::string_view var, std::size_t budget)
      : var_(var), budget_(budget), zero_(number(0.0)), one_(number(1.0)) {}

  std::optional<Result> enter(const Node& n, NodeRefs& kids) {
    switch (n.kind()) {
      // The derivatives of leaves are the pass's own two numbers, shared.
      case Kind::Number: return zero_;
      case Kind::Symbol:
      case Kind::Quantity: return n.name() == var_ ? one_ : zero_;  // the unit plays no part
      case Kind::Pow:
        // The exponent is judged before the base is looked at, and only by its kind:
        // Pow(y, z) fails even without the variable, Pow(x, 3 - 1) fails unsimplified.
        if (unsupported(n)) return std::unexpected(DiffError{DiffFailure::Unsupported, kNonConstantExponent});
        kids.push_back(&n.left());
        break;
      default: push_children(n, kids); break;
    }
    return std::nullopt;
  }

  // d holds the derivatives of the children entered above, in the same order. The
  // pass is charged for what a node's rule builds before it builds it.
  Result leave(const Node& n, std::span<const Node* const>, std::span<Node> d) {
    spent_ += pass_bytes_of(n);
    if (spent_ > budget_) return refused(DiffFailure::OverBudget);
    switch (n.kind()) {
      case Kind::Add: return add(take_all(d));
      case Kind::Mul: return product_rule(n.children(), d);
      case Kind::Sub: return sub(std::move(d[0]), std::move(d[1]));
      case Kind::Div: {
        const Node& a = n.left();
        const Node& b = n.right();
        Node numerator = sub(mul(list_of(std::move(d[0]), b)), mul(list_of(a, std::move(d[1]))));
        return div(std::move(numerator), pow(b, number(2.0)));
      }
      case Kind::Pow: {
        const double e = n.right().value();
        return mul(list_of(number(e), pow(n.left(), number(e - 1.0)), std::move(d[0])));
      }
      case Kind::Sin: return mul(list_of(cos(n.argument()), std::move(d[0])));
      case Kind::Cos: return mul(list_of(number(-1.0), sin(n.argument()), std::move(d[0])));
      case Kind::Ln: return div(std::move(d[0]), n.argument());
      case Kind::Exp: return mul(list_of(exp(n.argument()), std::move(d[0])));
      case Kind::Number:
      case Kind::Symbol:
      case Kind::Quantity: break;  // finished in enter
    }
    return zero_;
  }

 private:
  // One product per factor, that factor replaced by its derivative and the others
  // shared in place: Add([]) for the empty product, Add([Mul([f'])]) for one factor.
  static Node product_rule(std::span<const Node> factors, std::span<Node> d) {
    NodeList terms;
    terms.reserve(factors.size());
    for (std::size_t i = 0; i < factors.size(); ++i) {
      NodeList p;
      p.reserve(factors.size());
      EntryMeter meter;
      for (std::size_t j = 0; j < factors.size(); ++j) {
        meter.next();
        p.push_back(j == i ? std::move(d[i]) : factors[j]);
      }
      terms.push_back(mul(std::move(p)));
    }
    return add(std::move(terms));
  }

  std::string_view var_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  Node zero_, one_;
};

// What a pass over `e` would build, found before building it: the sum of
// pass_bytes_of over the distinct nodes it differentiates (a Pow's exponent is not
// differentiated), and whether it meets a Pow it refuses.
struct PassCost {
  std::uint64_t bytes = 0;
  bool unsupported = false;
};

PassCost pass_cost(const Node& e) {
  PassCost cost;
  for_each_distinct(e, [&](const Node& n) -> std::optional<std::span<const Node>> {
    if (unsupported(n)) {
      cost.unsupported = true;
      return std::nullopt;  // the pass ends there, or earlier, with its own error
    }
    cost.bytes += pass_bytes_of(n);
    return n.is(Kind::Pow) ? n.children().first(1) : n.children();
  });
  return cost;
}

}  // namespace
}  // namespace differentiate_cpp

std::expected<Node, SymbolicError> differentiate_expr(const Node& e, std::string_view var) {
  Differentiator differentiator(var, std::numeric_limits<std::size_t>::max());
  Result r = bottom_up<Node, DiffError>(e, differentiator);
  if (!r) return std::unexpected(SymbolicError{std::move(r.error().message)});
  return std::move(*r);
}

std::expected<Node, DiffError> differentiate_repeatedly(const Node& e, std::string_view var, std::uint64_t n) {
  // The passes' trees may be large: each is released a step at a time once done with.
  Node current = e;
  const auto refuse = [&current](DiffFailure why) {
    release_in_steps(std::move(current));
    return refused(why);
  };
  for (std::uint64_t pass = 0; pass < n; ++pass) {
    const bool settles = current.is_sum_of_numbers();
    // Only trees that earlier passes grew are bounded by size: the first pass always
    // runs (within its budget).
    if (pass > 0 && !settles && distinct_nodes(current, kMaxDiffNodes) > kMaxDiffNodes) {
      return refuse(DiffFailure::TooLarge);
    }
    // A pass that would pass its budget is refused before it builds anything, unless
    // it may end earlier on a Pow it does not support, whose error it then gives.
    if (const PassCost cost = pass_cost(current); cost.bytes > kDiffPassBytes && !cost.unsupported) {
      return refuse(DiffFailure::OverBudget);
    }
    Differentiator differentiator(var, kDiffPassBytes);
    std::expected<Node, DiffError> next = bottom_up<Node, DiffError>(current, differentiator);
    release_in_steps(std::move(current));
    if (!next) return next;
    current = std::move(*next);
    if (settles) break;
    if (current.depth() > kMaxIntermediateDepth) return refuse(DiffFailure::TooDeep);
    if (pass + 1 < n) WorkMeter::poll();
  }
  // Simplification at most doubles the depth of a tree (each level may gain the
  // wrapper of a count): only deep trees need the floor, which walks them once.
  if (2 * current.depth() > kMaxExprDepth && simplified_depth_floor(current) > kMaxExprDepth) {
    return refuse(DiffFailure::TooDeep);
  }
  Node simplified = simplify_expr(current);
  release_in_steps(std::move(current));
  return simplified;
}

}  // namespace qv::sym
