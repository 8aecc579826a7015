#pragma once
#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include "binding/error.hpp"

namespace qv::py {

inline constexpr std::string_view kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr std::string_view kAlreadyBorrowed = "Already borrowed";

// Per-instance borrow counter: 0 free, n > 0 shared borrows, -1 one exclusive borrow.
// Python code can re-enter a method while another is running on the same object
// (a callback, a conversion hook); the counter turns that into an error instead of
// a data race on the value.
class BorrowFlag {
 public:
  bool try_shared() noexcept {
    std::intptr_t n = count_.load(std::memory_order_relaxed);
    while (n >= 0) {
      if (count_.compare_exchange_weak(n, n + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() noexcept { count_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    std::intptr_t expected = 0;
    return count_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void release_exclusive() noexcept { count_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::intptr_t> count_{0};
};

// RAII guards; T is the value type held by the instance.
template <class T>
class SharedBorrow {
 public:
  SharedBorrow(BorrowFlag* flag, const T* value) noexcept : flag_(flag), value_(value) {}
  SharedBorrow(SharedBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), value_(o.value_) {}
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (flag_) flag_->release_shared();
  }
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

 private:
  BorrowFlag* flag_;
  const T* value_;
};

template <class T>
class ExclusiveBorrow {
 public:
  ExclusiveBorrow(BorrowFlag* flag, T* value) noexcept : flag_(flag), value_(value) {}
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), value_(o.value_) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (flag_) flag_->release_exclusive();
  }
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

 private:
  BorrowFlag* flag_;
  T* value_;
};

}  // namespace qv::py
