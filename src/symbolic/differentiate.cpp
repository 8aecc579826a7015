#include "symbolic/differentiate.hpp"

#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/try.hpp"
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
        if (!n.right().is(Kind::Number)) {
          return std::unexpected(DiffError{DiffFailure::Unsupported, kNonConstantExponent});
        }
        kids.push_back(&n.left());
        break;
      default: push_children(n, kids); break;
    }
    return std::nullopt;
  }

  // d holds the derivatives of the children entered above, in the same order.
  Result leave(const Node& n, std::span<const Node* const>, std::span<Node> d) {
    switch (n.kind()) {
      case Kind::Add: return counted(add(take_all(d)));
      case Kind::Mul: return product_rule(n.children(), d);
      case Kind::Sub: return counted(sub(std::move(d[0]), std::move(d[1])));
      case Kind::Div: {
        const Node& a = n.left();
        const Node& b = n.right();
        Node numerator = sub(mul(list_of(std::move(d[0]), b)), mul(list_of(a, std::move(d[1]))));
        return counted(div(std::move(numerator), pow(b, number(2.0))), 5);
      }
      case Kind::Pow: {
        const double e = n.right().value();
        return counted(mul(list_of(number(e), pow(n.left(), number(e - 1.0)), std::move(d[0]))), 3);
      }
      case Kind::Sin: return counted(mul(list_of(cos(n.argument()), std::move(d[0]))), 1);
      case Kind::Cos: return counted(mul(list_of(number(-1.0), sin(n.argument()), std::move(d[0]))), 2);
      case Kind::Ln: return counted(div(std::move(d[0]), n.argument()));
      case Kind::Exp: return counted(mul(list_of(exp(n.argument()), std::move(d[0]))), 1);
      case Kind::Number:
      case Kind::Symbol:
      case Kind::Quantity: break;  // finished in enter
    }
    return zero_;
  }

 private:
  // Charges the pass for `n` and the `built_with` small nodes made for it alone;
  // refuses once the pass has built more than its budget.
  Result counted(Node n, std::size_t built_with = 0) {
    spent_ += Node::footprint(n.children().size()) + built_with * Node::footprint(2);
    if (spent_ > budget_) return refused(DiffFailure::OverBudget);
    return n;
  }

  // One product per factor, that factor replaced by its derivative and the others
  // shared in place: Add([]) for the empty product, Add([Mul([f'])]) for one
  // factor. The budget is checked before each product is built.
  Result product_rule(std::span<const Node> factors, std::span<Node> d) {
    NodeList terms;
    terms.reserve(factors.size());
    for (std::size_t i = 0; i < factors.size(); ++i) {
      WorkMeter::tick();
      spent_ += Node::footprint(factors.size());
      if (spent_ > budget_) return refused(DiffFailure::OverBudget);
      NodeList p(factors.begin(), factors.end());
      p[i] = std::move(d[i]);
      terms.push_back(mul(std::move(p)));
    }
    return counted(add(std::move(terms)));
  }

  std::string_view var_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  Node zero_, one_;
};

}  // namespace
}  // namespace differentiate_cpp

std::expected<Node, SymbolicError> differentiate_expr(const Node& e, std::string_view var) {
  Differentiator differentiator(var, std::numeric_limits<std::size_t>::max());
  Result r = bottom_up<Node, DiffError>(e, differentiator);
  if (!r) return std::unexpected(SymbolicError{std::move(r.error().message)});
  return std::move(*r);
}

std::expected<Node, DiffError> differentiate_repeatedly(const Node& e, std::string_view var, std::uint64_t n) {
  Node current = e;
  for (std::uint64_t pass = 0; pass < n; ++pass) {
    const bool settles = current.is_sum_of_numbers();
    // Only trees that earlier passes grew are bounded by size: the first pass always
    // runs (within its budget).
    if (pass > 0 && !settles && distinct_nodes(current, kMaxDiffNodes) > kMaxDiffNodes) {
      return refused(DiffFailure::TooLarge);
    }
    Differentiator differentiator(var, kDiffPassBytes);
    QV_TRY_ASSIGN(current, bottom_up<Node, DiffError>(current, differentiator));
    if (settles) break;
    if (current.depth() > kMaxIntermediateDepth) return refused(DiffFailure::TooDeep);
    if (pass + 1 < n) WorkMeter::poll();
  }
  // Simplification at most doubles the depth of a tree (each level may gain the
  // wrapper of a count): only deep trees need the floor, which walks them once.
  if (2 * current.depth() > kMaxExprDepth && simplified_depth_floor(current) > kMaxExprDepth) {
    return refused(DiffFailure::TooDeep);
  }
  return simplify_expr(current);
}

}  // namespace qv::sym
