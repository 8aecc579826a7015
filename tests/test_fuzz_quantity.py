"""Fuzzed Quantity input: constructor argument mixes checked against the constructor's
rules written out in Python; operators, pickling and the Arrow export on any operands."""

import decimal
import fractions
import math
import operator
import pickle

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import event, given
from hypothesis import strategies as st

from interpreter_conversions import Floaty, Raising, to_double
from quorvantel_core import Quantity, RationalUnit, to_arrow_record_batch

M = RationalUnit({"m": 1})
S = RationalUnit({"s": (1, 2)})
NON_FINITE = "variation parameter is non-finite in (log)normal distribution"
COUNT_TOO_LARGE = "sample count is too large: it must be below 2**60"


class SubQuantity(Quantity):
    pass


class SubUnit(RationalUnit):
    pass


def count_or_none(o):
    try:
        n = operator.index(o)
    except Exception:  # noqa: BLE001
        return None
    return n if 0 <= n < 2**64 else None


def mode_or_none(o):
    if not isinstance(o, str):
        return None
    try:
        o.encode("utf-8")
    except UnicodeEncodeError:
        return None
    return str(o)


MISSING = object()


class _Zero(float):
    """The reference's stand-in for the 0.0 a missing magnitude or uncertainty becomes."""


MISSING_ZERO = _Zero(0.0)


def expected_quantity(args, kwargs):
    """What the constructor makes of its arguments: ('copy', q), ('tensor', value,
    uncertainty), (kind, mean, std, samples) for the numeric kinds, or the exception."""
    if args and isinstance(args[0], Quantity):
        return ("copy", args[0])
    if isinstance(kwargs.get("_core"), Quantity):
        return ("copy", kwargs["_core"])
    magnitude = args[0] if len(args) > 0 else MISSING
    unit = args[1] if len(args) > 1 and isinstance(args[1], RationalUnit) else None
    uncertainty = args[2] if len(args) > 2 else MISSING
    mode = mode_or_none(args[3]) if len(args) > 3 else None
    samples = count_or_none(args[4]) if len(args) > 4 else None
    if "magnitude" in kwargs:
        magnitude = kwargs["magnitude"]
    elif "mean" in kwargs:
        magnitude = kwargs["mean"]
    if "uncertainty" in kwargs:
        uncertainty = kwargs["uncertainty"]
    elif "std_dev" in kwargs:
        uncertainty = kwargs["std_dev"]
    if isinstance(kwargs.get("unit"), RationalUnit):
        unit = kwargs["unit"]
    if "mode" in kwargs:
        mode = mode_or_none(kwargs["mode"])
    if "samples" in kwargs:
        samples = count_or_none(kwargs["samples"])
    if unit is None:
        return ValueError("unit is required and must be a RationalUnit")
    magnitude = MISSING_ZERO if magnitude is MISSING else magnitude
    uncertainty = MISSING_ZERO if uncertainty is MISSING else uncertainty
    if not isinstance(magnitude, (float, int)):
        return ("tensor", magnitude, uncertainty, unit)
    try:
        m = to_double(magnitude)
    except Exception as e:  # noqa: BLE001 - raised as it is
        return e
    try:
        s = to_double(uncertainty)
    except Exception:  # noqa: BLE001 - selects the tensor model
        return ("tensor", magnitude, uncertainty, unit)
    if mode == "unscented":
        return ("unscented", m, s, unit)
    if mode == "monte_carlo":
        n = 1000 if samples is None else samples
        if s != 0.0 and not math.isfinite(s):
            return ValueError(NON_FINITE)
        if n >= 2**60:
            return OverflowError(COUNT_TOO_LARGE)
        return ("monte_carlo", m, s, unit, n)
    return ("gaussian", m, s, unit)


def same_float(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-(2**70), 2**70),
    st.booleans(),
    st.sampled_from([np.float64(1.5), np.float32(2.5), np.int64(3), fractions.Fraction(1, 3), decimal.Decimal("0.5")]),
)
objects = st.one_of(
    numbers,
    st.sampled_from([None, "0.1", "x", b"1", [1.0], (1.0, 2.0), Floaty(0.5), Floaty(float("nan")), Raising(), object()]),
    st.sampled_from([np.array([1.0, 2.0]), np.array(3.0)]),
)
real_units = st.sampled_from([M, S, RationalUnit({}), SubUnit({"m": 1})])
units = st.one_of(real_units, real_units, real_units, st.sampled_from(["m", None, 1]))
modes = st.sampled_from(["gaussian", "unscented", "monte_carlo", "tensor", "Monte_Carlo", "", "\udcff", None, 3])
# Counts stay small, or too large to represent: a valid count is allocated at once.
counts = st.one_of(st.integers(0, 40), st.sampled_from([-5, 2.0, "7", True, 2**60, 2**64 - 1, 2**64, np.int64(9)]))
keyword_values = {
    "magnitude": objects,
    "mean": objects,
    "uncertainty": objects,
    "std_dev": objects,
    "unit": units,
    "mode": modes,
    "samples": counts,
    "_core": st.sampled_from([None, None, None, "q"]),
    "junk": objects,
}


@st.composite
def constructor_calls(draw):
    positional = [objects, units, objects, modes, counts, objects]
    args = [draw(s) for s in positional[: draw(st.sampled_from([0, 1, 2, 2, 3, 3, 3, 4, 4, 5, 5, 6]))]]
    if args and draw(st.integers(0, 9)) == 0:
        args[0] = Quantity(2.0, M, 0.5)
    names = draw(st.lists(st.sampled_from(sorted(keyword_values)), unique=True, max_size=4))
    kwargs = {name: draw(keyword_values[name]) for name in names}
    if kwargs.get("_core") == "q":
        kwargs["_core"] = Quantity(4.0, S, 0.25, "unscented")
    return args, kwargs, draw(st.sampled_from([Quantity, SubQuantity]))


@given(call=constructor_calls())
def test_constructor_follows_its_rules_for_any_arguments(call):
    args, kwargs, cls = call
    expected = expected_quantity(args, kwargs)
    if isinstance(expected, BaseException):
        with pytest.raises(type(expected)) as info:
            cls(*args, **kwargs)
        if isinstance(expected, (ValueError, OverflowError)) and str(expected):
            assert str(info.value) == str(expected)
        event("refused: " + type(expected).__name__)
        return
    q = cls(*args, **kwargs)
    assert type(q) is cls
    event(expected[0])
    if expected[0] == "copy":
        source = expected[1]
        assert q.uncertainty_model == source.uncertainty_model and q.unit is source.unit
        assert same_float(q.mean, source.mean) and same_float(q.std_dev, source.std_dev)
        return
    kind, unit = expected[0], expected[3]
    assert q.uncertainty_model == kind
    assert q.unit == unit and q.core_unit == unit
    if kind == "tensor":
        # A missing magnitude or uncertainty is a float 0.0 of the constructor's own.
        for got, given in ((q.mean, expected[1]), (q.std_dev, expected[2])):
            assert got is given or (given is MISSING_ZERO and got == 0.0 and type(got) is float)
    elif kind == "gaussian":
        assert same_float(q.mean, expected[1]) and same_float(q.std_dev, expected[2])
    elif kind == "monte_carlo" and expected[2] == 0.0 and expected[4] > 0 and math.isfinite(expected[1]):
        assert math.isclose(q.mean, expected[1], rel_tol=1e-12, abs_tol=1e-300)
    repr(q)


# ------------------------------------------------------------------ operators


def quantities():
    kinds = st.sampled_from(["gaussian", "unscented", "monte_carlo", "tensor"])
    finite = st.floats(-1e6, 1e6)
    spread = st.one_of(st.floats(0, 1e3), st.sampled_from([0.0, float("inf"), float("nan")]))

    def make(kind, mean, std, unit):
        if kind == "tensor":
            return Quantity(fractions.Fraction(mean).limit_denominator(1000), unit, std)
        if kind == "monte_carlo":
            return Quantity(mean, unit, std if math.isfinite(std) else 0.0, "monte_carlo", 8)
        return Quantity(mean, unit, std, kind)

    return st.builds(make, kinds, finite, spread, st.sampled_from([M, S, RationalUnit({})]))


operands = st.one_of(
    quantities(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-5, 5),
    st.sampled_from([None, "x", fractions.Fraction(1, 3), np.float64(2.0), np.array([1.0, 2.0]), Floaty(1.5), Raising()]),
)
BINARY = [operator.add, operator.sub, operator.mul, operator.truediv, operator.pow]
# What the operands themselves may raise: a "tensor" model calls its value's own
# methods (a missing one is an AttributeError), Raising raises from its hooks.
OPERAND_ERRORS = (TypeError, ValueError, ZeroDivisionError, OverflowError, AttributeError, RuntimeError)


@given(a=operands, b=operands, swap=st.booleans(), op=st.sampled_from(BINARY))
def test_operators_on_any_operands(a, b, swap, op):
    if not isinstance(a, Quantity) and not isinstance(b, Quantity):
        a = Quantity(a, M, 0.5) if isinstance(a, (float, int)) else Quantity(1.0, M, 0.5, "unscented")
    if swap:
        a, b = b, a
    try:
        result = op(a, b)
    except OPERAND_ERRORS as e:
        assert not isinstance(e, SystemError)
        event(f"{op.__name__}: {type(e).__name__}")
        return
    event(f"{op.__name__}: computed")
    if not isinstance(result, Quantity):  # the other operand answered for itself
        return
    assert type(result) is Quantity
    receiver = a if isinstance(a, Quantity) else b
    if op in (operator.add, operator.sub):
        other = b if receiver is a else a
        assert result.unit.id == (other.unit.id if isinstance(other, Quantity) else 0) == receiver.unit.id
    both_gaussian = all(isinstance(x, Quantity) and x.uncertainty_model == "gaussian" for x in (a, b))
    if both_gaussian and op is operator.add:
        assert same_float(result.mean, a.mean + b.mean)
        assert same_float(result.std_dev, math.sqrt(b.std_dev * b.std_dev + a.std_dev * a.std_dev))
    repr(result)
    for unary in (operator.neg, abs):
        try:
            repr(unary(result))
        except OPERAND_ERRORS as e:
            assert not isinstance(e, SystemError)
    try:
        copy = pickle.loads(pickle.dumps(result))
    except (TypeError, pickle.PicklingError):
        return
    assert copy.unit == result.unit


@st.composite
def export_lists(draw):
    items = draw(st.lists(quantities(), max_size=6))
    if draw(st.integers(0, 9)) == 0:
        items.insert(draw(st.integers(0, len(items))), draw(objects))
    return items


@given(items=export_lists())
def test_arrow_export_of_any_list(items):
    try:
        stream = to_arrow_record_batch(items)
    except (TypeError, ValueError, RuntimeError, OverflowError) as e:
        event("refused: " + type(e).__name__)
        return
    table = pa.ipc.open_stream(stream).read_all()
    assert table.num_rows == len(items)
    for q, mean, std, unit in zip(items, *(table.column(c).to_pylist() for c in ("mean", "std_dev", "unit"))):
        assert same_float(mean, to_double(q.mean)) and same_float(std, to_double(q.std_dev))
        assert unit == repr(q.unit)
