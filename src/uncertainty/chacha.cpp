#include "uncertainty/chacha.hpp"

#include <bit>
#include <cstring>

namespace qv::unc {

inline namespace chacha_cpp {
namespace {

constexpr void quarter_round(ChaChaState& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d) noexcept {
  s[a] += s[b];
  s[d] ^= s[a];
  s[d] = std::rotl(s[d], 16);
  s[c] += s[d];
  s[b] ^= s[c];
  s[b] = std::rotl(s[b], 12);
  s[a] += s[b];
  s[d] ^= s[a];
  s[d] = std::rotl(s[d], 8);
  s[c] += s[d];
  s[b] ^= s[c];
  s[b] = std::rotl(s[b], 7);
}

// "expand 32-byte k" read as four little-endian words.
constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

std::uint64_t block_counter(const ChaChaState& s) noexcept { return std::uint64_t{s[12]} | std::uint64_t{s[13]} << 32; }

void set_block_counter(ChaChaState& s, std::uint64_t counter) noexcept {
  s[12] = static_cast<std::uint32_t>(counter);
  s[13] = static_cast<std::uint32_t>(counter >> 32);
}

void portable_blocks(const ChaChaState& input, unsigned rounds, std::uint64_t counter, std::uint32_t* out,
                     std::size_t blocks) noexcept {
  ChaChaState s = input;
  for (std::size_t k = 0; k < blocks; ++k) {
    set_block_counter(s, counter + k);
    const ChaChaState block = chacha_block(s, rounds);
    std::memcpy(out + 16 * k, block.data(), sizeof block);
  }
}

// ------------------------------------------------------------- lane kernels
//
// Several blocks side by side: vector x[w] holds word w of consecutive
// blocks, one block per lane, so every quarter round is the scalar one done
// on all lanes at once. The kernels are written once over GCC's generic
// vectors and inlined into functions compiled for the instruction set they
// are meant for, which decides the instructions they become.

using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using U32x8 = std::uint32_t __attribute__((vector_size(32)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));
using U8x32 = std::uint8_t __attribute__((vector_size(32)));

// Vectors are passed by reference: a 256-bit vector by value would be passed
// differently in code compiled with and without AVX.
template <int N, class V>
[[gnu::always_inline]] inline void rotl_by_shifts(V& v) noexcept {
  v = (v << N) | (v >> (32 - N));
}

// Rotations by 16 and 8 move whole bytes: a shuffle is one instruction where
// the processor has one (16-bit shuffles in SSE2, byte shuffles in AVX2).
[[gnu::always_inline]] inline void rotl16(U32x4& v) noexcept {
  v = reinterpret_cast<U32x4>(__builtin_shuffle(reinterpret_cast<U16x8>(v), U16x8{1, 0, 3, 2, 5, 4, 7, 6}));
}
[[gnu::always_inline]] inline void rotl8(U32x4& v) noexcept { rotl_by_shifts<8>(v); }

[[gnu::always_inline]] inline void rotl16(U32x8& v) noexcept {
  v = reinterpret_cast<U32x8>(__builtin_shuffle(reinterpret_cast<U8x32>(v),
                                                U8x32{2,  3,  0,  1,  6,  7,  4,  5,  10, 11, 8,  9,  14, 15, 12, 13,
                                                      18, 19, 16, 17, 22, 23, 20, 21, 26, 27, 24, 25, 30, 31, 28, 29}));
}
[[gnu::always_inline]] inline void rotl8(U32x8& v) noexcept {
  v = reinterpret_cast<U32x8>(__builtin_shuffle(reinterpret_cast<U8x32>(v),
                                                U8x32{3,  0,  1,  2,  7,  4,  5,  6,  11, 8,  9,  10, 15, 12, 13, 14,
                                                      19, 16, 17, 18, 23, 20, 21, 22, 27, 24, 25, 26, 31, 28, 29, 30}));
}

template <class V>
[[gnu::always_inline]] inline void lane_quarter_round(V& a, V& b, V& c, V& d) noexcept {
  a += b;
  d ^= a;
  rotl16(d);
  c += d;
  b ^= c;
  rotl_by_shifts<12>(b);
  a += b;
  d ^= a;
  rotl8(d);
  c += d;
  b ^= c;
  rotl_by_shifts<7>(b);
}

// Shuffle masks that transpose 4 x 4 words inside every 128-bit part of a
// vector (the unpack instructions of SSE2 and AVX2).
template <class V>
struct TransposeMasks;
template <>
struct TransposeMasks<U32x4> {
  static constexpr U32x4 lo32{0, 4, 1, 5}, hi32{2, 6, 3, 7};
  static constexpr U32x4 lo64{0, 1, 4, 5}, hi64{2, 3, 6, 7};
};
template <>
struct TransposeMasks<U32x8> {
  static constexpr U32x8 lo32{0, 8, 1, 9, 4, 12, 5, 13}, hi32{2, 10, 3, 11, 6, 14, 7, 15};
  static constexpr U32x8 lo64{0, 1, 8, 9, 4, 5, 12, 13}, hi64{2, 3, 10, 11, 6, 7, 14, 15};
};

// Blocks counter .. counter + lanes - 1 of `input`, written in keystream order.
template <class V>
[[gnu::always_inline]] inline void lane_blocks(const ChaChaState& input, unsigned rounds, std::uint64_t counter,
                                               std::uint32_t* out) noexcept {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(std::uint32_t);
  std::uint32_t counter_lo[kLanes];
  std::uint32_t counter_hi[kLanes];
  for (std::size_t j = 0; j < kLanes; ++j) {
    counter_lo[j] = static_cast<std::uint32_t>(counter + j);
    counter_hi[j] = static_cast<std::uint32_t>((counter + j) >> 32);
  }
  V start[16];
  for (std::size_t w = 0; w < 16; ++w) start[w] = V{} + input[w];
  std::memcpy(&start[12], counter_lo, sizeof counter_lo);
  std::memcpy(&start[13], counter_hi, sizeof counter_hi);
  V x[16];
  for (std::size_t w = 0; w < 16; ++w) x[w] = start[w];
  for (unsigned r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      lane_quarter_round(x[0], x[4], x[8], x[12]);
      lane_quarter_round(x[1], x[5], x[9], x[13]);
      lane_quarter_round(x[2], x[6], x[10], x[14]);
      lane_quarter_round(x[3], x[7], x[11], x[15]);
    } else {
      lane_quarter_round(x[0], x[5], x[10], x[15]);
      lane_quarter_round(x[1], x[6], x[11], x[12]);
      lane_quarter_round(x[2], x[7], x[8], x[13]);
      lane_quarter_round(x[3], x[4], x[9], x[14]);
    }
  }
  for (std::size_t w = 0; w < 16; ++w) x[w] += start[w];

  // Words 4g .. 4g+3 of four blocks per 128-bit part: after the transpose,
  // part h of u[k] is that run of words of block 4h + k.
  using M = TransposeMasks<V>;
  for (std::size_t g = 0; g < 4; ++g) {
    const V t0 = __builtin_shuffle(x[4 * g], x[4 * g + 1], M::lo32);
    const V t1 = __builtin_shuffle(x[4 * g], x[4 * g + 1], M::hi32);
    const V t2 = __builtin_shuffle(x[4 * g + 2], x[4 * g + 3], M::lo32);
    const V t3 = __builtin_shuffle(x[4 * g + 2], x[4 * g + 3], M::hi32);
    const V u[4] = {__builtin_shuffle(t0, t2, M::lo64), __builtin_shuffle(t0, t2, M::hi64),
                    __builtin_shuffle(t1, t3, M::lo64), __builtin_shuffle(t1, t3, M::hi64)};
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t h = 0; h < kLanes / 4; ++h)
        std::memcpy(out + (4 * h + k) * 16 + 4 * g, reinterpret_cast<const unsigned char*>(&u[k]) + 16 * h, 16);
  }
}

void four_lane_blocks(const ChaChaState& input, unsigned rounds, std::uint32_t* out, std::size_t blocks) noexcept {
  const std::uint64_t counter = block_counter(input);
  std::size_t k = 0;
  for (; k + 4 <= blocks; k += 4) lane_blocks<U32x4>(input, rounds, counter + k, out + 16 * k);
  portable_blocks(input, rounds, counter + k, out + 16 * k, blocks - k);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void eight_lane_blocks(const ChaChaState& input, unsigned rounds, std::uint32_t* out,
                                               std::size_t blocks) noexcept {
  const std::uint64_t counter = block_counter(input);
  std::size_t k = 0;
  for (; k + 8 <= blocks; k += 8) lane_blocks<U32x8>(input, rounds, counter + k, out + 16 * k);
  for (; k + 4 <= blocks; k += 4) lane_blocks<U32x4>(input, rounds, counter + k, out + 16 * k);
  portable_blocks(input, rounds, counter + k, out + 16 * k, blocks - k);
}
#endif

}  // namespace
}  // namespace chacha_cpp

ChaChaState chacha_block(const ChaChaState& input, unsigned rounds) noexcept {
  ChaChaState s = input;
  for (unsigned r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      quarter_round(s, 0, 4, 8, 12);
      quarter_round(s, 1, 5, 9, 13);
      quarter_round(s, 2, 6, 10, 14);
      quarter_round(s, 3, 7, 11, 15);
    } else {
      quarter_round(s, 0, 5, 10, 15);
      quarter_round(s, 1, 6, 11, 12);
      quarter_round(s, 2, 7, 8, 13);
      quarter_round(s, 3, 4, 9, 14);
    }
  }
  for (std::size_t i = 0; i < s.size(); ++i) s[i] += input[i];
  return s;
}

bool chacha_kernel_available(ChaChaKernel kernel) noexcept {
  switch (kernel) {
    case ChaChaKernel::Portable:
    case ChaChaKernel::FourLane: return true;
    case ChaChaKernel::EightLane:
#if defined(__x86_64__)
      // Also checks that the operating system saves the 256-bit registers.
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

ChaChaKernel chacha_best_kernel() noexcept {
  static const ChaChaKernel best =
      chacha_kernel_available(ChaChaKernel::EightLane) ? ChaChaKernel::EightLane : ChaChaKernel::FourLane;
  return best;
}

void chacha_blocks(ChaChaKernel kernel, const ChaChaState& input, unsigned rounds,
                   std::span<std::uint32_t> out) noexcept {
  const std::size_t blocks = out.size() / 16;
  switch (kernel) {
    case ChaChaKernel::Portable: portable_blocks(input, rounds, block_counter(input), out.data(), blocks); return;
    case ChaChaKernel::FourLane: four_lane_blocks(input, rounds, out.data(), blocks); return;
    case ChaChaKernel::EightLane:
#if defined(__x86_64__)
      eight_lane_blocks(input, rounds, out.data(), blocks);
      return;
#else
      break;
#endif
  }
  portable_blocks(input, rounds, block_counter(input), out.data(), blocks);
}

void chacha_blocks(const ChaChaState& input, unsigned rounds, std::span<std::uint32_t> out) noexcept {
  chacha_blocks(chacha_best_kernel(), input, rounds, out);
}

ChaCha12Rng::ChaCha12Rng(const Key& key) noexcept {
  for (std::size_t i = 0; i < kSigma.size(); ++i) input_[i] = kSigma[i];
  // Key bytes are taken little-endian regardless of the host's byte order,
  // so a given key yields the same stream everywhere.
  for (std::size_t i = 0; i < 8; ++i) {
    input_[4 + i] = std::uint32_t{key[4 * i]} | std::uint32_t{key[4 * i + 1]} << 8 |
                    std::uint32_t{key[4 * i + 2]} << 16 | std::uint32_t{key[4 * i + 3]} << 24;
  }
  // input_[12..15]: counter 0 and the zero nonce, from value-initialisation.
}

void ChaCha12Rng::refill() noexcept {
  chacha_blocks(input_, kRounds, buffer_);
  // The 64-bit counter wraps only after 2^70 bytes, which no process will draw.
  set_block_counter(input_, block_counter(input_) + kBufferBlocks);
  next_word_ = 0;
}

}  // namespace qv::unc
