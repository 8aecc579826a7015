// The Python class Expr: an immutable expression tree over numbers, symbols and
// quantities with units.
#include "symbolic/expr_py.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/convert.hpp"
#include "binding/method.hpp"
#include "module/classes.hpp"
#include "support/allocation.hpp"
#include "symbolic/budget.hpp"
#include "symbolic/depth.hpp"
#include "symbolic/differentiate.hpp"
#include "symbolic/equality.hpp"
#include "symbolic/flatten.hpp"
#include "symbolic/integrate.hpp"
#include "symbolic/interrupt.hpp"
#include "symbolic/simplify.hpp"
#include "symbolic/text.hpp"
#include "symbolic/unit_inference.hpp"
#include "units/rational_unit_py.hpp"

namespace qv::sym {
inline namespace expr_py_cpp {
namespace {

using namespace py::edge;

constexpr std::string_view kNoConstructor = "No constructor defined for Expr";
constexpr std::string_view kTooDeep = "expression tree is too deep (more than 10000 levels)";
static_assert(sym::kMaxExprDepth == 10000, "kTooDeep names the limit");
constexpr std::string_view kTooLarge =
    "expression tree is too large to differentiate further (more than 1048576 nodes)";
static_assert(sym::kMaxDiffNodes == 1048576, "kTooLarge names the limit");
constexpr std::string_view kOverBudget =
    "expression tree is too large to differentiate (the derivative would take more than 536870912 bytes of nodes)";
static_assert(sym::kDiffPassBytes == 536870912, "kOverBudget names the limit");
// Trees share their sub-trees, so a small tree can have a text far larger than
// memory: a text (to print or to hash) longer than this is refused at once, as an
// allocation of its size would be.
constexpr std::uint64_t kMaxTextBytes = std::uint64_t{1} << 30;
constexpr std::string_view kText = "the text of an expression";
constexpr std::string_view kTextObject = "the text of an expression as a Python string";
// Long texts become Python strings a piece of this many bytes at a time (a few
// milliseconds each), polling between pieces.
constexpr std::size_t kTextPiece = std::size_t{4} << 20;
constexpr std::string_view kOutOfMemory = "out of memory while ";
constexpr std::string_view kOverCallBudget = "memory while ";

PyTypeObject* expr_class = nullptr;

bool is_expr(PyObject* o) { return PyObject_TypeCheck(o, expr_class); }

Result<py::SharedBorrow<Node>> borrow(PyObject* o) { return py::borrow_shared<Node>(o); }

PyError too_deep() { return PyError::make(PyExc_RecursionError, kTooDeep); }

PyError unit_error(sym::UnitError e) {
  if (e.ratio) return units::unit_arithmetic_error(*e.ratio);
  return PyError::value_error(e.message);
}

PyError symbolic_error(const sym::SymbolicError& e) { return PyError::make(PyExc_NotImplementedError, e.message); }

PyError diff_error(const sym::DiffError& e) {
  switch (e.failure) {
    case sym::DiffFailure::TooLarge: return PyError::make(PyExc_MemoryError, kTooLarge);
    case sym::DiffFailure::OverBudget: return PyError::make(PyExc_MemoryError, kOverBudget);
    case sym::DiffFailure::TooDeep: return too_deep();
    case sym::DiffFailure::Unsupported: break;
  }
  return PyError::make(PyExc_NotImplementedError, e.message);
}

void refuse_text_too_long(const Node& n) {
  if (n.text_length() > kMaxTextBytes) {
    throw_over_limit(kText, n.text_length(), 1, AllocationLimit{kMaxTextBytes, "bytes"},
                     n.text_length() == sym::kSaturated);
  }
}

// Long walks poll the interpreter for signals; a handler's exception (the
// KeyboardInterrupt of Ctrl-C) ends the walk and is raised.
bool signal_pending() { return PyErr_CheckSignals() < 0; }

// Runs one operation of the class (`doing`: "simplifying an expression") within the
// memory budget of a call. An interruption raises the signal handler's exception; a
// call that would pass its budget raises MemoryError naming the budget, and memory
// running out where no bound of ours was passed raises MemoryError naming the
// operation, which the binding's bare MemoryError would not.
template <class F>
auto interruptible(std::string_view doing, F&& f) -> decltype(f()) {
  try {
    const sym::CallBudget budget(sym::kCallBytes);
    sym::release_waiting_nodes();
    return f();
  } catch (const sym::Interrupted&) {
    return fail_fetch();
  } catch (const AllocationFailure&) {
    throw;
  } catch (const sym::OverBudget& over) {
    throw_over_limit(std::string(kOverCallBudget) + std::string(doing), over.requested, 1,
                     AllocationLimit{over.limit, "bytes"});
  } catch (const std::bad_alloc&) {
    return fail(PyError::make(PyExc_MemoryError, std::string(kOutOfMemory) + std::string(doing)));
  }
}

// ---- slots ----

Result<Ref> expr_new(PyTypeObject*, PyObject*, PyObject*) { return fail(PyError::type_error(kNoConstructor)); }

Result<Ref> repr(PyObject* self) {
  QV_TRY_ASSIGN(auto&& node, borrow(self));
  refuse_text_too_long(*node);
  return interruptible("writing the text of an expression", [&]() -> Result<Ref> {
    std::string text = sized_allocation(kText, node->text_length(), 1, [&] { return sym::expr_debug_fmt(*node); });
    const std::size_t length = text.size();
    Result<Ref> object = py::to_py_in_pieces(std::move(text), kTextPiece, [] { sym::WorkMeter::poll(); });
    if (!object && object.error().is_exactly(PyExc_MemoryError)) throw_allocation_failure(kTextObject, length, 1);
    return object;
  });
}

// The hash reads the tree's text once, streamed, and stays on the node.
Py_hash_t hash(PyObject* self) noexcept {
  return py::guarded_hash([&]() -> Result<Py_hash_t> {
    QV_TRY_ASSIGN(auto&& node, borrow(self));
    refuse_text_too_long(*node);
    return interruptible("hashing an expression",
                         [&]() -> Result<Py_hash_t> { return static_cast<Py_hash_t>(sym::expr_hash(*node)); });
  });
}

Result<Ref> richcompare(PyObject* a, PyObject* b, int op) {
  if (op == Py_NE) return py::negated_equality(a, b);
  if (op != Py_EQ || !is_expr(a) || !is_expr(b)) return py::not_implemented();
  QV_TRY_ASSIGN(auto&& left, borrow(a));
  QV_TRY_ASSIGN(auto&& right, borrow(b));
  return interruptible("comparing expressions", [&] { return Result<Ref>(py::boolean(sym::expr_eq(*left, *right))); });
}

// ---- operators ----

enum class Op { Add, Sub, Mul, Div, Pow };

// Both operands are shared, not copied: the new node refers to their trees.
template <Op op>
Result<Ref> binary(PyObject* a, PyObject* b) {
  if (!is_expr(a) || !is_expr(b)) return py::not_implemented();
  QV_TRY_ASSIGN(auto&& left, borrow(a));
  QV_TRY_ASSIGN(auto&& right, borrow(b));
  const Node& l = *left;
  const Node& r = *right;
  return interruptible("building an expression", [&]() -> Result<Ref> {
    switch (op) {
      case Op::Add:
      case Op::Sub: {
        auto built = op == Op::Add ? sym::checked_sum(l, r) : sym::checked_difference(l, r);
        if (!built) return fail(unit_error(std::move(built.error())));
        return new_expr_object(std::move(*built));
      }
      case Op::Mul: return new_expr_object(sym::mul(sym::flatten_mul_factors(sym::list_of(l, r))));
      case Op::Div: return new_expr_object(sym::div(l, r));
      case Op::Pow: return new_expr_object(sym::pow(l, r));
    }
    return py::not_implemented();
  });
}

Result<Ref> power(PyObject* a, PyObject* b, PyObject* /*modulo: accepted, ignored*/) { return binary<Op::Pow>(a, b); }

// ---- static constructors ----

constexpr py::Method kNumber{"Expr.number", Receiver::None, py::param("v", py::as_f64)};
Result<Ref> number(double v) {
  return interruptible("building an expression", [&] { return new_expr_object(sym::number(v)); });
}

// A name may be long: reading it polls.
constexpr py::Method kSymbol{"Expr.symbol", Receiver::None, py::param("s", py::as_text)};
Result<Ref> symbol(std::string_view s) {
  return interruptible("building an expression", [&] { return new_expr_object(sym::symbol(std::string(s))); });
}

constexpr py::Method kQuantity{"Expr.quantity", Receiver::None, py::param("name", py::as_text),
                               py::param("unit", units::extract_rational_unit_ref)};
Result<Ref> quantity(std::string_view name, py::SharedBorrow<units::UnitValue> unit) {
  // The node gets the unit's entries in their order, and its id as stored.
  return interruptible("building an expression",
                       [&] { return new_expr_object(sym::quantity(std::string(name), *unit)); });
}

constexpr auto kExprArgument = py::param("e", extract_expr_ref);
constexpr py::Method kSin{"Expr.sin", Receiver::None, kExprArgument};
constexpr py::Method kCos{"Expr.cos", Receiver::None, kExprArgument};
constexpr py::Method kLn{"Expr.ln", Receiver::None, kExprArgument};
constexpr py::Method kExp{"Expr.exp", Receiver::None, kExprArgument};
template <sym::Kind Function>
Result<Ref> function(py::SharedBorrow<Node> e) {
  return interruptible("building an expression", [&] { return new_expr_object(sym::unary(Function, *e)); });
}

// ---- methods ----

constexpr py::Method kSimplify{"Expr.simplify", Receiver::Shared};
Result<Ref> simplify(const Node& node) {
  return interruptible("simplifying an expression", [&] { return new_expr_object(sym::simplify_expr(node)); });
}

constexpr py::Method kDiff{"Expr.diff", Receiver::Shared, py::param("var", py::as_text),
                           py::param("n", py::as_u64).defaults_to("1")};
Result<Ref> diff(const Node& node, std::string_view var, std::optional<std::uint64_t> n) {
  return interruptible("differentiating an expression", [&]() -> Result<Ref> {
    auto derivative = sym::differentiate_repeatedly(node, var, n.value_or(1));
    if (!derivative) return fail(diff_error(derivative.error()));
    return new_expr_object(std::move(*derivative));
  });
}

constexpr auto kIntegrate = py::Method{"Expr.integrate", Receiver::Shared, py::param("var", py::as_text)}.with_doc(
    "Indefinite integration w.r.t. `var` (\xC2\xA7"
    "4.2, \"Level 1\"): pattern-table\n"
    "lookup, linear chain rule, and basic u-substitution. Raises\n"
    "`NotImplementedError` outside that pattern set \xE2\x80\x94 no general solver.");
Result<Ref> integrate(const Node& node, std::string_view var) {
  return interruptible("integrating an expression", [&]() -> Result<Ref> {
    auto antiderivative = sym::integrate_expr(node, var);
    if (!antiderivative) return fail(symbolic_error(antiderivative.error()));
    Node simplified = sym::simplify_expr(*antiderivative);
    sym::release_in_steps(std::move(*antiderivative));
    return new_expr_object(std::move(simplified));
  });
}

constexpr py::Method kUnit{"Expr.unit", Receiver::Shared};
Result<Ref> unit(const Node& node) {
  return interruptible("inferring the unit of an expression", [&]() -> Result<Ref> {
    auto inferred = sym::infer_unit(node);
    if (!inferred) return fail(unit_error(std::move(inferred.error())));
    if (!*inferred) return py::none();
    return units::intern_unit_object(**inferred);
  });
}

PyMethodDef methods[] = {
    py::static_method<kNumber, number>(),
    py::static_method<kSymbol, symbol>(),
    py::static_method<kQuantity, quantity>(),
    py::static_method<kSin, function<sym::Kind::Sin>>(),
    py::static_method<kCos, function<sym::Kind::Cos>>(),
    py::static_method<kLn, function<sym::Kind::Ln>>(),
    py::static_method<kExp, function<sym::Kind::Exp>>(),
    py::method<kSimplify, simplify>(),
    py::method<kDiff, diff>(),
    py::method<kIntegrate, integrate>(),
    py::method<kUnit, unit>(),
    py::kEndOfMethods,
};

}  // namespace
}  // namespace expr_py_cpp

py::Result<py::Ref> new_expr_object(Node node) {
  if (node.depth() > sym::kMaxExprDepth) return fail(too_deep());
  QV_TRY_ASSIGN(PyTypeObject * cls, expr_type_object());
  return py::new_instance<Node>(cls, std::move(node));
}

py::Result<py::SharedBorrow<Node>> extract_expr_ref(PyObject* obj) {
  QV_TRY_ASSIGN(PyTypeObject * cls, expr_type_object());
  return py::extract_shared<Node>(obj, cls, "Expr");
}

py::Result<PyTypeObject*> expr_type_object() {
  return py::class_once(expr_class, [] {
    sym::set_interrupt_poll(signal_pending);
    return py::class_spec<Node>("quorvantel_core.Expr",
                                nullptr,  // no documentation and no text signature: Expr.__doc__ is None
                                py::Instances::Closed, methods, nullptr,
                                {
                                    {Py_tp_new, reinterpret_cast<void*>(py::new_slot<expr_new>)},
                                    {Py_tp_repr, reinterpret_cast<void*>(py::unary_slot<repr>)},
                                    {Py_tp_hash, reinterpret_cast<void*>(hash)},
                                    {Py_tp_richcompare, reinterpret_cast<void*>(py::richcompare_slot<richcompare>)},
                                    {Py_nb_add, reinterpret_cast<void*>(py::binary_slot<binary<Op::Add>>)},
                                    {Py_nb_subtract, reinterpret_cast<void*>(py::binary_slot<binary<Op::Sub>>)},
                                    {Py_nb_multiply, reinterpret_cast<void*>(py::binary_slot<binary<Op::Mul>>)},
                                    {Py_nb_true_divide, reinterpret_cast<void*>(py::binary_slot<binary<Op::Div>>)},
                                    {Py_nb_power, reinterpret_cast<void*>(py::ternary_slot<power>)},
                                });
  });
}

}  // namespace qv::sym
