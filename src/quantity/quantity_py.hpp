#pragma once
// The services through which other code accepts and makes quantities.
#include "binding/borrow.hpp"
#include "binding/error.hpp"
#include "uncertainty/uncertainty_model_py.hpp"
#include "units/shared_unit.hpp"

namespace qv::quantity {

// A quantity never changes after construction, so it is only ever borrowed shared.
// Its unit is immutable too and shared between quantities (it holds the quantity's
// own entry order; `unit` reads as a `const UnitValue&`).
struct QuantityValue {
  unc::UncertaintyModel model;
  units::SharedUnit unit;
};

bool is_quantity(PyObject* obj);
// The instance under a shared borrow; TypeError naming 'Quantity' otherwise.
py::Result<py::SharedBorrow<QuantityValue>> extract_quantity_ref(PyObject* obj);
// For walks over many quantities: the value read in place, without the borrow
// counter, or nullptr when `obj` is not a Quantity. A quantity never changes after
// construction and is only ever borrowed shared, so while the caller holds a
// reference the value stays as it is, and the counter's two atomic updates would
// cost more than the read.
const QuantityValue* read_quantity_in_place(PyObject* obj) noexcept;
// A full copy of the instance's value (model cloned, unit shared).
py::Result<QuantityValue> extract_quantity_owned(PyObject* obj);
// A new object of `cls` (Quantity or a subclass) owning `value`.
py::Result<py::Ref> new_quantity_object(QuantityValue value, PyTypeObject* cls);
// The Quantity class itself.
PyTypeObject* quantity_class();

}  // namespace qv::quantity
