// The Python class Quantity: a value with a unit and an uncertainty model.
#include "quantity/quantity_py.hpp"

#include <optional>
#include <string>

#include "binding/convert.hpp"
#include "binding/method.hpp"
#include "module/classes.hpp"
#include "quantity/quantity_ops_py.hpp"
#include "units/rational_unit_py.hpp"
#include "units/unit_text.hpp"

namespace qv::quantity {
inline namespace quantity_py_cpp {
namespace {

using namespace py::edge;
using unc::GaussianModel;
using unc::MonteCarloModel;
using unc::sample_error;
using unc::TensorModel;
using unc::UncertaintyModel;
using unc::UnscentedModel;
using units::extract_rational_unit_ref;
using units::format_unit;
using units::intern_unit_object;
using units::new_rational_unit_object;
using units::rational_unit_type_object;
using units::share_unit;
using units::SharedUnit;
using units::UnitValue;

// Raised when neither the second positional argument nor the unit keyword yields a RationalUnit; a
// unit of the wrong type empties the slot rather than raising its own error.
constexpr std::string_view kUnitRequired = "unit is required and must be a RationalUnit";
// Used when mode is "monte_carlo" and samples was not given or could not be read as an unsigned
// integer.
constexpr std::uint64_t kDefaultSamples = 1000;

// Filled by quantity_type_object through class_once; quantity_class, is_quantity and
// extract_quantity_ref read it as it stands.
PyTypeObject* quantity_type = nullptr;

// The constructor's slots once positional arguments and keywords are applied.
struct Slots {
  // Borrowed from args or kwargs, as uncertainty is; both stay alive for the whole constructor
  // call.
  PyObject* magnitude = nullptr;  // borrowed
  PyObject* uncertainty = nullptr;
  // Empty when no unit was given or the given one was not a RationalUnit.
  std::optional<SharedUnit> unit;
  // Empty means Gaussian, as does any text other than the two names choose_model checks.
  std::optional<std::string> mode;
  std::optional<std::uint64_t> samples;
};

// Conversions whose failure only leaves a slot empty (the error is discarded).
// The quantities made from one unit object share one stored value.
std::optional<SharedUnit> unit_or_empty(PyObject* o) {
  // PyObject_TypeCheck also accepts subclasses of RationalUnit.
  if (!PyObject_TypeCheck(o, *rational_unit_type_object())) return std::nullopt;
  auto u = extract_rational_unit_ref(o);
  return u ? std::optional<SharedUnit>(share_unit(**u)) : std::nullopt;
}
std::optional<std::string> mode_or_empty(PyObject* o) {
  // Any object as_text rejects leaves mode empty, so a non-text mode quietly gives a Gaussian
  // model.
  Result<std::string_view> t = py::as_text(o);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}
std::optional<std::uint64_t> samples_or_empty(PyObject* o) {
  // A value as_u64 rejects leaves samples empty, so the default of 1000 applies.
  Result<std::uint64_t> n = py::as_u64(o);
  return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
}

// Positional order is magnitude, unit, uncertainty, mode, samples; positions past the fifth and
// unknown keywords are ignored, and a keyword overrides its positional counterpart.
Slots read_slots(PyObject* args, PyObject* kwargs) {
  Slots s;
  Py_ssize_t n = PyTuple_Size(args);
  if (n > 0) s.magnitude = PyTuple_GetItem(args, 0);
  if (n > 1) s.unit = unit_or_empty(PyTuple_GetItem(args, 1));
  if (n > 2) s.uncertainty = PyTuple_GetItem(args, 2);
  if (n > 3) s.mode = mode_or_empty(PyTuple_GetItem(args, 3));
  if (n > 4) s.samples = samples_or_empty(PyTuple_GetItem(args, 4));
  if (!kwargs) return s;
  // PyDict_GetItemString returns a borrowed reference, or null when the key is absent.
  auto kw = [&](const char* name) { return PyDict_GetItemString(kwargs, name); };
  // A keyword counts as given whatever its value, None included.
  if (PyObject* v = kw("magnitude"))
    s.magnitude = v;
  else if (PyObject* v = kw("mean"))
    s.magnitude = v;
  // When both are given, "uncertainty" wins over "std_dev", just as "magnitude" wins over "mean".
  if (PyObject* v = kw("uncertainty"))
    s.uncertainty = v;
  else if (PyObject* v = kw("std_dev"))
    s.uncertainty = v;
  // A unit keyword that is not a RationalUnit keeps a positional unit: Quantity(1.0, m, unit=5)
  // still uses m.
  if (PyObject* v = kw("unit")) {
    if (auto u = unit_or_empty(v)) s.unit = std::move(u);
  }
  // Unlike unit, an unreadable mode or samples keyword clears a positional value, since the empty
  // optional is assigned.
  if (PyObject* v = kw("mode")) s.mode = mode_or_empty(v);
  if (PyObject* v = kw("samples")) s.samples = samples_or_empty(v);
  return s;
}

// Example: magnitude 2 with uncertainty 0.1 and no mode gives GaussianModel{2.0, 0.1}. Since bool
// is a subclass of int, True takes the numeric branch too.
Result<UncertaintyModel> choose_model(PyObject* magnitude, PyObject* uncertainty, const Slots& s) {
  // The magnitude's type alone picks the branch; its value is not consulted.
  if (!PyFloat_Check(magnitude) && !PyLong_Check(magnitude))
    return UncertaintyModel(TensorModel{Ref::borrow(magnitude), Ref::borrow(uncertainty)});
  // A magnitude that as_f64 cannot convert raises here, whereas an unconvertible uncertainty falls
  // back to a TensorModel.
  QV_TRY_ASSIGN(double m, py::as_f64(magnitude));
  Result<double> sd = py::as_f64(uncertainty);
  if (!sd) return UncertaintyModel(TensorModel{Ref::borrow(magnitude), Ref::borrow(uncertainty)});
  // Only the exact texts "unscented" and "monte_carlo" are matched; anything else falls through to
  // Gaussian.
  if (s.mode == "unscented") return UncertaintyModel(UnscentedModel::from_mean_std(m, *sd));
  if (s.mode == "monte_carlo") {
    auto mc = MonteCarloModel::from_mean_std(m, *sd, s.samples.value_or(kDefaultSamples));
    // A failure from MonteCarloModel::from_mean_std is turned into a Python error by sample_error.
    if (!mc) return fail(sample_error(mc.error()));
    return UncertaintyModel(std::move(*mc));
  }
  return UncertaintyModel(GaussianModel{m, *sd});
}

Result<Ref> quantity_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  // A quantity first (positionally, else under "_core") is copied and nothing else is read.
  PyObject* source = PyTuple_Size(args) > 0 ? PyTuple_GetItem(args, 0) : nullptr;
  // When the first positional argument is not a quantity, the "_core" keyword is tried instead.
  if (!(source && is_quantity(source))) source = kwargs ? PyDict_GetItemString(kwargs, "_core") : nullptr;
  if (source && is_quantity(source)) {
    // The model is cloned and the unit shared, and the copy becomes an instance of cls, which may
    // be a subclass.
    QV_TRY_ASSIGN(QuantityValue copy, extract_quantity_owned(source));
    return new_quantity_object(std::move(copy), cls);
  }

  Slots s = read_slots(args, kwargs);
  if (!s.unit) return fail(PyError::value_error(kUnitRequired));
  // The 0.0 float is built only when a slot is missing, so Quantity(unit=m) yields
  // GaussianModel{0.0, 0.0}.
  Ref zero;
  if (!s.magnitude || !s.uncertainty) {
    QV_TRY_ASSIGN(zero, py::to_py(0.0));
  }
  QV_TRY_ASSIGN(UncertaintyModel model,
                choose_model(s.magnitude ? s.magnitude : zero.get(), s.uncertainty ? s.uncertainty : zero.get(), s));
  return new_quantity_object(QuantityValue{std::move(model), std::move(*s.unit)}, cls);
}

Result<Ref> get_mean(const QuantityValue& q) { return q.model.mean(); }
Result<Ref> get_std_dev(const QuantityValue& q) { return q.model.std_dev(); }
Result<Ref> get_model_name(const QuantityValue& q) { return py::to_py(q.model.model_name()); }
// Returns whatever intern_unit_object gives for the shared unit, while core_unit below always
// builds a new RationalUnit.
Result<Ref> get_unit(const QuantityValue& q) { return intern_unit_object(q.unit.get()); }

Result<Ref> fresh_unit(const UnitValue& unit) {
  QV_TRY_ASSIGN(PyTypeObject * cls, rational_unit_type_object());
  return new_rational_unit_object(unit, cls);
}

Result<Ref> get_core_unit(const QuantityValue& q) { return fresh_unit(q.unit.get()); }

// Shows the repr of the mean and the unit's formatted dimensions, for example "Quantity(2.0,
// <unit>)"; the standard deviation is not shown.
Result<Ref> repr(PyObject* self) {
  QV_TRY_ASSIGN(auto&& q, extract_quantity_ref(self));
  QV_TRY_ASSIGN(Ref mean, q->model.mean());
  Ref text = Ref::steal(PyObject_Repr(mean.get()));
  if (!text) return py::fail_fetch();
  QV_TRY_ASSIGN(std::string_view utf8, py::as_text(text.get()));
  std::string out = "Quantity(";
  out += utf8;
  out += ", ";
  out += format_unit(q->unit->dimensions);
  out += ")";
  return py::to_py(out);
}

// Rebuilt by calling the class with (mean, unit, std_dev): the model kind is chosen
// again from those, so sigma points and samples are not kept.
constexpr py::Method kReduce{"Quantity.__reduce__", Receiver::Shared};
Result<Ref> reduce(PyObject* self, const QuantityValue& q) {
  QV_TRY_ASSIGN(Ref mean, q.model.mean());
  QV_TRY_ASSIGN(Ref unit, fresh_unit(q.unit.get()));
  QV_TRY_ASSIGN(Ref std, q.model.std_dev());
  // A missing or failing __dict__ lookup is cleared and stands as None for the state.
  Ref state = Ref::steal(PyObject_GetAttrString(self, "__dict__"));
  if (!state) {
    PyErr_Clear();
    state = py::none();
  }
  Ref args = Ref::steal(PyTuple_Pack(3, mean.get(), unit.get(), std.get()));
  if (!args) return py::fail_fetch();
  // The class comes from Py_TYPE(self), so a subclass instance is rebuilt through its own class.
  return py::checked(PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get(), state.get()));
}

PyMethodDef methods[] = {
    py::method<kReduce, reduce>(),
    py::kEndOfMethods,
};

// magnitude and uncertainty are aliases reading the same values as mean and std_dev.
PyGetSetDef getset[] = {
    py::readonly<get_mean>("mean", nullptr),
    py::readonly<get_mean>("magnitude", nullptr),
    py::readonly<get_std_dev>("std_dev", nullptr),
    py::readonly<get_std_dev>("uncertainty", nullptr),
    py::readonly<get_model_name>("uncertainty_model", nullptr),
    py::readonly<get_unit>("unit", nullptr),
    py::readonly<get_core_unit>("core_unit", nullptr),
    QV_DICT_GETSET,
    py::kEndOfProperties,
};

}  // namespace
}  // namespace quantity_py_cpp

// class_once builds the class on the first call and caches it in quantity_type; later calls return
// that same type.
py::Result<PyTypeObject*> quantity_type_object() {
  return py::class_once(quantity_type, [] {
    return py::class_spec<QuantityValue>("quorvantel_core.Quantity", "Quantity(*args, **kwargs)\n--\n\n",
                                         py::Instances::Open, methods, getset,
                                         {
                                             {Py_tp_new, reinterpret_cast<void*>(py::new_slot<quantity_new>)},
                                             {Py_tp_repr, reinterpret_cast<void*>(py::unary_slot<repr>)},
                                             {Py_nb_add, reinterpret_cast<void*>(py::binary_slot<add>)},
                                             {Py_nb_subtract, reinterpret_cast<void*>(py::binary_slot<subtract>)},
                                             {Py_nb_multiply, reinterpret_cast<void*>(py::binary_slot<multiply>)},
                                             {Py_nb_true_divide, reinterpret_cast<void*>(py::binary_slot<divide>)},
                                             {Py_nb_power, reinterpret_cast<void*>(py::ternary_slot<power>)},
                                             {Py_nb_negative, reinterpret_cast<void*>(py::unary_slot<negative>)},
                                             {Py_nb_absolute, reinterpret_cast<void*>(py::unary_slot<absolute>)},
                                         });
  });
}

PyTypeObject* quantity_class() { return quantity_type; }

// Subclass instances count as quantities, since PyObject_TypeCheck follows the type's bases.
bool is_quantity(PyObject* obj) { return PyObject_TypeCheck(obj, quantity_type); }

py::Result<py::SharedBorrow<QuantityValue>> extract_quantity_ref(PyObject* obj) {
  return py::extract_shared<QuantityValue>(obj, quantity_type, "Quantity");
}

const QuantityValue* read_quantity_in_place(PyObject* obj) noexcept {
  return is_quantity(obj) ? &py::instance<QuantityValue>(obj)->value() : nullptr;
}

py::Result<QuantityValue> extract_quantity_owned(PyObject* obj) {
  // The shared borrow lasts only while the copy is built and is released when this function
  // returns.
  QV_TRY_ASSIGN(auto&& q, extract_quantity_ref(obj));
  return QuantityValue{q->model.clone_box(), q->unit};
}

py::Result<py::Ref> new_quantity_object(QuantityValue value, PyTypeObject* cls) {
  return py::new_instance<QuantityValue>(cls, std::move(value));
}

}  // namespace qv::quantity
