#include "uncertainty/numeric_models.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>

#include "support/allocation.hpp"
#include "support/try.hpp"
#include "uncertainty/random.hpp"
#include "uncertainty/split_division.hpp"

namespace qv::unc {

inline namespace numeric_models_cpp {
namespace {

enum class Elementary { Sin, Cos, Exp, Log, Abs, Identity };

// Exact, case-sensitive names; anything else leaves the values alone.
Elementary elementary_from_name(std::string_view name) noexcept {
  if (name == "sin") return Elementary::Sin;
  if (name == "cos") return Elementary::Cos;
  if (name == "exp") return Elementary::Exp;
  if (name == "log") return Elementary::Log;
  if (name == "abs") return Elementary::Abs;
  return Elementary::Identity;
}

double apply_elementary(Elementary f, double x) noexcept {
  switch (f) {
    case Elementary::Sin: return std::sin(x);
    case Elementary::Cos: return std::cos(x);
    case Elementary::Exp: return std::exp(x);
    case Elementary::Log: return std::log(x);
    case Elementary::Abs: return std::fabs(x);
    case Elementary::Identity: break;
  }
  return x;
}

// nearest doubles to sqrt(3), 2/3 and 1/6; the three weights sum to
// 0.9999999999999999 in double arithmetic, which the results reflect.
constexpr double kSpread = 1.7320508075688772;
constexpr double kCentreWeight = 0.6666666666666666;
constexpr double kSideWeight = 0.16666666666666666;

constexpr std::string_view kSamples = "the samples of a Monte Carlo model";

// Runs body with the function object of a two-operand operation, so loops
// over samples choose the operation once rather than once per sample.
template <class Body>
decltype(auto) with_binary_op(BinaryOp op, Body&& body) {
  switch (op) {
    case BinaryOp::Add: return body(std::plus<>{});
    case BinaryOp::Sub: return body(std::minus<>{});
    case BinaryOp::Mul: return body(std::multiplies<>{});
    case BinaryOp::Div: break;
  }
  return body(std::divides<>{});
}

// Checks shared by building and by sampling an operand; nothing is drawn.
// The generator is created (and seeded) even when no variate is drawn, so
// a broken entropy source shows up at the same point every time.
std::expected<void, SampleError> check_sampling(double s, std::uint64_t n) {
  (void)thread_rng();
  if (s != 0.0 && !std::isfinite(s)) return std::unexpected(SampleError::NonFiniteDeviation);
  if (n >= kMaxSampleCount) return std::unexpected(SampleError::CountTooLarge);
  return {};
}

std::expected<std::vector<double>, SampleError> normal_samples(double m, double s, std::uint64_t n) {
  QV_TRY(check_sampling(s, n));
  if (s == 0.0) return sized_vector(n, m, kSamples);
  std::vector<double> out = sized_vector(n, 0.0, kSamples);
  fill_normal(out, m, s);
  return out;
}

// ------------------------------------------------ streaming standard deviation
//
// The Monte Carlo standard deviation is a streaming (Welford) update with a
// fused multiply-add for the squared deviation:
//   c = i + 1; delta = x - mean_acc; mean_acc = delta / c + mean_acc;
//   ssq = fma(x - mean_acc, delta, ssq).
// Its result is fixed to the bit, and every step waits for the one before,
// mostly for the division. Where the processor has a fused multiply-add the
// quotient is formed from reciprocals computed ahead, off that chain, with
// the division's bits (split_division.hpp); steps outside the range where
// that is shown to hold divide. A zero quotient may come out with the other
// sign, which cannot matter: mean_acc starts at +0.0 and so is never -0.0,
// and a zero of either sign added to it leaves it unchanged.
struct StreamingMoments {
  double mean_acc = 0.0;
  double ssq = 0.0;
};

[[gnu::always_inline]] inline void streaming_steps(StreamingMoments& s, const double* x, std::size_t first,
                                                   std::size_t last) noexcept {
  double mean_acc = s.mean_acc;
  double ssq = s.ssq;
  for (std::size_t i = first; i < last; ++i) {
    const double c = static_cast<double>(i + 1);
    const double delta = x[i] - mean_acc;
    mean_acc = delta / c + mean_acc;
    ssq = std::fma(x[i] - mean_acc, delta, ssq);
  }
  s = {mean_acc, ssq};
}

constexpr std::size_t kReciprocalBlock = 256;

// The steps first .. first + len - 1 (len <= kReciprocalBlock) by reciprocal.
// Returns false, leaving s unchanged, when some delta falls outside the range
// where that gives the quotient's bits.
[[gnu::always_inline]] inline bool streaming_steps_by_reciprocal(StreamingMoments& s, const double* x,
                                                                 std::size_t first, std::size_t len) noexcept {
  // Counting in doubles (c = first + 1 + k is exact) lets the reciprocals
  // be computed several at a time.
  alignas(32) std::array<double, kReciprocalBlock> hi;
  alignas(32) std::array<double, kReciprocalBlock> lo;
  const double base = static_cast<double>(first + 1);
  for (int k = 0; k < static_cast<int>(kReciprocalBlock); ++k) {
    const SplitReciprocal r = split_reciprocal(base + static_cast<double>(k));
    hi[k] = r.hi;
    lo[k] = r.lo;
  }
  double mean_acc = s.mean_acc;
  double ssq = s.ssq;
  bool exact = true;
  for (std::size_t k = 0; k < len; ++k) {
    const double xi = x[first + k];
    const double delta = xi - mean_acc;
    // The next step waits only for the guess (a product, not an fma
    // after a product); the exact sum is checked beside it. Both are
    // sums with a mean_acc that is not -0.0, so neither is -0.0, and
    // equal values have equal bits. The guess is off only where the
    // reciprocal's last bit reaches the sum, rarely once c is past a
    // few dozen, so the branch is predicted.
    const double guess = delta * hi[k] + mean_acc;
    const double sum = divide_by_split(delta, {hi[k], lo[k]}) + mean_acc;
    if (guess != sum) [[unlikely]] {
      // Keeps the compiler from turning the branch into a select,
      // which would make the next step wait for the exact sum again.
      asm volatile("" ::: "memory");
      mean_acc = sum;
    } else {
      mean_acc = guess;
    }
    ssq = std::fma(xi - mean_acc, delta, ssq);
    exact &= split_division_exact(delta);
  }
  if (!exact) return false;
  s = {mean_acc, ssq};
  return true;
}

StreamingMoments streaming_moments_by_division(std::span<const double> x) noexcept {
  StreamingMoments s;
  streaming_steps(s, x.data(), 0, x.size());
  return s;
}

#if defined(__x86_64__)
[[gnu::target("avx2,fma")]] StreamingMoments streaming_moments_by_reciprocal(std::span<const double> x) noexcept {
  StreamingMoments s;
  for (std::size_t first = 0; first < x.size(); first += kReciprocalBlock) {
    const std::size_t len = std::min(kReciprocalBlock, x.size() - first);
    if (!streaming_steps_by_reciprocal(s, x.data(), first, len)) streaming_steps(s, x.data(), first, first + len);
  }
  return s;
}
#endif

StreamingMoments streaming_moments(std::span<const double> x) noexcept {
#if defined(__x86_64__)
  // Without a hardware fma each fma is a library call, slower than the division.
  static const bool has_fma = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
  if (has_fma && static_cast<double>(x.size()) <= kMaxSplitDivisor) return streaming_moments_by_reciprocal(x);
#endif
  return streaming_moments_by_division(x);
}

}  // namespace
}  // namespace numeric_models_cpp

// ---------------------------------------------------------------- Gaussian

GaussianModel GaussianModel::combine(BinaryOp op, Moments other) const noexcept {
  const double b = other.mean;
  const double sb = other.std_dev;
  // Squares are formed directly, without hypot's rescaling: overflow to
  // infinity and underflow to zero are the intended IEEE results.
  switch (op) {
    case BinaryOp::Add: return {mu + b, std::sqrt(sb * sb + sigma * sigma)};
    case BinaryOp::Sub: return {mu - b, std::sqrt(sb * sb + sigma * sigma)};
    case BinaryOp::Mul: {
      const double t1 = sb * mu;
      const double t2 = sigma * b;
      return {mu * b, std::sqrt(t1 * t1 + t2 * t2)};
    }
    case BinaryOp::Div: {
      const double t1 = (sb * mu) / (b * b);
      const double t2 = sigma / b;
      return {mu / b, std::sqrt(t1 * t1 + t2 * t2)};
    }
  }
  return *this;  // unreachable for a valid enumerator
}

GaussianModel GaussianModel::pow(double p) const noexcept {
  // Any positive power of an exact zero is reported as a certain +0.0, even
  // for -0.0 bases (where pow would keep the sign for odd powers).
  if (p > 0.0 && mu == 0.0) return {0.0, 0.0};
  const double value = std::pow(mu, p);
  return {value, std::fabs(std::pow(mu, p + (-1.0)) * p * sigma)};
}

GaussianModel GaussianModel::apply_function(std::string_view name) const noexcept {
  switch (elementary_from_name(name)) {
    case Elementary::Sin: return {std::sin(mu), std::fabs(std::cos(mu) * sigma)};
    case Elementary::Cos: return {std::cos(mu), std::fabs(std::sin(mu) * sigma)};
    case Elementary::Exp: return {std::exp(mu), std::fabs(sigma * std::exp(mu))};
    case Elementary::Log: return {std::log(mu), std::fabs(sigma / mu)};
    // |x| does not change the spread; sigma keeps even its sign.
    case Elementary::Abs: return {std::fabs(mu), sigma};
    case Elementary::Identity: break;
  }
  return *this;
}

// ---------------------------------------------------------------- Unscented

UnscentedModel UnscentedModel::from_mean_std(double m, double s) noexcept {
  UnscentedModel u;
  if (s == 0.0) {
    u.points_[0] = m;
    u.weights_[0] = 1.0;
    u.size_ = 1;
    return u;
  }
  // NaN and infinite s fall through on purpose: the side points become NaN
  // or infinite and the moments report it.
  const double d = std::fabs(s * kSpread);
  u.points_ = {m, m + d, m - d};
  u.weights_ = {kCentreWeight, kSideWeight, kSideWeight};
  u.size_ = 3;
  return u;
}

double UnscentedModel::mean() const noexcept {
  // Starting from +0.0 turns a lone -0.0 point into a +0.0 mean.
  double acc = 0.0;
  for (std::size_t i = 0; i < size_; ++i) {
    const double term = weights_[i] * points_[i];
    acc = acc + term;
  }
  return acc;
}

double UnscentedModel::std_dev() const noexcept {
  const double m = mean();
  // -0.0 is the additive identity, so a single term passes through unchanged.
  double acc = -0.0;
  for (std::size_t i = 0; i < size_; ++i) {
    const double dev = points_[i] - m;
    const double term = (dev * dev) * weights_[i];
    acc = acc + term;
  }
  return std::sqrt(acc);
}

UnscentedModel UnscentedModel::combine(BinaryOp op, Moments other) const noexcept {
  const GaussianModel moments = GaussianModel{mean(), std_dev()}.combine(op, other);
  return from_mean_std(moments.mu, moments.sigma);
}

UnscentedModel UnscentedModel::pow(double p) const noexcept {
  UnscentedModel out = *this;
  for (std::size_t i = 0; i < size_; ++i) out.points_[i] = std::pow(points_[i], p);
  return out;
}

UnscentedModel UnscentedModel::apply_function(std::string_view name) const noexcept {
  const Elementary f = elementary_from_name(name);
  UnscentedModel out = *this;
  for (std::size_t i = 0; i < size_; ++i) out.points_[i] = apply_elementary(f, points_[i]);
  return out;
}

// ---------------------------------------------------------------- Monte Carlo

std::expected<MonteCarloModel, SampleError> MonteCarloModel::from_mean_std(double m, double s, std::uint64_t n) {
  QV_TRY_ASSIGN(auto drawn, normal_samples(m, s, n));
  return MonteCarloModel{std::move(drawn)};
}

std::expected<std::vector<double>, SampleError> draw_operand_samples(Moments other, std::uint64_t n) {
  return normal_samples(other.mean, other.std_dev, n);
}

double MonteCarloModel::mean() const noexcept {
  const std::size_t n = samples.size();
  if (n == 0) return 0.0;
  // Eight independent partial sums (vectorisable), folded pairwise as
  // (k, k+4) and then in order; the tail is added one by one. This order is
  // part of the result: 1000 copies of 0.1 average to 0.09999999999999977.
  std::array<double, 8> partial{};
  const std::size_t body = n - n % 8;
  for (std::size_t i = 0; i < body; i += 8)
    for (std::size_t k = 0; k < 8; ++k) partial[k] = partial[k] + samples[i + k];
  double sum = 0.0;
  for (std::size_t k = 0; k < 4; ++k) sum = sum + (partial[k] + partial[k + 4]);
  for (std::size_t i = body; i < n; ++i) sum = sum + samples[i];
  return sum / static_cast<double>(n);
}

double MonteCarloModel::std_dev() const noexcept {
  // Population divisor; for n == 0 this is 0/0, NaN.
  const StreamingMoments s = streaming_moments(samples);
  return std::sqrt(s.ssq / static_cast<double>(samples.size()));
}

std::expected<MonteCarloModel, SampleError> MonteCarloModel::combine(BinaryOp op, Moments other) const {
  const double m = other.mean;
  const double s = other.std_dev;
  const std::size_t n = samples.size();
  QV_TRY(check_sampling(s, n));
  std::vector<double> out = sized_vector(n, 0.0, kSamples);
  with_binary_op(op, [&](auto f) {
    if (s == 0.0) {
      for (std::size_t i = 0; i < n; ++i) out[i] = f(samples[i], m);
      return;
    }
    // The operand's draws go through a small buffer that stays in the
    // first-level cache instead of an array of n samples of their own.
    constexpr std::size_t kStride = 256;
    for_each_draw_piece(n, [&](std::size_t begin, std::size_t end, ReseedingChaCha12Rng& rng) {
      std::array<double, kStride> draws;
      for (std::size_t i = begin; i < end; i += kStride) {
        const std::size_t len = std::min(kStride, end - i);
        fill_normal(rng, std::span(draws).first(len), m, s);
        for (std::size_t k = 0; k < len; ++k) out[i + k] = f(samples[i + k], draws[k]);
      }
    });
  });
  return MonteCarloModel{std::move(out)};
}

MonteCarloModel MonteCarloModel::pow(double p) const {
  MonteCarloModel out;
  out.samples.reserve(samples.size());
  for (double x : samples) out.samples.push_back(std::pow(x, p));
  return out;
}

MonteCarloModel MonteCarloModel::apply_function(std::string_view name) const {
  const Elementary f = elementary_from_name(name);
  if (f == Elementary::Identity) return *this;
  MonteCarloModel out;
  out.samples.reserve(samples.size());
  for (double x : samples) out.samples.push_back(apply_elementary(f, x));
  return out;
}

}  // namespace qv::unc
