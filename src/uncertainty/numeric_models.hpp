#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace qv::unc {

// How a two-operand operation sees its other operand: correlation between the
// operands is invisible by construction.
struct Moments {
  double mean;
  double std_dev;
};

enum class BinaryOp { Add, Sub, Mul, Div };

// First-order propagation of a mean and a standard deviation. sigma is kept
// exactly as given (negative, infinite or NaN) until an operation replaces it.
struct GaussianModel {
  double mu;
  double sigma;

  double mean() const noexcept { return mu; }
  double std_dev() const noexcept { return sigma; }

  GaussianModel combine(BinaryOp op, Moments other) const noexcept;
  GaussianModel pow(double p) const noexcept;
  // "sin", "cos", "exp", "log", "abs"; any other name gives a plain copy.
  GaussianModel apply_function(std::string_view name) const noexcept;
};

// One-variable unscented transform with n + kappa = 3: three weighted sigma
// points, or a single point when built with zero spread.
class UnscentedModel {
 public:
  static UnscentedModel from_mean_std(double m, double s) noexcept;

  std::span<const double> sigma_points() const noexcept { return {points_.data(), size_}; }
  std::span<const double> weights() const noexcept { return {weights_.data(), size_}; }

  double mean() const noexcept;
  double std_dev() const noexcept;

  // Combines moments by the Gaussian rules and rebuilds fresh sigma points.
  UnscentedModel combine(BinaryOp op, Moments other) const noexcept;
  // Transform every point; weights are kept and the points are not rebuilt.
  UnscentedModel pow(double p) const noexcept;
  UnscentedModel apply_function(std::string_view name) const noexcept;

 private:
  UnscentedModel() = default;

  std::array<double, 3> points_{};
  std::array<double, 3> weights_{};
  std::uint8_t size_ = 0;
};

enum class SampleError {
  NonFiniteDeviation,  // a normal distribution needs a finite deviation
  CountTooLarge,       // n * 8 bytes cannot even be represented
};

// Counts at or above this are refused before any allocation is attempted.
inline constexpr std::uint64_t kMaxSampleCount = std::uint64_t{1} << 60;

// A vector of samples drawn from the calling thread's generator.
class MonteCarloModel {
 public:
  std::vector<double> samples;

  static std::expected<MonteCarloModel, SampleError> from_mean_std(double m, double s, std::uint64_t n);

  double mean() const noexcept;
  double std_dev() const noexcept;

  // Samples the other operand afresh with this model's count and combines
  // element-wise, this model's sample on the left.
  std::expected<MonteCarloModel, SampleError> combine(BinaryOp op, Moments other) const;
  MonteCarloModel pow(double p) const;
  MonteCarloModel apply_function(std::string_view name) const;
};

// n normal samples with the other operand's moments; n copies of its mean when
// its deviation is zero (of either sign), whatever the mean is.
std::expected<std::vector<double>, SampleError> draw_operand_samples(Moments other, std::uint64_t n);

}  // namespace qv::unc
