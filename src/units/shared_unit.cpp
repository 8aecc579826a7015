#include "units/shared_unit.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "support/try.hpp"

namespace qv::units {

struct SharedUnitAccess {
  static std::uintptr_t address(const SharedUnit& u) noexcept { return reinterpret_cast<std::uintptr_t>(u.block_); }
};

SharedUnit::SharedUnit(UnitValue value) {
  if (!value.dimensions.empty()) block_ = new Block(std::move(value));
}

const UnitValue& SharedUnit::empty_value() noexcept {
  static const UnitValue empty{};
  return empty;
}

inline namespace shared_unit_cpp {
namespace {

// Small, per thread, and replaced on collision: a miss costs one more stored
// value, never a wrong one. A thread keeps this many shared values and this many
// remembered results (each with its operands), released when the thread ends.
constexpr std::size_t kSlots = 64;
// Units of more entries than any physical unit has (built from large dictionaries)
// are neither remembered nor kept: a thread would otherwise hold on to megabytes
// of units its program has long released.
constexpr std::size_t kLargestRemembered = 16;

std::size_t slot_of(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return static_cast<std::size_t>(h % kSlots);
}

// Order-dependent, unlike the id: two orders of one unit land in different slots
// (almost always), so a list that alternates them still shares both values.
std::uint64_t order_hash(const UnitValue& value) noexcept {
  std::uint64_t h = value.id;
  for (const DimensionMap::Entry& e : value.dimensions) {
    const std::string& n = e.name;
    const std::uint64_t shape = n.size() ^ (n.empty() ? 0 : static_cast<unsigned char>(n.front()) << 8) ^
                                (n.empty() ? 0 : static_cast<unsigned char>(n.back()) << 16);
    h = (h ^ shape) * 0x100000001B3ull;
  }
  return h;
}

// The same entries in the same order: the one case in which two holders may share.
bool same_order_and_entries(const UnitValue& a, const UnitValue& b) noexcept {
  if (a.id != b.id || a.dimensions.size() != b.dimensions.size()) return false;
  auto it = b.dimensions.begin();
  for (const DimensionMap::Entry& e : a.dimensions) {
    if (e.exponent != it->exponent || e.name != it->name) return false;
    ++it;
  }
  return true;
}

enum class Op : std::uint8_t { None, Mul, Div, Pow };

// A remembered result. The operands are held, not only their addresses: a freed
// value's address could otherwise come back holding other entries.
struct Remembered {
  Op op = Op::None;
  SharedUnit left, right;
  RationalExponent power{0, 1};
  SharedUnit result;
};

struct ThreadUnits {
  std::array<SharedUnit, kSlots> shared;
  std::array<Remembered, kSlots> results;
};

ThreadUnits& thread_units() {
  thread_local ThreadUnits units;
  return units;
}

template <class V>
SharedUnit share(V&& value) {
  if (value.dimensions.empty()) return SharedUnit();
  if (value.dimensions.size() > kLargestRemembered) return SharedUnit(UnitValue(std::forward<V>(value)));
  SharedUnit& slot = thread_units().shared[slot_of(order_hash(value))];
  if (!same_order_and_entries(slot.get(), value)) slot = SharedUnit(UnitValue(std::forward<V>(value)));
  return slot;
}

template <class Compute>
std::expected<SharedUnit, RatioError> remembered(Op op, const SharedUnit& left, const SharedUnit& right,
                                                 RationalExponent power, Compute compute) {
  Remembered* entry = nullptr;
  if (left->dimensions.size() <= kLargestRemembered && right->dimensions.size() <= kLargestRemembered) {
    const std::uint64_t key = SharedUnitAccess::address(left) * 0x9E3779B97F4A7C15ull ^
                              SharedUnitAccess::address(right) * 0xC2B2AE3D27D4EB4Full ^
                              static_cast<std::uint64_t>(power.numerator) * 0x165667B19E3779F9ull ^
                              static_cast<std::uint64_t>(power.denominator) ^ static_cast<std::uint64_t>(op);
    entry = &thread_units().results[slot_of(key)];
    if (entry->op == op && entry->left.shares_value_with(left) && entry->right.shares_value_with(right) &&
        entry->power == power)
      return entry->result;
  }
  QV_TRY_ASSIGN(UnitValue value, compute());
  SharedUnit result = share(std::move(value));
  if (entry) *entry = Remembered{op, left, right, power, result};
  return result;
}

}  // namespace
}  // namespace shared_unit_cpp

SharedUnit share_unit(const UnitValue& value) { return share(value); }
SharedUnit share_unit(UnitValue&& value) { return share(std::move(value)); }

std::expected<SharedUnit, RatioError> shared_unit_mul(const SharedUnit& left, const SharedUnit& right) {
  // A product with the dimensionless unit copies the left map unchanged.
  if (right.dimensionless()) return left;
  return remembered(Op::Mul, left, right, {0, 1}, [&] { return unit_mul(*left, *right); });
}

std::expected<SharedUnit, RatioError> shared_unit_div(const SharedUnit& left, const SharedUnit& right) {
  if (right.dimensionless()) return left;
  return remembered(Op::Div, left, right, {0, 1}, [&] { return unit_div(*left, *right); });
}

std::expected<SharedUnit, RatioError> shared_unit_pow(const SharedUnit& unit, RationalExponent power) {
  return remembered(Op::Pow, unit, SharedUnit(), power, [&] { return unit_pow(*unit, power); });
}

}  // namespace qv::units
