// The Python class PruningConfig: when a covariance store forgets covariance.
#include "covariance/pruning_config_py.hpp"

#include <optional>
#include <string>

#include "binding/convert.hpp"
#include "binding/method.hpp"
#include "module/classes.hpp"

namespace qv::cov {
inline namespace pruning_config_py_cpp {
namespace {

using namespace py::edge;
using Settings = PruningSettings;

constexpr std::string_view kStateLengthExpected = "expected tuple of length ";
constexpr std::string_view kStateLengthGot = ", but got tuple of length ";

PyTypeObject* pruning_config_class = nullptr;

// The three fields, each with its conversion: the values of the setters and, under the
// same names, the parameters of the constructor.
constexpr auto kMaxAge = py::param("max_age", py::as_u64);
constexpr auto kEnabled = py::param("enabled", py::as_bool);
constexpr auto kCorrThreshold = py::param("corr_threshold", py::as_f64);

constexpr py::Method kNew{"PruningConfig.__new__", Receiver::None, kMaxAge.defaults_to("100"),
                          kEnabled.defaults_to("False"), kCorrThreshold.defaults_to("1e-6")};
Result<Ref> config_new(PyTypeObject* cls, std::optional<std::uint64_t> max_age, std::optional<bool> enabled,
                       std::optional<double> corr_threshold) {
  const Settings defaults;
  return py::new_instance<Settings>(cls,
                                    Settings{max_age.value_or(defaults.max_age), enabled.value_or(defaults.enabled),
                                             corr_threshold.value_or(defaults.corr_threshold)});
}

Result<Ref> get_max_age(const Settings& s) { return py::to_py_u64(s.max_age); }
Result<Ref> get_enabled(const Settings& s) { return py::boolean(s.enabled); }
Result<Ref> get_corr_threshold(const Settings& s) { return py::to_py(s.corr_threshold); }

// A setter converts the new value before it borrows, so a conversion hook may still
// read the object.
constexpr py::Method kSetMaxAge{"PruningConfig.max_age", Receiver::Exclusive, kMaxAge.before_borrow()};
constexpr py::Method kSetEnabled{"PruningConfig.enabled", Receiver::Exclusive, kEnabled.before_borrow()};
constexpr py::Method kSetCorrThreshold{"PruningConfig.corr_threshold", Receiver::Exclusive,
                                       kCorrThreshold.before_borrow()};

template <class T>
T field_type(T Settings::*);
template <auto Field>
py::Status store(Settings& s, decltype(field_type(Field)) value) {
  s.*Field = value;
  return {};
}

constexpr py::Method kGetState{"PruningConfig.__getstate__", Receiver::Shared};
Result<Ref> getstate(const Settings& s) {
  QV_TRY_ASSIGN(Ref max_age, py::to_py_u64(s.max_age));
  QV_TRY_ASSIGN(Ref threshold, py::to_py(s.corr_threshold));
  return py::checked(PyTuple_Pack(3, max_age.get(), py::boolean(s.enabled).get(), threshold.get()));
}

// A (max_age, enabled, corr_threshold) tuple, each item converted as its field; the
// caller names the argument in a TypeError, not the field.
Result<Settings> to_settings(PyObject* state) {
  if (!PyTuple_Check(state)) return fail(PyError::cannot_convert(state, "PyTuple"));
  const Py_ssize_t length = PyTuple_Size(state);
  if (length != 3) {
    std::string message(kStateLengthExpected);
    message += "3";
    message += kStateLengthGot;
    message += std::to_string(length);
    return fail(PyError::value_error(message));
  }
  Settings settings;
  QV_TRY_ASSIGN(settings.max_age, kMaxAge.convert(PyTuple_GetItem(state, 0)));
  QV_TRY_ASSIGN(settings.enabled, kEnabled.convert(PyTuple_GetItem(state, 1)));
  QV_TRY_ASSIGN(settings.corr_threshold, kCorrThreshold.convert(PyTuple_GetItem(state, 2)));
  return settings;
}

// The borrow is taken before the state is converted, and the fields change only once
// all three items have converted.
constexpr py::Method kSetState{"PruningConfig.__setstate__", Receiver::Exclusive, py::param("state", to_settings)};
Result<Ref> setstate(Settings& s, Settings state) {
  s = state;
  return py::none();
}

PyMethodDef methods[] = {
    py::method<kGetState, getstate>(),
    py::method<kSetState, setstate>(),
    py::kEndOfMethods,
};

PyGetSetDef getset[] = {
    py::property<get_max_age, kSetMaxAge, store<&Settings::max_age>>(""),
    py::property<get_enabled, kSetEnabled, store<&Settings::enabled>>(""),
    py::property<get_corr_threshold, kSetCorrThreshold, store<&Settings::corr_threshold>>(""),
    py::kEndOfProperties,
};

}  // namespace
}  // namespace pruning_config_py_cpp

py::Result<PyTypeObject*> pruning_config_type_object() {
  return py::class_once(pruning_config_class, [] {
    return py::class_spec<Settings>("quorvantel_core.PruningConfig", py::class_doc<kNew>(), py::Instances::Closed,
                                    methods, getset,
                                    {
                                        {Py_tp_new, reinterpret_cast<void*>(py::constructor<kNew, config_new>)},
                                    });
  });
}

py::Result<PruningSettings> extract_pruning_settings(PyObject* obj) {
  QV_TRY_ASSIGN(PyTypeObject * cls, pruning_config_type_object());
  QV_TRY_ASSIGN(auto&& s, py::extract_shared<Settings>(obj, cls, "PruningConfig"));
  return *s;
}

}  // namespace qv::cov
