#include "units/unit_registry.hpp"

namespace qv::units {

void UnitRegistryValue::add_base_unit(std::string_view name) {
  DimensionMap map;
  map.insert_or_assign(name, RationalExponent{1, 1});
  base_units_.insert_or_assign(std::string(name), unit_from_dimensions(std::move(map)));
}

void UnitRegistryValue::add_derived_unit(std::string_view name, UnitValue definition) {
  derived_units_.insert_or_assign(std::string(name), std::move(definition));
}

void UnitRegistryValue::register_alias(std::string_view alias, std::string_view symbol) {
  aliases_.insert_or_assign(std::string(alias), std::string(symbol));
}

std::string UnitRegistryValue::resolve_alias_chain(std::string_view name) const {
  std::string_view current = name;
  if (!aliases_.empty()) {
    for (int step = 0; step < 10; ++step) {
      const std::string* target = lookup(aliases_, current);
      if (!target) break;
      current = *target;
    }
  }
  return std::string(current);
}

const UnitValue* UnitRegistryValue::find_unit(std::string_view name) const {
  std::string resolved = resolve_alias_chain(name);
  for (std::string_view key : {std::string_view(resolved), name}) {
    if (const UnitValue* u = lookup(base_units_, key)) return u;
    if (const UnitValue* u = lookup(derived_units_, key)) return u;
  }
  return nullptr;
}

bool UnitRegistryValue::contains(std::string_view name) const {
  std::string resolved = resolve_alias_chain(name);
  return lookup(base_units_, resolved) || lookup(derived_units_, resolved);
}

}  // namespace qv::units
