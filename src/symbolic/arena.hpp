#pragma once
// Memory for the many small parts of one structure that lives as long as one
// operation (the nodes of a text order's sequence, its entries): taken from large
// blocks and given back all at once, so that a structure of millions of parts is
// released by freeing a few hundred blocks rather than millions of parts.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "symbolic/budget.hpp"

namespace qv::sym {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (std::byte* b : blocks_) Held<std::byte>().deallocate(b, kBlock);
  }

  void* take(std::size_t bytes, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (blocks_.empty() || at + bytes > kBlock) {
      if (bytes > kBlock) throw std::bad_alloc();  // the parts are small
      if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size() + 1);
      blocks_.push_back(Held<std::byte>().allocate(kBlock));
      at = 0;
    }
    used_ = at + bytes;
    return blocks_.back() + at;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  HeldVector<std::byte*> blocks_;
  std::size_t used_ = 0;
};

// An allocator from an arena: what it gives back stays taken until the arena goes.
template <class T>
struct ArenaAllocator {
  using value_type = T;
  Arena* arena;
  explicit ArenaAllocator(Arena* a) noexcept : arena(a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}
  T* allocate(std::size_t n) { return static_cast<T*>(arena->take(n * sizeof(T), alignof(T))); }
  void deallocate(T*, std::size_t) noexcept {}
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena == other.arena;
  }
};

// An object whose destructor is never run: for a structure whose memory is all in an
// arena and whose parts hold nothing else, releasing the arena releases it, without
// the walk over millions of parts its destructor would make.
template <class T>
class Abandoned {
 public:
  template <class... Args>
  explicit Abandoned(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  Abandoned(const Abandoned&) = delete;
  Abandoned& operator=(const Abandoned&) = delete;
  T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() noexcept { return &**this; }
  // Abandons the object and makes a new one in its place.
  template <class... Args>
  void renew(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qv::sym
