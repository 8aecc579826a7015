// Quantity arithmetic: the receiver's model does the work, the operator's rule gives the unit.
#include "quantity/quantity_ops_py.hpp"

#include <new>
#include <optional>

#include "binding/call.hpp"
#include "binding/convert.hpp"
#include "quantity/quantity_py.hpp"
#include "units/rational_unit_py.hpp"

namespace qv::quantity {
inline namespace quantity_ops_py_cpp {
namespace {

using namespace py::edge;
using unc::BinaryOp;
using unc::GaussianModel;
using unc::Moments;
using unc::TensorModel;
using unc::UncertaintyModel;
using units::ratio_approximate_float;
using units::RationalExponent;
using units::shared_unit_div;
using units::shared_unit_mul;
using units::shared_unit_pow;
using units::SharedUnit;
using units::unit_result;

constexpr std::string_view kUnitMismatch = "Unit mismatch";

// The other operand as a quantity value. A quantity operand is read in place under
// a shared borrow (quantities never change, so this equals reading a copy, without
// copying a sample vector); anything else becomes a dimensionless temporary.
class Operand {
 public:
  explicit Operand(PyObject* x) {
    if (is_quantity(x)) {
      if (auto q = extract_quantity_ref(x)) {
        borrowed_.emplace(std::move(*q));
        return;
      }
    }
    if (Result<double> v = py::as_f64(x)) {
      owned_.model = UncertaintyModel(GaussianModel{*v, 0.0});
    } else {
      // A missing uncertainty object would later surface as a null result (or a
      // crash while pickling), so its allocation failure is reported at once.
      Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
      if (!zero) throw std::bad_alloc();
      owned_.model = UncertaintyModel(TensorModel{Ref::borrow(x), std::move(zero)});
    }
  }
  const QuantityValue& get() const { return borrowed_ ? **borrowed_ : owned_; }

 private:
  std::optional<py::SharedBorrow<QuantityValue>> borrowed_;
  QuantityValue owned_;  // dimensionless: empty map, id 0
};

Result<Ref> wrap(Result<UncertaintyModel> model, Result<SharedUnit> unit) {
  QV_TRY(model);
  QV_TRY(unit);
  return new_quantity_object(QuantityValue{std::move(*model), std::move(*unit)}, quantity_class());
}

// Forward (the quantity on the left) or reflected (the quantity on the right).
template <BinaryOp Op>
Result<Ref> binary(PyObject* a, PyObject* b) {
  bool forward = is_quantity(a);
  if (!forward && !is_quantity(b)) return py::not_implemented();
  QV_TRY_ASSIGN(auto&& receiver, extract_quantity_ref(forward ? a : b));
  const QuantityValue& q = *receiver;
  Operand operand(forward ? b : a);
  const QuantityValue& x = operand.get();

  if constexpr (Op == BinaryOp::Add || Op == BinaryOp::Sub) {
    if (x.unit->id != q.unit->id) return fail(PyError::type_error(kUnitMismatch));
  }
  // Reflected subtraction and division are computed by the left operand's model.
  const bool left_computes = !forward && (Op == BinaryOp::Sub || Op == BinaryOp::Div);
  Result<UncertaintyModel> model = left_computes ? x.model.combine(Op, q.model) : q.model.combine(Op, x.model);
  QV_TRY(model);
  if constexpr (Op == BinaryOp::Add || Op == BinaryOp::Sub) {
    return wrap(std::move(model), q.unit);
  } else if constexpr (Op == BinaryOp::Mul) {
    return wrap(std::move(model), unit_result(shared_unit_mul(q.unit, x.unit)));
  } else {
    return wrap(std::move(model),
                unit_result(forward ? shared_unit_div(q.unit, x.unit) : shared_unit_div(x.unit, q.unit)));
  }
}

}  // namespace
}  // namespace quantity_ops_py_cpp

Result<Ref> add(PyObject* a, PyObject* b) { return binary<BinaryOp::Add>(a, b); }
Result<Ref> subtract(PyObject* a, PyObject* b) { return binary<BinaryOp::Sub>(a, b); }
Result<Ref> multiply(PyObject* a, PyObject* b) { return binary<BinaryOp::Mul>(a, b); }
Result<Ref> divide(PyObject* a, PyObject* b) { return binary<BinaryOp::Div>(a, b); }

Result<Ref> power(PyObject* base, PyObject* exponent, PyObject* /*modulo: ignored*/) {
  if (!is_quantity(base)) return py::not_implemented();
  QV_TRY_ASSIGN(auto&& q, extract_quantity_ref(base));
  QV_TRY_ASSIGN(double p, py::as_f64(exponent));
  // No rational approximation (NaN, infinities, 2^63 and beyond) raises the unit
  // to the power 0: the result is dimensionless.
  RationalExponent r = ratio_approximate_float(p).value_or(RationalExponent{0, 1});
  QV_TRY_ASSIGN(UncertaintyModel model, q->model.pow(p));
  return wrap(std::move(model), unit_result(shared_unit_pow(q->unit, r)));
}

Result<Ref> negative(PyObject* self) {
  QV_TRY_ASSIGN(auto&& q, extract_quantity_ref(self));
  // Always Gaussian: 0 - q on a zero receiver, which also turns -0.0 into +0.0.
  QV_TRY_ASSIGN(Moments moments, q->model.read_moments());
  return wrap(UncertaintyModel(GaussianModel{0.0, 0.0}.combine(BinaryOp::Sub, moments)), q->unit);
}

Result<Ref> absolute(PyObject* self) {
  QV_TRY_ASSIGN(auto&& q, extract_quantity_ref(self));
  return wrap(q->model.apply_function("abs"), q->unit);
}

}  // namespace qv::quantity
