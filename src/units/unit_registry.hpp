#pragma once
#include <string>
#include <string_view>
#include <unordered_map>

#include "units/unit_value.hpp"

namespace qv::units {

// One caller's unit definitions. Names are exact byte strings; nothing ties the
// three maps together (an alias may point nowhere, at itself, or into a cycle).
class UnitRegistryValue {
 public:
  void add_base_unit(std::string_view name);
  void add_derived_unit(std::string_view name, UnitValue definition);
  void register_alias(std::string_view alias, std::string_view symbol);

  // Follows at most 10 alias links, so cycles end.
  std::string resolve_alias_chain(std::string_view name) const;
  // The resolved name before the caller's, base units before derived ones.
  const UnitValue* find_unit(std::string_view name) const;
  bool contains(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
  template <class V>
  static const V* lookup(const Map<V>& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }

  Map<UnitValue> base_units_;
  Map<UnitValue> derived_units_;
  Map<std::string> aliases_;
};

}  // namespace qv::units
