"""The "tensor" uncertainty model as Python sees it: arithmetic through the value's own methods."""

import datetime
import operator
import random
import sys
import weakref
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from quorvantel_core import Quantity, RationalUnit

M = RationalUnit({"m": 1})
S = RationalUnit({"s": 1})
D = RationalUnit({})

METHODS = {
    operator.add: "__add__",
    operator.sub: "__sub__",
    operator.mul: "__mul__",
    operator.truediv: "__truediv__",
}
SYMBOLS = {operator.add: "+", operator.sub: "-", operator.mul: "*", operator.truediv: "/"}


class Recorder:
    """Records each operator call; refuses quantities so the interpreter falls back to Quantity."""

    def __init__(self):
        self.calls = []

    def _record(self, name, *args):
        if any(isinstance(a, Quantity) for a in args):
            return NotImplemented
        self.calls.append((name, args))
        return (name, args)

    def __add__(self, other):
        return self._record("__add__", other)

    def __sub__(self, other):
        return self._record("__sub__", other)

    def __mul__(self, other):
        return self._record("__mul__", other)

    def __truediv__(self, other):
        return self._record("__truediv__", other)

    def __pow__(self, *args):
        return self._record("__pow__", *args)

    def abs(self, *args):
        return self._record("abs", *args)


class Refuses:
    """Answers NotImplemented to everything."""

    def __add__(self, other):
        return NotImplemented

    __sub__ = __mul__ = __truediv__ = __pow__ = __add__


def tensor(value, unc=None, unit=D):
    unc = "unc" if unc is None else unc
    q = Quantity(value, unit, unc)
    assert q.uncertainty_model == "tensor"
    return q


# ---------------------------------------------------------------- holding objects


def test_mean_and_std_dev_are_the_objects_themselves():
    arr = np.array([1.0, 2.0])
    unc = np.array([0.1, 0.2])
    q = Quantity(arr, M, unc)
    assert q.mean is arr and q.magnitude is arr
    assert q.std_dev is unc and q.uncertainty is unc
    copy = Quantity(q)
    assert copy.mean is arr and copy.std_dev is unc
    arr[0] = 5.0  # shared, not copied
    assert q.mean[0] == 5.0 and copy.mean[0] == 5.0


# ---------------------------------------------------------------- two-operand operations


@pytest.mark.parametrize("op", list(METHODS))
@pytest.mark.parametrize(
    "other, passed",
    [
        (Quantity(0.5, D, 0.1), 0.5),
        (3, 3.0),
        (True, 1.0),
        (Fraction(1, 2), 0.5),
        (Quantity(0.1, D, 0.0, "monte_carlo", 7), 0.09999999999999999),
        (Quantity(1.0, D, 0.1, "unscented"), 1.0),
    ],
    ids=["gaussian", "int", "bool", "fraction", "monte_carlo", "unscented"],
)
def test_value_method_gets_the_other_mean(op, other, passed):
    unc = object()
    q = tensor(Recorder(), unc)
    r = op(q, other)
    assert type(r) is Quantity and r.uncertainty_model == "tensor"
    assert r.mean == (METHODS[op], (passed,))
    assert type(r.mean[1][0]) is float
    # The uncertainty is carried over, never combined with the other's.
    assert r.std_dev is unc
    assert r.unit.id == 0


def test_operand_without_float_form_reaches_the_value_unconverted():
    big = 10**400
    r = tensor(Recorder()) * big
    assert r.mean[1][0] is big
    r = tensor(Recorder()) + "text"
    assert r.mean == ("__add__", ("text",))


def test_tensor_operand_passes_its_value_unconverted():
    other_value = ["not", "a", "number"]
    q = tensor(Recorder(), unit=M)
    r = q + Quantity(other_value, M, 0.3)
    assert r.mean[1][0] is other_value
    r = q * Quantity(other_value, S, None)
    assert r.mean[1][0] is other_value
    assert r.unit.dimensions == {"m": (1, 1), "s": (1, 1)}


def test_other_uncertainty_is_never_read():
    # A Gaussian receiver would fail on the None uncertainty; the tensor never reads it.
    r = tensor(Recorder()) + Quantity(1.0, D, None)
    assert r.mean == ("__add__", (1.0,))
    with pytest.raises(TypeError):
        Quantity(2.0, D) + Quantity(1.0, D, None)


@pytest.mark.parametrize("op", [operator.add, operator.mul])
def test_reflected_add_and_mul_call_the_tensor_value(op):
    q = tensor(Recorder())
    r = op(2, q)
    assert r.uncertainty_model == "tensor"
    assert r.mean == (METHODS[op], (2.0,))


def test_reflected_sub_and_div_with_a_number_read_the_tensor_as_a_float():
    q = Quantity(Fraction(1, 2), M, Fraction(1, 4))
    r = 2.0 / q
    assert (r.uncertainty_model, r.mean) == ("gaussian", 4.0)
    assert r.unit.dimensions == {"m": (-1, 1)}
    r = 2 - Quantity(Fraction(1, 2), D, 0.25)
    assert (r.uncertainty_model, r.mean, r.std_dev) == ("gaussian", 1.5, 0.25)
    with pytest.raises(TypeError, match="must be real number"):
        2.0 - tensor(Recorder())


def test_reflected_sub_and_div_with_a_non_number_use_its_own_method():
    left = Recorder()
    q = Quantity(2.0, M, 0.1)
    r = left / q
    assert r.uncertainty_model == "tensor"
    assert r.mean == ("__truediv__", (2.0,))
    assert r.std_dev == 0.0 and type(r.std_dev) is float
    assert r.unit.dimensions == {"m": (-1, 1)}
    r = left - Quantity(3.0, D, 0.0, "monte_carlo", 7)
    assert r.mean == ("__sub__", (3.0,))
    assert r.uncertainty_model == "tensor"
    # + and * are computed by the quantity, which cannot read the recorder as a float.
    with pytest.raises(TypeError, match="must be real number"):
        left + Quantity(2.0, D, 0.1)


def test_numpy_arrays_compute_elementwise():
    ints = np.array([1, 2])
    unc = np.array([0.1, 0.1])
    q = Quantity(ints, M, unc)
    for r in (q * 3, 3 * q):
        assert r.mean.dtype == np.float64  # 3 arrives as the float 3.0
        assert np.array_equal(r.mean, [3.0, 6.0])
        assert r.std_dev is unc
        assert r.unit.dimensions == {"m": (1, 1)}
    r = q + Quantity(np.array([10, 20]), M, 0.5)
    assert np.array_equal(r.mean, [11, 22]) and r.mean.dtype == ints.dtype
    r = q + Quantity(0.5, M, 0.1)
    assert np.array_equal(r.mean, [1.5, 2.5]) and r.std_dev is unc


def test_instance_attributes_are_found():
    class Plain:
        pass

    value = Plain()
    value.__add__ = lambda other: ("instance", other)
    assert (tensor(value) + 1).mean == ("instance", 1.0)


def test_result_value_is_stored_whatever_it_is():
    class Odd:
        def __add__(self, other):
            return None

    r = tensor(Odd()) + 1.0
    assert r.uncertainty_model == "tensor" and r.mean is None


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: tensor("abc") / 2, AttributeError),
        (lambda: tensor(object()) - 1.0, AttributeError),
        (lambda: tensor("ab") * 2, TypeError),  # str.__mul__(2.0) raises
    ],
)
def test_missing_or_failing_method(make, error):
    with pytest.raises(error):
        make()


def test_exception_from_the_method_passes_unchanged():
    boom = LookupError("from the value")

    class Raises:
        def __mul__(self, other):
            raise boom

    with pytest.raises(LookupError) as info:
        tensor(Raises()) * 2.0
    assert info.value is boom


def test_unit_mismatch_comes_before_the_method_call():
    rec = Recorder()
    with pytest.raises(TypeError, match="^Unit mismatch$"):
        Quantity(rec, M, 0.1) + 1.0
    assert rec.calls == []


@pytest.mark.parametrize("op", list(METHODS))
def test_not_implemented_answer_raises_type_error(op):
    with pytest.raises(TypeError) as info:
        op(tensor(Refuses()), 1.0)
    assert str(info.value) == f"unsupported operand type(s) for {SYMBOLS[op]}: 'Refuses' and 'float'"


def test_not_implemented_answer_to_pow_raises_type_error():
    with pytest.raises(TypeError) as info:
        tensor(Refuses()) ** 2
    assert str(info.value) == "unsupported operand type(s) for ** or pow(): 'Refuses' and 'float'"


@pytest.mark.parametrize(
    "op, value, other",
    [
        (operator.truediv, Refuses(), Decimal(1)),
        (operator.truediv, Refuses(), "text"),
        (operator.add, datetime.date(2020, 1, 1), 1.0),
        (operator.truediv, M, 2.0),
    ],
    ids=["decimal", "str", "date", "unit"],
)
def test_not_implemented_message_is_the_interpreters_own(op, value, other):
    """The message is the one the interpreter itself gives for `value op other`."""
    with pytest.raises(TypeError) as python_own:
        op(value, other)
    with pytest.raises(TypeError) as info:
        op(tensor(value), Quantity(other, D, 0.0))
    assert str(info.value) == str(python_own.value)


# ---------------------------------------------------------------- power, abs, negation


def test_power_calls_dunder_pow_with_a_float():
    unc = object()
    q = tensor(Recorder(), unc, unit=M)
    for r in (q**2, pow(q, 2, 7)):
        assert r.mean == ("__pow__", (2.0,))
        assert type(r.mean[1][0]) is float
        assert r.std_dev is unc
        assert r.unit.dimensions == {"m": (2, 1)}
    assert (q**0.5).unit.dimensions == {"m": (1, 2)}


def test_power_of_an_integer_array():
    unc = np.array([0.5, 0.5])
    r = Quantity(np.array([1, 2]), M, unc) ** 2
    assert r.mean.dtype == np.float64 and np.array_equal(r.mean, [1.0, 4.0])
    assert r.std_dev is unc


def test_abs_calls_a_method_named_abs():
    unc = object()
    r = abs(tensor(Recorder(), unc, unit=M))
    assert r.uncertainty_model == "tensor"
    assert r.mean == ("abs", ())
    assert r.std_dev is unc and r.unit.dimensions == {"m": (1, 1)}

    class OnlyBuiltinAbs:
        def __abs__(self):
            return 1

    for value in (OnlyBuiltinAbs(), np.array([-1.0, 2.0]), Fraction(-1, 2)):
        with pytest.raises(AttributeError):
            abs(tensor(value))


def test_negation_reads_the_tensor_as_numbers():
    r = -Quantity(Fraction(1, 2), M, Decimal("0.25"))
    assert (r.uncertainty_model, r.mean, r.std_dev) == ("gaussian", -0.5, 0.25)
    with pytest.raises(TypeError):
        -tensor(Recorder(), 0.1)


# ---------------------------------------------------------------- references


def test_references_are_released():
    class Value:
        def __add__(self, other):
            return Value()

    value, unc = Value(), Value()
    refs = [weakref.ref(value), weakref.ref(unc)]
    q = Quantity(value, D, unc)
    results = [q + 1.0, q + q, Quantity(q)]
    result_ref = weakref.ref(results[0].mean)
    with pytest.raises(AttributeError):
        q / 2.0
    del value, unc, q
    assert all(r() is not None for r in refs)
    del results
    assert all(r() is None for r in refs) and result_ref() is None


def test_operand_references_are_released():
    class Value:
        pass

    left = Refuses()
    other = Value()
    ref = weakref.ref(other)
    for _ in range(3):
        with pytest.raises(TypeError):
            Quantity(2.0, D) + other
        with pytest.raises(TypeError):
            tensor(left) + Quantity(other, D, 0.0)
    del other
    assert ref() is None


def test_reference_counts_return_exactly_after_many_holders():
    # Tensor quantities beside numeric ones in one list, copied, combined and
    # released in a scattered order: every reference taken is given back once.
    value, unc = np.array([1.0, 2.0]), ["spread"]
    before = sys.getrefcount(value), sys.getrefcount(unc)
    items = []
    for i in range(300):
        t = Quantity(value, (M, S, D)[i % 3], unc)
        items += [t, Quantity(t), Quantity(float(i), M, 0.1, "unscented"), t * 2.0, t + t]
    assert all(q.std_dev is unc for q in items if q.uncertainty_model == "tensor")
    assert sys.getrefcount(unc) == before[1] + 4 * 300
    del t
    random.Random(3).shuffle(items)
    while items:
        del items[-7:]
    assert (sys.getrefcount(value), sys.getrefcount(unc)) == before
