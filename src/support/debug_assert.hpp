#pragma once
// QV_DEBUG_ASSERT(condition): an invariant the code keeps by itself, checked where
// QV_DEBUG_CHECKS is defined (the build of the core that the C++ tests run against)
// or NDEBUG is not, and compiled out of the extension. Never for what a caller
// passes: that is checked always, and refused with an error.
#include <cstdio>
#include <cstdlib>

#if defined(QV_DEBUG_CHECKS) || !defined(NDEBUG)
#define QV_DEBUG_CHECKING 1
#define QV_DEBUG_ASSERT(...) \
  ((__VA_ARGS__) ? static_cast<void>(0) : ::qv::debug_assert_failed(#__VA_ARGS__, __FILE__, __LINE__))
#else
#define QV_DEBUG_CHECKING 0
#define QV_DEBUG_ASSERT(...) static_cast<void>(0)
#endif

namespace qv {

// For checks that need a loop: `if constexpr (kDebugChecks)`.
inline constexpr bool kDebugChecks = QV_DEBUG_CHECKING;

[[noreturn]] inline void debug_assert_failed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

}  // namespace qv
