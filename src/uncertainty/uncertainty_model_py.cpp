/*
 * Dispatches each uncertainty-model operation on the model's kind. The tensor kind is handled
 * first, by calling the Python value's own method and pairing the answer with the receiver's
 * unchanged uncertainty object. The three numeric kinds go through visit_numeric, and lift wraps
 * their results; a refused Monte Carlo draw becomes a Python error through sample_error. A numeric
 * receiver sees its other operand through read_moments, while a tensor receiver sees only the
 * other operand's mean object.
 */
#include "uncertainty/uncertainty_model_py.hpp"

#include "binding/convert.hpp"

namespace qv::unc {
inline namespace uncertainty_model_py_cpp {
namespace {

using namespace py::edge;

// Runs `f` on a numeric kind; callers have dealt with the tensor kind first.
template <class F>
decltype(auto) visit_numeric(const UncertaintyModel::Kind& kind, F&& f) {
  // Anything that is neither Gaussian nor unscented is taken as Monte Carlo; a tensor kind
  // reaching the last line would make std::get throw bad_variant_access.
  if (const auto* g = std::get_if<GaussianModel>(&kind)) return f(*g);
  if (const auto* u = std::get_if<Boxed<UnscentedModel>>(&kind)) return f(**u);
  return f(*std::get<Boxed<MonteCarloModel>>(kind));
}

constexpr std::string_view kNonFiniteDeviation = "variation parameter is non-finite in (log)normal distribution";

// A numeric model's result as a Result: Monte Carlo operations can refuse.
template <class M>
Result<UncertaintyModel> lift(M m) {
  return UncertaintyModel(std::move(m));
}
// Overload for Monte Carlo's combine, the only numeric operation that returns std::expected
// instead of a model.
Result<UncertaintyModel> lift(std::expected<MonteCarloModel, SampleError> m) {
  if (!m) return fail(sample_error(m.error()));
  return UncertaintyModel(std::move(*m));
}

// Div leaves the switch for the trailing return, so every path yields a name without a default
// label.
const char* dunder(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "__add__";
    case BinaryOp::Sub: return "__sub__";
    case BinaryOp::Mul: return "__mul__";
    case BinaryOp::Div: break;
  }
  return "__truediv__";
}

const char* symbol(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: break;
  }
  return "/";
}

// Calls value.<method>(*args) and wraps the answer with the receiver's uncertainty.
// A method that answers NotImplemented has not computed anything: storing that
// marker as the new value would report a failure as success, so it is raised as
// the TypeError Python's own operators give.
Result<UncertaintyModel> tensor_call(const TensorModel& t, const char* method, const char* op_symbol,
                                     std::initializer_list<PyObject*> args) {
  // The attribute is looked up by name on each call; a null answer means the lookup failed, and
  // that error is passed on through py::fail_fetch.
  Ref bound = Ref::steal(PyObject_GetAttrString(t.value.get(), method));
  if (!bound) return py::fail_fetch();
  QV_TRY_ASSIGN(Ref result, py::call(bound.get(), args));
  // For Div this gives "unsupported operand type(s) for /: 'A' and 'B'", where A is the receiver
  // value's type and B is the type of the first argument.
  if (op_symbol && result.get() == Py_NotImplemented) {
    std::string message = std::string("unsupported operand type(s) for ") + op_symbol + ": '" +
                          py::interpreter_type_name_of(t.value.get()) + "' and '" +
                          py::interpreter_type_name_of(*args.begin()) + "'";
    return fail(PyError::type_error(message));
  }
  return UncertaintyModel(TensorModel{std::move(result), t.uncertainty});
}

}  // namespace
}  // namespace uncertainty_model_py_cpp

PyError sample_error(SampleError e) {
  switch (e) {
    case SampleError::NonFiniteDeviation: return PyError::value_error(kNonFiniteDeviation);
    case SampleError::CountTooLarge: break;
  }
  // The bound in the message matches kMaxSampleCount, 1 << 60.
  return PyError::make(PyExc_OverflowError, "sample count is too large: it must be below 2**60");
}

Result<Ref> UncertaintyModel::mean() const {
  // Returns the stored value object itself, shared rather than copied.
  if (const auto* t = std::get_if<TensorModel>(&kind_)) return t->value;
  return py::to_py(visit_numeric(kind_, [](const auto& m) { return m.mean(); }));
}

Result<Ref> UncertaintyModel::std_dev() const {
  if (const auto* t = std::get_if<TensorModel>(&kind_)) return t->uncertainty;
  return py::to_py(visit_numeric(kind_, [](const auto& m) { return m.std_dev(); }));
}

std::optional<Moments> UncertaintyModel::numeric_moments() const noexcept {
  if (std::holds_alternative<TensorModel>(kind_)) return std::nullopt;
  return visit_numeric(kind_, [](const auto& m) { return Moments{m.mean(), m.std_dev()}; });
}

// The tensor path converts the mean before the deviation, so a bad mean is reported even when the
// deviation is also bad.
Result<Moments> UncertaintyModel::read_moments() const {
  // The numeric kinds would answer new floats holding exactly these doubles.
  if (std::optional<Moments> numeric = numeric_moments()) return *numeric;
  const auto& t = std::get<TensorModel>(kind_);
  QV_TRY_ASSIGN(double m, py::as_f64(t.value.get()));
  QV_TRY_ASSIGN(double s, py::as_f64(t.uncertainty.get()));
  return Moments{m, s};
}

// With a tensor receiver only the other operand's mean is used. For example, a tensor plus
// gaussian(2.0, 0.1) calls value.__add__(2.0), the 0.1 is never read, and the result keeps the
// receiver's uncertainty.
Result<UncertaintyModel> UncertaintyModel::combine(BinaryOp op, const UncertaintyModel& other) const {
  if (const auto* t = std::get_if<TensorModel>(&kind_)) {
    // The other operand's mean is passed on as it is, never converted.
    QV_TRY_ASSIGN(Ref r, other.mean());
    return tensor_call(*t, dunder(op), symbol(op), {r.get()});
  }
  QV_TRY_ASSIGN(Moments moments, other.read_moments());
  // The result has the receiver's numeric kind, whatever the kind of the other operand.
  return visit_numeric(kind_, [&](const auto& m) { return lift(m.combine(op, moments)); });
}

Result<UncertaintyModel> UncertaintyModel::pow(double p) const {
  if (const auto* t = std::get_if<TensorModel>(&kind_)) {
    QV_TRY_ASSIGN(Ref exponent, py::to_py(p));
    return tensor_call(*t, "__pow__", "** or pow()", {exponent.get()});
  }
  return visit_numeric(kind_, [&](const auto& m) { return lift(m.pow(p)); });
}

Result<UncertaintyModel> UncertaintyModel::apply_function(std::string_view name) const {
  if (const auto* t = std::get_if<TensorModel>(&kind_)) {
    QV_TRY_ASSIGN(Ref method, py::to_py(name));
    // The named method is called with no arguments, and unlike tensor_call there is no
    // NotImplemented check, so any answer is stored as the new value.
    Ref bound = Ref::steal(PyObject_GetAttr(t->value.get(), method.get()));
    if (!bound) return py::fail_fetch();
    QV_TRY_ASSIGN(Ref result, py::call(bound.get(), {}));
    return UncertaintyModel(TensorModel{std::move(result), t->uncertainty});
  }
  return visit_numeric(kind_, [&](const auto& m) { return lift(m.apply_function(name)); });
}

std::string_view UncertaintyModel::model_name() const noexcept {
  // The order must match the order of the Kind alternatives, because the static_assert checks only
  // the count.
  static constexpr std::string_view names[] = {"gaussian", "unscented", "monte_carlo", "tensor"};
  static_assert(std::variant_size_v<Kind> == std::size(names));
  return names[kind_.index()];
}

}  // namespace qv::unc
