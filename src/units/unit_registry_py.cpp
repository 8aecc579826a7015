// The Python class UnitRegistry: a caller's own base units, derived units and aliases.
#include "binding/args.hpp"
#include "binding/call.hpp"
#include "binding/convert.hpp"
#include "binding/object.hpp"
#include "module/classes.hpp"
#include "units/rational_unit_py.hpp"
#include "units/unit_registry.hpp"

namespace qv {
namespace {

using py::fail;
using py::PyError;
using py::Ref;
using py::Result;

PyTypeObject* unit_registry_class = nullptr;

// Every method: bind the arguments, borrow the receiver, convert the arguments in
// parameter order, run. The first failure leaves the registry unchanged.
template <std::size_t N>
struct Call {
  py::Bound<N> args;
  std::array<std::string_view, N> texts;
};

template <std::size_t N>
Result<Call<N>> bind_texts(const py::Signature& sig, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Call<N> call;
  QV_TRY(py::bind_fastcall(sig, args, nargs, kwnames, call.args));
  return call;
}

template <std::size_t N>
py::Status convert_texts(const py::Signature& sig, Call<N>& call, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    QV_TRY_ASSIGN(auto t, py::named(sig.names[i], py::as_text(call.args[i])));
    call.texts[i] = t;
  }
  return {};
}

QV_SIGNATURE(kAddBase, "UnitRegistry.add_base_unit", "name")
QV_SIGNATURE(kAddDerived, "UnitRegistry.add_derived_unit", "name", "definition")
QV_SIGNATURE(kAlias, "UnitRegistry.register_alias", "alias", "symbol")
QV_SIGNATURE(kResolve, "UnitRegistry.resolve_symbol", "name")
QV_SIGNATURE(kGetUnit, "UnitRegistry.get_unit", "name")
QV_SIGNATURE(kContains, "UnitRegistry.contains", "name")
constexpr py::Signature kNew{"UnitRegistry.__new__", {}, 0};

// Binds, borrows (exclusively or shared) and converts the text arguments, then runs `body`.
template <bool Exclusive, std::size_t N, class Body>
Result<Ref> run(const py::Signature& sig, std::size_t text_count, PyObject* self, py::FastArgs args,
                Py_ssize_t nargs, PyObject* kwnames, Body body) {
  QV_TRY_ASSIGN(auto call, bind_texts<N>(sig, args, nargs, kwnames));
  if constexpr (Exclusive) {
    QV_TRY_ASSIGN(auto registry, py::borrow_exclusive<UnitRegistryValue>(self));
    QV_TRY(convert_texts(sig, call, text_count));
    return body(*registry, call);
  } else {
    QV_TRY_ASSIGN(auto registry, py::borrow_shared<UnitRegistryValue>(self));
    QV_TRY(convert_texts(sig, call, text_count));
    return body(*registry, call);
  }
}

Result<Ref> add_base_unit(PyObject* self, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return run<true, 1>(kAddBase, 1, self, args, nargs, kwnames, [](UnitRegistryValue& r, Call<1>& c) -> Result<Ref> {
    r.add_base_unit(c.texts[0]);
    return py::none();
  });
}

Result<Ref> add_derived_unit(PyObject* self, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return run<true, 2>(kAddDerived, 1, self, args, nargs, kwnames, [](UnitRegistryValue& r, Call<2>& c) -> Result<Ref> {
    QV_TRY_ASSIGN(UnitValue definition, py::named("definition", extract_rational_unit_owned(c.args[1])));
    r.add_derived_unit(c.texts[0], std::move(definition));
    return py::none();
  });
}

Result<Ref> register_alias(PyObject* self, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return run<true, 2>(kAlias, 2, self, args, nargs, kwnames, [](UnitRegistryValue& r, Call<2>& c) -> Result<Ref> {
    r.register_alias(c.texts[0], c.texts[1]);
    return py::none();
  });
}

Result<Ref> resolve_symbol(PyObject* self, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return run<false, 1>(kResolve, 1, self, args, nargs, kwnames, [](const UnitRegistryValue& r, Call<1>& c) {
    return py::to_py(r.resolve_alias_chain(c.texts[0]));
  });
}

Result<Ref> get_unit(PyObject* self, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return run<false, 1>(kGetUnit, 1, self, args, nargs, kwnames, [](const UnitRegistryValue& r, Call<1>& c) -> Result<Ref> {
    const UnitValue* unit = r.find_unit(c.texts[0]);
    if (!unit) {
      return fail(PyError::make(PyExc_KeyError, "Unit '" + std::string(c.texts[0]) + "' not found"));
    }
    return intern_unit_object(*unit);
  });
}

Result<Ref> contains(PyObject* self, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return run<false, 1>(kContains, 1, self, args, nargs, kwnames, [](const UnitRegistryValue& r, Call<1>& c) {
    return Result<Ref>(py::boolean(r.contains(c.texts[0])));
  });
}

Result<Ref> registry_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  py::Bound<0> none;
  QV_TRY(py::bind_tuple(kNew, args, kwargs, none));
  return py::new_instance<UnitRegistryValue>(cls, UnitRegistryValue());
}

PyMethodDef methods[] = {
    QV_FAST_METHOD("add_base_unit", add_base_unit, "add_base_unit($self, name)"),
    QV_FAST_METHOD("add_derived_unit", add_derived_unit, "add_derived_unit($self, name, definition)"),
    QV_FAST_METHOD("register_alias", register_alias, "register_alias($self, alias, symbol)"),
    QV_FAST_METHOD("resolve_symbol", resolve_symbol, "resolve_symbol($self, name)"),
    QV_FAST_METHOD("get_unit", get_unit, "get_unit($self, name)"),
    QV_FAST_METHOD("contains", contains, "contains($self, name)"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::Result<PyTypeObject*> unit_registry_type_object() {
  return py::class_once(unit_registry_class, [] {
    return py::class_spec<UnitRegistryValue>(
        "quorvantel_core.UnitRegistry",
        "UnitRegistry()\n--\n\nA registry to hold unit definitions, ensuring state isolation.",
        py::Instances::Closed,
        methods,
        nullptr,
        {
            {Py_tp_new, reinterpret_cast<void*>(py::new_slot<registry_new>)},
        });
  });
}

}  // namespace qv
