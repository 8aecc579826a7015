#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <new>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/allocation.hpp"
#include "uncertainty/chacha.hpp"
#include "uncertainty/numeric_models.hpp"
#include "uncertainty/random.hpp"
#include "uncertainty/split_division.hpp"

namespace {

using qv::unc::BinaryOp;
using qv::unc::GaussianModel;
using qv::unc::Moments;
using qv::unc::MonteCarloModel;
using qv::unc::SampleError;
using qv::unc::UnscentedModel;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Exact comparison that also tells +0.0 from -0.0 and accepts NaN for NaN.
::testing::AssertionResult Same(double expected, double actual) {
  const bool ok = (std::isnan(expected) && std::isnan(actual)) ||
                  (expected == actual && std::signbit(expected) == std::signbit(actual));
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::setprecision(17) << "expected " << expected << ", got " << actual;
}

::testing::AssertionResult SameAll(std::span<const double> expected, std::span<const double> actual) {
  if (expected.size() != actual.size())
    return ::testing::AssertionFailure() << "size " << actual.size() << ", expected " << expected.size();
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (auto r = Same(expected[i], actual[i]); !r) return r << " at index " << i;
  return ::testing::AssertionSuccess();
}

// Failure budget for every statistical check below: each one-sided bound is
// exceeded by a correct sampler with probability at most e^-25 (1.4e-11), and
// the file has fewer than 20 such bounds, so a spurious failure has
// probability below 1e-9.
constexpr double kLogFail = 25.0;

struct Interval {
  double lo;
  double hi;
};

// Sum of k independent standard normals: |S| <= sqrt(2 k L) except with
// probability 2 e^-L.
Interval normal_sum_bounds(double k) {
  const double t = std::sqrt(2.0 * k * kLogFail);
  return {-t, t};
}

// Chi-square with k degrees of freedom (Laurent and Massart).
Interval chi_square_bounds(double k) {
  const double r = 2.0 * std::sqrt(k * kLogFail);
  return {k - r, k + r + 2.0 * kLogFail};
}

// Binomial count with mean mu (multiplicative Chernoff bounds).
Interval binomial_bounds(double mu) {
  const double up = (kLogFail + std::sqrt(kLogFail * kLogFail + 8.0 * mu * kLogFail)) / (2.0 * mu);
  const double down = std::sqrt(2.0 * kLogFail / mu);
  return {(1.0 - down) * mu, (1.0 + up) * mu};
}

// ====================================================================== ChaCha

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The IETF layout: 32-bit block counter in word 12, 96-bit nonce in 13..15.
qv::unc::ChaChaState ietf_state(const std::array<std::uint8_t, 32>& key, std::uint32_t counter,
                                const std::array<std::uint8_t, 12>& nonce) {
  qv::unc::ChaChaState s{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) s[4 + i] = le32(&key[4 * i]);
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = le32(&nonce[4 * i]);
  return s;
}

std::vector<std::uint8_t> serialize(const qv::unc::ChaChaState& s) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : s)
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  return out;
}

std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(ChaCha, Rfc8439BlockFunctionVectors) {
  std::array<std::uint8_t, 32> counting_key{};
  for (int i = 0; i < 32; ++i) counting_key[i] = static_cast<std::uint8_t>(i);

  // RFC 8439 section 2.3.2, state after the final addition.
  const qv::unc::ChaChaState expected_232{0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u, 0xc7f4d1c7u, 0x0368c033u,
                                          0x9aaa2204u, 0x4e6cd4c3u, 0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u,
                                          0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
  EXPECT_EQ(expected_232,
            qv::unc::chacha_block(ietf_state(counting_key, 1, {0, 0, 0, 0x09, 0, 0, 0, 0x4a, 0, 0, 0, 0}), 20));

  // RFC 8439 appendix A.1, test vector #1: zero key, zero nonce, counter 0.
  EXPECT_EQ(hex_bytes("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                      "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"),
            serialize(qv::unc::chacha_block(ietf_state({}, 0, {}), 20)));
}

TEST(ChaCha, Chacha12RngStream) {
  // Zero key, zero nonce, 12 rounds: keystream 9b f4 9a 6a 07 55 f9 53 81 1f
  // ce 12 5f 26 83 d5 ..., published for the original 64-bit-counter ChaCha.
  qv::unc::ChaCha12Rng zero({});
  EXPECT_EQ(0x53f955076a9af49bu, zero());
  EXPECT_EQ(0xd583265f12ce1f81u, zero());

  // Whole blocks, including the step of the counter into the second block,
  // against the block function with the engine's layout.
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  qv::unc::ChaCha12Rng rng(key);
  // Two and a half buffers of blocks, so the stream crosses refills.
  const auto blocks = static_cast<std::uint32_t>(qv::unc::ChaCha12Rng::kBufferBlocks * 5 / 2);
  for (std::uint32_t counter = 0; counter < blocks; ++counter) {
    qv::unc::ChaChaState in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) in[4 + i] = le32(&key[4 * i]);
    in[12] = counter;  // low counter word; high word and nonce stay 0
    const qv::unc::ChaChaState block = qv::unc::chacha_block(in, 12);
    for (int i = 0; i < 16; i += 2)
      EXPECT_EQ(std::uint64_t{block[i]} | std::uint64_t{block[i + 1]} << 32, rng())
          << "block " << counter << " word " << i;
  }
}

constexpr qv::unc::ChaChaKernel kKernels[] = {qv::unc::ChaChaKernel::Portable, qv::unc::ChaChaKernel::FourLane,
                                              qv::unc::ChaChaKernel::EightLane};

TEST(ChaCha, EveryKernelMatchesTheBlockFunction) {
  EXPECT_TRUE(qv::unc::chacha_kernel_available(qv::unc::chacha_best_kernel()));
  qv::unc::ChaChaState input{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) input[4 + i] = 0x01020304u * static_cast<std::uint32_t>(i + 1);
  input[14] = 0xdeadbeefu;  // nonce words are carried unchanged
  input[15] = 0x01234567u;
  // Counters where word 12 carries into word 13, and where the 64-bit count wraps.
  const std::uint64_t starts[] = {0, 0xfffffffbu, ~std::uint64_t{0} - 4};
  // Around the widths of the kernels (4 and 8 lanes).
  const std::size_t counts[] = {0, 1, 3, 4, 5, 7, 8, 9, 12, 16, 17, 23};
  for (qv::unc::ChaChaKernel kernel : kKernels) {
    if (!qv::unc::chacha_kernel_available(kernel)) continue;
    for (unsigned rounds : {12u, 20u}) {
      for (std::uint64_t start : starts) {
        for (std::size_t count : counts) {
          qv::unc::ChaChaState in = input;
          in[12] = static_cast<std::uint32_t>(start);
          in[13] = static_cast<std::uint32_t>(start >> 32);
          std::vector<std::uint32_t> out(16 * count + 1, 0x5a5a5a5au);
          qv::unc::chacha_blocks(kernel, in, rounds, std::span(out).first(16 * count));
          int mismatches = 0;
          for (std::size_t k = 0; k < count; ++k) {
            in[12] = static_cast<std::uint32_t>(start + k);
            in[13] = static_cast<std::uint32_t>((start + k) >> 32);
            const qv::unc::ChaChaState block = qv::unc::chacha_block(in, rounds);
            for (std::size_t w = 0; w < 16; ++w) mismatches += out[16 * k + w] != block[w] ? 1 : 0;
          }
          EXPECT_EQ(0, mismatches) << "kernel " << int(kernel) << ", " << rounds << " rounds, start " << start << ", "
                                   << count << " blocks";
          EXPECT_EQ(0x5a5a5a5au, out.back()) << "wrote past the end";
        }
      }
    }
  }
}

TEST(ChaCha, EveryKernelGivesTheRfc8439Keystream) {
  // RFC 8439 appendix A.1, test vectors #1 and #2: zero key and nonce,
  // counters 0 and 1, and a third block to fill a four-lane pass.
  const std::vector<std::uint8_t> expected = hex_bytes(
      "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
      "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
      "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
      "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f");
  for (qv::unc::ChaChaKernel kernel : kKernels) {
    if (!qv::unc::chacha_kernel_available(kernel)) continue;
    std::vector<std::uint32_t> out(16 * 8);
    qv::unc::chacha_blocks(kernel, ietf_state({}, 0, {}), 20, out);
    std::vector<std::uint8_t> bytes;
    for (std::size_t w = 0; w < 32; ++w)
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(out[w] >> (8 * b)));
    EXPECT_EQ(expected, bytes) << "kernel " << int(kernel);
  }
}

// ====================================================================== Random

// Keys 0, 1, 2, ... in the first byte, so each reseed is identifiable.
int g_seed_calls = 0;
qv::unc::ChaCha12Rng::Key counting_seed() {
  qv::unc::ChaCha12Rng::Key k{};
  k[0] = static_cast<std::uint8_t>(g_seed_calls++);
  return k;
}

qv::unc::ChaCha12Rng::Key fixed_seed() {
  qv::unc::ChaCha12Rng::Key k{};
  k.fill(0x5a);
  return k;
}

TEST(Random, ReseedsAfterEvery64KiB) {
  g_seed_calls = 0;
  qv::unc::ReseedingChaCha12Rng rng(counting_seed);
  for (std::uint8_t seed = 0; seed < 3; ++seed) {
    qv::unc::ChaCha12Rng::Key key{};
    key[0] = seed;
    qv::unc::ChaCha12Rng reference(key);
    int mismatches = 0;
    for (std::uint64_t i = 0; i < qv::unc::ReseedingChaCha12Rng::kReseedAfterBytes / 8; ++i)
      mismatches += rng() != reference() ? 1 : 0;
    EXPECT_EQ(0, mismatches) << "seed " << int{seed};
    EXPECT_EQ(seed + 1, g_seed_calls);  // the next key is taken only when needed
  }
}

TEST(Random, BulkDrawsContinueTheSameStream) {
  // Runs of bulk draws of every awkward length, between single draws, give
  // the stream a generator gives one word at a time, reseeds included.
  g_seed_calls = 0;
  qv::unc::ReseedingChaCha12Rng one_by_one(counting_seed);
  std::vector<std::uint64_t> expected(3 * qv::unc::ReseedingChaCha12Rng::kReseedAfterBytes / 8);
  for (std::uint64_t& w : expected) w = one_by_one();

  g_seed_calls = 0;
  qv::unc::ReseedingChaCha12Rng rng(counting_seed);
  const std::size_t words_per_buffer = qv::unc::ChaCha12Rng::kBufferBytes / 8;
  const std::size_t runs[] = {
      0, 1, words_per_buffer - 1, words_per_buffer, words_per_buffer + 1, 3 * words_per_buffer + 5, 5000};
  std::vector<std::uint64_t> got;
  for (std::size_t r = 0; got.size() < expected.size(); ++r) {
    got.push_back(rng());
    qv::unc::ReseedingChaCha12Rng::Draws draws(rng);
    for (std::size_t i = 0; i < runs[r % std::size(runs)] && got.size() < expected.size(); ++i) got.push_back(draws());
  }
  EXPECT_EQ(expected, got);
  EXPECT_EQ(3, g_seed_calls);
}

TEST(Random, ForkedChildDrawsAFreshStream) {
  // The child inherits a partly read buffer and the key; it must use neither.
  // It also inherits a started worker pool whose threads it does not have.
  std::vector<double> big(4 * qv::unc::kPoolDrawMin);
  qv::unc::fill_normal(big, 0.0, 1.0);
  qv::unc::ReseedingChaCha12Rng& rng = qv::unc::thread_rng();
  (void)rng();
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t pid = fork();
  ASSERT_NE(-1, pid);
  constexpr std::size_t kWords = 8;
  if (pid == 0) {
    std::array<std::uint64_t, kWords> words;
    for (std::uint64_t& w : words) w = qv::unc::thread_rng()();
    // A draw large enough for the pool: the calling thread draws it all.
    std::fill(big.begin(), big.end(), 0.0);
    qv::unc::fill_normal(big, 0.0, 1.0);
    const bool ok = std::all_of(big.begin(), big.end(), [](double x) { return std::isfinite(x) && x != 0.0; });
    words[0] ^= ok ? 0 : 1;  // a failed draw shows as a changed word
    const bool written = write(fds[1], words.data(), sizeof words) == sizeof words;
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::array<std::uint64_t, kWords> parent;
  for (std::uint64_t& w : parent) w = rng();
  std::array<std::uint64_t, kWords> child{};
  std::size_t got = 0;
  while (got < sizeof child) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(child.data()) + got, sizeof child - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(sizeof child, got);
  for (std::size_t i = 0; i < kWords; ++i) EXPECT_NE(parent[i], child[i]) << "word " << i;
}

TEST(Random, DrawPiecesCoverEveryIndexOnce) {
  const std::size_t piece = qv::unc::kPoolDrawPiece;
  const std::size_t min = qv::unc::kPoolDrawMin;
  struct Case {
    std::size_t n, pieces;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {min - 1, 1},
      {min, min / piece},
      {min + 1, min / piece + 1},
      {7 * piece - 1, 7},
      {7 * piece, 7},
      {7 * piece + 1, 8},
      {100'003, 100'003 / piece + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pieces, qv::unc::draw_piece_count(c.n)) << c.n;
    // Pieces are disjoint, so each one may write its own counters unguarded.
    std::vector<int> hits(c.n, 0);
    std::atomic<std::size_t> calls{0};
    qv::unc::for_each_draw_piece(c.n, [&](std::size_t begin, std::size_t end, qv::unc::ReseedingChaCha12Rng&) {
      ++calls;
      for (std::size_t i = begin; i < end; ++i) ++hits[i];
    });
    EXPECT_EQ(c.pieces, calls.load()) << c.n;
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<std::ptrdiff_t>(c.n)) << c.n;
  }
}

TEST(Random, DrawPiecesUseIndependentGenerators) {
  // Each piece reads from its thread's generator; generators seeded alike
  // would repeat one another's words. Every piece draws its full share of
  // variates, long enough for the pool's workers to take pieces too.
  const std::size_t pieces = 64;
  std::vector<std::array<std::uint64_t, 2>> first(pieces);
  std::vector<double> drawn(pieces * qv::unc::kPoolDrawPiece);
  qv::unc::for_each_draw_piece(drawn.size(),
                               [&](std::size_t begin, std::size_t end, qv::unc::ReseedingChaCha12Rng& rng) {
                                 first[begin / qv::unc::kPoolDrawPiece] = {rng(), rng()};
                                 qv::unc::fill_normal(rng, std::span(drawn).subspan(begin, end - begin), 0.0, 1.0);
                               });
  std::vector<std::uint64_t> words;
  for (const auto& f : first) words.insert(words.end(), f.begin(), f.end());
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words.end(), std::adjacent_find(words.begin(), words.end()));
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(drawn.end(), std::adjacent_find(drawn.begin(), drawn.end()));
}

TEST(Random, FillNormalScalesThenShiftsInOrder) {
  qv::unc::ReseedingChaCha12Rng a(fixed_seed);
  qv::unc::ReseedingChaCha12Rng b(fixed_seed);
  std::vector<double> out(257);
  // -0.3 makes the product inexact, so a fused z*sd+mean would show; a
  // negative sd mirrors the samples around the mean.
  qv::unc::fill_normal(a, out, 3.0, -0.3);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double scaled = qv::unc::standard_normal(b) * -0.3;
    ASSERT_TRUE(Same(scaled + 3.0, out[i])) << "index " << i;
  }
}

TEST(Random, StandardNormalMomentsAndTails) {
  constexpr int kN = 1'000'000;
  double sum = 0.0;
  double sum_sq = 0.0;
  constexpr std::array<double, 3> kThresholds{1.0, 2.0, 4.0};  // 4 is in the ziggurat tail
  std::array<int, 3> beyond{};
  for (int i = 0; i < kN; ++i) {
    const double z = qv::unc::standard_normal();
    ASSERT_TRUE(std::isfinite(z));
    sum += z;
    sum_sq += z * z;
    for (std::size_t t = 0; t < kThresholds.size(); ++t) beyond[t] += std::fabs(z) > kThresholds[t] ? 1 : 0;
  }
  // Rounding in the running sums is some 1e-10 relative, far inside the bounds.
  const Interval s = normal_sum_bounds(kN);
  EXPECT_GT(sum, s.lo);
  EXPECT_LT(sum, s.hi);
  const Interval q = chi_square_bounds(kN);
  EXPECT_GT(sum_sq, q.lo);
  EXPECT_LT(sum_sq, q.hi);
  for (std::size_t t = 0; t < kThresholds.size(); ++t) {
    const double mu = kN * std::erfc(kThresholds[t] / std::sqrt(2.0));
    const Interval c = binomial_bounds(mu);
    EXPECT_GT(beyond[t], c.lo) << "|z| > " << kThresholds[t];
    EXPECT_LT(beyond[t], c.hi) << "|z| > " << kThresholds[t];
  }
}

TEST(Random, ThreadsHaveIndependentGenerators) {
  std::array<double, 4> here{};
  std::array<double, 4> there{};
  for (double& z : here) z = qv::unc::standard_normal();
  std::thread([&] {
    for (double& z : there) z = qv::unc::standard_normal();
  }).join();
  EXPECT_NE(here, there);
}

// ====================================================================== Gaussian

struct GaussianCase {
  GaussianModel receiver;
  BinaryOp op;
  Moments other;
  GaussianModel expected;
};

TEST(Gaussian, CombineTable) {
  const GaussianCase cases[] = {
      {{1.0, 0.1}, BinaryOp::Add, {2.0, 0.2}, {3.0, 0.223606797749979}},
      {{1.0, 0.1}, BinaryOp::Sub, {2.0, 0.2}, {-1.0, 0.223606797749979}},
      {{1.0, 0.1}, BinaryOp::Mul, {2.0, 0.2}, {2.0, 0.28284271247461906}},
      {{1.0, 0.1}, BinaryOp::Div, {2.0, 0.2}, {0.5, 0.07071067811865477}},
      // A negative sigma comes back positive from any combination.
      {{1.0, -0.5}, BinaryOp::Add, {0.0, 0.0}, {1.0, 0.5}},
      // Negation is 0 - x on a zero receiver; 0.0 - 0.0 is +0.0.
      {{0.0, 0.0}, BinaryOp::Sub, {1.5, -0.25}, {-1.5, 0.25}},
      {{0.0, 0.0}, BinaryOp::Sub, {0.0, 0.5}, {0.0, 0.5}},
      // Division by an exact zero: IEEE results, no error.
      {{1.0, 0.1}, BinaryOp::Div, {0.0, 0.0}, {kInf, kNaN}},
      // No hypot: the square overflows.
      {{0.0, 1e200}, BinaryOp::Add, {0.0, 0.0}, {0.0, kInf}},
      {{2.0, 0.0}, BinaryOp::Add, {-1.0, 0.0}, {1.0, 0.0}},
  };
  for (const auto& c : cases) {
    const GaussianModel r = c.receiver.combine(c.op, c.other);
    EXPECT_TRUE(Same(c.expected.mu, r.mu)) << "op " << int(c.op) << " mu";
    EXPECT_TRUE(Same(c.expected.sigma, r.sigma)) << "op " << int(c.op) << " sigma";
  }
}

TEST(Gaussian, StoresSigmaUnchanged) {
  const GaussianModel g{1.0, -0.5};
  EXPECT_TRUE(Same(1.0, g.mean()));
  EXPECT_TRUE(Same(-0.5, g.std_dev()));
  EXPECT_TRUE(Same(-0.5, g.apply_function("abs").std_dev()));
}

TEST(Gaussian, PowTable) {
  struct Case {
    GaussianModel base;
    double p;
    GaussianModel expected;
  };
  const Case cases[] = {
      {{0.0, 0.3}, 2.0, {0.0, 0.0}},
      {{0.0, 0.3}, 1.0, {0.0, 0.0}},
      {{0.0, 0.3}, 0.5, {0.0, 0.0}},
      {{-0.0, 0.3}, 3.0, {0.0, 0.0}},
      {{0.0, 0.3}, 0.0, {1.0, kNaN}},
      {{2.0, 0.1}, 0.5, {1.4142135623730951, 0.03535533905932738}},
      {{3.0, 0.2}, 2.0, {9.0, 1.2000000000000002}},
      {{2.0, 0.1}, -1.0, {0.5, 0.025}},
  };
  for (const auto& c : cases) {
    const GaussianModel r = c.base.pow(c.p);
    EXPECT_TRUE(Same(c.expected.mu, r.mu)) << c.base.mu << " ** " << c.p;
    EXPECT_TRUE(Same(c.expected.sigma, r.sigma)) << c.base.mu << " ** " << c.p;
  }
}

TEST(Gaussian, ApplyFunctionTable) {
  struct Case {
    std::string_view name;
    GaussianModel in;
    GaussianModel expected;
  };
  // A negative sigma shows where the result takes an absolute value.
  const Case cases[] = {
      {"sin", {0.0, -0.5}, {0.0, 0.5}},
      {"cos", {0.0, -0.5}, {1.0, 0.0}},
      {"exp", {0.0, -0.5}, {1.0, 0.5}},
      {"log", {1.0, -0.5}, {0.0, 0.5}},
      {"abs", {-2.0, -0.5}, {2.0, -0.5}},
      // Names are exact and case-sensitive.
      {"ABS", {-2.0, -0.5}, {-2.0, -0.5}},
      {"Abs", {-2.0, -0.5}, {-2.0, -0.5}},
      {"ab", {-2.0, -0.5}, {-2.0, -0.5}},
      {"", {-2.0, -0.5}, {-2.0, -0.5}},
      {std::string_view("abs\0", 4), {-2.0, -0.5}, {-2.0, -0.5}},
  };
  for (const auto& c : cases) {
    const GaussianModel r = c.in.apply_function(c.name);
    EXPECT_TRUE(Same(c.expected.mu, r.mu)) << '"' << c.name << '"';
    EXPECT_TRUE(Same(c.expected.sigma, r.sigma)) << '"' << c.name << '"';
  }
}

// ====================================================================== Unscented

TEST(Unscented, BuildingAndMoments) {
  struct Case {
    double m, s;
    std::vector<double> points;  // empty: not checked
    double mean, std_dev;
  };
  const Case cases[] = {
      {1.0, 0.1, {1.0, 1.1732050807568877, 0.8267949192431123}, 1.0, 0.09999999999999996},
      {1.0, -0.1, {1.0, 1.1732050807568877, 0.8267949192431123}, 1.0, 0.09999999999999996},
      {2.0, 0.5, {}, 2.0, 0.4999999999999999},
      {0.0, 1.0, {}, 0.0, 0.9999999999999999},
      {3.0, 0.0, {3.0}, 3.0, 0.0},
      {-0.0, 0.0, {-0.0}, 0.0, 0.0},
      {3.0, -0.0, {3.0}, 3.0, 0.0},
      {kInf, 0.0, {kInf}, kInf, kNaN},
      {1.0, kInf, {1.0, kInf, -kInf}, kNaN, kNaN},
      {1.0, kNaN, {1.0, kNaN, kNaN}, kNaN, kNaN},
  };
  for (const auto& c : cases) {
    const UnscentedModel u = UnscentedModel::from_mean_std(c.m, c.s);
    if (!c.points.empty()) {
      EXPECT_TRUE(SameAll(c.points, u.sigma_points())) << c.m << ", " << c.s;
    }
    const std::vector<double> w =
        u.sigma_points().size() == 1
            ? std::vector<double>{1.0}
            : std::vector<double>{0.6666666666666666, 0.16666666666666666, 0.16666666666666666};
    EXPECT_TRUE(SameAll(w, u.weights())) << c.m << ", " << c.s;
    EXPECT_TRUE(Same(c.mean, u.mean())) << c.m << ", " << c.s;
    EXPECT_TRUE(Same(c.std_dev, u.std_dev())) << c.m << ", " << c.s;
  }
}

TEST(Unscented, CombineTable) {
  struct Case {
    double m, s;
    BinaryOp op;
    Moments other;
    double mean, std_dev;
    std::size_t points;
  };
  const Case cases[] = {
      {1.0, 0.1, BinaryOp::Mul, {2.0, 0.0}, 2.0, 0.19999999999999993, 3},
      {1.0, 0.1, BinaryOp::Div, {2.0, 0.0}, 0.5, 0.04999999999999998, 3},
      {1.0, 0.1, BinaryOp::Add, {1.0, 0.0}, 2.0, 0.09999999999999996, 3},
      {1.0, 0.1, BinaryOp::Mul, {2.0, 0.2}, 1.9999999999999998, 0.2828427124746189, 3},
      {1.0, 0.1, BinaryOp::Add, {2.0, 0.2}, 3.0, 0.22360679774997896, 3},
      {1.0, 0.1, BinaryOp::Sub, {1.0, 0.1}, 0.0, 0.1414213562373095, 3},
      // Zero spread in, zero spread out: a single point again.
      {3.0, 0.0, BinaryOp::Add, {2.0, 0.0}, 5.0, 0.0, 1},
  };
  for (const auto& c : cases) {
    const UnscentedModel u = UnscentedModel::from_mean_std(c.m, c.s).combine(c.op, c.other);
    EXPECT_EQ(c.points, u.sigma_points().size()) << "op " << int(c.op);
    EXPECT_TRUE(Same(c.mean, u.mean())) << "op " << int(c.op);
    EXPECT_TRUE(Same(c.std_dev, u.std_dev())) << "op " << int(c.op);
  }
  EXPECT_TRUE(SameAll(std::vector<double>{5.0},
                      UnscentedModel::from_mean_std(3.0, 0.0).combine(BinaryOp::Add, {2.0, 0.0}).sigma_points()));
}

TEST(Unscented, PowTransformsPointsAndKeepsWeights) {
  const UnscentedModel u = UnscentedModel::from_mean_std(2.0, 0.1);
  const UnscentedModel sq = u.pow(2.0);
  const auto p = u.sigma_points();
  EXPECT_TRUE(SameAll(std::vector<double>{4.0, p[1] * p[1], p[2] * p[2]}, sq.sigma_points()));
  EXPECT_TRUE(SameAll(u.weights(), sq.weights()));
  // The transformed points carry the curvature: 4 + d^2/3 with d = 0.1 * sqrt(3).
  EXPECT_NE(4.0, sq.mean());
  EXPECT_NEAR(4.01, sq.mean(), 1e-12);
}

TEST(Unscented, ApplyFunction) {
  const UnscentedModel a = UnscentedModel::from_mean_std(0.0, 1.0).apply_function("abs");
  EXPECT_TRUE(SameAll(std::vector<double>{0.0, 1.7320508075688772, 1.7320508075688772}, a.sigma_points()));
  EXPECT_TRUE(Same(0.5773502691896257, a.mean()));
  EXPECT_TRUE(Same(0.816496580927726, a.std_dev()));

  const UnscentedModel u = UnscentedModel::from_mean_std(1.0, 0.1);
  for (std::string_view name : {"", "ab", "ABS", "Sin", "sqrt"}) {
    const UnscentedModel same = u.apply_function(name);
    EXPECT_TRUE(SameAll(u.sigma_points(), same.sigma_points())) << '"' << name << '"';
    EXPECT_TRUE(SameAll(u.weights(), same.weights())) << '"' << name << '"';
  }
  const UnscentedModel e = u.apply_function("exp");
  const auto p = u.sigma_points();
  EXPECT_TRUE(SameAll(std::vector<double>{std::exp(p[0]), std::exp(p[1]), std::exp(p[2])}, e.sigma_points()));
}

// ====================================================================== Monte Carlo

TEST(MonteCarlo, ConstantSamplesFollowTheSummationOrder) {
  struct Case {
    double m;
    std::uint64_t n;
    double mean;
  };
  const Case cases[] = {
      {0.1, 1000, 0.09999999999999977},
      {0.1, 7, 0.09999999999999999},
      {0.1, 8, 0.1},
      {0.1, 9, 0.1},
      {1.1, 1000, 1.0999999999999974},
      {0.3, 1000, 0.3},
      {2.5, 1000, 2.5},
  };
  for (const auto& c : cases) {
    for (double s : {0.0, -0.0}) {
      const auto mc = MonteCarloModel::from_mean_std(c.m, s, c.n);
      ASSERT_TRUE(mc.has_value());
      ASSERT_EQ(c.n, mc->samples.size());
      EXPECT_TRUE(Same(c.mean, mc->mean())) << c.m << " x " << c.n;
      EXPECT_TRUE(Same(0.0, mc->std_dev())) << c.m << " x " << c.n;
    }
  }
}

TEST(MonteCarlo, GivenSamples) {
  const MonteCarloModel m{{1.0, 2.0, 3.0, 4.0}};
  EXPECT_TRUE(Same(2.5, m.mean()));
  EXPECT_TRUE(Same(1.118033988749895, m.std_dev()));
  // The squared-deviation update is fused: rounding the product first would
  // give 0.08164965809277258.
  EXPECT_TRUE(Same(0.0816496580927726, MonteCarloModel{{0.1, 0.2, 0.3}}.std_dev()));

  // One sample: no spread, unless the sample itself is infinite.
  EXPECT_TRUE(Same(0.0, MonteCarloModel{{-7.25}}.std_dev()));
  EXPECT_TRUE(Same(kNaN, MonteCarloModel{{kInf}}.std_dev()));
  EXPECT_TRUE(Same(0.0, MonteCarloModel::from_mean_std(5.0, 2.0, 1)->std_dev()));
}

TEST(MonteCarlo, ExactOperandAddsSampleBySample) {
  const auto mc = MonteCarloModel::from_mean_std(0.1, 0.0, 1000);
  const auto sum = mc->combine(BinaryOp::Add, {0.2, 0.0});
  ASSERT_TRUE(sum.has_value());
  ASSERT_EQ(1000u, sum->samples.size());
  for (double x : sum->samples) ASSERT_TRUE(Same(0.30000000000000004, x));
  EXPECT_TRUE(Same(0.3, sum->mean()));
  EXPECT_TRUE(Same(0.0, sum->std_dev()));

  // The receiver's sample is the left operand.
  const MonteCarloModel x{{1.0, 8.0}};
  EXPECT_TRUE(SameAll(std::vector<double>{-1.0, 6.0}, x.combine(BinaryOp::Sub, {2.0, 0.0})->samples));
  EXPECT_TRUE(SameAll(std::vector<double>{0.5, 4.0}, x.combine(BinaryOp::Div, {2.0, -0.0})->samples));
  EXPECT_TRUE(SameAll(std::vector<double>{2.0, 16.0}, x.combine(BinaryOp::Mul, {2.0, 0.0})->samples));
}

TEST(MonteCarlo, EmptyModel) {
  const auto empty = MonteCarloModel::from_mean_std(1.0, 1.0, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(Same(0.0, empty->mean()));
  EXPECT_TRUE(Same(kNaN, empty->std_dev()));
  EXPECT_TRUE(empty->combine(BinaryOp::Mul, {2.0, 1.0})->samples.empty());
  EXPECT_TRUE(empty->pow(2.0).samples.empty());
  EXPECT_TRUE(empty->apply_function("abs").samples.empty());

  // As the other operand its NaN deviation cannot be sampled.
  const MonteCarloModel x{{1.0, 2.0}};
  const auto r = x.combine(BinaryOp::Add, {empty->mean(), empty->std_dev()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(SampleError::NonFiniteDeviation, r.error());
}

TEST(MonteCarlo, DeviationChecks) {
  struct Case {
    Moments other;
    bool ok;
  };
  const Case cases[] = {
      {{kInf, 0.0}, true},  // zero deviation wins over an infinite mean
      {{kNaN, -0.0}, true}, {{1.0, kInf}, false}, {{1.0, -kInf}, false}, {{1.0, kNaN}, false},
  };
  for (const auto& c : cases) {
    const auto drawn = qv::unc::draw_operand_samples(c.other, 5);
    const auto built = MonteCarloModel::from_mean_std(c.other.mean, c.other.std_dev, 5);
    ASSERT_EQ(c.ok, drawn.has_value()) << c.other.mean << ", " << c.other.std_dev;
    ASSERT_EQ(c.ok, built.has_value()) << c.other.mean << ", " << c.other.std_dev;
    if (c.ok) {
      EXPECT_TRUE(SameAll(std::vector<double>(5, c.other.mean), *drawn));
      EXPECT_TRUE(SameAll(std::vector<double>(5, c.other.mean), built->samples));
    } else {
      EXPECT_EQ(SampleError::NonFiniteDeviation, drawn.error());
      EXPECT_EQ(SampleError::NonFiniteDeviation, built.error());
    }
  }
}

TEST(MonteCarlo, SampleCountLimits) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 60;
  for (std::uint64_t n : {kLimit, kLimit + 1, ~std::uint64_t{0}}) {
    for (double s : {0.0, 1.0}) {
      const auto built = MonteCarloModel::from_mean_std(1.0, s, n);
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(SampleError::CountTooLarge, built.error());
      const auto drawn = qv::unc::draw_operand_samples({1.0, s}, n);
      ASSERT_FALSE(drawn.has_value());
      EXPECT_EQ(SampleError::CountTooLarge, drawn.error());
    }
  }
}

// Representable but not allocatable: an exception the caller can turn into a
// memory error that names the samples, never an abort.
TEST(MonteCarlo, UnallocatableSampleCountsThrow) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator aborts instead of throwing";
#endif
  constexpr std::uint64_t n = (std::uint64_t{1} << 60) - 1;
  const char* text = "could not allocate the samples of a Monte Carlo model: 1152921504606846975 x 8 bytes (8.0 EiB)";
  try {
    (void)MonteCarloModel::from_mean_std(1.0, 0.0, n);
    ADD_FAILURE() << "no exception";
  } catch (const qv::AllocationFailure& e) {
    EXPECT_STREQ(text, e.what());
  }
  EXPECT_THROW((void)qv::unc::draw_operand_samples({1.0, 1.0}, n), qv::AllocationFailure);
}

TEST(MonteCarlo, SampledModelHasRequestedMoments) {
  constexpr std::uint64_t kN = 10'000;
  const double m = 100.0;
  const double s = 0.5;
  const auto mc = MonteCarloModel::from_mean_std(m, s, kN);
  ASSERT_TRUE(mc.has_value());
  ASSERT_EQ(kN, mc->samples.size());
  const Interval z = normal_sum_bounds(kN);
  EXPECT_GT(mc->mean(), m + z.lo * s / kN);
  EXPECT_LT(mc->mean(), m + z.hi * s / kN);
  // n * var / s^2 is chi-square with n - 1 degrees of freedom.
  const Interval q = chi_square_bounds(kN - 1);
  EXPECT_GT(mc->std_dev(), s * std::sqrt(q.lo / kN));
  EXPECT_LT(mc->std_dev(), s * std::sqrt(q.hi / kN));
}

TEST(MonteCarlo, CountsAroundBufferAndPieceBoundaries) {
  // Every sample is drawn exactly once whether the calling thread or the
  // pool draws it: a sample never written would stay 0.0, far outside the
  // narrow spread.
  const std::size_t words = qv::unc::ChaCha12Rng::kBufferBytes / 8;
  const std::uint64_t counts[] = {0,
                                  1,
                                  2,
                                  words - 1,
                                  words,
                                  words + 1,
                                  255,
                                  256,
                                  257,
                                  qv::unc::kPoolDrawMin - 1,
                                  qv::unc::kPoolDrawMin,
                                  qv::unc::kPoolDrawMin + 1,
                                  5 * qv::unc::kPoolDrawPiece + 3};
  const auto near = [](double centre) { return [centre](double x) { return std::fabs(x - centre) < 0.1; }; };
  for (std::uint64_t n : counts) {
    const auto built = MonteCarloModel::from_mean_std(3.0, 1e-3, n);
    ASSERT_TRUE(built.has_value());
    ASSERT_EQ(n, built->samples.size());
    EXPECT_TRUE(std::all_of(built->samples.begin(), built->samples.end(), near(3.0))) << n;
    const auto product = built->combine(BinaryOp::Mul, {2.0, 1e-3});
    ASSERT_TRUE(product.has_value());
    ASSERT_EQ(n, product->samples.size());
    EXPECT_TRUE(std::all_of(product->samples.begin(), product->samples.end(), near(6.0))) << n;
    const auto drawn = qv::unc::draw_operand_samples({-1.0, 1e-3}, n);
    ASSERT_EQ(n, drawn->size());
    EXPECT_TRUE(std::all_of(drawn->begin(), drawn->end(), near(-1.0))) << n;
  }
}

TEST(MonteCarlo, PooledDrawsHaveTheRequestedMoments) {
  // Large enough for the worker pool; the operand's draws are scaled by
  // constant receiver samples, so the product has mean 2 m and spread 2 s.
  constexpr std::uint64_t kN = 1 << 17;
  const double m = -4.0;
  const double s = 0.25;
  const auto twos = MonteCarloModel::from_mean_std(2.0, 0.0, kN);
  const auto mc = twos->combine(BinaryOp::Mul, {m, s});
  ASSERT_TRUE(mc.has_value());
  const Interval z = normal_sum_bounds(kN);
  EXPECT_GT(mc->mean(), 2 * m + z.lo * 2 * s / kN);
  EXPECT_LT(mc->mean(), 2 * m + z.hi * 2 * s / kN);
  const Interval q = chi_square_bounds(kN - 1);
  EXPECT_GT(mc->std_dev(), 2 * s * std::sqrt(q.lo / kN));
  EXPECT_LT(mc->std_dev(), 2 * s * std::sqrt(q.hi / kN));
}

TEST(MonteCarlo, SplitReciprocalDividesExactly) {
  // The hard cases are dividends whose quotient lies next to a midpoint
  // between two doubles: x = RN(M c) and its neighbours for a midpoint M
  // (a 54-bit odd significand). Random dividends and divisors besides, and
  // divisors at powers of two, where the rest of the reciprocal is zero.
  std::mt19937_64 gen(8439);
  const auto divisor = [&](int pick) -> std::uint64_t {
    switch (pick % 4) {
      case 0: return 1 + gen() % 1000;
      case 1: return 1 + gen() % (std::uint64_t{1} << 48);
      case 2: {
        const std::uint64_t c = (std::uint64_t{1} << (gen() % 48)) + gen() % 3;
        return c - 1 + (c == 1 ? 1 : 0);  // 2^k - 1, 2^k, 2^k + 1
      }
      default: return 1 + gen() % 10'000'000;
    }
  };
  int checked = 0;
  int mismatches = 0;
  const auto check = [&](double x, std::uint64_t c) {
    if (!qv::unc::split_division_exact(x) || x == 0.0) return;
    const double cd = static_cast<double>(c);
    const double expected = x / cd;
    const double got = qv::unc::divide_by_split(x, qv::unc::split_reciprocal(cd));
    ++checked;
    if (!Same(expected, got)) {
      if (++mismatches <= 5)
        ADD_FAILURE() << std::hexfloat << x << " / " << c << ": " << got << ", expected " << expected;
    }
  };
  for (int i = 0; i < 100'000; ++i) {
    const std::uint64_t c = divisor(i);
    const std::uint64_t m = (std::uint64_t{1} << 53) | (gen() & ((std::uint64_t{1} << 53) - 1)) | 1;
    const double near_midpoint = static_cast<double>(static_cast<unsigned __int128>(m) * c);
    const int scale = static_cast<int>(gen() % 1800) - 900 - 53;
    for (double x : {near_midpoint, std::nextafter(near_midpoint, 0.0), std::nextafter(near_midpoint, kInf)})
      check(std::ldexp(i % 2 ? -x : x, scale), c);
    const std::uint64_t bits = (gen() % 0x7fe0000000000000u) | (gen() & 0x8000000000000000u);
    double x;
    std::memcpy(&x, &bits, sizeof x);
    check(x, divisor(i + 1));
  }
  EXPECT_EQ(0, mismatches) << "of " << checked;
  EXPECT_GT(checked, 300'000);
  for (double c : {1.0, 3.0, 0x1p48, 0x1p48 - 1.0}) {
    EXPECT_TRUE(Same(0x1p-900 / c, qv::unc::divide_by_split(0x1p-900, qv::unc::split_reciprocal(c))));
    EXPECT_TRUE(Same(-0x1.fffffffffffffp+1023 / c,
                     qv::unc::divide_by_split(-0x1.fffffffffffffp+1023, qv::unc::split_reciprocal(c))));
  }
  EXPECT_FALSE(qv::unc::split_division_exact(0x1p-901));
  EXPECT_FALSE(qv::unc::split_division_exact(kInf));
  EXPECT_FALSE(qv::unc::split_division_exact(kNaN));
}

// The standard deviation as its formula states it, one division per sample.
double streaming_std_dev(const std::vector<double>& x) {
  double mean_acc = 0.0;
  double ssq = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double c = static_cast<double>(i + 1);
    const double delta = x[i] - mean_acc;
    mean_acc = delta / c + mean_acc;
    ssq = std::fma(x[i] - mean_acc, delta, ssq);
  }
  return std::sqrt(ssq / static_cast<double>(x.size()));
}

TEST(MonteCarlo, StdDevKeepsTheRoundingOfEveryQuotient) {
  // Inputs where one quotient rounded the other way changes the result: a
  // product with the rounded reciprocal, off in the last bit for about one
  // quotient in five, gives other bits on each of them. A large sample
  // after zeros makes one step's quotient the whole running mean; samples
  // close to it afterwards make every later squared deviation feel the
  // mean's last bit.
  const auto by_product = [](const std::vector<double>& x) {
    double mean_acc = 0.0;
    double ssq = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double delta = x[i] - mean_acc;
      mean_acc = delta * (1.0 / static_cast<double>(i + 1)) + mean_acc;
      ssq = std::fma(x[i] - mean_acc, delta, ssq);
    }
    return std::sqrt(ssq / static_cast<double>(x.size()));
  };
  std::mt19937_64 gen(1999);
  std::uniform_real_distribution<double> significand(1.0, 2.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<std::vector<double>> sensitive;
  for (int tries = 0; tries < 100'000 && sensitive.size() < 20; ++tries) {
    const std::size_t zeros = 2 + gen() % 40;
    const double big = std::ldexp(significand(gen), static_cast<int>(gen() % 40) - 20);
    std::vector<double> x(zeros, 0.0);
    x.push_back(big);
    const double level = big / static_cast<double>(x.size());
    for (int k = 0; k < 300; ++k) x.push_back(level * (1.0 + 1e-9 * normal(gen)));
    if (!Same(streaming_std_dev(x), by_product(x))) sensitive.push_back(std::move(x));
  }
  ASSERT_EQ(20u, sensitive.size());
  for (const auto& x : sensitive) EXPECT_TRUE(Same(streaming_std_dev(x), MonteCarloModel{x}.std_dev()));
}

TEST(MonteCarlo, StdDevIsTheStreamingFormulaBitForBit) {
  // However the quotients are formed, blocks, their boundaries and the
  // steps that fall back to dividing give the formula's bits: ordinary
  // spreads, a spread far below the mean (cancellation), random bit
  // patterns of every magnitude, tiny values (quotients near the subnormal
  // range), overflowing differences and non-finite samples. (One quotient's
  // last bit seldom reaches the result; the division itself is checked
  // above.)
  std::mt19937_64 gen(20240611);
  std::normal_distribution<double> normal(0.0, 1.0);
  const auto sample = [&](std::size_t n, auto f) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = f(i);
    return x;
  };
  const auto any_bits = [&](std::size_t) {
    double x;
    do {
      const std::uint64_t b = gen();
      std::memcpy(&x, &b, sizeof x);
    } while (!std::isfinite(x));
    return x;
  };
  std::vector<std::vector<double>> inputs;
  for (std::size_t n : {0, 1, 2, 3, 255, 256, 257, 1000, 70'000}) {
    inputs.push_back(sample(n, [&](std::size_t) { return 1.0 + 0.1 * normal(gen); }));
    inputs.push_back(sample(n, [&](std::size_t) { return 1e6 + 1e-4 * normal(gen); }));
    inputs.push_back(sample(n, any_bits));
  }
  inputs.push_back(sample(600, [&](std::size_t) { return 1e-280 * normal(gen); }));
  inputs.push_back(sample(600, [&](std::size_t i) { return i % 2 ? 1e-300 : -4e-302; }));
  inputs.push_back(sample(600, [&](std::size_t i) { return i % 2 ? 1.7e308 : -1.7e308; }));
  inputs.push_back(sample(600, [&](std::size_t i) { return static_cast<double>(i % 7); }));
  inputs.push_back(sample(600, [&](std::size_t i) { return i % 3 ? 0.1 : -0.0; }));
  inputs.push_back(sample(600, [&](std::size_t i) { return i == 300 ? kInf : normal(gen); }));
  inputs.push_back(sample(600, [&](std::size_t i) { return i == 299 ? kNaN : normal(gen); }));
  inputs.push_back(sample(600, [&](std::size_t i) { return i < 400 ? 5e-324 * (i % 5) : 2.0; }));
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const MonteCarloModel model{inputs[k]};
    EXPECT_TRUE(Same(streaming_std_dev(inputs[k]), model.std_dev()))
        << "input " << k << " of " << inputs[k].size() << " samples";
  }
}

TEST(MonteCarlo, MinusItselfIsIndependent) {
  const auto x = MonteCarloModel::from_mean_std(0.0, 1.0, 10'000);
  const auto d = x->combine(BinaryOp::Sub, {x->mean(), x->std_dev()});
  ASSERT_TRUE(d.has_value());
  // About sqrt(2) times the operand's spread, not 0; the ratio's standard
  // error is under 1%, so 10% is far outside what chance produces.
  const double ratio = d->std_dev() / (std::sqrt(2.0) * x->std_dev());
  EXPECT_GT(ratio, 0.9);
  EXPECT_LT(ratio, 1.1);
}

TEST(MonteCarlo, PowAndApplyFunction) {
  const MonteCarloModel x{{-2.0, 0.0, 4.0, kNaN}};
  EXPECT_TRUE(SameAll(std::vector<double>{4.0, 0.0, 16.0, kNaN}, x.pow(2.0).samples));
  EXPECT_TRUE(SameAll(std::vector<double>{2.0, 0.0, 4.0, kNaN}, x.apply_function("abs").samples));
  EXPECT_TRUE(
      SameAll(std::vector<double>{std::log(-2.0), -kInf, std::log(4.0), kNaN}, x.apply_function("log").samples));
  for (std::string_view name : {"", "ab", "ABS", "Exp", "tan"})
    EXPECT_TRUE(SameAll(x.samples, x.apply_function(name).samples)) << '"' << name << '"';
}

}  // namespace
