#include "symbolic/integrate.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "symbolic/differentiate.hpp"
#include "symbolic/equality.hpp"
#include "symbolic/flat_map.hpp"
#include "symbolic/simplify.hpp"
#include "symbolic/traverse.hpp"

namespace qv::sym {
inline namespace integrate_cpp {
namespace {

constexpr const char* kQuotient = "Integration of this quotient is not supported yet";
constexpr const char* kNonConstantExponent = "Integration of non-constant exponents is not supported yet";
constexpr const char* kPowerBase = "Integration of base^n needs base linear in the integration variable";
constexpr const char* kSin = "Integration of sin(u) needs u linear in the integration variable";
constexpr const char* kCos = "Integration of cos(u) needs u linear in the integration variable";
constexpr const char* kExp = "Integration of exp(u) needs u linear in the integration variable";
constexpr const char* kLn = "Integration of ln(u) only supports u = var or a var-independent constant";
constexpr const char* kManyFactors =
    "Integration of products with more than two non-constant factors is not supported yet";
constexpr const char* kNoSubstitution = "No u-substitution pattern matched this product";

using Result = std::expected<Node, SymbolicError>;
using Refs = NodeRefs;

std::unexpected<SymbolicError> fail(const char* message) { return std::unexpected(SymbolicError{message}); }

bool is_variable_leaf(const Node& n, std::string_view var) {
  return (n.is(Kind::Symbol) || n.is(Kind::Quantity)) && n.name() == var;
}

bool all_numbers(const Refs& refs) {
  EntryMeter meter;
  for (const Node* r : refs) {
    meter.next();
    if (!r->is(Kind::Number)) return false;
  }
  return true;
}

// Product of the values, in order from 1.0; only for lists of numbers.
double numeric_product(const Refs& refs) {
  double k = 1.0;
  EntryMeter meter;
  for (const Node* r : refs) {
    meter.next();
    k = k * r->value();
  }
  return k;
}

// Consumes the references; the copies (shared) keep their order.
NodeList clone_factor_refs(Refs refs) {
  NodeList copies;
  copies.reserve(refs.size() + 1);  // callers append one more node
  EntryMeter meter;
  for (const Node* r : refs) {
    meter.next();
    copies.push_back(expr_clone(*r));
  }
  return copies;
}

// Constant factors in front of an antiderivative: folded into one number when all
// of them are numbers, copied as they are otherwise.
Node scale_by_constants(Refs constants, Node antiderivative) {
  if (all_numbers(constants)) return mul(list_of(number(numeric_product(constants)), std::move(antiderivative)));
  NodeList factors = clone_factor_refs(std::move(constants));
  factors.push_back(std::move(antiderivative));
  return mul(std::move(factors));
}

// Whether sub-trees hold a leaf named `var`, remembered for shared nodes over one
// integration: products ask it of every factor, and classification asks again.
class VariableScan {
 public:
  explicit VariableScan(std::string_view var) : var_(var) {}
  std::string_view var() const { return var_; }

  bool contains(const Node& root) {
    if (!root.may_hold_name(var_)) return false;
    if (root.shape() == Shape::Leaf) return is_variable_leaf(root, var_);
    if (root.is_shared()) {
      if (const bool* known = known_.find(root.identity())) return *known;
    }
    // Depth first to the first leaf named `var`; a shared node is walked once.
    Refs todo{&root};
    FlatSet<const void*> walked;
    bool found = false;
    while (!todo.empty() && !found) {
      const Node& n = *todo.back();
      todo.pop_back();
      WorkMeter::tick();
      if (!n.may_hold_name(var_)) continue;
      if (n.shape() == Shape::Leaf) {
        found = is_variable_leaf(n, var_);
        continue;
      }
      if (n.is_shared()) {
        if (const bool* known = known_.find(n.identity())) {
          found = *known;
          continue;
        }
        if (!walked.insert(n.identity())) continue;
      }
      const std::span<const Node> kids = n.children();
      make_room(todo, kids.size());
      EntryMeter meter;
      for (std::size_t i = kids.size(); i-- > 0;) {
        meter.next();
        todo.push_back(&kids[i]);
      }
    }
    if (!found) {
      walked.for_each([this](const void* node) { known_.insert(node, false); });  // walked through without a hit
    } else if (root.is_shared()) {
      known_.insert(root.identity(), true);
    }
    return found;
  }

 private:
  std::string_view var_;
  FlatMap<const void*, bool> known_;
};

struct NotLinear {};

class LinearFold {
 public:
  explicit LinearFold(VariableScan& scan) : scan_(scan) {}

  std::optional<std::expected<LinearCoefficients, NotLinear>> enter(const Node& n, Refs& kids) {
    switch (n.kind()) {
      case Kind::Number: return LinearCoefficients{0.0, n.value()};
      case Kind::Symbol:
      case Kind::Quantity:
        if (is_variable_leaf(n, scan_.var())) return LinearCoefficients{1.0, 0.0};
        return std::unexpected(NotLinear{});
      case Kind::Add:
      case Kind::Sub: push_children(n, kids); return std::nullopt;
      case Kind::Mul: {
        const Node* dependent = nullptr;
        EntryMeter meter;
        for (const Node& f : n.children()) {
          meter.next();
          if (scan_.contains(f)) {
            if (dependent != nullptr) return std::unexpected(NotLinear{});
            dependent = &f;
          } else if (!f.is(Kind::Number)) {
            return std::unexpected(NotLinear{});  // a symbolic coefficient is not numeric
          }
        }
        if (dependent != nullptr) kids.push_back(dependent);
        return std::nullopt;
      }
      default: return std::unexpected(NotLinear{});
    }
  }

  std::expected<LinearCoefficients, NotLinear> leave(const Node& n, std::span<const Node* const>,
                                                     std::span<LinearCoefficients> r) const {
    switch (n.kind()) {
      case Kind::Add: {
        LinearCoefficients sum{0.0, 0.0};
        EntryMeter meter;
        for (const LinearCoefficients& t : r) {
          meter.next();
          sum.slope = sum.slope + t.slope;
          sum.intercept = sum.intercept + t.intercept;
        }
        return sum;
      }
      case Kind::Sub: return LinearCoefficients{r[0].slope - r[1].slope, r[0].intercept - r[1].intercept};
      default: {  // Mul: every factor but the dependent one is a number
        double x = 1.0;
        EntryMeter meter;
        for (const Node& f : n.children()) {
          meter.next();
          if (f.is(Kind::Number)) x = x * f.value();
        }
        if (r.empty()) return LinearCoefficients{x * 0.0, x * 1.0};
        return LinearCoefficients{x * r[0].slope, x * r[0].intercept};
      }
    }
  }

 private:
  VariableScan& scan_;
};

std::optional<LinearCoefficients> linear_in(const Node& e, VariableScan& scan) {
  LinearFold fold(scan);
  std::expected<LinearCoefficients, NotLinear> r = bottom_up<LinearCoefficients, NotLinear>(e, fold);
  if (!r) return std::nullopt;
  return *r;
}

VariableForm classify(const Node& e, VariableScan& scan) {
  if (is_variable_leaf(e, scan.var())) return VariableForm{VariableForm::Kind::IsVariable};
  if (!scan.contains(e)) return VariableForm{VariableForm::Kind::Constant};
  // A zero slope (x - x) is not linear; a NaN slope is.
  if (const std::optional<LinearCoefficients> c = linear_in(e, scan); c && !(c->slope == 0.0)) {
    return VariableForm{VariableForm::Kind::Linear, c->slope};
  }
  return VariableForm{VariableForm::Kind::Other};
}

class Integrator {
 public:
  explicit Integrator(std::string_view var) : var_(var), scan_(var), variable_(symbol(std::string(var))) {}

  std::optional<Result> enter(const Node& n, Refs& kids) {
    switch (n.kind()) {
      case Kind::Number:
      case Kind::Symbol:
      case Kind::Quantity:
        // A leaf met a million times in a sum has one antiderivative, shared.
        return *leaves_.try_emplace(n.identity(), [&] {
          if (is_variable_leaf(n, var_)) return div(pow(n, number(2.0)), number(2.0));  // a Quantity keeps its unit
          return mul(list_of(n, variable()));
        }).first;
      case Kind::Add:
      case Kind::Sub: push_children(n, kids); return std::nullopt;
      case Kind::Div: return enter_div(n, kids);
      case Kind::Pow: return integrate_pow(n);
      case Kind::Sin: return integrate_function(n, kSin);
      case Kind::Cos: return integrate_function(n, kCos);
      case Kind::Exp: return integrate_function(n, kExp);
      case Kind::Ln: return integrate_ln(n);
      case Kind::Mul: return enter_mul(n, kids);
    }
    return std::nullopt;
  }

  // r holds the antiderivatives of the children entered above, in order.
  Result leave(const Node& n, std::span<const Node* const> kids, std::span<Node> r) const {
    switch (n.kind()) {
      case Kind::Add: return add(take_all(r));
      case Kind::Sub: return sub(std::move(r[0]), std::move(r[1]));
      case Kind::Div: return div(std::move(r[0]), n.right());
      default: {  // Mul with exactly one dependent factor, kids[0]
        Refs constants;
        EntryMeter meter;
        for (const Node& f : n.children()) {
          meter.next();
          if (&f != kids[0]) constants.push_back(&f);
        }
        return scale_by_constants(std::move(constants), std::move(r[0]));
      }
    }
  }

  // Empties what the integration learnt, a step at a time.
  void release_in_steps() {
    memo_.release_in_steps();
    leaves_.clear_in_steps();
  }

 private:
  // The variable as a Symbol leaf, one for the whole integration.
  const Node& variable() const { return variable_; }

  std::optional<Result> enter_div(const Node& q, Refs& kids) {
    const Node& numerator = q.left();
    const Node& denominator = q.right();
    if (!scan_.contains(denominator)) {
      kids.push_back(&numerator);
      return std::nullopt;
    }
    if (!numerator.is(Kind::Number) || !(numerator.value() == 1.0)) return fail(kQuotient);
    const VariableForm form = classify(denominator, scan_);
    if (form.kind == VariableForm::Kind::IsVariable) return ln(denominator);
    if (form.kind == VariableForm::Kind::Linear) return div(ln(denominator), number(form.slope));
    return fail(kQuotient);
  }

  Result integrate_pow(const Node& p) {
    const Node& base = p.left();
    if (!p.right().is(Kind::Number)) return fail(kNonConstantExponent);
    const double n = p.right().value();
    const VariableForm form = classify(base, scan_);
    switch (form.kind) {
      case VariableForm::Kind::IsVariable:
        if (n == -1.0) return ln(base);
        return div(pow(base, number(n + 1.0)), number(n + 1.0));
      case VariableForm::Kind::Linear:
        if (n == -1.0) return div(ln(base), number(form.slope));
        return div(pow(base, number(n + 1.0)), number(form.slope * (n + 1.0)));
      case VariableForm::Kind::Constant: return mul(list_of(pow(base, number(n)), variable()));
      case VariableForm::Kind::Other: break;
    }
    return fail(kPowerBase);
  }

  // Sin, Cos and Exp: the linear chain rule.
  Result integrate_function(const Node& f, const char* unsupported) {
    const Node& u = f.argument();
    const VariableForm form = classify(u, scan_);
    switch (form.kind) {
      case VariableForm::Kind::IsVariable: return *antiderivative_of_function(f.kind(), u);
      case VariableForm::Kind::Linear: return div(*antiderivative_of_function(f.kind(), u), number(form.slope));
      case VariableForm::Kind::Constant: return mul(list_of(f, variable()));
      case VariableForm::Kind::Other: break;
    }
    return fail(unsupported);
  }

  Result integrate_ln(const Node& f) {
    const Node& u = f.argument();
    const VariableForm form = classify(u, scan_);
    if (form.kind == VariableForm::Kind::IsVariable) return sub(mul(list_of(u, ln(u))), u);
    if (form.kind == VariableForm::Kind::Constant) return mul(list_of(f, variable()));
    return fail(kLn);
  }

  std::optional<Result> enter_mul(const Node& m, Refs& kids) {
    Refs constants;
    Refs dependent;
    EntryMeter meter;
    for (const Node& f : m.children()) {
      meter.next();
      (scan_.contains(f) ? dependent : constants).push_back(&f);
    }
    switch (dependent.size()) {
      case 0: return mul(list_of(m, variable()));
      case 1: kids.push_back(dependent[0]); return std::nullopt;
      case 2: return substitute(std::move(constants), *dependent[0], *dependent[1]);
      default: return fail(kManyFactors);
    }
  }

  // c * d1 * d2 where one of d1, d2 is f(u) with f in {sin, cos, exp} and the
  // other is u' up to the numeric constant factor.
  Result substitute(Refs constants, const Node& d1, const Node& d2) {
    const bool numeric = all_numbers(constants);
    const double h = numeric ? numeric_product(constants) : 1.0;
    const std::array<std::pair<const Node*, const Node*>, 2> tries = {{{&d2, &d1}, {&d1, &d2}}};
    for (const auto& [f, partner] : tries) {
      const Kind kind = f->kind();
      if (kind != Kind::Sin && kind != Kind::Cos && kind != Kind::Exp) continue;
      const Node& u = f->argument();
      std::expected<Node, SymbolicError> du = differentiate_expr(u, var_);
      if (!du) continue;  // this try fails; the error is not the call's
      const Node d = simplify_expr(*du, memo_);
      double m;
      if (expr_eq(d, simplify_expr(mul(list_of(number(h), *partner)), memo_), &memo_)) {
        m = 1.0;
      } else if (expr_eq(d, simplify_expr(*partner, memo_), &memo_)) {
        m = h;
      } else {
        continue;
      }
      Node a = *antiderivative_of_function(kind, u);
      if (!numeric) {
        NodeList factors = clone_factor_refs(std::move(constants));
        factors.push_back(std::move(a));
        return mul(std::move(factors));
      }
      if (m == 1.0) return a;
      return mul(list_of(number(m), std::move(a)));
    }
    return fail(kNoSubstitution);
  }

  std::string_view var_;
  VariableScan scan_;
  // The tries of all products compare and simplify trees that share much: what one
  // settles, the next need not walk again.
  ComparisonMemo memo_;
  Node variable_;
  FlatMap<const void*, Node> leaves_;  // by the leaf's address: the input holds the leaf
};

}  // namespace
}  // namespace integrate_cpp

bool contains_variable(const Node& e, std::string_view var) {
  VariableScan scan(var);
  return scan.contains(e);
}

std::optional<LinearCoefficients> linear_coefficients(const Node& e, std::string_view var) {
  VariableScan scan(var);
  return linear_in(e, scan);
}

VariableForm classify_variable_form(const Node& e, std::string_view var) {
  VariableScan scan(var);
  return classify(e, scan);
}

std::optional<Node> antiderivative_of_function(Kind kind, const Node& u) {
  switch (kind) {
    case Kind::Sin: return mul(list_of(number(-1.0), cos(u)));
    case Kind::Cos: return sin(u);
    case Kind::Exp: return exp(u);
    default: return std::nullopt;
  }
}

std::expected<Node, SymbolicError> integrate_expr(const Node& e, std::string_view var) {
  Integrator integrator(var);
  std::expected<Node, SymbolicError> antiderivative = bottom_up<Node, SymbolicError>(e, integrator);
  integrator.release_in_steps();
  return antiderivative;
}

}  // namespace qv::sym
