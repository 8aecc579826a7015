/*
 * Tests SharedUnit, a handle to a UnitValue, against the plain UnitValue functions it wraps. Each
 * test builds UnitValues with make_unit and shares them with share_unit. It then compares
 * shared_unit_mul, shared_unit_div and shared_unit_pow entry by entry, and by id, with unit_mul,
 * unit_div and unit_pow on the same values. shares_value_with checks identity: a value of one
 * order shared twice is expected to be one value, while another entry order, an explicitly built
 * handle or a large unit is expected to be separate. Later tests run many distinct operands, large
 * units and several threads through the same calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "units/shared_unit.hpp"
#include "units/unit_value.hpp"

namespace {

using qv::units::RatioError;
using qv::units::RationalExponent;
using qv::units::SharedUnit;
using qv::units::UnitValue;

using Pairs = std::vector<std::pair<std::string, RationalExponent>>;

// Builds a unit from name/exponent pairs in the given order; the order tests expect that order to
// survive into the stored entries.
UnitValue make_unit(const Pairs& pairs) {
  qv::units::DimensionMap map;
  for (const auto& [name, e] : pairs) map.insert_or_assign(name, e);
  return qv::units::unit_from_dimensions(std::move(map));
}

// Lists entries in stored order so two values are compared position by position, not merely as
// sets.
Pairs entries_of(const UnitValue& u) {
  Pairs out;
  for (const auto& entry : u.dimensions) out.emplace_back(entry.name, entry.exponent);
  return out;
}

// The same entries in the same order and the same id: what every holder observes.
void expect_same_value(const UnitValue& actual, const UnitValue& expected) {
  EXPECT_EQ(actual.id, expected.id);
  const Pairs a = entries_of(actual), e = entries_of(expected);
  // ASSERT leaves this helper on a size mismatch, so the loop never indexes past the shorter list.
  ASSERT_EQ(a.size(), e.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].first, e[i].first) << "entry " << i;
    EXPECT_EQ(a[i].second, e[i].second) << "entry " << i;
  }
}

const Pairs kMS = {{"m", {1, 1}}, {"s", {-2, 1}}};
const Pairs kSM = {{"s", {-2, 1}}, {"m", {1, 1}}};  // same id, other order

TEST(SharedUnit, DimensionlessNeedsNoStoredValue) {
  // All three ways of making a dimensionless handle must dereference to id 0 with no entries.
  for (const SharedUnit& u : {SharedUnit(), SharedUnit(UnitValue{}), qv::units::share_unit(UnitValue{})}) {
    EXPECT_TRUE(u.dimensionless());
    EXPECT_EQ(u->id, 0u);
    EXPECT_TRUE(u->dimensions.empty());
  }
  // Unit arithmetic that cancels every entry gives the dimensionless unit too.
  const SharedUnit ms = qv::units::share_unit(make_unit(kMS));
  // Dividing ms by itself cancels both entries, and the exponent 0/1 zeroes them.
  EXPECT_TRUE(qv::units::shared_unit_div(ms, ms)->dimensionless());
  EXPECT_TRUE(qv::units::shared_unit_pow(ms, {0, 1})->dimensionless());
}

TEST(SharedUnit, SharesOnlyValuesWithTheSameOrder) {
  const UnitValue ms = make_unit(kMS), sm = make_unit(kSM);
  // The sharing checks below only mean something if order leaves the id unchanged, so the test
  // stops otherwise.
  ASSERT_EQ(ms.id, sm.id);
  // Alternating the two orders still reuses one value for each.
  const SharedUnit a1 = qv::units::share_unit(ms), b1 = qv::units::share_unit(sm);
  // b2 is shared from a fresh copy of sm and must still find b1's value, so identity follows
  // contents and order, not the source object.
  const SharedUnit a2 = qv::units::share_unit(ms), b2 = qv::units::share_unit(UnitValue(sm));
  EXPECT_TRUE(a1.shares_value_with(a2));
  EXPECT_TRUE(b1.shares_value_with(b2));
  EXPECT_FALSE(a1.shares_value_with(b1));
  expect_same_value(*a2, ms);
  expect_same_value(*b2, sm);
  // A copy is the same value; an explicitly built one is a value of its own.
  const SharedUnit copy = a1;
  EXPECT_TRUE(copy.shares_value_with(a1));
  EXPECT_FALSE(SharedUnit(ms).shares_value_with(a1));

  // Enough units that some two orders of one meet in the same remembered place.
  for (int i = 0; i < 300; ++i) {
    const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i * 7);
    // Each iteration uses new names, so every unit here is new, and ab and ba differ only in
    // order; each handle must keep the order it was asked for.
    const UnitValue ab = make_unit({{a, {1, 1}}, {b, {i + 1, 2}}}), ba = make_unit({{b, {i + 1, 2}}, {a, {1, 1}}});
    const SharedUnit x = qv::units::share_unit(ab), y = qv::units::share_unit(ba), z = qv::units::share_unit(ab);
    expect_same_value(*x, ab);
    expect_same_value(*y, ba);
    expect_same_value(*z, ab);
  }
}

struct ArithmeticCase {
  Pairs left, right;
};

TEST(SharedUnit, ArithmeticMatchesUnitValuesAndIsRemembered) {
  // Each case multiplies and divides left by right, then raises left to three powers.
  const std::vector<ArithmeticCase> cases = {
      {kMS, kSM},
      {kSM, kMS},
      {{{"m", {2, 4}}}, {{"s", {1, 1}}}},  // an unreduced left pair is kept
      {{{"m", {2, 4}}}, {{"m", {1, 2}}}},  // ... or reduced when both name it
      {{}, kSM},                           // dimensionless left
      {kMS, {}},                           // dimensionless right: the left value itself
      {{{"kg", {1, 1}}, {"m", {1, 3}}}, {{"m", {-1, 3}}, {"K", {1, 2}}}},
  };
  for (const auto& c : cases) {
    const UnitValue l = make_unit(c.left), r = make_unit(c.right);
    const SharedUnit sl = qv::units::share_unit(l), sr = qv::units::share_unit(r);
    const auto mul = qv::units::shared_unit_mul(sl, sr), div = qv::units::shared_unit_div(sl, sr);
    // ASSERT before dereferencing, because ** on an error result is undefined.
    ASSERT_TRUE(mul && div);
    expect_same_value(**mul, *qv::units::unit_mul(l, r));
    expect_same_value(**div, *qv::units::unit_div(l, r));
    // Repeating the call must return the very value from the first call, not just an equal one.
    EXPECT_TRUE(qv::units::shared_unit_mul(sl, sr)->shares_value_with(*mul));
    EXPECT_TRUE(qv::units::shared_unit_div(sl, sr)->shares_value_with(*div));
    // With a dimensionless right operand, mul and div must hand back the left handle's own value.
    if (c.right.empty()) {
      EXPECT_TRUE(mul->shares_value_with(sl));
      EXPECT_TRUE(div->shares_value_with(sl));
    }
    // An exponent of 1, a fraction and a negative integer cover identity, roots and inversion.
    for (RationalExponent p : {RationalExponent{1, 1}, RationalExponent{1, 2}, RationalExponent{-3, 1}}) {
      const auto pow = qv::units::shared_unit_pow(sl, p);
      ASSERT_TRUE(pow);
      expect_same_value(**pow, *qv::units::unit_pow(l, p));
      EXPECT_TRUE(qv::units::shared_unit_pow(sl, p)->shares_value_with(*pow));
    }
  }
}

TEST(SharedUnit, OperandsWithOneIdButOtherOrdersGiveTheirOwnResults) {
  const SharedUnit ms = qv::units::share_unit(make_unit(kMS)), sm = qv::units::share_unit(make_unit(kSM));
  const SharedUnit kg = qv::units::share_unit(make_unit({{"kg", {1, 1}}}));
  const auto a = qv::units::shared_unit_mul(ms, kg), b = qv::units::shared_unit_mul(sm, kg);
  // ms times kg keeps m, s, then kg; sm times kg keeps s, m, then kg, even though the operands
  // share one id.
  expect_same_value(**a, make_unit({{"m", {1, 1}}, {"s", {-2, 1}}, {"kg", {1, 1}}}));
  expect_same_value(**b, make_unit({{"s", {-2, 1}}, {"m", {1, 1}}, {"kg", {1, 1}}}));
  const auto c = qv::units::shared_unit_pow(sm, {2, 1});
  // Squaring doubles each exponent (s: -2 to -4, m: 1 to 2) and keeps the s-then-m order.
  expect_same_value(**c, make_unit({{"s", {-4, 1}}, {"m", {2, 1}}}));
}

TEST(SharedUnit, ErrorsAreReportedEveryTime) {
  // A zero denominator is accepted when sharing; only operations on it report the error.
  const SharedUnit bad = qv::units::share_unit(make_unit({{"m", {1, 0}}}));
  const SharedUnit m = qv::units::share_unit(make_unit({{"m", {1, 1}}}));
  // The second pass must report the same error again, so a failure is never returned as a stored
  // result.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(qv::units::shared_unit_mul(m, bad).error(), RatioError::ZeroDenominator);
    EXPECT_EQ(qv::units::shared_unit_pow(bad, {2, 1}).error(), RatioError::ZeroDenominator);
  }
  const SharedUnit big = qv::units::share_unit(make_unit({{"m", {INT64_MAX, 1}}}));
  // Multiplying adds exponents, and INT64_MAX + INT64_MAX does not fit in int64_t.
  EXPECT_EQ(qv::units::shared_unit_mul(big, big).error(), RatioError::Overflow);
}

TEST(SharedUnit, ManyMoreUnitsThanRememberedStayExact) {
  // Far more distinct operands than a thread remembers: evicted results are
  // computed again, and a result is never one of another operation.
  std::vector<UnitValue> values;
  std::vector<SharedUnit> shared;
  for (int i = 1; i <= 150; ++i) {
    // Names repeat every 37 values, but the exponent i/7 differs for every i, so all 150 units are
    // distinct.
    values.push_back(make_unit({{"u" + std::to_string(i % 37), {i, 7}}, {"m", {1, i}}}));
    shared.push_back(qv::units::share_unit(values.back()));
  }
  // One left operand with every right one, then every left with one right.
  for (int round = 0; round < 2; ++round) {
    // The second round must match as well, whether or not a first-round result is still kept.
    for (std::size_t i = 0; i < values.size(); ++i) {
      expect_same_value(**qv::units::shared_unit_mul(shared[3], shared[i]), *qv::units::unit_mul(values[3], values[i]));
      expect_same_value(**qv::units::shared_unit_div(shared[i], shared[5]), *qv::units::unit_div(values[i], values[5]));
      expect_same_value(**qv::units::shared_unit_pow(shared[i], {3, 2}), *qv::units::unit_pow(values[i], {3, 2}));
      // p runs from 1/3 to 150/3, so shared[7] is raised to 150 different powers.
      const RationalExponent p{static_cast<std::int64_t>(i) + 1, 3};
      expect_same_value(**qv::units::shared_unit_pow(shared[7], p), *qv::units::unit_pow(values[7], p));
    }
  }
}

TEST(SharedUnit, LargeUnitsAreExactButNotKeptByTheThread) {
  Pairs big_pairs, other_pairs;
  for (int i = 0; i < 40; ++i) big_pairs.push_back({"n" + std::to_string(i), {i + 1, 3}});
  // Same 40 names in reverse order with exponent 1, so every entry of big meets a partner in
  // other.
  for (int i = 39; i >= 0; --i) other_pairs.push_back({"n" + std::to_string(i), {1, 1}});
  const UnitValue big = make_unit(big_pairs), other = make_unit(other_pairs), m = make_unit({{"m", {1, 1}}});
  const SharedUnit a = qv::units::share_unit(big), b = qv::units::share_unit(big), o = qv::units::share_unit(other);
  // Sharing the same large value twice must give two separate values.
  EXPECT_FALSE(a.shares_value_with(b));
  expect_same_value(*b, big);
  const SharedUnit sm = qv::units::share_unit(m);
  // The second pass repeats each operation with the same large operand and must still match
  // exactly.
  for (int i = 0; i < 2; ++i) {
    expect_same_value(**qv::units::shared_unit_mul(a, o), *qv::units::unit_mul(big, other));
    expect_same_value(**qv::units::shared_unit_div(sm, a), *qv::units::unit_div(m, big));
    expect_same_value(**qv::units::shared_unit_pow(a, {3, 1}), *qv::units::unit_pow(big, {3, 1}));
  }
}

TEST(SharedUnit, HoldersOnManyThreads) {
  // Copies and releases of one value race on its count; values remembered by a
  // thread are released when it ends, and the results it handed out live on.
  const UnitValue ms = make_unit(kMS), kg = make_unit({{"kg", {1, 1}}});
  const SharedUnit shared = qv::units::share_unit(ms);
  // One slot per thread, each written only by its own thread, so no element is written
  // concurrently.
  std::vector<SharedUnit> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      const SharedUnit mine = qv::units::share_unit(kg);
      for (int i = 0; i < 20000; ++i) {
        // Each iteration copies and then destroys a handle to the one shared value, racing on its
        // count with the other threads.
        SharedUnit copy = shared;
        results[t] = *qv::units::shared_unit_mul(copy, mine);
      }
    });
  }
  // Results are read only after join, which orders them after each thread's writes.
  for (std::thread& th : threads) th.join();
  const UnitValue expected = *qv::units::unit_mul(ms, kg);
  for (const SharedUnit& r : results) expect_same_value(*r, expected);
  // The shared value must be intact after 8 × 20000 = 160000 copies and releases.
  expect_same_value(*shared, ms);
}

}  // namespace
