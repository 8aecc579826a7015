#include "symbolic/marks.hpp"

namespace qv::sym::detail {

std::atomic<std::uint64_t> latest_mark_writer[2] = {0, 0};

std::uint64_t fresh_mark_owner() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qv::sym::detail
