#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>

#include "uncertainty/chacha.hpp"

namespace qv::unc {

// Where a generator gets its keys from. The process uses os_seed; tests pass
// a deterministic source to make reseeding observable.
using SeedSource = ChaCha12Rng::Key (*)();

// 32 bytes from the operating system's random source. There is no sensible
// way to continue without entropy, so a failure prints the cause and the
// source location to stderr and aborts the process.
ChaCha12Rng::Key os_seed();

// ChaCha12 that takes a fresh key from its source on construction and again
// after every 64 KiB of output, so a leaked state exposes at most that much
// of the stream.
class ReseedingChaCha12Rng {
 public:
  using result_type = ChaCha12Rng::result_type;

  static constexpr std::uint64_t kReseedAfterBytes = 64 * 1024;
  // Keys are switched only between two buffers of blocks, never inside one.
  static_assert(kReseedAfterBytes % ChaCha12Rng::kBufferBytes == 0);

  explicit ReseedingChaCha12Rng(SeedSource source);

  static constexpr result_type min() noexcept { return ChaCha12Rng::min(); }
  static constexpr result_type max() noexcept { return ChaCha12Rng::max(); }

  // Checks for a fork on every call.
  result_type operator()();

  // A run of draws on this thread, for bulk users. It checks for a fork once
  // when made (a fork by another thread cannot come in between: the child
  // does not have this thread), keeps its position in the buffered keystream
  // to itself and hands it back when destroyed. While it exists the
  // generator must not be used otherwise. Same outputs as operator().
  class Draws {
   public:
    using result_type = ReseedingChaCha12Rng::result_type;

    explicit Draws(ReseedingChaCha12Rng& rng);
    ~Draws();
    Draws(const Draws&) = delete;
    Draws& operator=(const Draws&) = delete;

    static constexpr result_type min() noexcept { return ReseedingChaCha12Rng::min(); }
    static constexpr result_type max() noexcept { return ReseedingChaCha12Rng::max(); }

    result_type operator()() {
      if (next_ == end_) [[unlikely]]
        next_buffer();
      const std::uint64_t lo = next_[0];
      const std::uint64_t hi = next_[1];
      next_ += 2;
      return lo | hi << 32;
    }

   private:
    void take_unread() noexcept;
    void hand_back() noexcept;
    void next_buffer();

    ReseedingChaCha12Rng& rng_;
    const std::uint32_t* start_;
    const std::uint32_t* next_;
    const std::uint32_t* end_;
  };

 private:
  void reseed_if_forked();
  // Refills the engine's buffer, first taking the next key once the current
  // one has given 64 KiB.
  void refill();
  void reseed();

  SeedSource source_;
  ChaCha12Rng engine_;
  std::uint64_t bytes_since_seed_ = 0;
  // A forked child inherits its parent's generator state; seeding again after a
  // fork keeps worker processes from drawing the very same "random" samples.
  std::uint64_t fork_generation_;
};

// The calling thread's own generator, seeded from os_seed on the thread's
// first call. Never share the reference with another thread.
ReseedingChaCha12Rng& thread_rng();

// A standard normal variate (ziggurat method).
double standard_normal(ReseedingChaCha12Rng& rng);
double standard_normal();  // from thread_rng()

// out[i] = z_i * sd + mean for fresh variates z_i, in index order. The product
// is rounded before the sum; a negative sd mirrors the samples around mean.
void fill_normal(ReseedingChaCha12Rng& rng, std::span<double> out, double mean, double sd);

// Large draws go to the worker pool in pieces. Counts below kPoolDrawMin stay
// on the calling thread, where waking the pool would cost more than it saves;
// pieces of kPoolDrawPiece samples are long enough to pay for their
// scheduling and short enough to keep every worker busy to the end.
inline constexpr std::size_t kPoolDrawMin = std::size_t{1} << 15;
inline constexpr std::size_t kPoolDrawPiece = std::size_t{1} << 13;

// Into how many pieces a draw of n samples is cut: one below kPoolDrawMin
// (none for n == 0), otherwise ceil(n / kPoolDrawPiece).
std::size_t draw_piece_count(std::size_t n) noexcept;

// Calls body(begin, end, rng) once for each piece [begin, end) of [0, n),
// in no particular order and possibly at the same time, with rng the
// generator of the thread that runs the piece (the calling thread's own, or a
// pool worker's own). The pieces cover [0, n) exactly once.
void for_each_draw_piece(std::size_t n,
                         const std::function<void(std::size_t, std::size_t, ReseedingChaCha12Rng&)>& body);

// fill_normal over the whole span, large spans drawn on the worker pool.
void fill_normal(std::span<double> out, double mean, double sd);

}  // namespace qv::unc
