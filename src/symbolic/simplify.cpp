#include "symbolic/simplify.hpp"

#include <cmath>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "symbolic/equality.hpp"
#include "symbolic/flatten.hpp"
#include "symbolic/order.hpp"

namespace qv::sym {
namespace {

// Simplification cannot fail; the traversal still wants an error type.
struct NoError {};

const Number* number_of(const Node& n) { return n.as<Number>(); }

// Identical children, each with how often it occurred (a float, as the count
// becomes a numeric coefficient or exponent), in order of first appearance.
struct Group {
  Node node;
  double count;
};

std::vector<Group> group_equal(NodeList nodes) {
  std::vector<Group> groups;
  for (Node& n : nodes) {
    bool merged = false;
    for (Group& g : groups) {
      if (expr_eq(g.node, n)) {
        g.count += 1.0;
        merged = true;
        break;
      }
    }
    if (!merged) groups.push_back(Group{std::move(n), 1.0});
  }
  return groups;
}

// Two numbers fold by IEEE arithmetic, before the x - x identity, which holds for
// symbols but not for numbers: inf - inf is NaN.
Node simplify_sub(Node a, Node b) {
  const Number* na = number_of(a);
  const Number* nb = number_of(b);
  if (na != nullptr && nb != nullptr) return number(na->value - nb->value);
  if (expr_eq(a, b)) return number(0.0);
  if (nb != nullptr && nb->value == 0.0) return a;
  return sub(std::move(a), std::move(b));
}

// Two numbers fold by IEEE arithmetic too, except a quotient by zero, which stays
// symbolic: its sign and infinity are left to the caller. 0/0 and NaN/0 are NaN
// whatever the sign of zero, so they fold.
Node simplify_div(Node a, Node b) {
  const Number* na = number_of(a);
  const Number* nb = number_of(b);
  if (na != nullptr && nb != nullptr) {
    if (!(nb->value == 0.0)) return number(na->value / nb->value);  // a NaN denominator is not zero
    if (na->value == 0.0 || std::isnan(na->value)) return number(std::numeric_limits<double>::quiet_NaN());
    return div(std::move(a), std::move(b));
  }
  if (expr_eq(a, b)) return number(1.0);
  if (nb != nullptr && nb->value == 1.0) return a;
  return div(std::move(a), std::move(b));
}

Node simplify_pow(Node b, Node e) {
  const Number* nb = number_of(b);
  const Number* ne = number_of(e);
  if (nb != nullptr && ne != nullptr) return number(std::pow(nb->value, ne->value));
  if (nb != nullptr) return nb->value == 1.0 ? number(1.0) : pow(std::move(b), std::move(e));
  if (ne != nullptr) {
    if (ne->value == 1.0) return b;
    if (ne->value == 0.0) return number(1.0);
  }
  return pow(std::move(b), std::move(e));
}

Node simplify_add(NodeList terms) {
  NodeList flat = flatten_add_terms(std::move(terms));
  double sum = 0.0;
  NodeList rest;
  rest.reserve(flat.size());
  for (Node& t : flat) {
    if (const Number* n = number_of(t)) {
      sum = sum + n->value;
    } else {
      rest.push_back(std::move(t));
    }
  }
  NodeList out;
  for (Group& g : group_equal(std::move(rest))) {
    if (g.count == 1.0) {
      out.push_back(std::move(g.node));
    } else {
      NodeList scaled;
      scaled.reserve(2);
      scaled.push_back(number(g.count));
      scaled.push_back(std::move(g.node));
      out.push_back(mul(std::move(scaled)));
    }
  }
  if (!(sum == 0.0)) {
    out.push_back(number(sum));
  } else if (out.empty()) {
    out.push_back(number(0.0));
  }
  if (out.size() == 1) return std::move(out.front());
  sort_terms_by_repr(out);
  return add(std::move(out));
}

Node simplify_mul(NodeList factors) {
  NodeList flat = flatten_mul_factors(std::move(factors));
  double product = 1.0;
  NodeList rest;
  rest.reserve(flat.size());
  for (Node& f : flat) {
    if (const Number* n = number_of(f)) {
      product = product * n->value;
    } else {
      rest.push_back(std::move(f));
    }
  }
  // Before grouping: a zero factor wins over everything but NaN (0 * inf is NaN).
  if (product == 0.0) return number(0.0);
  NodeList out;
  for (Group& g : group_equal(std::move(rest))) {
    if (g.count == 1.0) {
      out.push_back(std::move(g.node));
    } else {
      out.push_back(pow(std::move(g.node), number(g.count)));
    }
  }
  if (!(product == 1.0)) {
    out.push_back(number(product));
  } else if (out.empty()) {
    out.push_back(number(1.0));
  }
  if (out.size() == 1) return std::move(out.front());
  sort_terms_by_repr(out);
  return mul(std::move(out));
}

NodeList take_all(std::span<Node> results) {
  NodeList list;
  list.reserve(results.size());
  for (Node& n : results) list.push_back(std::move(n));
  return list;
}

struct Simplifier {
  std::optional<std::expected<Node, NoError>> enter(const Node& n, std::vector<const Node*>& kids) const {
    switch (n.kind()) {
      case Kind::Number:
      case Kind::Symbol:
      case Kind::Quantity: return expr_clone(n);  // a quantity keeps its unit, id included
      default:
        for_each_child(n, [&](const Node& c) { kids.push_back(&c); });
        break;
    }
    return std::nullopt;
  }

  // r holds the simplified children, in order.
  std::expected<Node, NoError> leave(const Node& n, std::span<const Node* const>, std::span<Node> r) const {
    switch (n.kind()) {
      case Kind::Add: return simplify_add(take_all(r));
      case Kind::Mul: return simplify_mul(take_all(r));
      case Kind::Sub: return simplify_sub(std::move(r[0]), std::move(r[1]));
      case Kind::Div: return simplify_div(std::move(r[0]), std::move(r[1]));
      case Kind::Pow: return simplify_pow(std::move(r[0]), std::move(r[1]));
      // Functions are never evaluated, not even of numbers.
      case Kind::Sin: return sin(std::move(r[0]));
      case Kind::Cos: return cos(std::move(r[0]));
      case Kind::Ln: return ln(std::move(r[0]));
      case Kind::Exp: return exp(std::move(r[0]));
      case Kind::Number:
      case Kind::Symbol:
      case Kind::Quantity: break;  // finished in enter
    }
    return expr_clone(n);
  }
};

}  // namespace

Node simplify_expr(const Node& e) {
  Simplifier simplifier;
  return *detail::bottom_up<Node, NoError>(e, simplifier);
}

}  // namespace qv::sym
