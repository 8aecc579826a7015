#pragma once
// The hash tables of the engine's walks and orders, which may hold millions of
// entries within one call.
//
// One array of slots, open addressing with linear probing, no erasure: growing
// moves the entries a step at a time (it polls, interrupt.hpp), and releasing the
// table releases one array, whose entries need no memory of their own. A node-based
// table would stop for its whole rehash, and free its entries one by one.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "symbolic/budget.hpp"
#include "symbolic/interrupt.hpp"

namespace qv::sym {

template <class Key, class Value, class Hash = std::hash<Key>>
class FlatMap {
 public:
  using mapped_type = Value;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The value of `key`, or null. Valid until the next insertion.
  Value* find(const Key& key) {
    if (slots_.empty()) return nullptr;
    for (std::size_t at = home(key);; at = next(at)) {
      Slot& s = slots_[at];
      if (!s) return nullptr;
      if (s->first == key) return &s->second;
    }
  }
  const Value* find(const Key& key) const { return const_cast<FlatMap*>(this)->find(key); }

  // The value of `key`, made by `make()` if the key is new (then `second` is true).
  // The pointer is valid until the next insertion.
  template <class Make>
  std::pair<Value*, bool> try_emplace(const Key& key, Make&& make) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    for (std::size_t at = home(key);; at = next(at)) {
      Slot& s = slots_[at];
      if (!s) {
        s.emplace(key, std::forward<Make>(make)());
        ++size_;
        return {&s->second, true};
      }
      if (s->first == key) return {&s->second, false};
    }
  }
  // Inserts `key` with `value` unless the key is there; true when it was new.
  bool insert(const Key& key, Value value) {
    return try_emplace(key, [&value] { return std::move(value); }).second;
  }

  // Empties the table an entry at a time (an entry may hold the last handle of a tree).
  void clear_in_steps() {
    EntryMeter meter;
    for (Slot& s : slots_) {
      meter.next();
      s.reset();
    }
    slots_ = {};
    size_ = 0;
  }

  // Calls f(key, value) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) {
    EntryMeter meter;
    for (Slot& s : slots_) {
      meter.next();
      if (s) f(s->first, s->second);
    }
  }

 private:
  using Slot = std::optional<std::pair<Key, Value>>;

  std::size_t home(const Key& key) const {
    // Mixed again: the tables are keyed by addresses, whose low bits are alike.
    std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key));
    h ^= h >> 31;
    h *= 0x7fb5d329728ea185ULL;
    h ^= h >> 27;
    return static_cast<std::size_t>(h) & (slots_.size() - 1);
  }
  std::size_t next(std::size_t at) const noexcept { return (at + 1) & (slots_.size() - 1); }

  void grow() {
    const std::size_t capacity = slots_.empty() ? 16 : 2 * slots_.size();
    HeldVector<Slot> old;
    old.reserve(capacity);
    EntryMeter meter;
    for (std::size_t i = 0; i < capacity; ++i) {
      meter.next();
      old.emplace_back();
    }
    old.swap(slots_);
    size_ = 0;
    for (Slot& s : old) {
      meter.next();
      if (!s) continue;
      for (std::size_t at = home(s->first);; at = next(at)) {
        if (!slots_[at]) {
          slots_[at].emplace(std::move(*s));
          ++size_;
          break;
        }
      }
    }
  }

  HeldVector<Slot> slots_;
  std::size_t size_ = 0;
};

// A set of keys on the same table.
template <class Key, class Hash = std::hash<Key>>
class FlatSet {
 public:
  // True when `key` was not in the set (it is now).
  bool insert(const Key& key) { return map_.insert(key, true); }
  bool contains(const Key& key) const { return map_.find(key) != nullptr; }
  std::size_t size() const noexcept { return map_.size(); }
  template <class F>
  void for_each(F&& f) {
    map_.for_each([&f](const Key& key, bool) { f(key); });
  }

 private:
  FlatMap<Key, bool, Hash> map_;
};

}  // namespace qv::sym
