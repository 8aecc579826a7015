#pragma once
// Division by a whole count through a reciprocal computed ahead of time,
// giving the bits of the division itself. A division takes several times as
// long as a multiply-add, which matters where each step of a loop waits for
// the quotient of the step before.
//
// 1/c is held as hi + lo (hi the rounded reciprocal, lo the rounded rest),
// within about 2^-105 of 1/c relative, and x / c is formed as
// fma(x, hi, x * lo): one rounding of a value within 2^-103 |q| of q = x / c.
//
// Why that rounds like q: let q lie in [2^k, 2^(k+1)). The two roundings agree
// unless a rounding boundary, a midpoint (2j+1) 2^(k-53) between two doubles,
// lies between q and the value rounded. But x is a double no smaller than q,
// hence a multiple of 2^(k-52), and x = M c for a midpoint M would need 54
// significant bits; so x - M c is a non-zero multiple of 2^(k-53), and
// |q - M| >= 2^(k-53) / c, which is at least 2^(k-101) for c <= 2^48: far
// outside the error. The argument needs q and x * lo clear of the subnormal
// range and of overflow, which |x| in [2^-900, largest double] ensures.
#include <cmath>
#include <limits>

namespace qv::unc {

struct SplitReciprocal {
  double hi;
  double lo;
};

// Counts c = 1, 2, ... up to this, held exactly in a double.
inline constexpr double kMaxSplitDivisor = 0x1p48;

inline SplitReciprocal split_reciprocal(double c) noexcept {
  const double hi = 1.0 / c;
  // 1 - hi c is exact in an fma, and (1 - hi c) / c = 1/c - hi.
  return {hi, std::fma(-hi, c, 1.0) * hi};
}

// Whether divide_by_split(x, r) has the bits of x / c. Zero qualifies too,
// except that a zero quotient may come out with the other sign.
inline bool split_division_exact(double x) noexcept {
  const double size = std::fabs(x);
  return ((size >= 0x1p-900) & (size <= std::numeric_limits<double>::max())) | (x == 0.0);
}

inline double divide_by_split(double x, SplitReciprocal r) noexcept { return std::fma(x, r.hi, x * r.lo); }

}  // namespace qv::unc
