// The Python class PruningConfig: when a covariance store forgets covariance.
#include "covariance/pruning_config_py.hpp"

#include <string>

#include "binding/args.hpp"
#include "binding/call.hpp"
#include "binding/convert.hpp"
#include "binding/object.hpp"
#include "module/classes.hpp"

namespace qv {
namespace {

using py::fail;
using py::PyError;
using py::Ref;
using py::Result;
using Settings = cov::PruningSettings;

constexpr std::string_view kCantDelete = "can't delete attribute";
constexpr std::string_view kStateLengthExpected = "expected tuple of length ";
constexpr std::string_view kStateLengthGot = ", but got tuple of length ";

PyTypeObject* pruning_config_class = nullptr;

constexpr const char* kNewNames[] = {"max_age", "enabled", "corr_threshold"};
constexpr py::Signature kNew{"PruningConfig.__new__", kNewNames, 0};
QV_SIGNATURE(kSetState, "PruningConfig.__setstate__", "state")

// The conversion of each field, shared by the constructor, the setters and __setstate__.
Result<std::uint64_t> to_max_age(PyObject* o) { return py::as_u64(o); }
Result<bool> to_enabled(PyObject* o) { return py::as_bool(o); }
Result<double> to_corr_threshold(PyObject* o) { return py::as_f64(o); }

Result<Ref> config_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  py::Bound<3> a;
  QV_TRY(py::bind_tuple(kNew, args, kwargs, a));
  Settings settings;
  if (a[0]) {
    QV_TRY_ASSIGN(settings.max_age, py::named("max_age", to_max_age(a[0])));
  }
  if (a[1]) {
    QV_TRY_ASSIGN(settings.enabled, py::named("enabled", to_enabled(a[1])));
  }
  if (a[2]) {
    QV_TRY_ASSIGN(settings.corr_threshold, py::named("corr_threshold", to_corr_threshold(a[2])));
  }
  return py::new_instance<Settings>(cls, std::move(settings));
}

Result<Ref> get_max_age(PyObject* self) {
  QV_TRY_ASSIGN(auto s, py::borrow_shared<Settings>(self));
  return py::to_py_u64(s->max_age);
}
Result<Ref> get_enabled(PyObject* self) {
  QV_TRY_ASSIGN(auto s, py::borrow_shared<Settings>(self));
  return py::boolean(s->enabled);
}
Result<Ref> get_corr_threshold(PyObject* self) {
  QV_TRY_ASSIGN(auto s, py::borrow_shared<Settings>(self));
  return py::to_py(s->corr_threshold);
}

// The new value is converted before the borrow is taken, so a conversion hook
// may still read the object.
template <class T, Result<T> (*Convert)(PyObject*), T Settings::*Field>
py::Status set_field(PyObject* self, PyObject* value, const char* name) {
  if (!value) return fail(PyError::make(PyExc_AttributeError, kCantDelete));
  QV_TRY_ASSIGN(T v, py::named(name, Convert(value)));
  QV_TRY_ASSIGN(auto s, py::borrow_exclusive<Settings>(self));
  (*s).*Field = v;
  return {};
}

template <class T, Result<T> (*Convert)(PyObject*), T Settings::*Field>
int setter(PyObject* self, PyObject* value, void* name) noexcept {
  return py::guarded_status([&] { return set_field<T, Convert, Field>(self, value, static_cast<const char*>(name)); });
}

Result<Ref> getstate(PyObject* self) {
  QV_TRY_ASSIGN(auto s, py::borrow_shared<Settings>(self));
  QV_TRY_ASSIGN(Ref max_age, py::to_py_u64(s->max_age));
  QV_TRY_ASSIGN(Ref threshold, py::to_py(s->corr_threshold));
  return py::checked(PyTuple_Pack(3, max_age.get(), py::boolean(s->enabled).get(), threshold.get()));
}

// The borrow is taken before the items are converted, and the fields change only
// once all three have converted.
Result<Ref> setstate(PyObject* self, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Bound<1> a;
  QV_TRY(py::bind_fastcall(kSetState, args, nargs, kwnames, a));
  QV_TRY_ASSIGN(auto settings, py::borrow_exclusive<Settings>(self));
  PyObject* state = a[0];
  if (!PyTuple_Check(state)) return fail(PyError::cannot_convert(state, "PyTuple").with_argument_name("state"));
  const Py_ssize_t length = PyTuple_Size(state);
  if (length != 3) {
    std::string message(kStateLengthExpected);
    message += "3";
    message += kStateLengthGot;
    message += std::to_string(length);
    return fail(PyError::value_error(message));
  }
  QV_TRY_ASSIGN(auto max_age, py::named("state", to_max_age(PyTuple_GetItem(state, 0))));
  QV_TRY_ASSIGN(auto enabled, py::named("state", to_enabled(PyTuple_GetItem(state, 1))));
  QV_TRY_ASSIGN(auto threshold, py::named("state", to_corr_threshold(PyTuple_GetItem(state, 2))));
  *settings = Settings{max_age, enabled, threshold};
  return py::none();
}

PyMethodDef methods[] = {
    QV_NOARGS_METHOD("__getstate__", getstate, "__getstate__($self)"),
    QV_FAST_METHOD("__setstate__", setstate, "__setstate__($self, state)"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"max_age", py::getter<get_max_age>, setter<std::uint64_t, to_max_age, &Settings::max_age>, "",
     const_cast<char*>("max_age")},
    {"enabled", py::getter<get_enabled>, setter<bool, to_enabled, &Settings::enabled>, "",
     const_cast<char*>("enabled")},
    {"corr_threshold", py::getter<get_corr_threshold>, setter<double, to_corr_threshold, &Settings::corr_threshold>,
     "", const_cast<char*>("corr_threshold")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

py::Result<PyTypeObject*> pruning_config_type_object() {
  return py::class_once(pruning_config_class, [] {
    return py::class_spec<Settings>(
        "quorvantel_core.PruningConfig",
        "PruningConfig(max_age=100, enabled=False, corr_threshold=1e-6)\n--\n\n",
        py::Instances::Closed,
        methods,
        getset,
        {
            {Py_tp_new, reinterpret_cast<void*>(py::new_slot<config_new>)},
        });
  });
}

py::Result<cov::PruningSettings> extract_pruning_settings(PyObject* obj) {
  QV_TRY_ASSIGN(PyTypeObject* cls, pruning_config_type_object());
  QV_TRY_ASSIGN(auto&& s, py::extract_shared<Settings>(obj, cls, "PruningConfig"));
  return *s;
}

}  // namespace qv
