#include "units/rational.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <utility>

namespace qv::units {
inline namespace rational_cpp {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::uint64_t magnitude(std::int64_t x) {
  // Negating in unsigned arithmetic keeps |INT64_MIN| = 2^63 representable.
  return x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
}

// Stein's binary gcd; gcd(x, 0) = x.
std::uint64_t stein_gcd(std::uint64_t u, std::uint64_t v) {
  if (u == 0) return v;
  if (v == 0) return u;
  const int shift = std::countr_zero(u | v);
  u >>= std::countr_zero(u);
  do {
    v >>= std::countr_zero(v);
    if (u > v) std::swap(u, v);
    v -= u;
  } while (v != 0);
  return u << shift;
}

std::uint64_t gcd_of(std::int64_t a, std::int64_t b) { return stein_gcd(magnitude(a), magnitude(b)); }

// Exact division of x by one of its divisors g >= 1. g may be 2^63, which only
// divides 0 and INT64_MIN and does not fit a signed divisor.
std::int64_t divide_exact(std::int64_t x, std::uint64_t g) {
  if (g > static_cast<std::uint64_t>(kMax)) return x == kMin ? -1 : 0;
  return x / static_cast<std::int64_t>(g);
}

std::expected<RationalExponent, RatioError> combine(RationalExponent a, RationalExponent b, bool subtract) {
  if (a.denominator == 0 || b.denominator == 0) return std::unexpected(RatioError::ZeroDenominator);
  auto join = [subtract](std::int64_t x, std::int64_t y, std::int64_t& out) {
    return subtract ? __builtin_sub_overflow(x, y, &out) : __builtin_add_overflow(x, y, &out);
  };
  std::int64_t numerator = 0;
  if (a.denominator == b.denominator) {
    if (join(a.numerator, b.numerator, numerator)) return std::unexpected(RatioError::Overflow);
    return ratio_reduce(numerator, a.denominator);
  }
  // Unequal denominators cannot both be INT64_MIN, so the gcd is below 2^63.
  const std::uint64_t g = gcd_of(a.denominator, b.denominator);
  std::int64_t lcm = 0;
  if (__builtin_mul_overflow(a.denominator, divide_exact(b.denominator, g), &lcm) || lcm == kMin) {
    return std::unexpected(RatioError::Overflow);
  }
  if (lcm < 0) lcm = -lcm;
  std::int64_t left = 0;
  std::int64_t right = 0;
  if (__builtin_mul_overflow(a.numerator, lcm / a.denominator, &left) ||
      __builtin_mul_overflow(b.numerator, lcm / b.denominator, &right) || join(left, right, numerator)) {
    return std::unexpected(RatioError::Overflow);
  }
  return ratio_reduce(numerator, lcm);
}

}  // namespace
}  // namespace rational_cpp

std::expected<RationalExponent, RatioError> ratio_reduce(std::int64_t n, std::int64_t d) {
  if (d == 0) return std::unexpected(RatioError::ZeroDenominator);
  if (n == 0) return RationalExponent{0, 1};
  if (n == d) return RationalExponent{1, 1};
  const std::uint64_t g = gcd_of(n, d);
  std::int64_t num = divide_exact(n, g);
  std::int64_t den = divide_exact(d, g);
  if (den < 0) {
    // (INT64_MIN, -1) and (1, INT64_MIN) have no reduced form in 64 bits.
    if (num == kMin || den == kMin) return std::unexpected(RatioError::Overflow);
    num = -num;
    den = -den;
  }
  return RationalExponent{num, den};
}

std::expected<RationalExponent, RatioError> ratio_add(RationalExponent a, RationalExponent b) {
  return combine(a, b, false);
}

std::expected<RationalExponent, RatioError> ratio_sub(RationalExponent a, RationalExponent b) {
  return combine(a, b, true);
}

std::expected<RationalExponent, RatioError> ratio_mul(RationalExponent a, RationalExponent b) {
  if (a.denominator == 0 || b.denominator == 0) return std::unexpected(RatioError::ZeroDenominator);
  // Cancelling crosswise first keeps the products small whenever the exact
  // result fits, so overflow is reported only for genuinely large results.
  const std::uint64_t g1 = gcd_of(a.numerator, b.denominator);
  const std::uint64_t g2 = gcd_of(a.denominator, b.numerator);
  std::int64_t numerator = 0;
  std::int64_t denominator = 0;
  if (__builtin_mul_overflow(divide_exact(a.numerator, g1), divide_exact(b.numerator, g2), &numerator) ||
      __builtin_mul_overflow(divide_exact(a.denominator, g2), divide_exact(b.denominator, g1), &denominator)) {
    return std::unexpected(RatioError::Overflow);
  }
  return ratio_reduce(numerator, denominator);
}

std::optional<RationalExponent> ratio_approximate_float(double x) {
  if (std::isnan(x)) return std::nullopt;
  const double v = std::fabs(x);
  if (v > 0x1p63) return std::nullopt;

  constexpr std::int64_t M = kMax;
  double q = v;
  std::int64_t p0 = 0, q0 = 1;  // previous convergent
  std::int64_t p1 = 1, q1 = 0;  // current convergent
  for (int step = 0; step < 30; ++step) {
    if (!(q >= -0x1p63 && q < 0x1p63)) break;
    const auto t = static_cast<std::int64_t>(q);  // truncation; q >= 0 here
    const double f = q - static_cast<double>(t);
    // Short-circuit order matters: each product is evaluated only once the
    // preceding quotient test has shown it cannot overflow.
    if (t != 0 && (p1 > M / t || q1 > M / t || t * p1 > M - p0 || t * q1 > M - q0)) break;
    const std::int64_t p = t * p1 + p0;
    const std::int64_t r = t * q1 + q0;
    p0 = p1;
    q0 = q1;
    const std::uint64_t g = gcd_of(p, r);
    p1 = g == 0 ? p : divide_exact(p, g);
    q1 = g == 0 ? r : divide_exact(r, g);
    if (std::fabs(static_cast<double>(p) / static_cast<double>(r) - v) < 1e-19) break;
    if (f < 0x1p-63) break;
    q = 1.0 / f;
  }
  if (q1 == 0) return std::nullopt;
  auto reduced = ratio_reduce(p1, q1);
  if (!reduced) return std::nullopt;  // unreachable: q1 > 0 and both are non-negative
  if (std::signbit(x)) reduced->numerator = -reduced->numerator;
  return *reduced;
}

}  // namespace qv::units
