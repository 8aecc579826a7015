/*
 * Checks the units library: exact rational exponent arithmetic with explicit error results, the
 * SipHash functions behind unit identity, the insertion-ordered DimensionMap, unit multiplication,
 * division and powers, and text formatting. Most tests are table-driven. A vector of cases is
 * walked in a loop, and each case is wrapped in SCOPED_TRACE so a failure names its inputs. A case
 * with no expected value must instead fail with its listed RatioError. Small helpers convert
 * between vectors of name/exponent pairs and DimensionMap, so expected results can be written as
 * literals and compared in iteration order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "units/rational.hpp"
#include "units/siphash.hpp"
#include "units/unit_text.hpp"
#include "units/unit_value.hpp"

namespace qv::units {
// Readable failure messages.
void PrintTo(const RationalExponent& r, std::ostream* os) { *os << "(" << r.numerator << ", " << r.denominator << ")"; }
// gtest finds these overloads by argument-dependent lookup, which is why they sit in qv::units.
// Any RatioError other than ZeroDenominator prints as Overflow.
void PrintTo(RatioError e, std::ostream* os) {
  *os << (e == RatioError::ZeroDenominator ? "ZeroDenominator" : "Overflow");
}
}  // namespace qv::units

namespace {

using namespace std::literals;
using qv::units::DimensionMap;
using qv::units::RatioError;
using qv::units::RationalExponent;
using qv::units::UnitValue;

// kMin has no positive counterpart, so negating it or dividing it by -1 cannot be represented, and
// several overflow cases below rely on that.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using Pairs = std::vector<std::pair<std::string, RationalExponent>>;

// Inserts pairs in order. A repeated name replaces the earlier exponent in its existing slot, so
// the map can end up with fewer entries than pairs.
DimensionMap make_map(const Pairs& pairs) {
  DimensionMap map;
  for (const auto& [name, e] : pairs) map.insert_or_assign(name, e);
  return map;
}

// Flattens a map back to pairs in iteration order, so EXPECT_EQ checks both the contents and the
// order.
Pairs entries_of(const DimensionMap& map) {
  Pairs out;
  for (const auto& entry : map) out.emplace_back(entry.name, entry.exponent);
  return out;
}

// Builds through unit_from_dimensions, so the id is computed from the exponents exactly as stored,
// even unreduced ones.
UnitValue make_unit(const Pairs& pairs) { return qv::units::unit_from_dimensions(make_map(pairs)); }

// ---------------------------------------------------------------- rationals

struct ReduceCase {
  std::int64_t n, d;
  std::optional<RationalExponent> expected;  // nullopt: error below
  // Only read when expected is empty. The Overflow default lets most error rows list just nullopt.
  RatioError error = RatioError::Overflow;
};

// Row traces: 6/kMin divides by gcd 2 to 3/-2^62, and the sign then moves up to give -3/2^62.
// kMin/kMin gives 1/1 because the gcd is the whole value. kMin/-1 would need -kMin, and 3/kMin
// cannot move its sign onto the numerator for the same reason, so both report Overflow. kMax and
// kMax-1 are consecutive, hence coprime, and stay as given.
TEST(Rational, ReduceMovesSignToNumeratorAndReportsUnrepresentable) {
  const std::vector<ReduceCase> cases = {
      {2, 4, RationalExponent{1, 2}},
      {1, -2, RationalExponent{-1, 2}},
      {-6, -4, RationalExponent{3, 2}},
      {0, 7, RationalExponent{0, 1}},
      {0, -7, RationalExponent{0, 1}},
      {-5, -5, RationalExponent{1, 1}},
      {kMin, kMin, RationalExponent{1, 1}},
      {kMin, 1, RationalExponent{kMin, 1}},
      {kMin, 4, RationalExponent{kMin / 4, 1}},
      {6, kMin, RationalExponent{-3, std::int64_t{1} << 62}},
      {kMax, kMax - 1, RationalExponent{kMax, kMax - 1}},
      {1, 0, std::nullopt, RatioError::ZeroDenominator},
      {0, 0, std::nullopt, RatioError::ZeroDenominator},
      {kMin, -1, std::nullopt, RatioError::Overflow},
      {3, kMin, std::nullopt, RatioError::Overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reduce(" << c.n << ", " << c.d << ")");
    const auto r = qv::units::ratio_reduce(c.n, c.d);
    if (c.expected) {
      // On failure, ASSERT returns from the whole test, so *r is never read from an error result;
      // later cases are skipped in that run.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Picks ratio_add, ratio_sub or ratio_mul for a case. Its integer value is what the trace prints.
enum class Op { Add, Sub, Mul };

struct ArithCase {
  Op op;
  RationalExponent a, b;
  std::optional<RationalExponent> expected;
  RatioError error = RatioError::Overflow;
};

// Trace of 1/6 + 1/10: the lcm is 30, giving 5/30 + 3/30 = 8/30, which reduces to 4/15. The
// overflow rows fail in an intermediate step even when the true result fits. For example, kMax/2 +
// 1/2 equals 2^62, but the numerator sum kMax+1 overflows. 1/kMax + 1/(kMax-1) overflows in the
// lcm. Multiplication cancels across before multiplying, so kMax/1 × 1/kMax stays in range.
TEST(Rational, ArithmeticIsExactOrReportsOverflow) {
  const std::vector<ArithCase> cases = {
      {Op::Add, {1, 2}, {1, 3}, RationalExponent{5, 6}},
      {Op::Add, {1, 2}, {1, 2}, RationalExponent{1, 1}},
      {Op::Add, {1, 2}, {-1, 2}, RationalExponent{0, 1}},
      {Op::Add, {1, 6}, {1, 10}, RationalExponent{4, 15}},  // lcm, not product, of 6 and 10
      {Op::Sub, {1, 2}, {1, 3}, RationalExponent{1, 6}},
      {Op::Sub, {0, 1}, {1, 1}, RationalExponent{-1, 1}},
      {Op::Sub, {kMin, 1}, {kMin, 1}, RationalExponent{0, 1}},
      {Op::Mul, {2, 3}, {3, 4}, RationalExponent{1, 2}},
      {Op::Mul, {5, 7}, {0, 1}, RationalExponent{0, 1}},
      {Op::Mul, {-1, 2}, {1, -3}, RationalExponent{1, 6}},
      // Cross-cancellation keeps exact results in range.
      {Op::Mul, {kMax, 1}, {1, kMax}, RationalExponent{1, 1}},
      {Op::Mul, {kMin, 3}, {3, kMin}, RationalExponent{1, 1}},
      // Intermediate overflow: numerator sum, lcm, numerator scaling.
      {Op::Add, {kMax, 1}, {1, 1}, std::nullopt},
      {Op::Add, {kMax, 2}, {1, 2}, std::nullopt},
      {Op::Sub, {kMin, 1}, {1, 1}, std::nullopt},
      {Op::Add, {1, kMax}, {1, kMax - 1}, std::nullopt},
      {Op::Add, {kMax, 2}, {1, 3}, std::nullopt},
      {Op::Sub, {1, 3}, {kMin + 1, 2}, std::nullopt},
      {Op::Mul, {kMax, 1}, {2, 1}, std::nullopt},
      {Op::Mul, {kMin, 1}, {-1, 1}, std::nullopt},
      {Op::Mul, {1, kMax}, {1, 2}, std::nullopt},
      {Op::Add, {1, 0}, {1, 1}, std::nullopt, RatioError::ZeroDenominator},
      {Op::Sub, {1, 1}, {1, 0}, std::nullopt, RatioError::ZeroDenominator},
      {Op::Mul, {1, 2}, {1, 0}, std::nullopt, RatioError::ZeroDenominator},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(c.op) << " (" << c.a.numerator << "/"
                                    << c.a.denominator << ", " << c.b.numerator << "/" << c.b.denominator << ")");
    // Any op other than Add or Sub falls through to ratio_mul.
    const auto r = c.op == Op::Add   ? qv::units::ratio_add(c.a, c.b)
                   : c.op == Op::Sub ? qv::units::ratio_sub(c.a, c.b)
                                     : qv::units::ratio_mul(c.a, c.b);
    if (c.expected) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Rows show exact binary fractions coming back exactly, 1.0/3.0 recovered as 1/3, tiny magnitudes
// and both zeros giving 0/1, and infinities and NaN giving nullopt. 2^62 fits in int64 but 2^63
// does not. -2^63 is rejected too, even though it equals kMin.
TEST(Rational, ApproximateFloatGivesBestFractionOrNone) {
  const std::vector<std::pair<double, std::optional<RationalExponent>>> cases = {
      {0.5, RationalExponent{1, 2}},
      {-0.5, RationalExponent{-1, 2}},
      {0.1, RationalExponent{1, 10}},
      {1.0 / 3.0, RationalExponent{1, 3}},
      {0.3333, RationalExponent{3333, 10000}},
      {1.1, RationalExponent{11, 10}},
      {2.5e-10, RationalExponent{1, 3999999999}},
      {1e-20, RationalExponent{0, 1}},
      {-1e-20, RationalExponent{0, 1}},
      {0.0, RationalExponent{0, 1}},
      {-0.0, RationalExponent{0, 1}},
      {1.0, RationalExponent{1, 1}},
      {2.0, RationalExponent{2, 1}},
      {-1.5, RationalExponent{-3, 2}},
      {0x1p62, RationalExponent{4611686018427387904, 1}},
      {-0x1p62, RationalExponent{-4611686018427387904, 1}},
      {0x1p63, std::nullopt},
      {-0x1p63, std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& [x, expected] : cases) {
    SCOPED_TRACE(testing::Message() << "x = " << x);
    const auto r = qv::units::ratio_approximate_float(x);
    // Presence is compared with ASSERT first, so *r is only dereferenced when both sides hold a
    // value.
    ASSERT_EQ(r.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(*r, *expected);
    }
  }
}

// ----------------------------------------------------------------- siphash

TEST(SipHash, MatchesReferenceVectorsAndUnitCheckValue) {
  // SipHash-2-4 reference vectors: key 00..0f, messages 00..(len-1).
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  unsigned char message[15];
  for (int i = 0; i < 15; ++i) message[i] = static_cast<unsigned char>(i);
  // SipHash works on 8-byte blocks, so 15 bytes means one full block plus seven trailing bytes.
  // Length 0 exercises the tail handling alone.
  EXPECT_EQ((qv::units::siphash<2, 4>(message, 0, k0, k1)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((qv::units::siphash<2, 4>(message, 15, k0, k1)), 0xa129ca6149be45e5ULL);

  // The identity bytes of ("m", (1, 1)): name, 0xFF, numerator and denominator LE.
  const unsigned char entry[] = {0x6D, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // The expected value equals the id UnitIdentity expects for a unit of just m with exponent 1/1.
  // This ties the unit id to siphash13 over this byte layout.
  EXPECT_EQ(qv::units::siphash13(entry, sizeof entry), 2661077359051746845ULL);
}

// ------------------------------------------------------------ DimensionMap

TEST(DimensionMap, KeepsInsertionOrderThroughAssignEraseAndCopy) {
  // The starting order s, m, kg is not sorted, so a map that sorted by name would fail the checks
  // below.
  DimensionMap map = make_map({{"s", {1, 1}}, {"m", {1, 1}}, {"kg", {1, 1}}});
  map.insert_or_assign("m", {2, 1});  // replaced in place
  EXPECT_EQ(entries_of(map), (Pairs{{"s", {1, 1}}, {"m", {2, 1}}, {"kg", {1, 1}}}));
  // erase reports whether the name was present, so removing it a second time returns false.
  EXPECT_TRUE(map.erase("s"));
  EXPECT_FALSE(map.erase("s"));
  map.insert_or_assign("s", {3, 1});  // re-added names go last
  const Pairs expected{{"m", {2, 1}}, {"kg", {1, 1}}, {"s", {3, 1}}};
  EXPECT_EQ(entries_of(map), expected);
  // The copy must keep the same iteration order, not only the same entries.
  const DimensionMap copy = map;
  EXPECT_EQ(entries_of(copy), expected);
  ASSERT_NE(copy.find("kg"), nullptr);
  EXPECT_EQ(*copy.find("kg"), (RationalExponent{1, 1}));
  // Lookup matches whole names only: "k" is a prefix of "kg" but is not found.
  EXPECT_EQ(copy.find("k"), nullptr);
  EXPECT_EQ(copy.size(), 3u);
}

TEST(DimensionMap, FromEntriesMatchesInsertingInOrder) {
  // Small and large inputs take different paths; both must equal one-by-one insertion.
  for (int n : {5, 300}) {
    std::vector<DimensionMap::Entry> entries;
    DimensionMap expected;
    for (int i = 0; i < n; ++i) {
      // Every third name repeats an earlier one with a new exponent; names long
      // enough to live on the heap and short ones alike.
      std::string name =
          i % 3 == 2 ? "n" + std::to_string(i / 2) : "n" + std::to_string(i) + std::string(i % 2 * 20, 'x');
      // Example of a repeat: i=8 gives the name n4, already inserted plainly at i=4 (even, so no x
      // suffix). Its exponent becomes 9 in the slot where 5 was.
      RationalExponent e{i + 1, 1};
      entries.push_back({name, e});
      expected.insert_or_assign(name, e);
    }
    // Streaming n labels a failure with the input size.
    EXPECT_EQ(entries_of(DimensionMap::from_entries(std::move(entries))), entries_of(expected)) << n;
  }
}

// Order is ignored, but exponents are compared as stored pairs. -4/2 does not match -2/1, and 2/4
// does not match 1/2, even though they are equal values. A missing entry also makes the maps
// differ.
TEST(DimensionMap, SameEntriesComparesStoredPairsInAnyOrder) {
  const DimensionMap ms = make_map({{"m", {1, 1}}, {"s", {-2, 1}}});
  EXPECT_TRUE(qv::units::same_entries(ms, make_map({{"s", {-2, 1}}, {"m", {1, 1}}})));
  EXPECT_FALSE(qv::units::same_entries(ms, make_map({{"m", {1, 1}}, {"s", {-4, 2}}})));
  EXPECT_FALSE(qv::units::same_entries(ms, make_map({{"m", {1, 1}}, {"t", {-2, 1}}})));
  EXPECT_FALSE(qv::units::same_entries(ms, make_map({{"m", {1, 1}}})));
  EXPECT_FALSE(qv::units::same_entries(make_map({{"m", {2, 4}}}), make_map({{"m", {1, 2}}})));
  EXPECT_TRUE(qv::units::same_entries(DimensionMap{}, DimensionMap{}));
}

// ------------------------------------------------------------ identity

TEST(UnitIdentity, MatchesCheckValuesAndIgnoresOrder) {
  // The same entries in either order give the same id. m^1/2 and m^2/4 get different ids because
  // the stored pairs differ. An empty map has id 0.
  const std::vector<std::pair<Pairs, std::uint64_t>> cases = {
      {{}, 0},
      {{{"m", {1, 1}}}, 2661077359051746845ULL},
      {{{"s", {-2, 1}}}, 7418426089456410002ULL},
      {{{"m", {1, 1}}, {"s", {-2, 1}}}, 4764105796832670607ULL},
      {{{"s", {-2, 1}}, {"m", {1, 1}}}, 4764105796832670607ULL},
      {{{"m", {1, 2}}}, 14625538778193199805ULL},
      {{{"m", {2, 4}}}, 16252792523271399460ULL},
  };
  for (const auto& [pairs, id] : cases) {
    SCOPED_TRACE(qv::units::dimension_map_debug_fmt(make_map(pairs)));
    EXPECT_EQ(make_unit(pairs).id, id);
  }
}

// ------------------------------------------------------------ arithmetic

enum class UnitOp { Mul, Div };

// Like ArithCase but on whole units. expected is compared in iteration order, so it fixes both
// which entries come out and their order.
struct UnitCase {
  const char* label;
  UnitOp op;
  Pairs left, right;
  std::optional<Pairs> expected;  // in iteration order
  RatioError error = RatioError::Overflow;
};

// Also rebuilds a unit from the expected pairs and compares ids, so a result must carry the id
// unit_from_dimensions gives its entries. A failed ASSERT here returns only from this helper, so
// the calling loop goes on to the next case.
void check_result(const std::expected<UnitValue, RatioError>& r, const std::optional<Pairs>& expected,
                  RatioError error) {
  if (!expected) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
    return;
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(entries_of(r->dimensions), *expected);
  EXPECT_EQ(r->id, make_unit(*expected).id);
}

// Per the rows, a name only on the left is copied unchanged, even when unreduced or with a zero or
// negative denominator. Names only on the right are reduced, and negated for division, so kMin/-1
// there overflows. Shared names are added or subtracted and come out reduced, and a sum of zero
// drops the name. Result order is left names first, then new right names.
TEST(UnitArithmetic, ProductsAndQuotients) {
  const std::vector<UnitCase> cases = {
      {"left-only entry keeps its unreduced pair",
       UnitOp::Mul,
       {{"m", {2, 4}}},
       {{"s", {1, 1}}},
       Pairs{{"m", {2, 4}}, {"s", {1, 1}}}},
      {"shared entry is reduced", UnitOp::Mul, {{"m", {2, 4}}}, {{"m", {1, 2}}}, Pairs{{"m", {1, 1}}}},
      {"fractions add", UnitOp::Mul, {{"s", {1, 2}}}, {{"s", {1, 3}}}, Pairs{{"s", {5, 6}}}},
      {"negative stored denominator", UnitOp::Mul, {{"m", {1, -2}}}, {{"m", {1, 1}}}, Pairs{{"m", {1, 2}}}},
      {"left-only negative denominator untouched",
       UnitOp::Mul,
       {{"m", {1, -2}}},
       {{"s", {1, 1}}},
       Pairs{{"m", {1, -2}}, {"s", {1, 1}}}},
      {"right entry reduced", UnitOp::Mul, {}, {{"m", {2, 4}}}, Pairs{{"m", {1, 2}}}},
      {"dimensionless over s", UnitOp::Div, {}, {{"s", {1, 1}}}, Pairs{{"s", {-1, 1}}}},
      {"cancelled name dropped, order of rest kept",
       UnitOp::Mul,
       {{"a", {1, 1}}, {"b", {1, 1}}, {"c", {1, 1}}},
       {{"d", {1, 1}}, {"b", {-1, 1}}},
       Pairs{{"a", {1, 1}}, {"c", {1, 1}}, {"d", {1, 1}}}},
      {"quotient",
       UnitOp::Div,
       {{"m", {1, 1}}, {"s", {-2, 1}}},
       {{"s", {-3, 1}}, {"kg", {1, 2}}},
       Pairs{{"m", {1, 1}}, {"s", {1, 1}}, {"kg", {-1, 2}}}},
      {"left-only zero denominator is carried",
       UnitOp::Mul,
       {{"m", {1, 0}}},
       {{"s", {1, 1}}},
       Pairs{{"m", {1, 0}}, {"s", {1, 1}}}},
      {"zero denominator on left, shared",
       UnitOp::Mul,
       {{"m", {1, 0}}},
       {{"m", {1, 1}}},
       std::nullopt,
       RatioError::ZeroDenominator},
      {"zero denominator on right", UnitOp::Div, {}, {{"m", {1, 0}}}, std::nullopt, RatioError::ZeroDenominator},
      {"sum overflows", UnitOp::Mul, {{"m", {kMax, 1}}}, {{"m", {1, 1}}}, std::nullopt},
      {"difference overflows", UnitOp::Div, {{"m", {kMin, 1}}}, {{"m", {1, 1}}}, std::nullopt},
      {"unreducible right pair", UnitOp::Mul, {}, {{"m", {kMin, -1}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const UnitValue left = make_unit(c.left);
    const UnitValue right = make_unit(c.right);
    // Captured before the call so the last check can show the left operand was not modified.
    const Pairs left_before = entries_of(left.dimensions);
    check_result(c.op == UnitOp::Mul ? qv::units::unit_mul(left, right) : qv::units::unit_div(left, right), c.expected,
                 c.error);
    EXPECT_EQ(entries_of(left.dimensions), left_before);  // operands unchanged
  }
}

// Every pair cancels against itself, including kMin/1 and kMax/(kMax-1), leaving an empty map
// whose id is 0.
TEST(UnitArithmetic, UnitOverItselfIsDimensionless) {
  const std::vector<Pairs> units = {
      {},
      {{"m", {2, 4}}, {"s", {-3, 7}}},
      {{"m", {1, -2}}},
      {{"x", {kMin, 1}}, {"y", {kMax, kMax - 1}}},
  };
  for (const auto& pairs : units) {
    const UnitValue u = make_unit(pairs);
    SCOPED_TRACE(qv::units::rational_unit_debug_fmt(u));
    const auto r = qv::units::unit_div(u, u);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->dimensions.empty());
    EXPECT_EQ(r->id, 0u);
  }
}

struct PowCase {
  const char* label;
  Pairs unit;
  RationalExponent power;
  std::optional<Pairs> expected;
  RatioError error = RatioError::Overflow;
};

// Each exponent is multiplied by the power and reduced, so even power one turns 2/4 into 1/2 and
// 1/-2 into -1/2, and power zero empties the map. Trace of the rational power: 2/3 × -3/2 = -1 and
// -1/4 × -3/2 = 3/8. A zero-denominator power fails even on a unit with no entries to multiply.
TEST(UnitArithmetic, Powers) {
  const std::vector<PowCase> cases = {
      {"power one reduces", {{"m", {2, 4}}}, {1, 1}, Pairs{{"m", {1, 2}}}},
      {"power one moves the sign", {{"m", {1, -2}}}, {1, 1}, Pairs{{"m", {-1, 2}}}},
      {"square root squared", {{"m", {1, 2}}}, {2, 1}, Pairs{{"m", {1, 1}}}},
      {"power zero", {{"m", {1, 2}}, {"s", {-2, 1}}}, {0, 1}, Pairs{}},
      {"rational power keeps order", {{"m", {2, 3}}, {"s", {-1, 4}}}, {-3, 2}, Pairs{{"m", {-1, 1}}, {"s", {3, 8}}}},
      {"cross-cancellation avoids overflow", {{"m", {kMax, 1}}}, {1, kMax}, Pairs{{"m", {1, 1}}}},
      {"zero denominator in power", {{"m", {1, 1}}}, {1, 0}, std::nullopt, RatioError::ZeroDenominator},
      {"zero denominator in power, dimensionless", {}, {1, 0}, std::nullopt, RatioError::ZeroDenominator},
      {"zero denominator stored", {{"m", {1, 0}}}, {2, 1}, std::nullopt, RatioError::ZeroDenominator},
      {"product overflows", {{"m", {kMax, 1}}}, {2, 1}, std::nullopt},
      {"unreducible stored pair", {{"m", {1, kMin}}}, {1, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    check_result(qv::units::unit_pow(make_unit(c.unit), c.power), c.expected, c.error);
  }
}

TEST(UnitArithmetic, LargeMapsKeepTheSameSemantics) {
  // Enough names to leave the small-map path.
  Pairs left, right, expected;
  // Left holds x0..x39 at exponent 1. Right lists x39 down to x20, with even indexes at -1 and odd
  // indexes at 1, then y0..y2 at 1/3.
  for (int i = 0; i < 40; ++i) left.push_back({"x" + std::to_string(i), {1, 1}});
  for (int i = 39; i >= 20; --i) right.push_back({"x" + std::to_string(i), {i % 2 == 0 ? -1 : 1, 1}});
  for (int i = 0; i < 3; ++i) right.push_back({"y" + std::to_string(i), {1, 3}});
  for (int i = 0; i < 20; ++i) expected.push_back({"x" + std::to_string(i), {1, 1}});
  // Even x20..x38 cancel to zero and are dropped, and odd x21..x39 become 2. They follow left's
  // order even though right lists them in reverse. The y names are new from the right and come
  // last.
  for (int i = 21; i < 40; i += 2) expected.push_back({"x" + std::to_string(i), {2, 1}});
  for (int i = 0; i < 3; ++i) expected.push_back({"y" + std::to_string(i), {1, 3}});
  // The error argument is unused here, because an expected result is given.
  check_result(qv::units::unit_mul(make_unit(left), make_unit(right)), expected, RatioError::Overflow);

  const Pairs reversed(left.rbegin(), left.rend());
  EXPECT_TRUE(qv::units::same_entries(make_map(left), make_map(reversed)));
  Pairs changed = reversed;
  // {2,2} equals the stored {1,1} in value but not as a pair, so the maps must differ.
  changed[5].second = {2, 2};
  EXPECT_FALSE(qv::units::same_entries(make_map(left), make_map(changed)));
}

// ------------------------------------------------------------------ text

TEST(UnitText, FormatSortsNamesBytewise) {
  // The given order and its reverse must print the same text, since names are sorted by byte
  // value. So "K" (0x4B) precedes "kg" (0x6B), "m" precedes "mm", and the UTF-8 name follows "z"
  // because its lead byte is above ASCII. Exponents print as stored pairs: a denominator of 1
  // prints only the numerator, 1/1 prints the bare name, and no entries prints Dimensionless.
  const std::vector<std::pair<Pairs, std::string>> cases = {
      {{}, "Dimensionless"},
      {{{"s", {-2, 1}}, {"m", {1, 1}}}, "m * s^-2"},
      {{{"m", {1, 2}}}, "m^1/2"},
      {{{"m", {2, 4}}}, "m^2/4"},
      {{{"m", {1, -2}}}, "m^1/-2"},
      {{{"m", {-1, 2}}}, "m^-1/2"},
      {{{"kg", {1, 1}}, {"K", {1, 1}}}, "K * kg"},
      {{{"mm", {1, 1}}, {"m", {3, 1}}}, "m^3 * mm"},
      {{{"\xC3\xA9", {1, 1}}, {"z", {kMin, 1}}}, "z^-9223372036854775808 * \xC3\xA9"},
  };
  for (const auto& [pairs, text] : cases) {
    EXPECT_EQ(qv::units::format_unit(make_map(pairs)), text);
    const Pairs reversed(pairs.rbegin(), pairs.rend());
    EXPECT_EQ(qv::units::format_unit(make_map(reversed)), text);
  }
}

TEST(UnitText, DebugTextFollowsMapOrder) {
  // A default UnitValue has no dimensions and id 0.
  EXPECT_EQ(qv::units::rational_unit_debug_fmt(UnitValue{}), "RationalUnit { dimensions: {}, id: 0 }");
  EXPECT_EQ(qv::units::rational_unit_debug_fmt(make_unit({{"m", {1, 1}}})),
            "RationalUnit { dimensions: {\"m\": (1, 1)}, id: 2661077359051746845 }");
  // Map order and unreduced, negative-denominator pairs appear exactly as stored, and the copy
  // prints identically, id included.
  const UnitValue ms = make_unit({{"s", {-2, 1}}, {"m", {2, -4}}});
  EXPECT_EQ(qv::units::dimension_map_debug_fmt(ms.dimensions), "{\"s\": (-2, 1), \"m\": (2, -4)}");
  const UnitValue copy = ms;
  EXPECT_EQ(qv::units::rational_unit_debug_fmt(copy), qv::units::rational_unit_debug_fmt(ms));
}

TEST(UnitText, DebugTextEscapesNames) {
  // The sv suffix keeps the embedded NUL in the name; converting from a plain character array
  // would stop at it.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"m", "m"},
      {"a b's", "a b's"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\t\r\n\0x"sv, "\\t\\r\\n\\0x"},
      {"\x7F", "\\u{7f}"},                       // Cc
      {"\xC2\xA0", "\\u{a0}"},                   // Zs other than space
      {"\xE2\x80\x8B", "\\u{200b}"},             // Cf
      {"\xE2\x80\xA8", "\\u{2028}"},             // Zl
      {"\xEE\x80\x80", "\\u{e000}"},             // Co
      {"\xCD\xB8", "\\u{378}"},                  // Cn
      {"e\xCC\x81", "e\\u{301}"},                // Grapheme_Extend
      {"\xC3\xA9", "\xC3\xA9"},                  // precomposed letter stays
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji stays
      {"a\xFF"
       "b\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},  // not UTF-8: replacement characters
  };
  for (const auto& [name, escaped] : cases) {
    DimensionMap map;
    map.insert_or_assign(name, {1, 1});
    EXPECT_EQ(qv::units::dimension_map_debug_fmt(map), "{\"" + std::string(escaped) + "\": (1, 1)}");
  }
}

}  // namespace
