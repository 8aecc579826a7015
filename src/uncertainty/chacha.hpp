#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace qv::unc {

// Sixteen 32-bit words: four constants, eight key words, then counter and
// nonce words. Callers lay out the last four words themselves.
using ChaChaState = std::array<std::uint32_t, 16>;

// Runs `rounds` ChaCha rounds over `input` (column rounds on even steps,
// diagonal rounds on odd steps) and adds the input back word by word.
// Any count is accepted; 20 and 12 are the usual ones.
ChaChaState chacha_block(const ChaChaState& input, unsigned rounds) noexcept;

// How several blocks are computed at once. Every kernel gives the same words;
// they differ only in speed and in what the processor must support.
enum class ChaChaKernel {
  Portable,   // one block after another, plain integer code
  FourLane,   // four blocks side by side in 128-bit vectors (SSE2 on x86-64)
  EightLane,  // eight blocks side by side in 256-bit vectors (AVX2, x86-64 only)
};

bool chacha_kernel_available(ChaChaKernel kernel) noexcept;
// The fastest kernel this processor runs, chosen once per process.
ChaChaKernel chacha_best_kernel() noexcept;

// out.size() / 16 consecutive blocks (out.size() must be a multiple of 16):
// block k is chacha_block of `input` with words 12 (low) and 13 (high), read
// as one 64-bit counter, advanced by k. The words are written in keystream
// order, block after block.
void chacha_blocks(const ChaChaState& input, unsigned rounds, std::span<std::uint32_t> out) noexcept;
// The same with a given kernel, which must be available.
void chacha_blocks(ChaChaKernel kernel, const ChaChaState& input, unsigned rounds,
                   std::span<std::uint32_t> out) noexcept;

// ChaCha12 keystream as a UniformRandomBitGenerator: 256-bit key, 64-bit
// block counter starting at 0 (words 12 and 13), nonce fixed at zero.
// Each output is two consecutive keystream words, the first in the low half,
// so the outputs read as the keystream bytes in little-endian order.
class ChaCha12Rng {
 public:
  using result_type = std::uint64_t;
  using Key = std::array<std::uint8_t, 32>;

  static constexpr unsigned kRounds = 12;
  // Blocks computed per refill: enough for the widest kernel to run whole
  // passes, small enough to stay in the first-level cache.
  static constexpr std::size_t kBufferBlocks = 16;
  static constexpr std::size_t kBufferBytes = kBufferBlocks * 64;

  explicit ChaCha12Rng(const Key& key) noexcept;

  static constexpr result_type min() noexcept { return 0; }
  static constexpr result_type max() noexcept { return std::numeric_limits<result_type>::max(); }

  result_type operator()() noexcept {
    if (exhausted()) [[unlikely]]
      refill();
    const std::uint64_t lo = buffer_[next_word_];
    const std::uint64_t hi = buffer_[next_word_ + 1];
    next_word_ += 2;
    return lo | hi << 32;
  }

  // True when the next output needs a new buffer of blocks.
  bool exhausted() const noexcept { return next_word_ == buffer_.size(); }

  // For readers that keep their own position, which the compiler can hold
  // in a register where this object's position has to go through memory:
  // the buffered words not yet read (an even count), and how many of them
  // were read since, to be reported before the engine is used again.
  std::span<const std::uint32_t> unread_words() const noexcept { return std::span(buffer_).subspan(next_word_); }
  void mark_read(std::size_t words) noexcept { next_word_ += words; }

  // Computes the next buffer of blocks; whatever was unread is dropped.
  void refill() noexcept;

 private:
  ChaChaState input_{};
  std::array<std::uint32_t, kBufferBlocks * 16> buffer_{};
  std::size_t next_word_ = buffer_.size();  // empty buffer: refill on first use
};

}  // namespace qv::unc
