#include "units/unit_value.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "support/try.hpp"
#include "units/siphash.hpp"

namespace qv::units {

struct DimensionMapAccess {
  static DimensionMap::Storage& entries(DimensionMap& map) { return map.entries_; }
};

inline namespace unit_value_cpp {
namespace {

using Entry = DimensionMap::Entry;

// Position of a name within a map that stays unchanged while it is used.
// Units hold a handful of names, where a scan beats hashing; a map built from a
// large caller dictionary gets a hash index so that products, quotients and
// comparisons stay linear instead of quadratic.
class NameIndex {
 public:
  explicit NameIndex(const DimensionMap& map) : map_(map) {
    if (map.size() <= kScanLimit) return;
    index_.reserve(map.size());
    std::size_t position = 0;
    for (const Entry& entry : map) index_.emplace(entry.name, position++);
  }

  std::optional<std::size_t> position(std::string_view name) const {
    if (map_.size() <= kScanLimit) {
      std::size_t position = 0;
      for (const Entry& entry : map_) {
        if (entry.name == name) return position;
        ++position;
      }
      return std::nullopt;
    }
    const auto found = index_.find(name);
    if (found == index_.end()) return std::nullopt;
    return found->second;
  }

 private:
  static constexpr std::size_t kScanLimit = 16;
  const DimensionMap& map_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

void append_le64(unsigned char* out, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

std::expected<UnitValue, RatioError> combine_units(const UnitValue& left, const UnitValue& right, bool subtract) {
  const DimensionMap& base = left.dimensions;
  DimensionMap result;
  auto& out = DimensionMapAccess::entries(result);
  out.reserve(base.size() + right.dimensions.size());
  out.assign(base.begin(), base.end());

  // Names of the right operand are unique, so each left entry is settled at
  // most once and a removed name never comes back; removals are therefore
  // deferred to one order-preserving pass, and positions in `out` stay aligned
  // with those in `base` meanwhile.
  boost::container::small_vector<bool, 8> removed(base.size(), false);
  const NameIndex index(base);
  for (const Entry& entry : right.dimensions) {
    const std::optional<std::size_t> position = index.position(entry.name);
    const RationalExponent current = position ? out[*position].exponent : RationalExponent{0, 1};
    QV_TRY_ASSIGN(const RationalExponent c, ratio_reduce(current.numerator, current.denominator));
    QV_TRY_ASSIGN(const RationalExponent r, ratio_reduce(entry.exponent.numerator, entry.exponent.denominator));
    QV_TRY_ASSIGN(const RationalExponent combined, subtract ? ratio_sub(c, r) : ratio_add(c, r));
    if (combined.numerator == 0) {
      if (position) removed[*position] = true;
    } else if (position) {
      out[*position].exponent = combined;
    } else {
      out.push_back(Entry{entry.name, combined});
    }
  }

  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i < removed.size() && removed[i]) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
  return unit_from_dimensions(std::move(result));
}

}  // namespace
}  // namespace unit_value_cpp

const RationalExponent* DimensionMap::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (entry.name == name) return &entry.exponent;
  }
  return nullptr;
}

DimensionMap DimensionMap::from_entries(std::vector<Entry> entries) {
  DimensionMap map;
  if (entries.size() <= 16) {
    for (Entry& e : entries) map.insert_or_assign(e.name, e.exponent);
    return map;
  }
  // Keys view the names stored in the map, which never move: the storage is
  // reserved for every entry up front.
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(entries.size());
  map.entries_.reserve(entries.size());
  for (Entry& e : entries) {
    if (auto it = position.find(e.name); it != position.end()) {
      map.entries_[it->second].exponent = e.exponent;
      continue;
    }
    map.entries_.push_back(std::move(e));
    position.emplace(map.entries_.back().name, map.entries_.size() - 1);
  }
  return map;
}

void DimensionMap::insert_or_assign(std::string_view name, RationalExponent e) {
  for (Entry& entry : entries_) {
    if (entry.name == name) {
      entry.exponent = e;
      return;
    }
  }
  entries_.push_back(Entry{std::string(name), e});
}

bool DimensionMap::erase(std::string_view name) {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [name](const Entry& e) { return e.name == name; });
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

bool same_entries(const DimensionMap& left, const DimensionMap& right) {
  if (left.size() != right.size()) return false;
  const NameIndex index(right);
  for (const Entry& entry : left) {
    const std::optional<std::size_t> position = index.position(entry.name);
    if (!position) return false;
    const Entry& match = *(right.begin() + static_cast<std::ptrdiff_t>(*position));
    if (match.exponent != entry.exponent) return false;
  }
  return true;
}

UnitValue unit_from_dimensions(DimensionMap map) {
  std::uint64_t id = 0;
  boost::container::small_vector<unsigned char, 64> bytes;
  for (const Entry& entry : map) {
    const std::size_t n = entry.name.size();
    bytes.resize(n + 17);
    if (n != 0) std::memcpy(bytes.data(), entry.name.data(), n);
    // 0xFF never occurs in UTF-8, so it separates the name from the numbers.
    bytes[n] = 0xFF;
    append_le64(bytes.data() + n + 1, entry.exponent.numerator);
    append_le64(bytes.data() + n + 9, entry.exponent.denominator);
    id ^= siphash13(bytes.data(), bytes.size());
  }
  return UnitValue{std::move(map), id};
}

std::expected<UnitValue, RatioError> unit_mul(const UnitValue& left, const UnitValue& right) {
  return combine_units(left, right, false);
}

std::expected<UnitValue, RatioError> unit_div(const UnitValue& left, const UnitValue& right) {
  return combine_units(left, right, true);
}

std::expected<UnitValue, RatioError> unit_pow(const UnitValue& unit, RationalExponent power) {
  if (power.denominator == 0) return std::unexpected(RatioError::ZeroDenominator);
  DimensionMap result;
  auto& out = DimensionMapAccess::entries(result);
  out.reserve(unit.dimensions.size());
  for (const Entry& entry : unit.dimensions) {
    QV_TRY_ASSIGN(const RationalExponent reduced, ratio_reduce(entry.exponent.numerator, entry.exponent.denominator));
    QV_TRY_ASSIGN(const RationalExponent product, ratio_mul(reduced, power));
    // Source names are unique, so appending cannot duplicate one.
    if (product.numerator != 0) out.push_back(Entry{entry.name, product});
  }
  return unit_from_dimensions(std::move(result));
}

}  // namespace qv::units
