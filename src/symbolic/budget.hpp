#pragma once
// What one call of the engine may hold in memory at once: the nodes it builds and
// its working tables (lists, memos, orders, the records of traversals).
//
// Trees share their sub-trees, so a call on a tree of a few thousand nodes can ask
// for more memory than a machine has; no bound on one kind of work (a pass, a
// list) keeps the sum of all of them within reach. Every node and every table of the
// engine is counted as it is allocated and released, on the thread that does so,
// and a call refuses to hold more than its budget at the allocation that would pass
// it: before filling what it allocates, so a large request is refused at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace qv::sym {

// The budget of one call of Expr's methods and operators (1 GiB).
inline constexpr std::uint64_t kCallBytes = std::uint64_t{1} << 30;

// Thrown by an allocation that would take the running call past its budget. It
// unwinds the call like std::bad_alloc (which it is, for code that knows no better),
// and the binding raises it as MemoryError naming the budget.
struct OverBudget : std::bad_alloc {
  std::uint64_t requested;  // bytes the call would have held with the allocation
  std::uint64_t limit;
  OverBudget(std::uint64_t requested, std::uint64_t limit) noexcept : requested(requested), limit(limit) {}
  const char* what() const noexcept override { return "over the memory budget of a symbolic call"; }
};

namespace detail {
// Bytes this thread holds in nodes and tables of the engine (allocated here minus
// released here: it may go negative where trees made on one thread are released on
// another); what it held when the running call began, and the most it may hold
// until the call ends.
struct Holding {
  std::int64_t held = 0;
  std::int64_t base = 0;
  std::int64_t limit = std::numeric_limits<std::int64_t>::max();
};
extern constinit thread_local Holding holding;
[[noreturn]] void refuse_over_budget(std::size_t bytes);
}  // namespace detail

// `bytes` more held by the running call; refused, and not counted, past its budget.
inline void hold_bytes(std::size_t bytes) {
  detail::Holding& h = detail::holding;
  h.held += static_cast<std::int64_t>(bytes);
  if (h.held > h.limit) {
    h.held -= static_cast<std::int64_t>(bytes);
    detail::refuse_over_budget(bytes);
  }
}
inline void release_bytes(std::size_t bytes) noexcept { detail::holding.held -= static_cast<std::int64_t>(bytes); }

// For its lifetime, the running call may hold `bytes` beyond what this thread holds
// when it starts. A call within a call keeps the tighter of the two limits.
class CallBudget {
 public:
  explicit CallBudget(std::uint64_t bytes) noexcept;
  ~CallBudget() {
    detail::holding.base = outer_.base;
    detail::holding.limit = outer_.limit;
  }
  CallBudget(const CallBudget&) = delete;
  CallBudget& operator=(const CallBudget&) = delete;

 private:
  detail::Holding outer_;
};

// Python code that runs while a call polls (a signal handler, another thread) may
// run calls of its own on this thread: each has a budget of its own, whatever the
// polling call holds, and what they leave held is not the polling call's. Sets the
// account aside for the time of the poll.
class HoldingSaved {
 public:
  HoldingSaved() noexcept : saved_(detail::holding) {
    detail::holding.base = detail::holding.held;
    detail::holding.limit = std::numeric_limits<std::int64_t>::max();
  }
  ~HoldingSaved() { detail::holding = saved_; }
  HoldingSaved(const HoldingSaved&) = delete;
  HoldingSaved& operator=(const HoldingSaved&) = delete;

 private:
  detail::Holding saved_;
};

// The allocator of the engine's tables: what they take is held by the running call.
template <class T>
struct Held {
  using value_type = T;
  Held() noexcept = default;
  template <class U>
  Held(const Held<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    hold_bytes(n * sizeof(T));
    try {
      return std::allocator<T>().allocate(n);
    } catch (...) {
      release_bytes(n * sizeof(T));
      throw;
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    std::allocator<T>().deallocate(p, n);
    release_bytes(n * sizeof(T));
  }
  template <class U>
  bool operator==(const Held<U>&) const noexcept {
    return true;
  }
};

template <class T>
using HeldVector = std::vector<T, Held<T>>;

// Room for `more` entries, growing geometrically, so that a list of millions of
// entries is made room for once rather than copied at every doubling.
template <class Vector>
void make_room(Vector& v, std::size_t more) {
  if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

}  // namespace qv::sym
