/*
 * Keeps each thread's byte account, and the per-call base and limit that hold_bytes checks
 * against.
 */
#include "symbolic/budget.hpp"

#include <algorithm>

namespace qv::sym {

namespace detail {

constinit thread_local Holding holding;

void refuse_over_budget(std::size_t bytes) {
  const Holding& h = holding;
  throw OverBudget(static_cast<std::uint64_t>(std::max<std::int64_t>(h.held - h.base, 0)) + bytes,
                   static_cast<std::uint64_t>(h.limit - h.base));
}

}  // namespace detail

CallBudget::CallBudget(std::uint64_t bytes) noexcept : outer_(detail::holding) {
  detail::Holding& h = detail::holding;
  const auto room = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max() / 4));
  // Only a tighter limit is taken: with held 90, outer limit 100 and room 50, the test 90 <= 50
  // fails, so the outer base and limit stay.
  if (h.held <= h.limit - room) {
    h.base = h.held;
    h.limit = h.held + room;
  }
}

}  // namespace qv::sym
