#include "support/worker_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace qv {
inline namespace worker_pool_cpp {
namespace {

constexpr std::size_t kWorkerStackBytes = std::size_t{2} << 20;

std::optional<std::uint64_t> parse_count(const char* text) noexcept {
  if (!text) return std::nullopt;
  const char* first = text;
  const char* last = text + std::strlen(text);
  if (first != last && *first == '+') ++first;
  if (first == last) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value, 10);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

std::size_t processor_count() noexcept {
  int n = oneapi::tbb::info::default_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

struct Pool {
  explicit Pool(std::size_t threads)
      : size(threads),
        stack(oneapi::tbb::global_control::thread_stack_size, kWorkerStackBytes),
        // Without this the scheduler never runs more threads than processors,
        // whatever the arena asks for.
        parallelism(oneapi::tbb::global_control::max_allowed_parallelism, threads),
        arena(static_cast<int>(threads)),
        owner(getpid()) {}
  std::size_t size;
  oneapi::tbb::global_control stack;
  oneapi::tbb::global_control parallelism;
  oneapi::tbb::task_arena arena;
  pid_t owner;  // workers do not survive fork(): a child runs everything itself
};

Pool& pool() {
  // Kept for the process on purpose: never destroyed, so no worker is joined at exit.
  static Pool* p = new Pool(pool_size());
  return *p;
}

}  // namespace
}  // namespace worker_pool_cpp

std::size_t pool_size_from_env(const char* num_threads, const char* rs_num_cpus, std::size_t processors) noexcept {
  std::optional<std::uint64_t> count = parse_count(num_threads);
  if (!count) count = parse_count(rs_num_cpus);
  // A pool of no threads cannot run anything: 0 means the processor count.
  const std::uint64_t n = count && *count != 0 ? *count : std::max<std::size_t>(processors, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxPoolThreads));
}

std::size_t pool_size() {
  static const std::size_t n =
      pool_size_from_env(std::getenv("RAYON_NUM_THREADS"), std::getenv("RAYON_RS_NUM_CPUS"), processor_count());
  return n;
}

void run_on_pool(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  if (n == 1 || pool_size() == 1 || pool().owner != getpid()) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  pool().arena.execute([&] { oneapi::tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { body(i); }); });
}

}  // namespace qv
