#pragma once
// The uncertainty model a quantity owns: one of four kinds behind one interface.
// The three numeric kinds are plain C++ (numeric_models.hpp); the "tensor" kind
// holds Python objects and combines them through their own methods.
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "binding/error.hpp"
#include "uncertainty/numeric_models.hpp"

namespace qv::unc {

struct TensorModel {
  py::Ref value;
  py::Ref uncertainty;
};

// A model kept on the heap, so that a quantity's inline storage is that of the
// small kinds: every "gaussian" quantity would otherwise pay for the largest
// model. A copy copies the model; a moved-from box is only destroyed or assigned.
template <class M>
class Boxed {
 public:
  Boxed(M model) : p_(std::make_unique<M>(std::move(model))) {}
  Boxed(const Boxed& other) : p_(std::make_unique<M>(*other.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = std::make_unique<M>(*other.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  const M& operator*() const noexcept { return *p_; }

 private:
  std::unique_ptr<M> p_;
};

class UncertaintyModel {
 public:
  // Inline: the two kinds of two words each; the others live in a box.
  using Kind = std::variant<GaussianModel, Boxed<UnscentedModel>, Boxed<MonteCarloModel>, TensorModel>;

  UncertaintyModel() noexcept : kind_(GaussianModel{0.0, 0.0}) {}
  explicit UncertaintyModel(GaussianModel m) noexcept : kind_(m) {}
  explicit UncertaintyModel(UnscentedModel m) : kind_(Boxed<UnscentedModel>(std::move(m))) {}
  explicit UncertaintyModel(MonteCarloModel m) : kind_(Boxed<MonteCarloModel>(std::move(m))) {}
  explicit UncertaintyModel(TensorModel m) noexcept : kind_(std::move(m)) {}

  // Models are values: a copy is a clone (a tensor copy shares its two objects).
  UncertaintyModel clone_box() const { return *this; }

  // New references; the numeric kinds answer a new float and never fail.
  py::Result<py::Ref> mean() const;
  py::Result<py::Ref> std_dev() const;

  // A result of the receiver's kind; the other operand is seen only through its
  // mean and standard deviation (so correlation between operands is never seen).
  py::Result<UncertaintyModel> add(const UncertaintyModel& other) const { return combine(BinaryOp::Add, other); }
  py::Result<UncertaintyModel> sub(const UncertaintyModel& other) const { return combine(BinaryOp::Sub, other); }
  py::Result<UncertaintyModel> mul(const UncertaintyModel& other) const { return combine(BinaryOp::Mul, other); }
  py::Result<UncertaintyModel> div(const UncertaintyModel& other) const { return combine(BinaryOp::Div, other); }
  py::Result<UncertaintyModel> combine(BinaryOp op, const UncertaintyModel& other) const;
  py::Result<UncertaintyModel> pow(double p) const;
  py::Result<UncertaintyModel> apply_function(std::string_view name) const;
  std::string_view model_name() const noexcept;

  // A numeric model's mean and standard deviation as doubles, exactly what mean()
  // and std_dev() would answer as floats; nothing for a tensor model, whose
  // objects need the interpreter.
  std::optional<Moments> numeric_moments() const noexcept;

  // How an operation reads this model as its other operand: the mean, converted
  // to a float, then the standard deviation, converted; the first error stops it.
  py::Result<Moments> read_moments() const;

  // The model of kind M, or null when this model is of another kind.
  template <class M>
  const M* get_if() const noexcept {
    if constexpr (std::is_same_v<M, GaussianModel> || std::is_same_v<M, TensorModel>) {
      return std::get_if<M>(&kind_);
    } else {
      const Boxed<M>* boxed = std::get_if<Boxed<M>>(&kind_);
      return boxed ? &**boxed : nullptr;
    }
  }

 private:
  Kind kind_;
};

// The error a Monte Carlo model reports to Python.
py::PyError sample_error(SampleError e);

}  // namespace qv::unc
