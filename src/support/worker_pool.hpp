#pragma once
// The process-wide data-parallel pool behind the sparse products.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace qv {

inline constexpr std::size_t kMaxPoolThreads = 65535;

// The pool size from the two environment values (null when unset): the first that
// parses as an unsigned decimal number, 0 meaning `processors`; otherwise
// `processors`; never more than kMaxPoolThreads, never less than 1.
std::size_t pool_size_from_env(const char* num_threads, const char* rs_num_cpus, std::size_t processors) noexcept;

// The size the pool has, or will have once started.
std::size_t pool_size();

// Runs body(0) .. body(n - 1) and returns when all have finished; the calling
// thread takes part and waits. The pool starts on the first call with n > 1 and
// lives for the process. An exception of a body reaches the caller.
void run_on_pool(std::size_t n, const std::function<void(std::size_t)>& body);

}  // namespace qv
