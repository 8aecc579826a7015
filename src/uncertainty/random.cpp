#include "uncertainty/random.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>

#include <atomic>

#include <pthread.h>
#include <sys/random.h>

#include <boost/random/normal_distribution.hpp>

#include "support/worker_pool.hpp"

namespace qv::unc {

inline namespace random_cpp {
namespace {

[[noreturn]] void die_without_entropy(int err, std::source_location where = std::source_location::current()) {
  std::fprintf(stderr,
               "%s:%u: %s: the operating system's random source failed while "
               "seeding a thread's random generator: %s\n",
               where.file_name(), static_cast<unsigned>(where.line()), where.function_name(), std::strerror(err));
  std::abort();
}

std::atomic<std::uint64_t> fork_generation{0};

std::uint64_t current_fork_generation() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return fork_generation.load(std::memory_order_relaxed);
}

double unit_normal(ReseedingChaCha12Rng::Draws& bits) {
  // Boost's normal_distribution has used the ziggurat method since 1.56; it
  // keeps no state between calls, so a fresh one per draw costs nothing.
  return boost::random::normal_distribution<double>()(bits);
}

}  // namespace
}  // namespace random_cpp

ChaCha12Rng::Key os_seed() {
  ChaCha12Rng::Key key{};
  std::size_t filled = 0;
  while (filled < key.size()) {
    // Flags 0: block until the kernel's pool is initialised rather than
    // accept a guessable early-boot seed.
    const ssize_t got = getrandom(key.data() + filled, key.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      die_without_entropy(errno);
    }
    if (got == 0) die_without_entropy(EIO);  // would otherwise spin forever
    filled += static_cast<std::size_t>(got);
  }
  return key;
}

ReseedingChaCha12Rng::ReseedingChaCha12Rng(SeedSource source)
    : source_(source), engine_(source()), fork_generation_(current_fork_generation()) {}

void ReseedingChaCha12Rng::reseed() {
  engine_ = ChaCha12Rng(source_());
  bytes_since_seed_ = 0;
}

void ReseedingChaCha12Rng::reseed_if_forked() {
  const std::uint64_t generation = current_fork_generation();
  if (generation != fork_generation_) [[unlikely]] {
    // Whatever is left in the buffer is the parent's too: it goes with the key.
    reseed();
    fork_generation_ = generation;
  }
}

void ReseedingChaCha12Rng::refill() {
  if (bytes_since_seed_ >= kReseedAfterBytes) reseed();
  bytes_since_seed_ += ChaCha12Rng::kBufferBytes;
  engine_.refill();
}

ReseedingChaCha12Rng::result_type ReseedingChaCha12Rng::operator()() {
  reseed_if_forked();
  if (engine_.exhausted()) refill();
  return engine_();
}

ReseedingChaCha12Rng::Draws::Draws(ReseedingChaCha12Rng& rng) : rng_(rng) {
  rng_.reseed_if_forked();
  take_unread();
}

ReseedingChaCha12Rng::Draws::~Draws() { hand_back(); }

void ReseedingChaCha12Rng::Draws::hand_back() noexcept {
  rng_.engine_.mark_read(static_cast<std::size_t>(next_ - start_));
  start_ = next_;
}

void ReseedingChaCha12Rng::Draws::take_unread() noexcept {
  const auto unread = rng_.engine_.unread_words();
  start_ = next_ = unread.data();
  end_ = unread.data() + unread.size();
}

void ReseedingChaCha12Rng::Draws::next_buffer() {
  hand_back();
  rng_.refill();
  take_unread();
}

ReseedingChaCha12Rng& thread_rng() {
  thread_local ReseedingChaCha12Rng rng(os_seed);
  return rng;
}

double standard_normal(ReseedingChaCha12Rng& rng) {
  ReseedingChaCha12Rng::Draws bits(rng);
  return unit_normal(bits);
}

double standard_normal() { return standard_normal(thread_rng()); }

void fill_normal(ReseedingChaCha12Rng& rng, std::span<double> out, double mean, double sd) {
  ReseedingChaCha12Rng::Draws bits(rng);
  // Variates first, scaled in a second pass while still in the first-level
  // cache: the ziggurat's loop then keeps everything it needs in registers.
  constexpr std::size_t kStride = 256;
  for (std::size_t begin = 0; begin < out.size(); begin += kStride) {
    const std::span<double> run = out.subspan(begin, std::min(kStride, out.size() - begin));
    for (double& x : run) x = unit_normal(bits);
    for (double& x : run) {
      const double scaled = x * sd;
      x = scaled + mean;
    }
  }
}

std::size_t draw_piece_count(std::size_t n) noexcept {
  if (n == 0) return 0;
  if (n < kPoolDrawMin) return 1;
  return n / kPoolDrawPiece + (n % kPoolDrawPiece != 0 ? 1 : 0);
}

void for_each_draw_piece(std::size_t n,
                         const std::function<void(std::size_t, std::size_t, ReseedingChaCha12Rng&)>& body) {
  const std::size_t pieces = draw_piece_count(n);
  if (pieces == 1) {
    body(0, n, thread_rng());
    return;
  }
  // Each piece uses the generator of the thread that runs it, so no
  // generator is ever shared and none needs a lock.
  run_on_pool(pieces, [&](std::size_t piece) {
    const std::size_t begin = piece * kPoolDrawPiece;
    const std::size_t end = begin + kPoolDrawPiece < n ? begin + kPoolDrawPiece : n;
    body(begin, end, thread_rng());
  });
}

void fill_normal(std::span<double> out, double mean, double sd) {
  for_each_draw_piece(out.size(), [&](std::size_t begin, std::size_t end, ReseedingChaCha12Rng& rng) {
    fill_normal(rng, out.subspan(begin, end - begin), mean, sd);
  });
}

}  // namespace qv::unc
