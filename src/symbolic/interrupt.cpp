#include "symbolic/interrupt.hpp"

#include <atomic>

#include "symbolic/budget.hpp"

namespace qv::sym {
namespace detail {
thread_local std::uint32_t work_steps = 0;
}  // namespace detail

inline namespace interrupt_cpp {
namespace {
std::atomic<InterruptPoll> installed_poll{nullptr};
}  // namespace
}  // namespace interrupt_cpp

void set_interrupt_poll(InterruptPoll poll) noexcept { installed_poll.store(poll, std::memory_order_relaxed); }

std::uint32_t WorkMeter::steps() noexcept { return detail::work_steps; }

void WorkMeter::poll() {
  const InterruptPoll poll = installed_poll.load(std::memory_order_relaxed);
  if (poll == nullptr) return;
  // What the poll runs (Python code, and whatever calls it makes) is not this call's.
  bool stop;
  {
    const HoldingSaved saved;
    stop = poll();
  }
  if (stop) throw Interrupted{};
}

}  // namespace qv::sym
