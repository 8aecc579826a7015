#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <utility>

#include "units/rational.hpp"
#include "units/unit_value.hpp"

namespace qv::units {

// An immutable unit value held by reference count, for owners that are many and
// small (a quantity): a copy costs one counter increment instead of a copy of the
// map. The value is never modified once shared, so every holder sees exactly the
// entries, in exactly the order, it was given. The dimensionless unit is held
// without any allocation (a null block).
//
// Counts are atomic: a holder may be copied or released on any thread, with or
// without the interpreter lock, and the value holds nothing of Python's.
class SharedUnit {
 public:
  SharedUnit() noexcept = default;  // the dimensionless unit
  // A new block for a unit with entries; the dimensionless unit stays null.
  explicit SharedUnit(UnitValue value);

  SharedUnit(const SharedUnit& other) noexcept : block_(other.block_) { retain(); }
  SharedUnit(SharedUnit&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedUnit& operator=(SharedUnit other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedUnit() { release(); }

  const UnitValue& get() const noexcept { return block_ ? block_->value : empty_value(); }
  const UnitValue& operator*() const noexcept { return get(); }
  const UnitValue* operator->() const noexcept { return &get(); }
  // Readers that only want the value can take it as a plain unit value.
  operator const UnitValue&() const noexcept { return get(); }

  bool dimensionless() const noexcept { return !block_; }
  // The same stored value (not merely equal entries).
  bool shares_value_with(const SharedUnit& other) const noexcept { return block_ == other.block_; }

 private:
  struct Block {
    explicit Block(UnitValue v) : value(std::move(v)) {}
    std::atomic<std::uint64_t> refs{1};
    const UnitValue value;
  };
  friend struct SharedUnitAccess;

  static const UnitValue& empty_value() noexcept;
  void retain() const noexcept {
    // A new holder is made from an existing one, which keeps the block alive
    // meanwhile: nothing needs to be ordered.
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    // The last holder must see every holder's reads finished before freeing.
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
  }

  Block* block_ = nullptr;
};

// A shared value holding `value`'s entries in `value`'s order. Values recently
// shared on this thread are reused when they hold the same entries in the same
// order, so the quantities made from one unit hold one value between them.
SharedUnit share_unit(const UnitValue& value);
SharedUnit share_unit(UnitValue&& value);

// unit_mul, unit_div and unit_pow on shared values. Results are remembered per
// thread by the operands' stored values (each of which fixes its entries and
// their order), so a repeated operation hands out the value it computed before.
std::expected<SharedUnit, RatioError> shared_unit_mul(const SharedUnit& left, const SharedUnit& right);
std::expected<SharedUnit, RatioError> shared_unit_div(const SharedUnit& left, const SharedUnit& right);
std::expected<SharedUnit, RatioError> shared_unit_pow(const SharedUnit& unit, RationalExponent power);

}  // namespace qv::units
