// The Python class UnitRegistry: a caller's own base units, derived units and aliases.
#include "binding/convert.hpp"
#include "binding/method.hpp"
#include "module/classes.hpp"
#include "units/rational_unit_py.hpp"
#include "units/unit_registry.hpp"

namespace qv::units {
inline namespace unit_registry_py_cpp {
namespace {

using namespace py::edge;

PyTypeObject* unit_registry_class = nullptr;

constexpr py::Method kNew = py::Method{"UnitRegistry.__new__", Receiver::None}.with_doc(
    "A registry to hold unit definitions, ensuring state isolation.");
Result<Ref> registry_new(PyTypeObject* cls) { return py::new_instance<UnitRegistryValue>(cls, UnitRegistryValue()); }

// Every method binds, borrows the registry, then converts its arguments in parameter
// order; the first failure leaves the registry unchanged.

constexpr py::Method kAddBase{"UnitRegistry.add_base_unit", Receiver::Exclusive, py::param("name", py::as_text)};
Result<Ref> add_base_unit(UnitRegistryValue& registry, std::string_view name) {
  registry.add_base_unit(name);
  return py::none();
}

constexpr py::Method kAddDerived{"UnitRegistry.add_derived_unit", Receiver::Exclusive, py::param("name", py::as_text),
                                 py::param("definition", extract_rational_unit_owned)};
Result<Ref> add_derived_unit(UnitRegistryValue& registry, std::string_view name, UnitValue definition) {
  registry.add_derived_unit(name, std::move(definition));
  return py::none();
}

constexpr py::Method kAlias{"UnitRegistry.register_alias", Receiver::Exclusive, py::param("alias", py::as_text),
                            py::param("symbol", py::as_text)};
Result<Ref> register_alias(UnitRegistryValue& registry, std::string_view alias, std::string_view symbol) {
  registry.register_alias(alias, symbol);
  return py::none();
}

constexpr py::Method kResolve{"UnitRegistry.resolve_symbol", Receiver::Shared, py::param("name", py::as_text)};
Result<Ref> resolve_symbol(const UnitRegistryValue& registry, std::string_view name) {
  return py::to_py(registry.resolve_alias_chain(name));
}

constexpr py::Method kGetUnit{"UnitRegistry.get_unit", Receiver::Shared, py::param("name", py::as_text)};
Result<Ref> get_unit(const UnitRegistryValue& registry, std::string_view name) {
  const UnitValue* unit = registry.find_unit(name);
  if (!unit) return fail(PyError::make(PyExc_KeyError, "Unit '" + std::string(name) + "' not found"));
  return intern_unit_object(*unit);
}

constexpr py::Method kContains{"UnitRegistry.contains", Receiver::Shared, py::param("name", py::as_text)};
Result<Ref> contains(const UnitRegistryValue& registry, std::string_view name) {
  return py::boolean(registry.contains(name));
}

PyMethodDef methods[] = {
    py::method<kAddBase, add_base_unit>(),
    py::method<kAddDerived, add_derived_unit>(),
    py::method<kAlias, register_alias>(),
    py::method<kResolve, resolve_symbol>(),
    py::method<kGetUnit, get_unit>(),
    py::method<kContains, contains>(),
    py::kEndOfMethods,
};

}  // namespace
}  // namespace unit_registry_py_cpp

py::Result<PyTypeObject*> unit_registry_type_object() {
  return py::class_once(unit_registry_class, [] {
    return py::class_spec<UnitRegistryValue>(
        "quorvantel_core.UnitRegistry", py::class_doc<kNew>(), py::Instances::Closed, methods, nullptr,
        {
            {Py_tp_new, reinterpret_cast<void*>(py::constructor<kNew, registry_new>)},
        });
  });
}

}  // namespace qv::units
