#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

#include "symbolic/budget.hpp"
#include "symbolic/differentiate.hpp"
#include "symbolic/equality.hpp"
#include "symbolic/flatten.hpp"
#include "symbolic/integrate.hpp"
#include "symbolic/interrupt.hpp"
#include "symbolic/node.hpp"
#include "symbolic/simplify.hpp"
#include "symbolic/text.hpp"
#include "symbolic/unit_inference.hpp"
#include "units/unit_value.hpp"

namespace {

using namespace qv::sym;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Node N(double v) { return number(v); }
Node S(std::string name) { return symbol(std::move(name)); }
const Node x = S("x");
const Node y = S("y");
const Node a = S("a");

// A quantity whose unit lists the given base units (exponent 1) in the given order.
Node Q(std::string name, const std::vector<std::string>& base_units) {
  qv::units::DimensionMap map;
  for (const std::string& u : base_units) map.insert_or_assign(u, qv::units::RationalExponent{1, 1});
  return quantity(std::move(name), qv::units::unit_from_dimensions(std::move(map)));
}

std::string text(const Node& n) { return expr_debug_fmt(n); }

std::string text(const std::expected<Node, SymbolicError>& r) {
  return r ? expr_debug_fmt(*r) : "NotImplementedError: " + r.error().message;
}

// What Expr.diff and Expr.integrate return: one pass, then one simplification.
std::expected<Node, SymbolicError> simplified(std::expected<Node, SymbolicError> r) {
  if (!r) return r;
  return simplify_expr(*r);
}

struct Case {
  Node input;
  std::string expected;
};

// ---------------------------------------------------------------- simplification

TEST(Simplify, SumsAndProducts) {
  const std::vector<Case> cases = {
      {add({}), "Number(0.0)"},
      {mul({}), "Number(1.0)"},
      {add({N(1.0), N(-1.0)}), "Number(0.0)"},
      {add({N(1.0), N(2.0)}), "Number(3.0)"},
      {add({N(-0.0)}), "Number(0.0)"},  // the running sum starts at +0.0
      {add({x, N(-0.0)}), R"(Symbol("x"))"},
      {add({x, N(1.0)}), R"(Add([Number(1.0), Symbol("x")]))"},
      {add({x, N(kNaN)}), R"(Add([Number(NaN), Symbol("x")]))"},
      {add({x, x}), R"(Mul([Number(2.0), Symbol("x")]))"},
      {add({x, y, x, x}), R"(Add([Mul([Number(3.0), Symbol("x")]), Symbol("y")]))"},
      {add({add({x, y}), add({x})}), R"(Add([Mul([Number(2.0), Symbol("x")]), Symbol("y")]))"},
      {add({sub(x, x), y}), R"(Symbol("y"))"},
      // Products differing only in order sort alike and then merge as terms.
      {add({mul({x, y}), mul({y, x})}), R"(Mul([Number(2.0), Mul([Symbol("x"), Symbol("y")])]))"},
      {add({mul({N(2.0), x}), mul({N(2.0), x})}), R"(Mul([Number(2.0), Mul([Number(2.0), Symbol("x")])]))"},
      {add({mul({N(2.0), x}), mul({N(3.0), x})}),
       R"(Add([Mul([Number(2.0), Symbol("x")]), Mul([Number(3.0), Symbol("x")])]))"},
      {add({sin(N(kNaN)), y, sin(N(kNaN))}), R"(Add([Sin(Number(NaN)), Sin(Number(NaN)), Symbol("y")]))"},
      {mul({x, x, y}), R"(Mul([Pow(Symbol("x"), Number(2.0)), Symbol("y")]))"},
      {mul({mul({x, N(2.0)}), x}), R"(Mul([Number(2.0), Pow(Symbol("x"), Number(2.0))]))"},
      {mul({pow(x, N(2.0)), pow(x, N(2.0))}), R"(Pow(Pow(Symbol("x"), Number(2.0)), Number(2.0)))"},
      {mul({N(0.0), x}), "Number(0.0)"},
      {mul({N(-0.0), sin(x)}), "Number(0.0)"},
      {mul({N(-1.0), N(0.0), x}), "Number(0.0)"},
      {mul({N(0.0), N(kInf)}), "Number(NaN)"},
      {mul({N(0.0), N(kInf), x}), R"(Mul([Number(NaN), Symbol("x")]))"},
      {mul({N(2.0), N(0.5), x}), R"(Symbol("x"))"},
      {mul({N(2.0), N(0.5)}), "Number(1.0)"},
      {mul({x, N(3.0)}), R"(Mul([Number(3.0), Symbol("x")]))"},
      // One entry grouped in a product and in a sum of one tree: a power, then a count.
      {add({mul({exp(x), exp(x)}), exp(x), exp(x)}),
       R"(Add([Mul([Number(2.0), Exp(Symbol("x"))]), Pow(Exp(Symbol("x")), Number(2.0))]))"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(simplify_expr(c.input)), c.expected) << text(c.input);
}

TEST(Simplify, DifferencesQuotientsAndPowers) {
  const std::vector<Case> cases = {
      {sub(x, x), "Number(0.0)"},
      {sub(N(kNaN), N(kNaN)), "Number(NaN)"},
      {sub(x, N(-0.0)), R"(Symbol("x"))"},
      {sub(N(5.0), N(3.0)), "Number(2.0)"},
      {sub(N(0.0), x), R"(Sub(Number(0.0), Symbol("x")))"},
      {sub(add({x, y}), add({y, x})), "Number(0.0)"},  // equal once sorted
      {div(x, x), "Number(1.0)"},
      {div(N(1.0), N(0.0)), "Div(Number(1.0), Number(0.0))"},
      {div(N(1.0), N(-0.0)), "Div(Number(1.0), Number(-0.0))"},
      {div(N(1.0), N(kNaN)), "Number(NaN)"},
      {div(N(6.0), N(4.0)), "Number(1.5)"},
      {div(x, N(1.0)), R"(Symbol("x"))"},
      {div(N(2.0), x), R"(Div(Number(2.0), Symbol("x")))"},
      {pow(N(0.0), N(0.0)), "Number(1.0)"},
      {pow(N(kNaN), N(0.0)), "Number(1.0)"},
      {pow(N(1.0), N(kNaN)), "Number(1.0)"},
      {pow(N(0.0), N(-1.0)), "Number(inf)"},
      {pow(N(-8.0), N(1.0 / 3.0)), "Number(NaN)"},
      {pow(N(2.0), N(10.0)), "Number(1024.0)"},
      {pow(N(1.0), x), "Number(1.0)"},
      {pow(N(2.0), x), R"(Pow(Number(2.0), Symbol("x")))"},
      {pow(x, N(-0.0)), "Number(1.0)"},
      {pow(x, N(1.0)), R"(Symbol("x"))"},
      {pow(x, N(2.0)), R"(Pow(Symbol("x"), Number(2.0)))"},
      {pow(x, x), R"(Pow(Symbol("x"), Symbol("x")))"},
      {pow(x, sub(N(3.0), N(2.0))), R"(Symbol("x"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(simplify_expr(c.input)), c.expected) << text(c.input);
}

TEST(Simplify, TwoNumbersFoldByIeeeArithmetic) {
  // x - x and x / x are identities of symbols; two numbers fold as arithmetic does,
  // and only a nonzero numerator over zero is left standing as a quotient.
  const std::vector<Case> cases = {
      {sub(N(kInf), N(kInf)), "Number(NaN)"},
      {sub(N(-kInf), N(-kInf)), "Number(NaN)"},
      {sub(N(5.0), N(5.0)), "Number(0.0)"},
      {sub(N(-0.0), N(0.0)), "Number(-0.0)"},
      {sub(N(-0.0), N(-0.0)), "Number(0.0)"},
      {sub(N(7.0), N(-0.0)), "Number(7.0)"},
      {div(N(0.0), N(0.0)), "Number(NaN)"},
      {div(N(-0.0), N(0.0)), "Number(NaN)"},
      {div(N(0.0), N(-0.0)), "Number(NaN)"},
      {div(N(kNaN), N(0.0)), "Number(NaN)"},
      {div(N(kNaN), N(-0.0)), "Number(NaN)"},
      {div(N(kInf), N(kInf)), "Number(NaN)"},
      {div(N(2.0), N(2.0)), "Number(1.0)"},
      {div(N(kInf), N(0.0)), "Div(Number(inf), Number(0.0))"},
      {div(N(-3.0), N(-0.0)), "Div(Number(-3.0), Number(-0.0))"},
      // Folded inside a larger tree, the NaN joins the sum.
      {add({x, sub(N(kInf), N(kInf))}), R"(Add([Number(NaN), Symbol("x")]))"},
      {div(sin(x), sin(x)), "Number(1.0)"},
      {sub(add({x, N(kInf)}), add({x, N(kInf)})), "Number(0.0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(simplify_expr(c.input)), c.expected) << text(c.input);
}

TEST(Simplify, FunctionsAreNeverEvaluated) {
  EXPECT_EQ(text(simplify_expr(sin(N(0.0)))), "Sin(Number(0.0))");
  EXPECT_EQ(text(simplify_expr(sin(sub(x, x)))), "Sin(Number(0.0))");
  EXPECT_EQ(text(simplify_expr(cos(add({N(1.0), N(2.0)})))), "Cos(Number(3.0))");
  EXPECT_EQ(text(simplify_expr(ln(mul({x, N(1.0)})))), R"(Ln(Symbol("x")))");
  EXPECT_EQ(text(simplify_expr(exp(div(x, x)))), "Exp(Number(1.0))");
}

TEST(Simplify, IsASinglePass) {
  const Node once = simplify_expr(add({mul({N(2.0), x}), mul({N(2.0), x})}));
  EXPECT_EQ(text(simplify_expr(once)), R"(Mul([Number(4.0), Symbol("x")]))");
}

TEST(Simplify, QuantitiesGroupByNameAndUnitIdentity) {
  const Node ms = Q("v", {"m", "s"});
  const Node sm = Q("v", {"s", "m"});  // same id, other print order
  ASSERT_NE(text(ms), text(sm));
  EXPECT_EQ(text(simplify_expr(add({ms, sm}))), "Mul([Number(2.0), " + text(ms) + "])");
  EXPECT_EQ(text(simplify_expr(mul({sm, ms}))), "Pow(" + text(sm) + ", Number(2.0))");
  // Same name, another unit: two distinct terms.
  const Node m = Q("v", {"m"});
  const Node r = simplify_expr(add({ms, m}));
  ASSERT_TRUE(r.is(Kind::Add));
  EXPECT_EQ(r.children().size(), 2u);
  // A copied leaf keeps its unit print order.
  EXPECT_EQ(text(simplify_expr(sm)), text(sm));
}

// ---------------------------------------------------------------- differentiation

TEST(Differentiate, BuildsFixedShapesWithoutSimplifying) {
  const std::vector<Case> cases = {
      {N(kNaN), "Number(0.0)"},
      {x, "Number(1.0)"},
      {S("X"), "Number(0.0)"},
      {Q("x", {"m"}), "Number(1.0)"},
      {Q("y", {"m"}), "Number(0.0)"},
      {add({}), "Add([])"},
      {mul({}), "Add([])"},
      {add({x, y}), "Add([Number(1.0), Number(0.0)])"},
      {sub(x, y), "Sub(Number(1.0), Number(0.0))"},
      {mul({x}), "Add([Mul([Number(1.0)])])"},
      {mul({x, y, N(2.0)}),
       R"(Add([Mul([Number(1.0), Symbol("y"), Number(2.0)]), Mul([Symbol("x"), Number(0.0), Number(2.0)]), )"
       R"(Mul([Symbol("x"), Symbol("y"), Number(0.0)])]))"},
      {div(x, y),
       R"(Div(Sub(Mul([Number(1.0), Symbol("y")]), Mul([Symbol("x"), Number(0.0)])), Pow(Symbol("y"), Number(2.0))))"},
      {pow(x, N(3.0)), R"(Mul([Number(3.0), Pow(Symbol("x"), Number(2.0)), Number(1.0)]))"},
      {pow(x, N(0.5)), R"(Mul([Number(0.5), Pow(Symbol("x"), Number(-0.5)), Number(1.0)]))"},
      {pow(N(2.0), N(3.0)), "Mul([Number(3.0), Pow(Number(2.0), Number(2.0)), Number(0.0)])"},
      {sin(x), R"(Mul([Cos(Symbol("x")), Number(1.0)]))"},
      {cos(mul({N(2.0), x})), R"(Mul([Number(-1.0), Sin(Mul([Number(2.0), Symbol("x")])), )"
                              R"(Add([Mul([Number(0.0), Symbol("x")]), Mul([Number(2.0), Number(1.0)])])]))"},
      {ln(x), R"(Div(Number(1.0), Symbol("x")))"},
      {exp(y), R"(Mul([Exp(Symbol("y")), Number(0.0)]))"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(differentiate_expr(c.input, "x")), c.expected) << text(c.input);
}

TEST(Differentiate, ThenSimplified) {
  const std::vector<Case> cases = {
      {pow(x, N(3.0)), R"(Mul([Number(3.0), Pow(Symbol("x"), Number(2.0))]))"},
      {sin(x), R"(Cos(Symbol("x")))"},
      {cos(x), R"(Mul([Number(-1.0), Sin(Symbol("x"))]))"},
      {exp(x), R"(Exp(Symbol("x")))"},
      {ln(x), R"(Div(Number(1.0), Symbol("x")))"},
      {mul({x, y}), R"(Symbol("y"))"},
      {div(x, y), R"(Div(Symbol("y"), Pow(Symbol("y"), Number(2.0))))"},
      {mul({x}), "Number(1.0)"},
      {mul({}), "Number(0.0)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(simplified(differentiate_expr(c.input, "x"))), c.expected) << text(c.input);

  // A second pass works on the first pass's unsimplified three-factor product.
  auto first = differentiate_expr(pow(x, N(3.0)), "x");
  ASSERT_TRUE(first);
  EXPECT_EQ(text(simplified(differentiate_expr(*first, "x"))), R"(Mul([Number(6.0), Symbol("x")]))");
}

TEST(Differentiate, NonNumericExponentsFailWhereverTheyAre) {
  const std::string error = "NotImplementedError: Differentiation of non-constant exponents is not supported yet";
  for (const Node& e : {pow(N(2.0), x), pow(y, S("z")), pow(x, sub(N(3.0), N(1.0))), sub(pow(x, y), N(1.0)),
                        pow(pow(x, y), N(2.0)), mul({x, sin(pow(y, y))}), div(N(1.0), pow(x, x))}) {
    EXPECT_EQ(text(differentiate_expr(e, "x")), error) << text(e);
  }
}

TEST(Differentiate, SumsOfNumbersAreTheirOwnDerivativesAfterOnePass) {
  const std::vector<std::pair<Node, bool>> cases = {
      {N(kNaN), true},
      {add({}), true},
      {sub(N(2.0), add({N(-0.0), sub(N(1.0), N(kInf))})), true},
      {add({N(1.0), x}), false},
      {sub(N(1.0), mul({})), false},
      {sin(N(0.0)), false},
  };
  for (const auto& [e, settles] : cases) {
    EXPECT_EQ(e.is_sum_of_numbers(), settles) << text(e);
    if (!settles) continue;
    const auto once = differentiate_expr(e, "x");
    ASSERT_TRUE(once);
    EXPECT_TRUE(once->is_sum_of_numbers());
    EXPECT_EQ(text(differentiate_expr(*once, "x")), text(*once));
  }
}

TEST(Differentiate, VariableNamesCompareAsBytes) {
  EXPECT_EQ(text(differentiate_expr(S("x "), "x")), "Number(0.0)");
  EXPECT_EQ(text(differentiate_expr(S(""), "")), "Number(1.0)");
  EXPECT_EQ(text(differentiate_expr(S("\xc3\xa9"), "\xc3\xa9")), "Number(1.0)");
  EXPECT_EQ(text(differentiate_expr(S("e\xcc\x81"), "\xc3\xa9")), "Number(0.0)");  // no normalization
}

// ---------------------------------------------------------------- integration helpers

TEST(IntegrateHelpers, LinearCoefficients) {
  struct LinearCase {
    Node input;
    std::optional<std::pair<double, double>> expected;
  };
  const Node qx = Q("x", {"m"});
  const std::vector<LinearCase> cases = {
      {N(4.0), std::pair{0.0, 4.0}},
      {x, std::pair{1.0, 0.0}},
      {qx, std::pair{1.0, 0.0}},
      {y, std::nullopt},
      {add({}), std::pair{0.0, 0.0}},
      {add({mul({N(2.0), x}), N(3.0), x}), std::pair{3.0, 3.0}},
      {sub(N(1.0), mul({N(2.0), x})), std::pair{-2.0, 1.0}},
      {sub(x, x), std::pair{0.0, 0.0}},
      {mul({}), std::pair{0.0, 1.0}},
      {mul({N(2.0), N(3.0)}), std::pair{0.0, 6.0}},
      {mul({N(2.0), add({x, N(1.0)}), N(3.0)}), std::pair{6.0, 6.0}},
      {mul({N(2.0), mul({N(3.0), x})}), std::pair{6.0, 0.0}},
      {mul({y, x}), std::nullopt},              // a symbolic coefficient
      {mul({add({N(1.0)}), x}), std::nullopt},  // a constant factor that is not a Number node
      {mul({x, x}), std::nullopt},
      {add({x, y}), std::nullopt},
      {add({x, sin(x)}), std::nullopt},
      {div(x, N(2.0)), std::nullopt},
      {pow(x, N(1.0)), std::nullopt},
      {sin(N(0.0)), std::nullopt},
  };
  for (const LinearCase& c : cases) {
    const std::optional<LinearCoefficients> r = linear_coefficients(c.input, "x");
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << text(c.input);
    if (!r) continue;
    EXPECT_EQ(r->slope, c.expected->first) << text(c.input);
    EXPECT_EQ(r->intercept, c.expected->second) << text(c.input);
  }
}

TEST(IntegrateHelpers, LinearCoefficientsFollowTheFloatOrder) {
  // x * 0.0 for the slope of a constant product keeps the sign of x.
  const auto neg = linear_coefficients(mul({N(-2.0)}), "x");
  ASSERT_TRUE(neg);
  EXPECT_TRUE(std::signbit(neg->slope));
  // A sum starts from +0.0, so -0.0 terms add up to +0.0.
  const auto sum = linear_coefficients(add({mul({N(-2.0)})}), "x");
  ASSERT_TRUE(sum);
  EXPECT_FALSE(std::signbit(sum->slope));
  // inf * 0.0 is NaN.
  const auto nan = linear_coefficients(mul({N(kInf)}), "x");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->slope));
}

TEST(IntegrateHelpers, ClassifyAndContains) {
  using K = VariableForm::Kind;
  EXPECT_EQ(classify_variable_form(x, "x").kind, K::IsVariable);
  EXPECT_EQ(classify_variable_form(Q("x", {"s"}), "x").kind, K::IsVariable);
  EXPECT_EQ(classify_variable_form(y, "x").kind, K::Constant);
  EXPECT_EQ(classify_variable_form(sin(pow(y, S("z"))), "x").kind, K::Constant);
  EXPECT_EQ(classify_variable_form(sub(x, x), "x").kind, K::Other);  // slope 0
  EXPECT_EQ(classify_variable_form(sin(x), "x").kind, K::Other);
  const VariableForm lin = classify_variable_form(add({mul({N(3.0), x}), N(1.0)}), "x");
  EXPECT_EQ(lin.kind, K::Linear);
  EXPECT_EQ(lin.slope, 3.0);
  const VariableForm nan = classify_variable_form(mul({N(kNaN), x}), "x");
  EXPECT_EQ(nan.kind, K::Linear);
  EXPECT_TRUE(std::isnan(nan.slope));

  EXPECT_TRUE(contains_variable(pow(y, div(N(1.0), exp(x))), "x"));
  EXPECT_TRUE(contains_variable(add({y, mul({a, Q("x", {})})}), "x"));
  EXPECT_FALSE(contains_variable(sub(S("X"), ln(S("x1"))), "x"));
  EXPECT_FALSE(contains_variable(add({}), "x"));
}

TEST(IntegrateHelpers, AntiderivativeOfFunction) {
  EXPECT_EQ(text(*antiderivative_of_function(Kind::Sin, y)), R"(Mul([Number(-1.0), Cos(Symbol("y"))]))");
  EXPECT_EQ(text(*antiderivative_of_function(Kind::Cos, y)), R"(Sin(Symbol("y")))");
  EXPECT_EQ(text(*antiderivative_of_function(Kind::Exp, y)), R"(Exp(Symbol("y")))");
  EXPECT_FALSE(antiderivative_of_function(Kind::Ln, y));
  EXPECT_FALSE(antiderivative_of_function(Kind::Symbol, y));
}

// ---------------------------------------------------------------- integration

// 2x + 1, linear with slope 2.
Node two_x_plus_1() { return add({mul({N(2.0), x}), N(1.0)}); }

TEST(Integrate, PatternTableBeforeSimplification) {
  const std::string lin = text(two_x_plus_1());
  const Node qx = Q("x", {"m"});
  const std::vector<Case> cases = {
      {N(3.0), R"(Mul([Number(3.0), Symbol("x")]))"},
      {x, R"(Div(Pow(Symbol("x"), Number(2.0)), Number(2.0)))"},
      {qx, "Div(Pow(" + text(qx) + ", Number(2.0)), Number(2.0))"},
      {y, R"(Mul([Symbol("y"), Symbol("x")]))"},
      {Q("L", {"m"}), "Mul([" + text(Q("L", {"m"})) + R"(, Symbol("x")]))"},
      {add({}), "Add([])"},
      {add({N(1.0), x}), R"(Add([Mul([Number(1.0), Symbol("x")]), Div(Pow(Symbol("x"), Number(2.0)), Number(2.0))]))"},
      {sub(x, N(1.0)), R"(Sub(Div(Pow(Symbol("x"), Number(2.0)), Number(2.0)), Mul([Number(1.0), Symbol("x")])))"},
      {div(x, y), R"(Div(Div(Pow(Symbol("x"), Number(2.0)), Number(2.0)), Symbol("y")))"},
      {div(N(1.0), x), R"(Ln(Symbol("x")))"},
      {div(N(1.0), two_x_plus_1()), "Div(Ln(" + lin + "), Number(2.0))"},
      {pow(x, N(2.0)), R"(Div(Pow(Symbol("x"), Number(3.0)), Number(3.0)))"},
      {pow(x, N(-1.0)), R"(Ln(Symbol("x")))"},
      {pow(x, N(kNaN)), R"(Div(Pow(Symbol("x"), Number(NaN)), Number(NaN)))"},
      {pow(two_x_plus_1(), N(2.0)), "Div(Pow(" + lin + ", Number(3.0)), Number(6.0))"},
      {pow(two_x_plus_1(), N(-1.0)), "Div(Ln(" + lin + "), Number(2.0))"},
      {pow(y, N(2.0)), R"(Mul([Pow(Symbol("y"), Number(2.0)), Symbol("x")]))"},
      {sin(x), R"(Mul([Number(-1.0), Cos(Symbol("x"))]))"},
      {sin(mul({N(2.0), x})), R"(Div(Mul([Number(-1.0), Cos(Mul([Number(2.0), Symbol("x")]))]), Number(2.0)))"},
      {sin(mul({N(kNaN), x})), R"(Div(Mul([Number(-1.0), Cos(Mul([Number(NaN), Symbol("x")]))]), Number(NaN)))"},
      {sin(y), R"(Mul([Sin(Symbol("y")), Symbol("x")]))"},
      {cos(x), R"(Sin(Symbol("x")))"},
      {cos(two_x_plus_1()), "Div(Sin(" + lin + "), Number(2.0))"},
      {cos(y), R"(Mul([Cos(Symbol("y")), Symbol("x")]))"},
      {exp(x), R"(Exp(Symbol("x")))"},
      {exp(mul({N(3.0), x})), R"(Div(Exp(Mul([Number(3.0), Symbol("x")])), Number(3.0)))"},
      {exp(y), R"(Mul([Exp(Symbol("y")), Symbol("x")]))"},
      {ln(x), R"(Sub(Mul([Symbol("x"), Ln(Symbol("x"))]), Symbol("x")))"},
      {ln(y), R"(Mul([Ln(Symbol("y")), Symbol("x")]))"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(integrate_expr(c.input, "x")), c.expected) << text(c.input);
}

TEST(Integrate, ProductRulesBeforeSimplification) {
  const std::vector<Case> cases = {
      {mul({}), R"(Mul([Mul([]), Symbol("x")]))"},
      {mul({y, N(2.0)}), R"(Mul([Mul([Symbol("y"), Number(2.0)]), Symbol("x")]))"},
      {mul({x}), R"(Mul([Number(1.0), Div(Pow(Symbol("x"), Number(2.0)), Number(2.0))]))"},
      {mul({N(3.0), x, N(2.0)}), R"(Mul([Number(6.0), Div(Pow(Symbol("x"), Number(2.0)), Number(2.0))]))"},
      {mul({y, N(2.0), x}), R"(Mul([Symbol("y"), Number(2.0), Div(Pow(Symbol("x"), Number(2.0)), Number(2.0))]))"},
      // u-substitution, first try: f = the second dependent factor; u' matches h * p
      // (no scale left) or p (scaled by h).
      {mul({N(2.0), x, cos(pow(x, N(2.0)))}), R"(Sin(Pow(Symbol("x"), Number(2.0))))"},
      {mul({N(5.0), cos(x), exp(sin(x))}), R"(Mul([Number(5.0), Exp(Sin(Symbol("x")))]))"},
      {mul({sin(x), N(0.5), exp(mul({N(-1.0), cos(x)}))}),
       R"(Mul([Number(0.5), Exp(Mul([Number(-1.0), Cos(Symbol("x"))]))]))"},
      {mul({a, cos(x), exp(sin(x))}), R"(Mul([Symbol("a"), Exp(Sin(Symbol("x")))]))"},
      // second try: f = the first dependent factor.
      {mul({cos(pow(x, N(2.0))), mul({N(2.0), x})}), R"(Sin(Pow(Symbol("x"), Number(2.0))))"},
      {mul({exp(sin(x)), N(5.0), cos(x)}), R"(Mul([Number(5.0), Exp(Sin(Symbol("x")))]))"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(integrate_expr(c.input, "x")), c.expected) << text(c.input);
}

TEST(Integrate, ThenSimplified) {
  const std::vector<Case> cases = {
      {N(3.0), R"(Mul([Number(3.0), Symbol("x")]))"},
      {N(0.0), "Number(0.0)"},
      {N(1.0), R"(Symbol("x"))"},
      {y, R"(Mul([Symbol("x"), Symbol("y")]))"},
      {x, R"(Div(Pow(Symbol("x"), Number(2.0)), Number(2.0)))"},
      {pow(x, N(2.0)), R"(Div(Pow(Symbol("x"), Number(3.0)), Number(3.0)))"},
      {pow(x, N(-1.0)), R"(Ln(Symbol("x")))"},
      {div(N(1.0), x), R"(Ln(Symbol("x")))"},
      {ln(x), R"(Sub(Mul([Ln(Symbol("x")), Symbol("x")]), Symbol("x")))"},
      {mul({N(3.0), x}), R"(Mul([Div(Pow(Symbol("x"), Number(2.0)), Number(2.0)), Number(3.0)]))"},
      {mul({N(2.0), x, cos(pow(x, N(2.0)))}), R"(Sin(Pow(Symbol("x"), Number(2.0))))"},
      {mul({N(5.0), cos(x), exp(sin(x))}), R"(Mul([Exp(Sin(Symbol("x"))), Number(5.0)]))"},
      {mul({a, cos(x), exp(sin(x))}), R"(Mul([Exp(Sin(Symbol("x"))), Symbol("a")]))"},
      {div(x, y), R"(Div(Div(Pow(Symbol("x"), Number(2.0)), Number(2.0)), Symbol("y")))"},
      {pow(y, N(2.0)), R"(Mul([Pow(Symbol("y"), Number(2.0)), Symbol("x")]))"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(simplified(integrate_expr(c.input, "x"))), c.expected) << text(c.input);
}

TEST(Integrate, QuantityVariableStillYieldsASymbolForConstants) {
  const Node qx = Q("x", {"m"});
  EXPECT_EQ(text(integrate_expr(N(2.0), "x")), R"(Mul([Number(2.0), Symbol("x")]))");
  EXPECT_EQ(text(integrate_expr(mul({N(2.0), qx}), "x")),
            "Mul([Number(2.0), Div(Pow(" + text(qx) + ", Number(2.0)), Number(2.0))])");
}

TEST(Integrate, UnsupportedShapesAndFirstErrorWins) {
  const std::string quotient = "NotImplementedError: Integration of this quotient is not supported yet";
  const std::string exponent = "NotImplementedError: Integration of non-constant exponents is not supported yet";
  const std::string base = "NotImplementedError: Integration of base^n needs base linear in the integration variable";
  const std::string sin_u = "NotImplementedError: Integration of sin(u) needs u linear in the integration variable";
  const std::string cos_u = "NotImplementedError: Integration of cos(u) needs u linear in the integration variable";
  const std::string exp_u = "NotImplementedError: Integration of exp(u) needs u linear in the integration variable";
  const std::string ln_u =
      "NotImplementedError: Integration of ln(u) only supports u = var or a var-independent constant";
  const std::string three =
      "NotImplementedError: Integration of products with more than two non-constant factors is not supported yet";
  const std::string no_match = "NotImplementedError: No u-substitution pattern matched this product";
  const std::vector<Case> cases = {
      {div(N(2.0), x), quotient},
      {div(x, x), quotient},
      {div(N(1.0), pow(x, N(2.0))), quotient},
      {div(N(1.0), sub(x, x)), quotient},
      {pow(x, sub(N(3.0), N(1.0))), exponent},
      {pow(x, y), exponent},
      {pow(y, x), exponent},
      {pow(sin(x), N(2.0)), base},
      {pow(sub(x, x), N(2.0)), base},
      {sin(mul({y, x})), sin_u},
      {sin(add({x, y})), sin_u},
      {sin(mul({x, x})), sin_u},
      {sin(sub(x, x)), sin_u},
      {cos(pow(x, N(2.0))), cos_u},
      {exp(sin(x)), exp_u},
      {ln(mul({N(2.0), x})), ln_u},
      {ln(sin(x)), ln_u},
      {mul({x, x, x}), three},
      {mul({x, sin(x)}), no_match},
      {mul({x, ln(x)}), no_match},
      // The failed derivative of Pow(x, y) drops that try; the other does not match.
      {mul({cos(x), exp(pow(x, y))}), no_match},
      // Errors of inner integrations pass up unchanged, left to right.
      {add({x, pow(x, y)}), exponent},
      {add({cos(pow(x, N(2.0))), pow(x, y)}), cos_u},
      {sub(pow(x, y), sin(pow(x, N(2.0)))), exponent},
      {sub(sin(pow(x, N(2.0))), pow(x, y)), sin_u},
      {div(ln(sin(x)), y), ln_u},
      {mul({N(2.0), y, exp(pow(x, N(2.0)))}), exp_u},
  };
  for (const Case& c : cases) EXPECT_EQ(text(integrate_expr(c.input, "x")), c.expected) << text(c.input);
}

// ---------------------------------------------------------------- deep trees

// Runs body on a fresh thread with an 8 MiB stack (the usual main-thread size).
void on_8mib_stack(const std::function<void()>& body) {
#if defined(__unix__) || defined(__APPLE__)
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{8} << 20), 0);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
#else
  std::thread(body).join();
#endif
}

constexpr int kDepth = 10000;

// A one- or two-entry list that moves its entries (a braced list would copy them,
// making each level of a deep tree cost a copy of everything below it).
NodeList moved(Node first) {
  NodeList list;
  list.push_back(std::move(first));
  return list;
}
NodeList moved(Node first, Node second) {
  NodeList list = moved(std::move(first));
  list.push_back(std::move(second));
  return list;
}

template <class Wrap>
Node nest(Node inner, Wrap wrap, int depth = kDepth) {
  for (int i = 0; i < depth; ++i) inner = wrap(std::move(inner));
  return inner;
}

// Follows the first child down a chain; returns the kinds met on the way.
std::vector<Kind> spine(const Node& root) {
  std::vector<Kind> kinds;
  const Node* n = &root;
  for (;;) {
    kinds.push_back(n->kind());
    const std::span<const Node> kids = n->children();
    if (n->is(Kind::Sin) || n->is(Kind::Cos) || n->is(Kind::Sub) || n->is(Kind::Div))
      n = &kids.front();
    else if (n->is(Kind::Add) && !kids.empty())
      n = &kids.front();
    else if (n->is(Kind::Mul) && !kids.empty())
      n = &kids.back();
    else
      return kinds;
  }
}

TEST(DeepTrees, SimplifyRunsWithoutNativeRecursion) {
  on_8mib_stack([] {
    const Node chain = nest(sub(x, x), [](Node n) { return sin(std::move(n)); });
    const Node r = simplify_expr(chain);
    const std::vector<Kind> kinds = spine(r);
    ASSERT_EQ(kinds.size(), std::size_t{kDepth} + 1);
    EXPECT_EQ(kinds.back(), Kind::Number);

    // Sub(Sub(...Sub(x, 1)..., 1), 1) keeps its depth; folding a numeric chain collapses it.
    const Node subs = nest(x, [](Node n) { return sub(std::move(n), N(1.0)); });
    EXPECT_EQ(spine(simplify_expr(subs)).size(), std::size_t{kDepth} + 1);
    const Node numeric = nest(N(0.0), [](Node n) { return add(moved(std::move(n), N(1.0))); });
    EXPECT_EQ(text(simplify_expr(numeric)), "Number(10000.0)");
  });
}

TEST(DeepTrees, DifferentiateRunsWithoutNativeRecursion) {
  on_8mib_stack([] {
    // The error sits at the bottom, below 10000 functions.
    const Node chain = nest(pow(x, y), [](Node n) { return sin(std::move(n)); });
    EXPECT_EQ(text(differentiate_expr(chain, "x")),
              "NotImplementedError: Differentiation of non-constant exponents is not supported yet");

    const Node subs = nest(x, [](Node n) { return sub(add(moved(std::move(n))), N(1.0)); });
    const auto d = differentiate_expr(subs, "x");
    ASSERT_TRUE(d);
    EXPECT_EQ(spine(*d).size(), std::size_t{2 * kDepth} + 1);
    EXPECT_EQ(text(simplify_expr(*d)), "Number(1.0)");

    // Each chain rule copies the whole argument, so the derivative of a Sin chain
    // is quadratic in its depth: a shallower one keeps the test light.
    const Node sins = nest(
        x, [](Node n) { return sin(std::move(n)); }, 2000);
    const auto ds = differentiate_expr(sins, "x");
    ASSERT_TRUE(ds);
    EXPECT_EQ(spine(*ds).size(), std::size_t{2000} + 1);  // the Muls of the chain rule, then Number(1.0)
  });
}

TEST(DeepTrees, IntegrateRunsWithoutNativeRecursion) {
  on_8mib_stack([] {
    const Node chain = nest(x, [](Node n) { return sin(std::move(n)); });
    EXPECT_EQ(text(integrate_expr(chain, "x")),
              "NotImplementedError: Integration of sin(u) needs u linear in the integration variable");

    // A deep linear argument: classification walks all of it.
    const Node linear = sin(nest(x, [](Node n) { return sub(std::move(n), N(1.0)); }));
    const auto r = integrate_expr(linear, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(spine(*r).size(), std::size_t{kDepth} + 4);  // Div, Mul, Cos, the Subs, x

    // Sums, differences and constant quotients integrate their parts.
    const Node mixed = nest(
        x, [](Node n) { return div(sub(add(moved(std::move(n))), N(2.0)), y); }, kDepth / 3);
    const auto m = integrate_expr(mixed, "x");
    ASSERT_TRUE(m);
    EXPECT_EQ(spine(*m).size(), std::size_t{3 * (kDepth / 3)} + 2);  // ..., Div(Pow(x, 2), 2)
  });
}

// ---- repeated differentiation ----

std::string outcome(const std::expected<Node, DiffError>& r) {
  if (r) return text(*r);
  switch (r.error().failure) {
    case DiffFailure::TooLarge: return "TooLarge";
    case DiffFailure::OverBudget: return "OverBudget";
    case DiffFailure::TooDeep: return "TooDeep";
    case DiffFailure::Unsupported: break;
  }
  return "Unsupported: " + r.error().message;
}

TEST(RepeatedDiff, PassesThenOneSimplification) {
  const Node x = symbol("x");
  const Node cube = pow(x, number(3.0));
  EXPECT_EQ(outcome(differentiate_repeatedly(cube, "x", 0)), text(simplify_expr(cube)));
  EXPECT_EQ(outcome(differentiate_repeatedly(cube, "x", 1)), R"(Mul([Number(3.0), Pow(Symbol("x"), Number(2.0))]))");
  EXPECT_EQ(outcome(differentiate_repeatedly(cube, "x", 2)), R"(Mul([Number(6.0), Symbol("x")]))");
  EXPECT_EQ(outcome(differentiate_repeatedly(sub(pow(x, symbol("y")), number(1.0)), "x", 3)),
            "Unsupported: Differentiation of non-constant exponents is not supported yet");
  // Sums of numbers settle: every further pass would change nothing.
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(outcome(differentiate_repeatedly(x, "x", kAll)), "Number(0.0)");
  EXPECT_EQ(outcome(differentiate_repeatedly(sub(x, add(list_of(symbol("y"), x))), "x", kAll)), "Number(0.0)");
}

TEST(RepeatedDiff, SizeLimitBetweenPassesAndBudgetWithinOne) {
  const Node x = symbol("x");
  // sin(x) passes grow the unsimplified tree until it passes 2^20 nodes.
  EXPECT_EQ(outcome(differentiate_repeatedly(sin(x), "x", 8)), R"(Sin(Symbol("x")))");
  EXPECT_EQ(outcome(differentiate_repeatedly(sin(x), "x", std::numeric_limits<std::uint64_t>::max())), "TooLarge");
  // The first pass is bounded too, by what it builds: the derivative of a product of
  // k factors holds k products of k factors.
  NodeList many;
  for (int i = 0; i < 9000; ++i) many.push_back(symbol("x" + std::to_string(i)));
  // Refused before it builds anything: a walk over the factors, not 512 MiB of products.
  const Node product = mul(many);
  const std::uint32_t before = WorkMeter::steps();
  EXPECT_EQ(outcome(differentiate_repeatedly(product, "x0", 1)), "OverBudget");
  EXPECT_LT(WorkMeter::steps() - before, 2 * 9000u);
  // A Pow it does not support still gives its own error when the pass meets it first,
  // and the budget's when the pass meets the product first.
  const Node power = pow(x, symbol("y"));
  EXPECT_EQ(outcome(differentiate_repeatedly(add(list_of(power, mul(many))), "x0", 1)),
            "Unsupported: Differentiation of non-constant exponents is not supported yet");
  EXPECT_EQ(outcome(differentiate_repeatedly(add(list_of(mul(many), power)), "x0", 1)), "OverBudget");
  many.erase(many.begin() + 2000, many.end());
  auto d = differentiate_repeatedly(mul(many), "x0", 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind(), Kind::Mul);
  EXPECT_EQ(d->children().size(), 1999u);
  EXPECT_EQ(text(d->children().front()), R"(Symbol("x1"))");
}

TEST(RepeatedDiff, SizeLimitCountsDistinctNodes) {
  // x, then e = e / e sixteen times: 17 distinct nodes written out as 2^17 - 1. The
  // first derivative shares its sub-trees as the input does, and is differentiated again.
  Node q = symbol("x");
  for (int i = 0; i < 16; ++i) q = div(q, q);
  const auto once = differentiate_expr(q, "x");
  ASSERT_TRUE(once);
  EXPECT_GT(once->size(), kMaxDiffNodes);
  EXPECT_LT(distinct_nodes(*once, kMaxDiffNodes), 1000u);
  EXPECT_TRUE(differentiate_repeatedly(q, "x", 2));
  EXPECT_EQ(distinct_nodes(q, 5), 6u);  // past the limit: the limit and one
}

TEST(RepeatedDiff, DepthLimitOfIntermediateTrees) {
  // Each quotient level adds three levels to the derivative.
  Node q = symbol("x");
  for (int i = 0; i < 7000; ++i) q = div(q, symbol("y"));
  EXPECT_EQ(outcome(differentiate_repeatedly(q, "x", 1)), "TooDeep");
  Node shallow = symbol("x");
  for (int i = 0; i < 6000; ++i) shallow = div(shallow, symbol("y"));
  EXPECT_TRUE(differentiate_repeatedly(shallow, "x", 1));
}

TEST(RepeatedDiff, DeepSinChainsDifferentiateInLinearNodes) {
  Node chain = symbol("x");
  for (int i = 0; i < 5000; ++i) chain = sin(chain);
  auto d = differentiate_repeatedly(chain, "x", 1);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->kind(), Kind::Mul);
  EXPECT_EQ(d->children().size(), 5000u);  // Cos(Sin^k(x)) for k < 5000, each once
  EXPECT_EQ(d->depth(), 5002u);
}

// ---- interruption ----

int polls_until_stop = 0;
bool stop_after_some_polls() { return --polls_until_stop < 0; }

// Runs `walk` with a poll that stops it at once; the poll is removed afterwards.
template <class F>
bool interrupted(F walk) {
  polls_until_stop = 0;
  set_interrupt_poll(stop_after_some_polls);
  bool stopped = false;
  try {
    walk();
  } catch (const Interrupted&) {
    stopped = true;
  }
  set_interrupt_poll(nullptr);
  return stopped;
}

TEST(Interruption, LongWalksStopWhenThePollSaysSo) {
  Node chain = symbol("x");
  for (int i = 0; i < 15000; ++i) chain = sub(symbol("x"), chain);
  Node twin = symbol("x");
  for (int i = 0; i < 15000; ++i) twin = sub(symbol("x"), twin);
  EXPECT_TRUE(interrupted([&] { expr_debug_fmt(chain); }));
  EXPECT_TRUE(interrupted([&] { expr_hash(chain); }));
  EXPECT_TRUE(interrupted([&] { expr_eq(chain, twin); }));
  EXPECT_TRUE(interrupted([&] { compare_debug_text(chain, twin); }));
  EXPECT_TRUE(interrupted([&] { simplify_expr(chain); }));
  EXPECT_TRUE(interrupted([&] { differentiate_repeatedly(chain, "x", 3); }));
  const Node L = quantity("L", qv::units::unit_from_dimensions(qv::units::DimensionMap{}));
  Node dimensionless = L;
  for (int i = 0; i < 20000; ++i) dimensionless = sub(L, dimensionless);
  EXPECT_TRUE(interrupted([&] { infer_unit(dimensionless); }));
  // Nothing was left half-made: the trees are whole and the walks run to the end.
  std::int64_t cached;
  EXPECT_FALSE(chain.cached_hash(cached));
  EXPECT_TRUE(expr_eq(chain, twin));
  EXPECT_EQ(outcome(differentiate_repeatedly(chain, "x", 3)), "Number(0.0)");
  EXPECT_EQ(expr_hash(chain), expr_hash(twin));
  EXPECT_TRUE(infer_unit(dimensionless));
}

TEST(Interruption, LoopsOverOneListPoll) {
  // One list of 2^20 entries: each loop over it polls, at least once per 16 x 4096 entries.
  constexpr std::size_t kEntries = std::size_t{1} << 20;
  static int polls = 0;
  set_interrupt_poll([] {
    ++polls;
    return false;
  });
  const auto polls_of = [](auto&& work) {
    polls = 0;
    work();
    return polls;
  };
  const Node term = symbol("x");
  NodeList entries(kEntries, term);
  Node sum = symbol("x");
  EXPECT_GE(polls_of([&] { sum = add(entries); }), 16);
  EXPECT_GE(polls_of([&] { flatten_add_terms(list_of(sum, term)); }), 16);
  EXPECT_GE(polls_of([&] { take_all(entries); }), 16);
  set_interrupt_poll(nullptr);
}

TEST(Interruption, WideListsUnwindAtEveryPoll) {
  // A sum of many terms, some repeated, some numbers, some sums to flatten; stopped
  // at each of its polls in turn, every stop leaves nothing half-made (the sanitized
  // build checks), and the run that is not stopped gives what an uninterrupted one does.
  NodeList terms;
  for (int i = 0; i < 16000; ++i) {
    switch (i % 4) {
      case 0: terms.push_back(symbol("x" + std::to_string(i % 997))); break;
      case 1: terms.push_back(number(static_cast<double>(i))); break;
      case 2: terms.push_back(add(list_of(symbol("y"), sin(symbol("z" + std::to_string(i)))))); break;
      default: terms.push_back(mul(list_of(number(2.0), symbol("x" + std::to_string(i % 13))))); break;
    }
  }
  const Node sum = add(terms);
  const std::string expected = text(simplify_expr(sum));
  for (int stop_at = 0;; ++stop_at) {
    polls_until_stop = stop_at;
    set_interrupt_poll(stop_after_some_polls);
    std::optional<Node> result;
    try {
      result = simplify_expr(sum);
    } catch (const Interrupted&) {
    }
    set_interrupt_poll(nullptr);
    if (result) {
      EXPECT_EQ(text(*result), expected);
      EXPECT_GT(stop_at, 4);  // it did stop before
      break;
    }
  }
}

}  // namespace

// ---- operations that run while another polls ----

namespace reentry {

// The shape of sensitivities of nested models: trees that share most of their
// nodes, whose derivatives sort long lists of long entries.
Node nested_model() {
  Node f = x;
  Node g = y;
  for (int i = 0; i < 16; ++i) f = mul(list_of(sin(f), x));
  for (int i = 0; i < 16; ++i) g = mul(list_of(cos(g), x));
  return mul(list_of(f, g, exp(f), add(list_of(f, g)), sin(mul(list_of(g, f)))));
}

using Operation = std::function<std::string(const Node&)>;

std::string outcome(std::expected<Node, DiffError> r) {
  return r ? text(*r) : "refused " + std::to_string(static_cast<int>(r.error().failure));
}

// What the Python methods do, each writing its result as text.
const std::vector<std::pair<std::string, Operation>> operations = {
    {"simplify", [](const Node& e) { return text(simplify_expr(e)); }},
    {"diff", [](const Node& e) { return outcome(differentiate_repeatedly(e, "x", 1)); }},
    {"diff y", [](const Node& e) { return outcome(differentiate_repeatedly(e, "y", 1)); }},
    {"diff 2", [](const Node& e) { return outcome(differentiate_repeatedly(e, "x", 2)); }},
    {"integrate", [](const Node& e) { return text(simplified(integrate_expr(mul(list_of(e, exp(e))), "x"))); }},
    {"==", [](const Node& e) { return std::to_string(expr_eq(e, nested_model())); }},
    {"hash", [](const Node& e) { return std::to_string(expr_hash(add(list_of(e, x)))); }},
    {"repr", [](const Node& e) { return std::to_string(expr_debug_fmt(e).size()); }},
    {"unit", [](const Node& e) { return std::to_string(infer_unit(e).has_value()); }},
    {"distinct nodes", [](const Node& e) { return std::to_string(distinct_nodes(e, 1u << 20)); }},
};

const Operation* nested = nullptr;
const Node* nested_on = nullptr;
const std::string* nested_expected = nullptr;
int nested_runs = 0;
bool nested_busy = false;
bool nested_right = true;

// A poll that runs the nested operation on a tree sharing the outer one's nodes, as
// a signal handler may; never within itself.
bool run_nested() {
  if (nested_busy) return false;
  nested_busy = true;
  nested_right = nested_right && (*nested)(*nested_on) == *nested_expected;
  ++nested_runs;
  nested_busy = false;
  return false;
}

}  // namespace reentry

TEST(Reentry, OperationsRunWhileAnotherPollsLeaveItsResultAlone) {
  using namespace reentry;
  const Node model = nested_model();
  // The outer operation works on the model; the nested one on a tree of its nodes.
  const Node overlapping = mul(list_of(model.children()[0], model.children()[2]));
  std::vector<std::string> expected_outer;
  for (const auto& [name, op] : operations) expected_outer.push_back(op(model));
  int runs = 0;
  for (std::size_t o = 0; o < operations.size(); ++o) {
    for (std::size_t n = 0; n < operations.size(); ++n) {
      nested = &operations[n].second;
      nested_on = n % 2 == 0 ? &model : &overlapping;
      const std::string expected = (*nested)(*nested_on);
      nested_expected = &expected;
      nested_runs = 0;
      nested_right = true;
      set_interrupt_poll(run_nested);
      const std::string result = operations[o].second(model);
      set_interrupt_poll(nullptr);
      EXPECT_EQ(result, expected_outer[o]) << operations[o].first << " with " << operations[n].first;
      EXPECT_TRUE(nested_right) << operations[n].first << " within " << operations[o].first;
      runs += nested_runs;
    }
  }
  EXPECT_GT(runs, 100);  // the nested operations did run, many times
}

TEST(Reentry, DistinctNodesCountsOnceWhateverRunsWhileItPolls) {
  // 2^14 distinct nodes, each reached twice: a walk that lost its marks to a nested
  // one would count nodes again.
  Node e = x;
  for (int i = 0; i < (1 << 13); ++i) e = sub(sin(e), e);
  const std::uint64_t alone = distinct_nodes(e, 1u << 20);
  static const Node* tree = &e;
  static bool busy = false;
  set_interrupt_poll([] {
    if (!busy) {
      busy = true;
      simplify_expr(*tree);
      busy = false;
    }
    return false;
  });
  EXPECT_EQ(distinct_nodes(e, 1u << 20), alone);
  set_interrupt_poll(nullptr);
  EXPECT_EQ(alone, 2u * (1u << 13) + 1u);
}

// ---- the memory budget of a call ----

TEST(CallBudget, RefusesTheAllocationThatWouldPassItAndCountsBackWhatUnwinds) {
  // 2^16 terms once flattened: a list of 512 KiB, then the node made of it.
  Node sum = add(list_of(mul(list_of(x, y)), sin(x)));
  for (int i = 0; i < 15; ++i) sum = add(flatten_add_terms(list_of(sum, sum)));
  const std::int64_t before = detail::holding.held;
  {
    const CallBudget budget(256u << 10);
    EXPECT_THROW(simplify_expr(add(list_of(sum, x))), OverBudget);
  }
  // What the unwinding released waits for the next call, which releases it first;
  // then all of it is counted back.
  release_waiting_nodes();
  EXPECT_EQ(detail::holding.held, before);
  std::optional<Node> result;
  {
    const CallBudget budget(4u << 20);
    result = simplify_expr(add(list_of(sum, x)));
  }
  EXPECT_EQ(text(*result), R"(Add([Mul([Number(32768.0), Mul([Symbol("x"), Symbol("y")])]), )"
                           R"(Mul([Number(32768.0), Sin(Symbol("x"))]), Symbol("x")]))");
  result.reset();
  EXPECT_EQ(detail::holding.held, before);
}

TEST(CallBudget, WhatRunsWhileACallPollsIsNotCharged) {
  // The poll keeps 8 MiB of handles, as a signal handler may keep a result: the call
  // it interrupts, with a budget of 4 MiB, goes on as without it.
  static NodeList kept;
  static bool busy = false;
  set_interrupt_poll([] {
    if (!busy && kept.empty()) {
      busy = true;
      kept.assign(1u << 20, x);
      busy = false;
    }
    return false;
  });
  Node chain = x;
  for (int i = 0; i < 20000; ++i) chain = sub(symbol("y"), chain);
  std::optional<Node> result;
  {
    const CallBudget budget(4u << 20);
    result = simplify_expr(chain);
  }
  set_interrupt_poll(nullptr);
  EXPECT_EQ(kept.size(), 1u << 20);  // the poll did run
  EXPECT_TRUE(result->same_node(chain));
  kept.clear();
  kept.shrink_to_fit();
}
