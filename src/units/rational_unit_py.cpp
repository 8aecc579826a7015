// The Python class RationalUnit: a unit value with its identity number.
#include "units/rational_unit_py.hpp"
#include "binding/convert.hpp"
#include "binding/method.hpp"
#include "module/classes.hpp"
#include "units/unit_text.hpp"

namespace qv::units {
inline namespace rational_unit_py_cpp {
namespace {

using namespace py::edge;

constexpr std::string_view kExponentType = "Exponent must be an integer or a tuple (numerator, denominator)";

// Filled by rational_unit_type_object through py::class_once and read by is_unit to recognise
// instances.
PyTypeObject* rational_unit_class = nullptr;

const UnitValue& value_of(PyObject* o) { return py::instance<UnitValue>(o)->value(); }

// PyObject_TypeCheck also accepts subclasses, so subclass instances take part in comparison and
// arithmetic.
bool is_unit(PyObject* o) { return PyObject_TypeCheck(o, rational_unit_class); }

// A (numerator, denominator) tuple of two 64-bit integers, or nothing (errors discarded).
std::optional<RationalExponent> as_exponent_tuple(PyObject* o) {
  // Only a real tuple of exactly two items counts; a list or a three-item tuple gives nothing, and
  // so does an item that py::as_i64 refuses.
  if (!PyTuple_Check(o) || PyTuple_Size(o) != 2) return std::nullopt;
  Result<std::int64_t> n = py::as_i64(PyTuple_GetItem(o, 0));
  if (!n) return std::nullopt;
  Result<std::int64_t> d = py::as_i64(PyTuple_GetItem(o, 1));
  if (!d) return std::nullopt;
  return RationalExponent{*n, *d};
}

// One dictionary value as the constructor takes it; nothing when it is zero or
// not usable. Every failed attempt's error is discarded.
std::optional<RationalExponent> constructor_exponent(PyObject* value) {
  // Tuple, then integer, then float: the first form that converts decides, and an exponent of zero
  // is dropped because it adds no dimension.
  if (auto pair = as_exponent_tuple(value)) {
    if (pair->numerator == 0) return std::nullopt;
    return pair;  // stored as given: unreduced, denominator unchecked
  }
  if (Result<std::int64_t> v = py::as_i64(value)) {
    if (*v == 0) return std::nullopt;
    return RationalExponent{*v, 1};
  }
  // A float goes through continued fractions, so 0.5 gives (1, 2); NaN, infinities and values that
  // approximate to (0, 1) are dropped.
  if (Result<double> f = py::as_f64(value)) {
    if (*f == 0.0) return std::nullopt;
    std::optional<RationalExponent> r = ratio_approximate_float(*f);
    if (!r || r->numerator == 0) return std::nullopt;
    return r;
  }
  return std::nullopt;
}

// Entries whose value is unusable are skipped silently, but a key that is not text fails the whole
// construction.
Result<UnitValue> unit_from_dict(PyObject* dict) {
  // A snapshot of the items: a value's own __index__ or __float__ may change the
  // dictionary while we walk it.
  Ref items = Ref::steal(PyDict_Items(dict));
  // fail_fetch hands on the Python error that PyDict_Items left set.
  if (!items) return fail_fetch();
  Py_ssize_t n = PyList_Size(items.get());
  std::vector<DimensionMap::Entry> entries;
  entries.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    QV_TRY_ASSIGN(std::string_view name, py::as_text(PyTuple_GetItem(item, 0)));
    if (std::optional<RationalExponent> e = constructor_exponent(PyTuple_GetItem(item, 1)))
      entries.push_back({std::string(name), *e});
  }
  return unit_from_dimensions(DimensionMap::from_entries(std::move(entries)));
}

// The source is the first positional argument, else the "dims" keyword; when it is absent or not a
// dict the default UnitValue is used. The object is fresh, never interned, so two constructions
// with equal dictionaries are distinct objects.
Result<Ref> rational_unit_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  PyObject* source = nullptr;
  if (PyTuple_Size(args) > 0) {
    source = PyTuple_GetItem(args, 0);
  } else if (kwargs) {
    // A missing key returns null without setting an error, which leaves source null.
    source = PyDict_GetItemString(kwargs, "dims");  // borrowed
  }
  UnitValue value;
  if (source && PyDict_Check(source)) {
    QV_TRY_ASSIGN(value, unit_from_dict(source));
  }
  return new_rational_unit_object(std::move(value), cls);
}

// A new dictionary is built on every access, so editing it never changes the unit; pairs are the
// stored numerator and denominator, unreduced if they were given that way.
Result<Ref> dimensions_dict(const UnitValue& unit) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return fail_fetch();
  for (const DimensionMap::Entry& e : unit.dimensions) {
    QV_TRY_ASSIGN(Ref n, py::to_py_i64(e.exponent.numerator));
    QV_TRY_ASSIGN(Ref d, py::to_py_i64(e.exponent.denominator));
    QV_TRY_ASSIGN(Ref pair, py::pair(std::move(n), std::move(d)));
    QV_TRY_ASSIGN(Ref key, py::to_py(std::string_view(e.name)));
    if (PyDict_SetItem(dict.get(), key.get(), pair.get()) < 0) return fail_fetch();
  }
  return dict;
}

Result<Ref> get_id(const UnitValue& unit) { return py::to_py_u64(unit.id); }

Result<Ref> repr(PyObject* self) {
  QV_TRY_ASSIGN(auto&& unit, extract_rational_unit_ref(self));
  return py::to_py(format_unit(unit->dimensions));
}

// Only the identity number feeds the hash, so its cost does not grow with the number of entries.
Py_hash_t hash(PyObject* self) noexcept { return py::hash_result(static_cast<Py_hash_t>(value_of(self).id)); }

// Inequality is derived from equality; ordering operators and non-unit operands return
// NotImplemented so Python can try the reflected method.
Result<Ref> richcompare(PyObject* a, PyObject* b, int op) {
  if (op == Py_NE) return py::negated_equality(a, b);
  if (op != Py_EQ || !is_unit(a) || !is_unit(b)) return py::not_implemented();
  QV_TRY_ASSIGN(auto&& left, extract_rational_unit_ref(a));
  QV_TRY_ASSIGN(auto&& right, extract_rational_unit_ref(b));
  return py::boolean(same_entries(left->dimensions, right->dimensions));
}

// The cache key is (Op, left id, right id, 0), so a*b and b*a are remembered separately; a
// repeated product returns the same interned object, and a RatioError becomes ZeroDivisionError or
// OverflowError through unit_result.
template <auto Combine, DerivedUnitKey::Op Op>
Result<Ref> combine(PyObject* a, PyObject* b) {
  if (!is_unit(a) || !is_unit(b)) return py::not_implemented();
  QV_TRY_ASSIGN(auto&& left, extract_rational_unit_ref(a));
  QV_TRY_ASSIGN(auto&& right, extract_rational_unit_ref(b));
  const DerivedUnitKey key{Op, left->id, right->id, 0};
  // find_derived_unit returns a new reference, which Ref::steal takes over.
  if (PyObject* known = find_derived_unit(key)) return Ref::steal(known);
  QV_TRY_ASSIGN(UnitValue r, unit_result(Combine(*left, *right)));
  return intern_derived_unit(key, std::move(r));
}

// Floats have no index conversion and end in TypeError; pairs are reduced first, so (2, 4) becomes
// (1, 2), (1, -2) becomes (-1, 2) and (1, 0) raises ZeroDivisionError.
Result<RationalExponent> pow_exponent(PyObject* e) {
  // Only objects with an index conversion can pass as integers; asking the others
  // would build an error message just to discard it.
  if (PyIndex_Check(e)) {
    if (Result<std::int64_t> v = py::as_i64(e)) return RationalExponent{*v, 1};
  }
  if (std::optional<RationalExponent> pair = as_exponent_tuple(e))
    return unit_result(ratio_reduce(pair->numerator, pair->denominator));
  return fail(PyError::type_error(kExponentType));
}

// The third argument of pow is ignored, so pow(u, 2, 5) equals u ** 2.
Result<Ref> power(PyObject* base, PyObject* exponent, PyObject* /*modulo: ignored*/) {
  if (!is_unit(base)) return py::not_implemented();
  QV_TRY_ASSIGN(auto&& unit, extract_rational_unit_ref(base));
  QV_TRY_ASSIGN(RationalExponent p, pow_exponent(exponent));
  // The numerator's bits go into the unsigned field, so -1 is stored as 2^64 - 1; since p is
  // reduced, (2, 4) and (1, 2) share one cache entry.
  const DerivedUnitKey key{DerivedUnitKey::Op::Pow, unit->id, static_cast<std::uint64_t>(p.numerator), p.denominator};
  if (PyObject* known = find_derived_unit(key)) return Ref::steal(known);
  QV_TRY_ASSIGN(UnitValue r, unit_result(unit_pow(*unit, p)));
  return intern_derived_unit(key, std::move(r));
}

constexpr py::Method kReduce{"RationalUnit.__reduce__", Receiver::Shared};
// Pickling yields (reconstruct_compound_unit, (dimensions,)), so unpickling rebuilds the unit from
// its dimensions dictionary through that Python function; the module is imported on every call.
Result<Ref> reduce(const UnitValue& unit) {
  Ref module = Ref::steal(PyImport_ImportModule("quorvantel.domain.measurement.units"));
  if (!module) return fail_fetch();
  Ref rebuild = Ref::steal(PyObject_GetAttrString(module.get(), "reconstruct_compound_unit"));
  if (!rebuild) return fail_fetch();
  QV_TRY_ASSIGN(Ref dims, dimensions_dict(unit));
  Ref args = Ref::steal(PyTuple_Pack(1, dims.get()));
  if (!args) return fail_fetch();
  return py::pair(std::move(rebuild), std::move(args));
}

// The system and alias options are accepted for the Python layer's interface and
// have no effect on the text; only _use_alias is checked.
constexpr py::Method kToString{"RationalUnit.to_string", Receiver::Shared,
                               py::param("_system", py::as_object).defaults_to("None"),
                               py::param("_use_alias", py::as_bool).defaults_to("False"),
                               py::param("_alias_preference", py::as_object).defaults_to("None")};
// Produces the same text as repr.
Result<Ref> to_string(const UnitValue& unit, std::optional<PyObject*>, std::optional<bool>, std::optional<PyObject*>) {
  return py::to_py(format_unit(unit.dimensions));
}

// Both tables must end with their terminator entry, since Python reads them until it finds it.
PyMethodDef methods[] = {
    py::method<kReduce, reduce>(),
    py::method<kToString, to_string>(),
    py::kEndOfMethods,
};

PyGetSetDef getset[] = {
    py::readonly<dimensions_dict>("dimensions",
                                  "Map of base unit names to their exponents as (numerator, denominator)."),
    py::readonly<get_id>("id", nullptr),
    QV_DICT_GETSET,
    py::kEndOfProperties,
};

}  // namespace
}  // namespace rational_unit_py_cpp

py::Result<PyTypeObject*> rational_unit_type_object() {
  // The class is created on the first call and reused afterwards; every slot below works on the
  // UnitValue each instance holds.
  return py::class_once(rational_unit_class, [] {
    return py::class_spec<UnitValue>(
        "quorvantel_core.RationalUnit",
        "RationalUnit(*args, **kwargs)\n--\n\n"
        "A unit representation using rational exponents to avoid floating-point errors.",
        py::Instances::Open, methods, getset,
        {
            {Py_tp_new, reinterpret_cast<void*>(py::new_slot<rational_unit_new>)},
            {Py_tp_repr, reinterpret_cast<void*>(py::unary_slot<repr>)},
            {Py_tp_hash, reinterpret_cast<void*>(hash)},
            {Py_tp_richcompare, reinterpret_cast<void*>(py::richcompare_slot<richcompare>)},
            {Py_nb_multiply, reinterpret_cast<void*>(py::binary_slot<combine<unit_mul, DerivedUnitKey::Op::Mul>>)},
            {Py_nb_true_divide, reinterpret_cast<void*>(py::binary_slot<combine<unit_div, DerivedUnitKey::Op::Div>>)},
            {Py_nb_power, reinterpret_cast<void*>(py::ternary_slot<power>)},
        });
  });
}

py::Result<py::SharedBorrow<UnitValue>> extract_rational_unit_ref(PyObject* obj) {
  QV_TRY_ASSIGN(PyTypeObject * cls, rational_unit_type_object());
  return py::extract_shared<UnitValue>(obj, cls, "RationalUnit");
}

py::Result<UnitValue> extract_rational_unit_owned(PyObject* obj) {
  QV_TRY_ASSIGN(auto&& unit, extract_rational_unit_ref(obj));
  // The copy is made while the shared borrow is held, and the borrow ends when the function
  // returns.
  return UnitValue(*unit);
}

py::Result<py::Ref> new_rational_unit_object(UnitValue value, PyTypeObject* cls) {
  return py::new_instance<UnitValue>(cls, std::move(value));
}

py::PyError unit_arithmetic_error(RatioError e) {
  // ZeroDenominator maps to ZeroDivisionError; Overflow leaves the switch and reaches the
  // OverflowError below.
  switch (e) {
    case RatioError::ZeroDenominator:
      return PyError::make(PyExc_ZeroDivisionError, "unit exponent has a zero denominator");
    case RatioError::Overflow: break;
  }
  return PyError::make(PyExc_OverflowError, "unit exponent arithmetic overflows 64-bit integers");
}

}  // namespace qv::units
