#pragma once

#include <cstdint>
#include <expected>
#include <optional>

namespace qv::units {

// A unit exponent. Stored pairs are kept exactly as their producer gave them
// (possibly unreduced, negative or even zero denominators from the Python
// constructor); arithmetic reduces what it combines.
struct RationalExponent {
  std::int64_t numerator;
  std::int64_t denominator;
  bool operator==(const RationalExponent&) const = default;
};

enum class RatioError { ZeroDenominator, Overflow };

// Divides by the gcd and moves the sign onto the numerator.
std::expected<RationalExponent, RatioError> ratio_reduce(std::int64_t n, std::int64_t d);

// Exact sums, differences and products; any intermediate that leaves the
// signed 64-bit range is reported rather than wrapped. Results are reduced.
std::expected<RationalExponent, RatioError> ratio_add(RationalExponent a, RationalExponent b);
std::expected<RationalExponent, RatioError> ratio_sub(RationalExponent a, RationalExponent b);
std::expected<RationalExponent, RatioError> ratio_mul(RationalExponent a, RationalExponent b);

// Best fraction for a float by continued fractions; none for NaN, infinities
// and magnitudes of 2^63 and above. Magnitudes below ~1e-19 give (0, 1).
std::optional<RationalExponent> ratio_approximate_float(double x);

}  // namespace qv::units
