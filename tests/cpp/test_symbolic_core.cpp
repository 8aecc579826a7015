#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "symbolic/depth.hpp"
#include "symbolic/differentiate.hpp"
#include "symbolic/equality.hpp"
#include "symbolic/flatten.hpp"
#include "symbolic/integrate.hpp"
#include "symbolic/interrupt.hpp"
#include "symbolic/node.hpp"
#include "symbolic/order.hpp"
#include "symbolic/outline.hpp"
#include "symbolic/simplify.hpp"
#include "symbolic/text.hpp"
#include "symbolic/text_order.hpp"
#include "symbolic/unit_inference.hpp"
#include "units/siphash.hpp"
#include "units/unit_text.hpp"
#include "units/unit_value.hpp"

namespace {

using namespace qv::units;
using namespace qv::sym;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

UnitValue unit(std::vector<std::pair<std::string, RationalExponent>> entries) {
  DimensionMap map;
  for (const auto& [name, e] : entries) map.insert_or_assign(name, e);
  return unit_from_dimensions(std::move(map));
}

Node x() { return symbol("x"); }
Node y() { return symbol("y"); }
Node L() { return quantity("L", unit({{"m", {1, 1}}})); }
Node T() { return quantity("T", unit({{"s", {1, 1}}})); }

// Moves its arguments into a list (an initializer list would copy them).
template <class... N>
NodeList list(N&&... nodes) {
  NodeList out;
  (out.push_back(std::forward<N>(nodes)), ...);
  return out;
}

std::string texts(const NodeList& l) {
  std::string out;
  for (const Node& n : l) {
    if (!out.empty()) out += " | ";
    out += expr_debug_fmt(n);
  }
  return out;
}

// ---- float text ----

TEST(ExprText, FloatTexts) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {2e16, "2e16"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {9.999999999999998e-5, "9.999999999999998e-5"},
      {1.2345678901234567e19, "1.2345678901234567e19"},
      {9999999999999998.0, "9999999999999998.0"},
      {100.0, "100.0"},
      {-1.0, "-1.0"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.5, "0.5"},
      {-1e-5, "-1e-5"},
      {-1e20, "-1e20"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_debug_fmt(value), text) << value;
  EXPECT_EQ(expr_debug_fmt(number(1.0)), "Number(1.0)");
}

TEST(ExprText, NodeTexts) {
  EXPECT_EQ(expr_debug_fmt(x()), "Symbol(\"x\")");
  EXPECT_EQ(expr_debug_fmt(add({})), "Add([])");
  EXPECT_EQ(expr_debug_fmt(mul(list(x()))), "Mul([Symbol(\"x\")])");
  EXPECT_EQ(expr_debug_fmt(add(list(x(), number(1.0)))), "Add([Symbol(\"x\"), Number(1.0)])");
  EXPECT_EQ(expr_debug_fmt(sub(x(), y())), "Sub(Symbol(\"x\"), Symbol(\"y\"))");
  EXPECT_EQ(expr_debug_fmt(div(x(), y())), "Div(Symbol(\"x\"), Symbol(\"y\"))");
  EXPECT_EQ(expr_debug_fmt(pow(x(), number(2.0))), "Pow(Symbol(\"x\"), Number(2.0))");
  EXPECT_EQ(expr_debug_fmt(sin(cos(ln(exp(x()))))), "Sin(Cos(Ln(Exp(Symbol(\"x\")))))");
  EXPECT_EQ(expr_debug_fmt(L()),
            "Quantity(\"L\", RationalUnit { dimensions: {\"m\": (1, 1)}, id: 2661077359051746845 })");
  EXPECT_EQ(expr_debug_fmt(quantity("k", unit({}))), "Quantity(\"k\", RationalUnit { dimensions: {}, id: 0 })");
  EXPECT_EQ(expr_debug_fmt(mul(list(add(list(x(), y())), sub(number(-0.0), pow(x(), div(y(), x())))))),
            "Mul([Add([Symbol(\"x\"), Symbol(\"y\")]), Sub(Number(-0.0), Pow(Symbol(\"x\"), Div(Symbol(\"y\"), "
            "Symbol(\"x\"))))])");
}

TEST(ExprText, QuotedNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x", "Symbol(\"x\")"},
      {"", "Symbol(\"\")"},
      {"a\"b", "Symbol(\"a\\\"b\")"},
      {"a\\b", "Symbol(\"a\\\\b\")"},
      {"a\tb", "Symbol(\"a\\tb\")"},
      {"'", "Symbol(\"'\")"},
      {std::string("\x01", 1), "Symbol(\"\\u{1}\")"},
      {std::string("\0", 1), "Symbol(\"\\0\")"},
      {"\x7f", "Symbol(\"\\u{7f}\")"},
      {"\xc2\xa0", "Symbol(\"\\u{a0}\")"},
      {"e\xcc\x81", "Symbol(\"e\\u{301}\")"},
      {"\xc3\xa9", "Symbol(\"\xc3\xa9\")"},
      {"a b", "Symbol(\"a b\")"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(expr_debug_fmt(symbol(name)), text);
}

TEST(ExprText, CopyPrintsLikeItsSource) {
  // Two-entry maps in both insertion orders: a copy repeats its source's order.
  Node a = quantity("v", unit({{"m", {1, 1}}, {"s", {-1, 1}}}));
  Node b = quantity("v", unit({{"s", {-1, 1}}, {"m", {1, 1}}}));
  EXPECT_EQ(expr_debug_fmt(expr_clone(a)), expr_debug_fmt(a));
  EXPECT_EQ(expr_debug_fmt(expr_clone(b)), expr_debug_fmt(b));
  EXPECT_NE(expr_debug_fmt(a), expr_debug_fmt(b));
  EXPECT_TRUE(expr_eq(a, b));
}

// ---- hash ----

std::int64_t hash_of_text(std::string text) {
  text.push_back('\xFF');
  return static_cast<std::int64_t>(siphash13(text.data(), text.size()));
}

TEST(ExprHash, CheckValues) {
  EXPECT_EQ(expr_hash(number(1.0)), -6888710885629051351);
  EXPECT_EQ(expr_hash(symbol("x")), -2596333631186060029);
  EXPECT_EQ(expr_hash(number(kNaN)), expr_hash(number(kNaN)));
  // Trees without -0.0 and without units of several entries out of name order
  // hash their debug text.
  for (const Node& n : {add(list(x(), number(0.0), L())), quantity("v", unit({{"m", {1, 1}}, {"s", {-1, 1}}})),
                        sin(div(number(kNaN), quantity("k", unit({}))))}) {
    EXPECT_EQ(expr_hash(n), hash_of_text(expr_debug_fmt(n))) << expr_debug_fmt(n);
  }
}

TEST(ExprHash, EqualTreesHashAlike) {
  const Node ms = quantity("v", unit({{"m", {1, 1}}, {"s", {-1, 1}}}));
  const Node sm = quantity("v", unit({{"s", {-1, 1}}, {"m", {1, 1}}}));
  const std::vector<std::pair<Node, Node>> pairs = {
      {number(0.0), number(-0.0)},
      {add(list(x(), number(-0.0))), add(list(x(), number(0.0)))},
      {ms, sm},
      {sin(mul(list(number(-0.0), expr_clone(sm), pow(x(), number(-0.0))))),
       sin(mul(list(number(0.0), expr_clone(ms), pow(x(), number(0.0)))))},
  };
  for (const auto& [a, b] : pairs) {
    ASSERT_TRUE(expr_eq(a, b));
    ASSERT_NE(expr_debug_fmt(a), expr_debug_fmt(b));  // the texts still differ
    EXPECT_EQ(expr_hash(a), expr_hash(b)) << expr_debug_fmt(a) << " vs " << expr_debug_fmt(b);
  }
  EXPECT_EQ(expr_hash(number(-0.0)), hash_of_text("Number(0.0)"));
  EXPECT_EQ(expr_hash(sm), hash_of_text(expr_debug_fmt(ms)));
  // A name that merely reads like a negative zero is a name.
  EXPECT_NE(expr_hash(symbol("-0.0")), expr_hash(symbol("0.0")));
}

// ---- equality ----

TEST(ExprEq, ByKind) {
  EXPECT_TRUE(expr_eq(number(0.0), number(-0.0)));
  EXPECT_FALSE(expr_eq(number(kNaN), number(kNaN)));
  EXPECT_FALSE(expr_eq(sin(number(kNaN)), sin(number(kNaN))));
  EXPECT_TRUE(expr_eq(add(list(x(), y())), add(list(x(), y()))));
  EXPECT_FALSE(expr_eq(add(list(x(), y())), add(list(y(), x()))));
  EXPECT_FALSE(expr_eq(add(list(x(), y())), add(list(x()))));
  EXPECT_FALSE(expr_eq(sub(x(), y()), add(list(x(), y()))));
  EXPECT_FALSE(expr_eq(add(list(x(), y())), mul(list(x(), y()))));
  EXPECT_TRUE(expr_eq(pow(x(), number(2.0)), pow(x(), number(2.0))));
  EXPECT_FALSE(expr_eq(pow(x(), number(2.0)), pow(x(), number(3.0))));
  EXPECT_FALSE(expr_eq(div(x(), y()), div(y(), x())));
  EXPECT_FALSE(expr_eq(sin(x()), cos(x())));
  EXPECT_TRUE(expr_eq(exp(ln(x())), exp(ln(x()))));
  EXPECT_FALSE(expr_eq(symbol("x"), symbol("X")));
  EXPECT_FALSE(expr_eq(symbol("L"), L()));
  EXPECT_TRUE(expr_eq(L(), L()));
  EXPECT_FALSE(expr_eq(L(), quantity("L", unit({{"m", {2, 2}}}))));
  EXPECT_FALSE(expr_eq(L(), quantity("M", unit({{"m", {1, 1}}}))));
}

// ---- flattening ----

TEST(ExprFlatten, Terms) {
  NodeList in = list(add(list(symbol("a"), add(list(symbol("b"), symbol("c"))))), symbol("d"),
                     mul(list(symbol("e"), symbol("f"))));
  EXPECT_EQ(texts(flatten_add_terms(std::move(in))),
            "Symbol(\"a\") | Symbol(\"b\") | Symbol(\"c\") | Symbol(\"d\") | Mul([Symbol(\"e\"), Symbol(\"f\")])");
  EXPECT_EQ(texts(flatten_add_terms(list(add(list(add(list(symbol("a"))))), add({})))), "Symbol(\"a\")");
  EXPECT_EQ(texts(flatten_mul_factors(list(mul(list(x(), mul(list(y())))), add(list(x(), y()))))),
            "Symbol(\"x\") | Symbol(\"y\") | Add([Symbol(\"x\"), Symbol(\"y\")])");
  EXPECT_TRUE(flatten_add_terms({}).empty());
}

// ---- canonical order ----

TEST(ExprOrder, KindsInOrder) {
  NodeList l = list(y(), number(2.0), sin(x()), add(list(x(), y())), cos(x()), div(x(), y()), exp(x()), ln(x()),
                    mul(list(x(), y())), pow(x(), number(2.0)), quantity("L", unit({})), sub(x(), y()), x());
  sort_terms_by_repr(l);
  std::vector<std::string> kinds;
  for (const Node& n : l) {
    const std::string t = expr_debug_fmt(n);
    kinds.push_back(t.substr(0, t.find('(')));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"Add", "Cos", "Div", "Exp", "Ln", "Mul", "Number", "Pow", "Quantity",
                                             "Sin", "Sub", "Symbol", "Symbol"}));
  EXPECT_EQ(expr_debug_fmt(l[11]), "Symbol(\"x\")");
  EXPECT_EQ(expr_debug_fmt(l[12]), "Symbol(\"y\")");
}

TEST(ExprOrder, NumbersByText) {
  NodeList l = list(number(kInf), number(kNaN), number(2.0), number(1e16), number(1e-5), number(100.0), number(10.0),
                    number(1.5), number(0.0), number(-kInf), number(-1.0), number(-0.5), number(-0.0));
  sort_terms_by_repr(l);
  EXPECT_EQ(texts(l),
            "Number(-0.0) | Number(-0.5) | Number(-1.0) | Number(-inf) | Number(0.0) | Number(1.5) | "
            "Number(10.0) | Number(100.0) | Number(1e-5) | Number(1e16) | Number(2.0) | Number(NaN) | Number(inf)");
}

TEST(ExprOrder, Names) {
  NodeList l = list(symbol("\xc3\xa9"), symbol("xy"), symbol("x1"), symbol("x"), symbol("x!"), symbol("x y"),
                    symbol("a"), symbol("_"), symbol("X"));
  sort_terms_by_repr(l);
  EXPECT_EQ(texts(l),
            "Symbol(\"X\") | Symbol(\"_\") | Symbol(\"a\") | Symbol(\"x y\") | Symbol(\"x!\") | Symbol(\"x\") | "
            "Symbol(\"x1\") | Symbol(\"xy\") | Symbol(\"\xc3\xa9\")");
}

TEST(ExprOrder, StableForEqualTexts) {
  // Copies of Sin(NaN) print alike; mark them apart by position only: a wrapped
  // Mul around each copy differs by a trailing Symbol that sorts after it.
  for (std::size_t n : {std::size_t{5}, std::size_t{20}, std::size_t{21}, std::size_t{64}}) {
    NodeList l;
    std::vector<const Node*> sins;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 2 == 0) {
        l.push_back(sin(number(kNaN)));
      } else {
        l.push_back(symbol(std::string(1, static_cast<char>('a' + (n - i) % 26))));
      }
    }
    // Remember the identity of each Sin via its address in a parallel copy: move
    // into the sort and check by a tag we attach (Sin of NaN vs Sin of -NaN print
    // alike, but -NaN keeps its sign bit, which we can read back).
    for (std::size_t i = 0, k = 0; i < n; i += 2, ++k) {
      l[i] = sin(number(k % 2 == 0 ? kNaN : -kNaN));
    }
    sort_terms_by_repr(l);
    std::size_t k = 0;
    for (const Node& e : l) {
      if (e.is(Kind::Sin)) {
        EXPECT_EQ(std::signbit(e.argument().value()), k % 2 == 1) << n;
        ++k;
      }
    }
    EXPECT_EQ(k, (n + 1) / 2);
  }
}

TEST(ExprOrder, LongListsMatchInsertion) {
  // A list of 21+ entries sorts like the insertion path would: compare against a
  // concatenation of small sorts merged by a reference stable sort on texts.
  NodeList l;
  for (int i = 0; i < 50; ++i) l.push_back(number(static_cast<double>((i * 37) % 23)));
  NodeList expected;
  for (const Node& n : l) expected.push_back(n);
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Node& a, const Node& b) { return expr_debug_fmt(a) < expr_debug_fmt(b); });
  sort_terms_by_repr(l);
  EXPECT_EQ(texts(l), texts(expected));
  NodeList one = list(x());
  sort_terms_by_repr(one);
  EXPECT_EQ(texts(one), "Symbol(\"x\")");
  NodeList none;
  sort_terms_by_repr(none);
  EXPECT_TRUE(none.empty());
}

// ---- unit inference ----

std::string map_of(const std::expected<std::optional<UnitValue>, UnitError>& r) {
  if (!r) return "error: " + r.error().message;
  if (!*r) return "none";
  std::string out;
  for (const auto& e : (*r)->dimensions) {
    out += e.name + "^" + std::to_string(e.exponent.numerator) + "/" + std::to_string(e.exponent.denominator) + " ";
  }
  return out.empty() ? "dimensionless" : out;
}

TEST(UnitInference, Leaves) {
  EXPECT_EQ(map_of(infer_unit(number(2.0))), "none");
  EXPECT_EQ(map_of(infer_unit(x())), "none");
  auto l = infer_unit(L());
  ASSERT_TRUE(l && *l);
  EXPECT_EQ((*l)->id, 2661077359051746845u);
}

TEST(UnitInference, SumsAndDifferences) {
  EXPECT_EQ(map_of(infer_unit(add(list(L(), x())))), "m^1/1 ");
  EXPECT_EQ(map_of(infer_unit(add(list(x(), L())))), "m^1/1 ");
  EXPECT_EQ(map_of(infer_unit(add(list(L(), L())))), "m^1/1 ");
  EXPECT_EQ(map_of(infer_unit(add({}))), "none");
  EXPECT_EQ(map_of(infer_unit(add(list(x(), L(), T())))),
            "error: Incompatible units in Add: {\"m\": (1, 1)} vs {\"s\": (1, 1)}");
  EXPECT_EQ(map_of(infer_unit(sub(L(), T()))), "error: Incompatible units in Add: {\"m\": (1, 1)} vs {\"s\": (1, 1)}");
  EXPECT_EQ(map_of(infer_unit(sub(x(), T()))), "s^1/1 ");
  // A conflict ends the inference before later terms are examined.
  EXPECT_EQ(map_of(infer_unit(add(list(L(), T(), sin(L()))))),
            "error: Incompatible units in Add: {\"m\": (1, 1)} vs {\"s\": (1, 1)}");
}

TEST(UnitInference, ProductsAndQuotients) {
  auto lt = infer_unit(mul(list(L(), T())));
  ASSERT_TRUE(lt && *lt);
  EXPECT_EQ((*lt)->id, unit({{"m", {1, 1}}, {"s", {1, 1}}}).id);
  EXPECT_EQ(map_of(infer_unit(mul(list(L(), x(), L())))), "m^2/1 ");
  EXPECT_EQ(map_of(infer_unit(div(L(), T()))), "m^1/1 s^-1/1 ");
  EXPECT_EQ(map_of(infer_unit(div(x(), T()))), "s^-1/1 ");
  EXPECT_EQ(map_of(infer_unit(div(L(), x()))), "m^1/1 ");
  EXPECT_EQ(map_of(infer_unit(div(x(), x()))), "none");
  EXPECT_EQ(map_of(infer_unit(div(L(), L()))), "dimensionless");
  EXPECT_EQ(map_of(infer_unit(mul({}))), "none");
}

TEST(UnitInference, Powers) {
  EXPECT_EQ(map_of(infer_unit(pow(L(), number(2.0)))), "m^2/1 ");
  EXPECT_EQ(map_of(infer_unit(pow(L(), number(0.5)))), "m^1/2 ");
  EXPECT_EQ(map_of(infer_unit(pow(L(), number(-1.5)))), "m^-3/2 ");
  EXPECT_EQ(map_of(infer_unit(pow(L(), number(kNaN)))), "dimensionless");
  EXPECT_EQ(map_of(infer_unit(pow(L(), number(0.0)))), "dimensionless");
  EXPECT_EQ(map_of(infer_unit(pow(L(), number(1e-20)))), "dimensionless");
  EXPECT_EQ(map_of(infer_unit(pow(L(), x()))), "error: Cannot raise a dimensioned quantity to a non-constant power");
  EXPECT_EQ(map_of(infer_unit(pow(L(), add(list(number(1.0), number(1.0)))))),
            "error: Cannot raise a dimensioned quantity to a non-constant power");
  EXPECT_EQ(map_of(infer_unit(pow(x(), L()))), "none");
  EXPECT_EQ(map_of(infer_unit(pow(x(), sin(L())))), "none");
  EXPECT_EQ(map_of(infer_unit(pow(div(L(), L()), x()))), "none");
  EXPECT_EQ(map_of(infer_unit(pow(div(L(), L()), number(2.0)))), "dimensionless");
}

TEST(UnitInference, Functions) {
  EXPECT_EQ(map_of(infer_unit(sin(L()))), "error: Transcendental function argument must be dimensionless");
  EXPECT_EQ(map_of(infer_unit(ln(T()))), "error: Transcendental function argument must be dimensionless");
  EXPECT_EQ(map_of(infer_unit(sin(div(L(), L())))), "none");
  EXPECT_EQ(map_of(infer_unit(exp(x()))), "none");
  EXPECT_EQ(map_of(infer_unit(cos(number(2.0)))), "none");
  // The first error in tree order wins.
  EXPECT_EQ(map_of(infer_unit(add(list(sin(L()), pow(L(), x()))))),
            "error: Transcendental function argument must be dimensionless");
  EXPECT_EQ(map_of(infer_unit(mul(list(pow(L(), x()), sin(L()))))),
            "error: Cannot raise a dimensioned quantity to a non-constant power");
}

TEST(UnitInference, CheckAddUnits) {
  EXPECT_TRUE(check_add_units(L(), x()));
  EXPECT_TRUE(check_add_units(L(), L()));
  auto r = check_add_units(L(), T());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Cannot add term with unit {\"m\": (1, 1)} to term with unit {\"s\": (1, 1)}: incompatible dimensions.");
  r = check_add_units(quantity("a", unit({{"m", {2, 2}}})), L());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Cannot add term with unit {\"m\": (2, 2)} to term with unit {\"m\": (1, 1)}: incompatible dimensions.");
  r = check_add_units(sin(L()), x());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Transcendental function argument must be dimensionless");
}

TEST(UnitInference, ZeroDenominatorIsAnError) {
  Node bad = quantity("b", unit({{"m", {1, 0}}}));
  auto r = infer_unit(mul(list(expr_clone(bad), expr_clone(bad))));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().ratio.has_value());
  EXPECT_EQ(*r.error().ratio, RatioError::ZeroDenominator);
  EXPECT_TRUE(infer_unit(bad));  // a lone leaf is only copied
}

// ---- depth ----

Node chain(std::size_t levels) {
  Node n = x();
  for (std::size_t i = 1; i < levels; ++i) n = sin(std::move(n));
  return n;
}

TEST(ExprDepth, BoundedWalk) {
  EXPECT_EQ(expr_depth(x()), 1u);
  EXPECT_EQ(expr_depth(add(list(x(), sin(x())))), 3u);
  Node deep = chain(10000);
  EXPECT_EQ(expr_depth(deep), 10000u);
  EXPECT_FALSE(expr_depth_exceeds(deep, kMaxExprDepth));
  Node deeper = sin(std::move(deep));
  EXPECT_TRUE(expr_depth_exceeds(deeper, kMaxExprDepth));
  expr_release(std::move(deeper));
}

TEST(ExprDepth, DeepTreesWithoutRecursion) {
  // Far beyond any native stack: every iterative operation and the release work.
  Node deep = chain(300000);
  Node twin = chain(300000);
  EXPECT_TRUE(expr_eq(deep, twin));
  EXPECT_EQ(expr_debug_fmt(deep).size(), expr_debug_fmt(twin).size());
  EXPECT_EQ(map_of(infer_unit(deep)), "none");
  EXPECT_TRUE(expr_depth_exceeds(deep, kMaxExprDepth));
  Node sum = add(list(std::move(deep), chain(10), mul(list(std::move(twin), L()))));
  expr_release(std::move(sum));
  // Nested sums flatten without recursion too.
  Node nested = x();
  for (int i = 0; i < 200000; ++i) nested = add(list(std::move(nested), y()));
  NodeList flat = flatten_add_terms(list(std::move(nested)));
  EXPECT_EQ(flat.size(), 200001u);
}

// Runs f on a thread with a stack of `bytes`: an overflow crashes the test.
template <class F>
void on_small_stack(std::size_t bytes, F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ExprDepth, TwiceTheLimitFitsTheStack) {
  // Deep copy and the implicit destructor, which the other algorithms use, at
  // twice the depth any Python-held tree may have, on a 4 MiB stack.
  on_small_stack(4u << 20, [] {
    Node deep = chain(2 * kMaxExprDepth + 2);
    {
      Node copy = expr_clone(deep);
      EXPECT_TRUE(expr_eq(copy, deep));
    }  // destroyed by its destructor
    expr_release(std::move(deep));
  });
}

// A tree of `levels` levels cycling through every kind with children, the lists
// nested directly in lists every third level (no slot in between), with a leaf
// of each kind beside the spine.
Node every_shape(std::size_t levels) {
  Node n = quantity("q", unit({{"m", {1, 2}}, {"s", {-1, 1}}}));
  for (std::size_t i = 1; i < levels; ++i) {
    switch (i % 9) {
      case 0: n = add(list(std::move(n), number(static_cast<double>(i)))); break;
      case 1: n = mul(list(symbol("a"), std::move(n))); break;
      case 2: n = add(list(std::move(n))); break;
      case 3: n = sub(std::move(n), x()); break;
      case 4: n = div(number(-0.0), std::move(n)); break;
      case 5: n = pow(std::move(n), y()); break;
      case 6: n = cos(std::move(n)); break;
      case 7: n = ln(std::move(n)); break;
      default: n = exp(std::move(n)); break;
    }
  }
  return n;
}

TEST(ExprDepth, CopyAndReleaseNeedNoDeepStack) {
  // Far deeper than the stack could hold one frame per level, on a 256 KiB stack:
  // copy, copy assignment, and destruction of the source, the copy and both again.
  on_small_stack(256u << 10, [] {
    const std::size_t levels = 200000;
    Node source = every_shape(levels);
    Node copy = source;
    EXPECT_EQ(expr_depth(copy), levels);
    EXPECT_EQ(expr_debug_fmt(copy), expr_debug_fmt(source));
    Node assigned = symbol("z");
    assigned = copy;
    EXPECT_EQ(expr_debug_fmt(assigned), expr_debug_fmt(source));
    NodeList nested;
    nested.push_back(std::move(source));
    nested.push_back(copy);
    Node sum = add(std::move(nested));
    EXPECT_EQ(expr_depth(sum), levels + 1);
  });  // every tree destroyed here, on the small stack
}

// ---- shared trees ----

std::string text_of(const Node& n) { return expr_debug_fmt(n); }

int sign(int c) { return (c > 0) - (c < 0); }

// Random trees over every kind, small enough to write out, with leaves whose
// texts are prefixes of one another's, unary runs of mixed lengths, and sub-trees
// reused (shared) across and within trees.
class TreeMaker {
 public:
  explicit TreeMaker(unsigned seed) : rng_(seed) {}

  Node leaf() {
    static const std::vector<double> numbers = {0.0, -0.0, 1.0, 1.05, 10.0, -1.0, kNaN, kInf, -kInf, 1e16, 1e-5, 0.5};
    static const std::vector<std::string> names = {"x", "x1", "x ", "X", "", "a\"b", "\xc3\xa9", "xy"};
    switch (pick(4)) {
      case 0:
      case 1: return number(numbers[pick(numbers.size())]);
      case 2: return symbol(names[pick(names.size())]);
      default:
        return pick(2) == 0 ? quantity(names[pick(names.size())], unit({{"m", {1, 1}}, {"s", {-1, 1}}}))
                            : quantity(names[pick(names.size())], unit({{"s", {-1, 1}}, {"m", {1, 1}}}));
    }
  }

  Node tree(int budget) {
    if (budget <= 0 || pick(5) == 0) return reuse_or(leaf());
    static const Kind compound[] = {Kind::Add, Kind::Mul, Kind::Sub, Kind::Div, Kind::Pow,
                                    Kind::Sin, Kind::Cos, Kind::Ln,  Kind::Exp};
    const Kind k = compound[pick(9)];
    switch (shape_of(k)) {
      case Shape::NAry: {
        NodeList kids;
        for (std::size_t i = pick(4); i-- > 0;) kids.push_back(tree(budget - 1));
        return reuse_or(nary(k, std::move(kids)));
      }
      case Shape::Binary: return reuse_or(binary(k, tree(budget - 1), tree(budget - 1)));
      default: {
        Node inner = tree(budget - 1);
        for (std::size_t i = pick(4); i-- > 0;) inner = unary(k, std::move(inner));  // runs of one kind
        return reuse_or(unary(k, std::move(inner)));
      }
    }
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  Node reuse_or(Node fresh) {
    if (!made_.empty() && pick(4) == 0) return made_[pick(made_.size())];
    made_.push_back(fresh);
    return fresh;
  }

  std::mt19937 rng_;
  NodeList made_;
};

// ---- facts kept on nodes ----

TEST(SharedNodes, FactsDescribeTheTreeWrittenOut) {
  // The hash reads the text with -0.0 as 0.0 and unit entries in name order,
  // streamed in pieces of every length.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
    return text;
  };
  const std::string ms = rational_unit_debug_fmt(unit({{"m", {1, 1}}, {"s", {-1, 1}}}));
  const std::string sm = rational_unit_debug_fmt(unit({{"s", {-1, 1}}, {"m", {1, 1}}}));
  TreeMaker make(7);
  for (int i = 0; i < 300; ++i) {
    const Node t = make.tree(5);
    const std::string text = text_of(t);
    EXPECT_EQ(t.text_length(), text.size()) << text;
    EXPECT_EQ(expr_hash(t), hash_of_text(replaced(replaced(text, "Number(-0.0)", "Number(0.0)"), sm, ms))) << text;
  }
  // A chain that uses its previous level twice: 2^k leaves written out, k nodes held.
  Node e = symbol("x");
  for (int k = 0; k < 8; ++k) e = sub(sin(e), e);
  EXPECT_EQ(e.depth(), 17u);
  EXPECT_EQ(e.size(), 766u);  // s(k) = 2 s(k-1) + 2, s(0) = 1
  EXPECT_EQ(e.text_length(), text_of(e).size());
  for (int k = 8; k < 70; ++k) e = sub(sin(e), e);
  EXPECT_EQ(e.size(), std::numeric_limits<std::uint64_t>::max());  // saturated, not wrapped
  EXPECT_EQ(e.text_length(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e.depth(), 141u);
}

TEST(SharedNodes, EqualTreesHaveEqualStructureHashes) {
  TreeMaker a(11), b(11);  // the same trees, built apart
  for (int i = 0; i < 300; ++i) {
    const Node x = a.tree(4);
    const Node y = b.tree(4);
    ASSERT_FALSE(x.same_node(y));
    EXPECT_EQ(x.structure_hash(), y.structure_hash());
    EXPECT_EQ(expr_eq(x, y), !x.holds_nan()) << text_of(x);
    EXPECT_EQ(expr_hash(x), expr_hash(y));
  }
  // What equality does not tell apart hashes alike in both hashes.
  EXPECT_EQ(number(0.0).structure_hash(), number(-0.0).structure_hash());
  EXPECT_EQ(quantity("v", unit({{"m", {1, 1}}, {"s", {-1, 1}}})).structure_hash(),
            quantity("v", unit({{"s", {-1, 1}}, {"m", {1, 1}}})).structure_hash());
  // A shared node holding NaN is still unequal to itself.
  const Node nan = sin(number(kNaN));
  EXPECT_FALSE(expr_eq(nan, nan));
  const Node shared = mul(list_of(symbol("x"), number(2.0)));
  EXPECT_TRUE(expr_eq(add(list_of(shared, shared)), add(list_of(shared, shared))));
}

TEST(SharedNodes, HashIsKeptAndTextsStayThoseOfTheSharedNode) {
  const Node v = quantity("v", unit({{"s", {-1, 1}}, {"m", {1, 1}}}));
  const Node tree = add(list_of(v, sin(v), v));
  EXPECT_EQ(text_of(tree), "Add([" + text_of(v) + ", Sin(" + text_of(v) + "), " + text_of(v) + "])");
  std::int64_t cached;
  EXPECT_FALSE(tree.cached_hash(cached));
  const std::int64_t h = expr_hash(tree);
  ASSERT_TRUE(tree.cached_hash(cached));
  EXPECT_EQ(cached, h);
  EXPECT_EQ(expr_hash(tree), h);
}

TEST(SharedNodes, DeepSharedTreesReleaseWithoutDeepStack) {
  on_small_stack(256u << 10, [] {
    Node keep = symbol("placeholder");
    {
      Node e = symbol("x");
      for (int i = 0; i < 200000; ++i) e = pow(cos(e), i % 1000 == 0 ? e : number(2.0));
      keep = sin(e);
      Node other = add(list_of(e, e));
    }  // `e` and `other` released; `keep` still holds the tree
    EXPECT_EQ(keep.depth(), 400002u);
    EXPECT_EQ(keep.argument().left().kind(), Kind::Cos);
  });  // and now all of it, on the small stack
}

TEST(SharedNodes, FlatteningBeyondMemoryIsRefusedBeforeAnythingIsMade) {
  // Products of a product with itself, nested without flattening: 2^k factors
  // once flattened, from k + 1 nodes.
  Node m = mul(list_of(symbol("x"), symbol("y")));
  for (int k = 0; k < 10; ++k) m = mul(list_of(m, m));
  EXPECT_EQ(m.flat_count(), 2048u);
  EXPECT_EQ(flatten_mul_factors(list_of(m)).size(), 2048u);
  EXPECT_EQ(simplify_expr(m).kind(), Kind::Mul);
  for (int k = 10; k < 26; ++k) m = mul(list_of(m, m));
  try {
    flatten_mul_factors(list_of(m));
    ADD_FAILURE() << "2^27 entries were flattened";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(),
                 "could not allocate the entries of a flattened sum or product: 134217728 x 8 bytes (1.0 GiB), "
                 "more than the limit of 67108864 entries");
  }
  for (int k = 26; k < 70; ++k) m = mul(list_of(m, m));
  EXPECT_THROW(flatten_mul_factors(list_of(m)), std::bad_alloc);
  // Simplification groups each level before the next flattens it: nothing grows.
  EXPECT_EQ(simplify_expr(m).children().size(), 2u);
  EXPECT_EQ(flatten_add_terms(list_of(m)).size(), 1u);  // a product in a sum stays whole
}

// ---- the text order ----

TEST(TextOrder, ComparisonMatchesTheWrittenTexts) {
  TreeMaker make(3);
  std::vector<Node> trees;
  for (int i = 0; i < 400; ++i) trees.push_back(make.tree(4));
  // Runs of one function against runs of others, ending in every kind of node.
  for (Kind k : {Kind::Sin, Kind::Cos, Kind::Ln, Kind::Exp}) {
    for (const Node& end : {symbol("x"), number(1.0), add({}), cos(symbol("x")), sub(symbol("a"), symbol("b"))}) {
      Node n = end;
      for (int depth = 0; depth < 6; ++depth) trees.push_back(n = unary(k, n));
    }
  }
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const std::string ti = text_of(trees[i]);
    for (std::size_t j = 0; j < trees.size(); j += 1 + i % 7) {
      ASSERT_EQ(compare_debug_text(trees[i], trees[j]), sign(ti.compare(text_of(trees[j]))))
          << ti << " vs " << text_of(trees[j]);
    }
  }
}

TEST(TextOrder, SortMatchesAStableSortOfTheTexts) {
  TreeMaker make(5);
  ComparisonMemo operation;
  NodeList pool;
  for (int i = 0; i < 40; ++i) pool.push_back(make.tree(3));
  for (int round = 0; round < 200; ++round) {
    // Entries of equal texts built apart, so that stability shows; sorted stretches
    // with strays, runs in reverse, and arbitrary orders.
    const std::size_t n = make.pick(70);
    NodeList list;
    for (std::size_t i = 0; i < n; ++i) list.push_back(make.pick(3) == 0 ? symbol("x") : pool[make.pick(pool.size())]);
    if (round % 3 == 0) {
      std::stable_sort(list.begin(), list.end(), [](const Node& a, const Node& b) { return text_of(a) < text_of(b); });
      for (std::size_t strays = make.pick(4); strays-- > 0 && !list.empty();) {
        std::swap(list[make.pick(list.size())], list[make.pick(list.size())]);
      }
      if (round % 2 == 0) std::reverse(list.begin(), list.end());
    }
    NodeList expected = list;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Node& a, const Node& b) { return text_of(a) < text_of(b); });
    // Alone, and within one operation whose sorts share what they placed.
    for (ComparisonMemo* memo : {static_cast<ComparisonMemo*>(nullptr), &operation}) {
      NodeList sorted = list;
      sort_terms_by_repr(sorted, memo);
      ASSERT_EQ(sorted.size(), expected.size());
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        ASSERT_TRUE(sorted[i].same_node(expected[i])) << round << " " << i << " " << (memo != nullptr);
      }
    }
  }
}

TEST(TextOrder, LabelsOrderAsTheTexts) {
  TextOrder order;
  const TextCompare by_text = [](const Node& a, const Node& b, void*) { return compare_debug_text(a, b); };
  NodeList placed;
  const auto check_all = [&] {
    std::vector<std::string> texts;
    std::vector<std::uint64_t> labels(placed.size());
    for (std::size_t i = 0; i < placed.size(); ++i) {
      texts.push_back(text_of(placed[i]));
      const std::optional<std::uint64_t> label = order.label(placed[i]);
      ASSERT_TRUE(label);
      labels[i] = *label;
    }
    for (std::size_t i = 0; i < placed.size(); ++i) {
      for (std::size_t j = 0; j < placed.size(); ++j) {
        ASSERT_EQ((labels[i] > labels[j]) - (labels[i] < labels[j]), sign(texts[i].compare(texts[j])))
            << texts[i] << " " << texts[j];
      }
    }
  };
  // Random trees, twins built apart among them, and -0.0 beside 0.0.
  TreeMaker make(11);
  for (int i = 0; i < 300; ++i) placed.push_back(make.tree(3));
  for (int i = 0; i < 300; ++i) placed.push_back(TreeMaker(11).tree(3));
  for (const Node& n : placed) order.place(n, by_text, nullptr);
  check_all();
  // Always into the same gap, before Symbol("ac"): Symbol("ab...b") with ever more b,
  // which spends the labels between the neighbours and relabels around them.
  placed.push_back(symbol("a"));
  placed.push_back(symbol("ac"));
  std::string name = "a";
  for (int i = 0; i < 500; ++i) placed.push_back(symbol(name += 'b'));
  // Always at the front ("Add([Add([" before "Add([]") and always at the end.
  Node nested = add({});
  for (int i = 0; i < 500; ++i) placed.push_back(nested = add(list_of(nested)));
  for (int i = 0; i < 500; ++i) placed.push_back(symbol(std::string(static_cast<std::size_t>(i) + 1, '~')));
  for (std::size_t i = 600; i < placed.size(); ++i) order.place(placed[i], by_text, nullptr);
  check_all();
}

TEST(TextOrder, LongUnaryRunsCompareWithoutWalkingThem) {
  // Cos(Sin^a(x)) for many a: the factors of the derivative of a deep Sin chain.
  NodeList factors;
  Node chain = symbol("x");
  for (int a = 0; a < 3000; ++a) {
    factors.push_back(cos(chain));
    chain = sin(chain);
  }
  std::reverse(factors.begin(), factors.end());
  sort_terms_by_repr(factors);
  // Symbol sorts after Sin, so the longest run comes first.
  for (std::size_t i = 0; i + 1 < factors.size(); ++i)
    ASSERT_GT(factors[i].argument().run(), factors[i + 1].argument().run());
  EXPECT_LT(compare_debug_text(sin(sin(add({}))), sin(sin(sin(add({}))))), 0);  // Add sorts before Sin
}

// ---- trees that share sub-trees, compared and simplified ----

// e = base, then `levels` times e = Sin(e) * e (flattened, as the operator builds
// it): 2 * levels + 1 distinct nodes, a text of about 2^levels bytes. Two such trees
// built apart are equal without sharing a node.
Node self_product(int levels, const Node& base) {
  Node e = base;
  for (int i = 0; i < levels; ++i) e = mul(flatten_mul_factors(list_of(sin(e), e)));
  return e;
}

// Steps the walks of `work` took (each step of a walk is one tick of the meter).
template <class F>
std::uint64_t steps_of(F work) {
  const std::uint32_t before = WorkMeter::steps();
  work();
  return static_cast<std::uint32_t>(WorkMeter::steps() - before);
}

// Runs `work` with about `polls` x 4096 steps allowed: a walk that follows paths
// instead of distinct nodes would take hours, and is stopped and reported instead.
int polls_left = 0;
bool out_of_polls() { return --polls_left < 0; }
template <class F>
void within_steps(int polls, F work) {
  polls_left = polls;
  set_interrupt_poll(out_of_polls);
  try {
    work();
  } catch (const Interrupted&) {
    ADD_FAILURE() << "more than " << polls << " x 4096 steps";
  }
  set_interrupt_poll(nullptr);
}

TEST(SharedTrees, EqualityAndOrderFollowDistinctPairs) {
  const Node a = self_product(60, symbol("x"));
  const Node b = self_product(60, symbol("x"));
  // The texts differ only in their very last number, after 2^60 equal bytes.
  const Node plus_zero = mul(list_of(a, number(0.0)));
  const Node minus_zero = mul(list_of(b, number(-0.0)));
  within_steps(20, [&] {
    EXPECT_TRUE(expr_eq(a, b));
    EXPECT_TRUE(expr_eq(plus_zero, minus_zero));
    EXPECT_EQ(compare_debug_text(a, b), 0);
    EXPECT_GT(compare_debug_text(plus_zero, minus_zero), 0);  // "0" after "-"
    EXPECT_LT(compare_debug_text(minus_zero, plus_zero), 0);
    // The same with a memo shared by the calls, as within one simplification.
    ComparisonMemo memo;
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(expr_eq(plus_zero, minus_zero, &memo));
      EXPECT_GT(compare_debug_text(plus_zero, minus_zero, &memo), 0);
      EXPECT_LT(compare_debug_text(minus_zero, plus_zero, &memo), 0);
      EXPECT_FALSE(expr_eq(a, mul(list_of(b, number(kNaN))), &memo));
    }
    // Grouping, sorting and the substitution step of integration meet such pairs.
    EXPECT_TRUE(expr_eq(simplify_expr(add(list_of(a, b))), simplify_expr(add(list_of(a, a)))));
    NodeList entries = list_of(plus_zero, b, minus_zero, a, minus_zero);
    sort_terms_by_repr(entries);  // "Mul([Mul([" before "Mul([Sin("; equal texts keep their order
    EXPECT_TRUE(entries[0].same_node(minus_zero) && entries[1].same_node(minus_zero));
    EXPECT_TRUE(entries[2].same_node(plus_zero));
    EXPECT_TRUE(entries[3].same_node(b) && entries[4].same_node(a));
  });
  // The derivative of a product of k factors holds k products of k factors: about
  // 20000 distinct nodes here, each simplified and compared a few times.
  within_steps(1000, [&] {
    const Node u = self_product(40, symbol("x"));
    const auto du = differentiate_expr(u, "x");
    ASSERT_TRUE(du);
    EXPECT_TRUE(integrate_expr(mul(list_of(simplify_expr(*du), exp(u))), "x"));
  });
}

// x iterated through e -> 3.7 e (1 - e), and (a, b) -> (a b, a + b) from (x, y), as the
// operators build them.
Node logistic_map(int steps) {
  Node e = x();
  for (int i = 0; i < steps; ++i) {
    e = mul(flatten_mul_factors(list_of(mul(flatten_mul_factors(list_of(number(3.7), e))), sub(number(1.0), e))));
  }
  return e;
}

Node coupled_chains(int steps) {
  Node a = x();
  Node b = y();
  for (int i = 0; i < steps; ++i) {
    Node product = mul(flatten_mul_factors(list_of(a, b)));
    b = add(flatten_add_terms(list_of(a, b)));
    a = std::move(product);
  }
  return a;
}

TEST(SharedTrees, DerivativesOfIteratedMapsKeepTheirTexts) {
  // Hashes of the whole texts (about 1.5 MB each), as written before the sorts of
  // simplification compared by placed labels.
  auto d = differentiate_repeatedly(logistic_map(10), "x", 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text_length(), 1495669u);
  EXPECT_EQ(expr_hash(*d), -2866396215674436049);
  d = differentiate_repeatedly(coupled_chains(12), "x", 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text_length(), 1530885u);
  EXPECT_EQ(expr_hash(*d), 855599669599517304);
  // The work follows what is built, about k^3 entries for k steps, not the paths.
  const std::uint64_t steps_40 = steps_of([] { ASSERT_TRUE(differentiate_repeatedly(logistic_map(40), "x", 1)); });
  const std::uint64_t steps_80 = steps_of([] { ASSERT_TRUE(differentiate_repeatedly(logistic_map(80), "x", 1)); });
  EXPECT_LT(steps_80, 10 * steps_40);
}

TEST(SharedTrees, MemoizedComparisonsAgreeWithTheTexts) {
  // Trees of many shared nodes, isomorphic copies built apart, differing here and
  // there in a number whose text, not value, differs: one memo over all pairs.
  TreeMaker make(17);
  std::vector<Node> trees;
  for (int i = 0; i < 10; ++i) {
    const Node base = make.tree(3);
    for (const Node& leaf : {number(0.0), number(-0.0), symbol("x")}) {
      Node e = base;
      for (int level = 0; level < 6; ++level) e = add(list_of(cos(e), mul(list_of(e, leaf)), e));
      trees.push_back(e);
    }
  }
  std::vector<std::string> texts;
  for (const Node& t : trees) texts.push_back(text_of(t));
  ComparisonMemo memo;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < trees.size(); ++i) {
      for (std::size_t j = 0; j < trees.size(); ++j) {
        ASSERT_EQ(compare_debug_text(trees[i], trees[j], &memo), sign(texts[i].compare(texts[j])));
        ASSERT_EQ(expr_eq(trees[i], trees[j], &memo), expr_eq(trees[i], trees[j]));
      }
    }
  }
}

TEST(SharedTrees, SimplifyingAPowerChainGrowsWithTheSquareOfItsDepth) {
  // d/dx of x^2^2^...^2 holds every level of the chain as a factor: each level of
  // the simplification sorts a product one factor longer than the level below.
  const auto diff_steps = [](int levels) {
    Node e = symbol("x");
    for (int i = 0; i < levels; ++i) e = pow(e, number(2.0));
    return steps_of([&] {
      auto d = differentiate_repeatedly(e, "x", 1);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->children().size(), static_cast<std::size_t>(levels) + 1);  // the number, x and every power
    });
  };
  const double ratio = static_cast<double>(diff_steps(1600)) / static_cast<double>(diff_steps(800));
  EXPECT_LT(ratio, 5.0);  // 4 for the square, 8 for the cube
}

TEST(SharedTrees, TermsHoldingNaNGroupWithoutComparisons) {
  const Node nan_term = sin(number(kNaN));
  const auto simplify_steps = [&](Kind k, int doublings) {
    Node e = nan_term;
    for (int i = 0; i < doublings; ++i)
      e = nary(k, k == Kind::Add ? flatten_add_terms(list_of(e, e)) : flatten_mul_factors(list_of(e, e)));
    return steps_of([&] {
      const Node r = simplify_expr(e);
      EXPECT_EQ(r.children().size(), std::size_t{1} << doublings);  // none merged
    });
  };
  for (Kind k : {Kind::Add, Kind::Mul}) {
    const double ratio = static_cast<double>(simplify_steps(k, 14)) / static_cast<double>(simplify_steps(k, 12));
    EXPECT_LT(ratio, 6.0) << static_cast<int>(k);  // 4 when linear, 16 when quadratic
  }
}

// ---- the depth of a simplified tree, bounded from below without simplifying ----

// What a simplified tree brings into a product as an entry, and into a sum as terms.
Brings brings(const Node& s) {
  const auto of = [](double v) { return std::isnan(v) || std::fabs(v) >= 1.0 ? Brings::Safe : Brings::Any; };
  if (s.is(Kind::Number)) return of(s.value());
  if (s.is(Kind::Mul)) {
    for (const Node& f : s.children()) {
      if (f.is(Kind::Number)) return of(f.value());
    }
  }
  return Brings::Nothing;
}

Brings worst_term(const Node& s) {
  if (!s.is(Kind::Add)) return s.is(Kind::Number) ? Brings::Nothing : brings(s);
  Brings worst = Brings::Nothing;
  for (const Node& t : s.children()) worst = std::max(worst, t.is(Kind::Number) ? Brings::Nothing : brings(t));
  return worst;
}

// Everything the outline claims holds of the simplified tree.
void expect_outline_holds(const Node& t, std::uint64_t simplified_size) {
  const Node s = simplify_expr(t);
  const SimplifiedOutline o = simplified_outline(t, simplified_size);
  ASSERT_LE(o.min_depth, s.depth()) << text_of(t);
  ASSERT_GE(o.max_depth, s.depth()) << text_of(t);
  ASSERT_TRUE(o.may_be(s.kind())) << text_of(t);
  if (o.value) {
    ASSERT_TRUE(s.is(Kind::Number)) << text_of(t);
    // NaN arithmetic leaves the sign of a NaN to the machine; nothing shows it.
    if (!std::isnan(s.value())) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*o.value), std::bit_cast<std::uint64_t>(s.value())) << text_of(t);
    } else {
      ASSERT_TRUE(std::isnan(*o.value)) << text_of(t);
    }
  }
  ASSERT_LE(brings(s), o.factor) << text_of(t);
  ASSERT_LE(worst_term(s), o.term) << text_of(t);
}

TEST(DepthFloor, OutlinesHoldOfTheSimplifiedTrees) {
  // Each tree outlined by the rules alone (no sub-tree simplified to know it), and
  // with small sub-trees simplified.
  for (const std::uint64_t simplified_size : {std::uint64_t{0}, std::uint64_t{8}, kSimplifiedSize}) {
    // Random trees, and their first and second derivatives (the shapes diff simplifies).
    TreeMaker make(13);
    for (int i = 0; i < 4000; ++i) {
      const Node t = make.tree(6);
      expect_outline_holds(t, simplified_size);
      if (const auto d = differentiate_expr(t, "x")) {
        expect_outline_holds(*d, simplified_size);
        if (const auto d2 = differentiate_expr(*d, "x")) expect_outline_holds(*d2, simplified_size);
      }
    }
    // Numbers meant to fold, to zero and to NaN, and lists of lists.
    TreeMaker numbers(17);
    for (int i = 0; i < 3000; ++i) {
      NodeList entries;
      for (std::size_t j = numbers.pick(6); j-- > 0;) {
        entries.push_back(numbers.pick(3) == 0 ? numbers.tree(3) : numbers.leaf());
      }
      const Kind k = numbers.pick(2) == 0 ? Kind::Add : Kind::Mul;
      const Node list = nary(k, entries);
      expect_outline_holds(list, simplified_size);
      expect_outline_holds(nary(k == Kind::Add ? Kind::Mul : Kind::Add, list_of(list, list, numbers.leaf())),
                           simplified_size);
    }
  }
}

TEST(DepthFloor, SecondDerivativesOfChainsGrowTwoLevelsAStep) {
  // The derivative of a chain of k functions holds products of k factors; the
  // second, sums of two products a level, the deeper one holding the level below.
  for (Kind k : {Kind::Sin, Kind::Cos, Kind::Exp}) {
    Node chain = symbol("x");
    for (int i = 0; i < 200; ++i) chain = unary(k, chain);
    const auto d = differentiate_expr(chain, "x");
    ASSERT_TRUE(d);
    const auto d2 = differentiate_expr(*d, "x");
    ASSERT_TRUE(d2);
    const std::size_t depth = simplify_expr(*d2).depth();
    EXPECT_GT(depth, 2 * 200 - 10);
    EXPECT_GT(simplified_depth_floor(*d2), depth - 10) << static_cast<int>(k);
    expect_outline_holds(*d2, kSimplifiedSize);
  }
}

TEST(DepthFloor, ExactForChainRuleProducts) {
  for (Kind k : {Kind::Sin, Kind::Cos, Kind::Exp}) {
    Node chain = symbol("x");
    for (int i = 0; i < 300; ++i) chain = unary(k, chain);
    const auto d = differentiate_expr(chain, "x");
    ASSERT_TRUE(d);
    EXPECT_EQ(simplified_depth_floor(*d), simplify_expr(*d).depth());
    EXPECT_EQ(simplify_expr(*d).depth(), 302u);
  }
  // A zero factor, or a factor that may be one, discards the rest.
  EXPECT_EQ(simplified_depth_floor(mul(list_of(sin(sin(symbol("x"))), number(1e-200), number(1e-200)))), 1u);
  EXPECT_EQ(simplify_expr(mul(list_of(sin(sin(symbol("x"))), number(1e-200), number(1e-200)))).depth(), 1u);
  EXPECT_EQ(simplified_depth_floor(mul(list_of(sin(sin(symbol("x"))), sub(symbol("y"), symbol("y"))))), 1u);
}

TEST(DepthFloor, DiffRefusesTooDeepResultsBeforeSimplifying) {
  for (Kind k : {Kind::Sin, Kind::Cos, Kind::Exp}) {
    Node chain = symbol("x");
    for (std::size_t i = 1; i < kMaxExprDepth; ++i) chain = unary(k, chain);  // the deepest tree allowed
    // Its derivative is one level deeper once simplified: refused in a walk or two.
    const std::uint64_t steps = steps_of([&] {
      const auto d = differentiate_repeatedly(chain, "x", 1);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().failure, DiffFailure::TooDeep);
    });
    EXPECT_LT(steps, 10 * kMaxExprDepth);
    // One level less, and the derivative is within the limit: no refusal up front.
    const auto shallower = differentiate_expr(chain.argument(), "x");
    ASSERT_TRUE(shallower);
    EXPECT_EQ(simplified_depth_floor(*shallower), kMaxExprDepth);
  }
}

// ---- unit inference kept on nodes ----

TEST(UnitCache, SumsBuiltByTheOperatorsKnowTheirUnitAtOnce) {
  const Node L = quantity("L", unit({{"m", {1, 1}}}));
  const Node x = symbol("x");
  auto sum = checked_sum(x, L);
  ASSERT_TRUE(sum);
  EXPECT_EQ(text_of(*sum), "Add([Symbol(\"x\"), " + text_of(L) + "])");
  const UnitOutcome* known;
  ASSERT_TRUE(sum->cached_unit(known));
  auto again = checked_sum(*sum, *sum);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->children().size(), 4u);
  auto inferred = infer_unit(*again);
  auto fresh = infer_unit(add(list_of(x, L, x, L)));
  ASSERT_TRUE(inferred && fresh && *inferred && *fresh);
  EXPECT_EQ((*inferred)->id, (*fresh)->id);
  auto difference = checked_difference(L, x);
  ASSERT_TRUE(difference);
  EXPECT_EQ(text_of(*difference), "Sub(" + text_of(L) + ", Symbol(\"x\"))");
  // Refused sums build nothing; errors are kept and given again.
  const Node T = quantity("T", unit({{"s", {1, 1}}}));
  EXPECT_FALSE(checked_sum(L, T));
  const Node bad = add(list_of(L, T, sin(L)));
  for (int i = 0; i < 2; ++i) {
    auto r = infer_unit(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Incompatible units in Add: {\"m\": (1, 1)} vs {\"s\": (1, 1)}");
  }
  EXPECT_EQ(checked_sum(bad, x).error().message, "Incompatible units in Add: {\"m\": (1, 1)} vs {\"s\": (1, 1)}");
}

}  // namespace
