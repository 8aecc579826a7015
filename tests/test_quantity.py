"""Quantity: construction and model choice, attributes, text form, pickling, subclassing."""

import copy
import gc
import math
import pickle
import subprocess
import sys
import textwrap
import threading
import weakref
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from quorvantel_core import Quantity, RationalUnit
from interpreter_conversions import Index

M = RationalUnit({"m": 1})
S = RationalUnit({"s": 1})
DIMENSIONLESS = RationalUnit({})

UNIT_REQUIRED = "unit is required and must be a RationalUnit"
NON_FINITE = "variation parameter is non-finite in (log)normal distribution"

# Means of n copies of 0.1 under the Monte Carlo summation order: they tell the
# sample count apart without looking at the samples.
MEAN_OF_0_1 = {1000: 0.09999999999999977, 7: 0.09999999999999999, 9: 0.1, 1: 0.1}


class SubQuantity(Quantity):
    pass


class SubUnit(RationalUnit):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class Payload:
    """A weak-referenceable object to watch references being released."""


def state(q):
    return q.uncertainty_model, q.mean, q.std_dev


def positive_zero(x):
    return x == 0.0 and math.copysign(1.0, x) == 1.0


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "magnitude, uncertainty, mean, std",
    [
        (1.0, 0.1, 1.0, 0.1),
        (2, 0.5, 2.0, 0.5),
        (True, 0.0, 1.0, 0.0),
        (np.float64(1.5), 0.25, 1.5, 0.25),
        (FloatSub(1.5), -0.25, 1.5, -0.25),  # sigma is stored unchanged, sign included
        (1.0, Fraction(1, 4), 1.0, 0.25),
        (1.0, Decimal("0.5"), 1.0, 0.5),
        (1.0, np.float32(0.5), 1.0, 0.5),
        (1.0, Index(3), 1.0, 3.0),
        (1.0, -1.0, 1.0, -1.0),
        (1.0, math.inf, 1.0, math.inf),
    ],
    ids=repr,
)
def test_numeric_magnitude_gives_gaussian_with_float_moments(magnitude, uncertainty, mean, std):
    q = Quantity(magnitude, M, uncertainty)
    assert q.uncertainty_model == "gaussian"
    assert type(q.mean) is float and type(q.std_dev) is float
    assert (q.mean, q.std_dev) == (mean, std)
    assert (q.magnitude, q.uncertainty) == (mean, std)


def test_gaussian_keeps_nan_sigma():
    assert math.isnan(Quantity(1.0, M, math.nan).std_dev)


@pytest.mark.parametrize(
    "magnitude, uncertainty, mode",
    [
        (np.int64(3), 0.1, "monte_carlo"),
        (Fraction(1, 2), 0.1, "unscented"),
        (Decimal("1.5"), 0.1, None),
        (np.array([1.0, 2.0]), 0.1, "monte_carlo"),
        (np.array([1.0, 2.0]), math.inf, "monte_carlo"),  # no sampling, so no error
        (None, 0.1, None),
        ("1.0", 0.1, "unscented"),
        (1.0, None, "monte_carlo"),
        (1.0, "0.1", None),
        (1.0, 10**400, None),  # too large for a float as uncertainty
        (2, [0.1], "unscented"),
        (np.float64(1.5), None, "gaussian"),
    ],
    ids=repr,
)
def test_tensor_model_holds_the_objects_given(magnitude, uncertainty, mode):
    args = (magnitude, M, uncertainty) if mode is None else (magnitude, M, uncertainty, mode, 2**60)
    q = Quantity(*args)
    assert q.uncertainty_model == "tensor"
    assert q.mean is magnitude and q.magnitude is magnitude
    assert q.std_dev is uncertainty and q.uncertainty is uncertainty


def test_missing_magnitude_and_uncertainty_default_to_zero():
    assert state(Quantity(unit=M)) == ("gaussian", 0.0, 0.0)
    assert state(Quantity(2.0, M)) == ("gaussian", 2.0, 0.0)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1.0,), {}),
        ((1.0, "m"), {}),
        ((1.0, None, 0.1), {"unit": "m"}),
        ((), {"mean": 1.0, "std_dev": 0.1}),
        ((10**400,), {}),  # the unit is checked before the magnitude is converted
        ((1.0, {"m": 1}), {}),
        ((), {"_core": "not a quantity"}),
    ],
    ids=repr,
)
def test_unit_is_required(args, kwargs):
    with pytest.raises(ValueError) as info:
        Quantity(*args, **kwargs)
    assert type(info.value) is ValueError
    assert str(info.value) == UNIT_REQUIRED


@pytest.mark.parametrize("magnitude", [10**400, -(10**400)])
def test_magnitude_too_large_for_a_float_raises_overflow(magnitude):
    with pytest.raises(OverflowError):
        Quantity(magnitude, M, 0.1)
    with pytest.raises(OverflowError):
        Quantity(magnitude=magnitude, unit=M)


class Boom(Exception):
    pass


class IntWithBadFloat(int):
    def __float__(self):
        raise Boom("magnitude")


class BadFloat:
    def __float__(self):
        raise Boom("uncertainty")


def test_magnitude_conversion_error_is_raised_but_uncertainty_error_selects_tensor():
    with pytest.raises(Boom):
        Quantity(IntWithBadFloat(1), M, 0.1)
    unc = BadFloat()
    q = Quantity(1.0, M, unc, "monte_carlo")
    assert q.uncertainty_model == "tensor" and q.std_dev is unc


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((3.0, M), {"mean": 4.0}, ("gaussian", 4.0, 0.0)),
        ((), {"magnitude": 3.0, "mean": 4.0, "unit": M}, ("gaussian", 3.0, 0.0)),
        ((3.0, M, 0.1), {"std_dev": 0.5}, ("gaussian", 3.0, 0.5)),
        ((3.0, M), {"uncertainty": 0.25, "std_dev": 0.5}, ("gaussian", 3.0, 0.25)),
        ((3.0, M, 0.1), {"magnitude": None}, ("tensor", None, 0.1)),
        ((3.0, M, 0.1), {"uncertainty": None, "std_dev": 0.5}, ("tensor", 3.0, None)),
        ((3.0, M, 0.1, "gaussian", 5, "surplus", None), {"foo": 1, "bar": None}, ("gaussian", 3.0, 0.1)),
    ],
    ids=repr,
)
def test_keywords_override_positions(args, kwargs, expected):
    assert state(Quantity(*args, **kwargs)) == expected


@pytest.mark.parametrize(
    "args, kwargs, unit",
    [
        ((1.0, "m"), {"unit": S}, S),
        ((1.0, M), {"unit": "s"}, M),
        ((1.0, M), {"unit": None}, M),
        ((1.0, M), {"unit": S}, S),
        ((1.0, SubUnit({"s": 1})), {}, S),
        ((1.0,), {"unit": SubUnit({"m": 1})}, M),
    ],
    ids=repr,
)
def test_unit_slot(args, kwargs, unit):
    q = Quantity(*args, **kwargs)
    assert q.unit == unit and q.unit.id == unit.id
    assert type(q.unit) is RationalUnit


@pytest.mark.parametrize(
    "args, kwargs, kind",
    [
        ((1.0, M, 0.1), {}, "gaussian"),
        ((1.0, M, 0.1, "gaussian"), {}, "gaussian"),
        ((1.0, M, 0.1, "tensor"), {}, "gaussian"),
        ((1.0, M, 0.1, ""), {}, "gaussian"),
        ((1.0, M, 0.1, "Unscented"), {}, "gaussian"),
        ((1.0, M, 0.1, "Monte_Carlo"), {}, "gaussian"),
        ((1.0, M, 0.1, "monte_carlo "), {}, "gaussian"),
        ((1.0, M, 0.1, "\ud800"), {}, "gaussian"),  # no UTF-8 form: slot left empty, no error
        ((1.0, M, 0.1, b"unscented"), {}, "gaussian"),
        ((1.0, M, 0.1, "unscented"), {}, "unscented"),
        ((1.0, M, 0.1, StrSub("unscented")), {}, "unscented"),
        ((1.0, M, 0.1, "monte_carlo"), {}, "monte_carlo"),
        ((1, M, 0.1, "unscented"), {}, "unscented"),
        ((1.0, M, 0.1, "unscented"), {"mode": None}, "gaussian"),
        ((1.0, M, 0.1, "unscented"), {"mode": "\ud800"}, "gaussian"),
        ((1.0, M, 0.1, "unscented"), {"mode": "monte_carlo"}, "monte_carlo"),
        ((1.0, M, 0.1, 5), {"mode": "unscented"}, "unscented"),
    ],
    ids=repr,
)
def test_mode_choice(args, kwargs, kind):
    assert Quantity(*args, **kwargs).uncertainty_model == kind


def test_unscented_construction_values():
    q = Quantity(1.0, M, 0.1, "unscented")
    assert (q.mean, q.std_dev) == (1.0, 0.09999999999999996)
    assert state(Quantity(1.0, M, -0.1, "unscented")) == ("unscented", 1.0, 0.09999999999999996)
    assert state(Quantity(3.0, M, 0.0, "unscented")) == ("unscented", 3.0, 0.0)
    assert state(Quantity(2.0, M, 0.5, "unscented")) == ("unscented", 2.0, 0.4999999999999999)
    assert positive_zero(Quantity(-0.0, M, 0.0, "unscented").mean)
    q = Quantity(math.inf, M, 0.0, "unscented")
    assert q.mean == math.inf and math.isnan(q.std_dev)
    q = Quantity(1.0, M, math.inf, "unscented")
    assert math.isnan(q.mean) and math.isnan(q.std_dev)


@pytest.mark.parametrize(
    "args, kwargs, count",
    [
        ((), {}, 1000),
        ((7,), {}, 7),
        ((9,), {}, 9),
        ((True,), {}, 1),
        ((np.int64(7),), {}, 7),
        ((Index(7),), {}, 7),
        ((50,), {"samples": "7"}, 1000),
        ((-5,), {}, 1000),
        ((2.0,), {}, 1000),
        ((np.int64(-1),), {}, 1000),
        ((2**64,), {}, 1000),
        ((), {"samples": 7}, 7),
        ((7,), {"samples": None}, 1000),
        ((7,), {"samples": 9}, 9),
    ],
    ids=repr,
)
def test_sample_count_slot(args, kwargs, count):
    q = Quantity(0.1, M, 0.0, "monte_carlo", *args, **kwargs)
    assert q.uncertainty_model == "monte_carlo"
    assert q.mean == MEAN_OF_0_1[count]
    assert q.std_dev == 0.0


def test_sample_count_with_mode_by_keyword():
    q = Quantity(0.1, M, std_dev=0.0, mode="monte_carlo", samples=7)
    assert state(q) == ("monte_carlo", 0.09999999999999999, 0.0)


@pytest.mark.parametrize(
    "m, n, mean",
    [(1.1, 1000, 1.0999999999999974), (0.3, 1000, 0.3), (2.5, 1000, 2.5), (0.1, 8, 0.1)],
)
def test_monte_carlo_zero_deviation_mean(m, n, mean):
    assert state(Quantity(m, M, 0.0, "monte_carlo", n)) == ("monte_carlo", mean, 0.0)
    assert state(Quantity(m, M, -0.0, "monte_carlo", n)) == ("monte_carlo", mean, 0.0)


def test_monte_carlo_without_samples():
    q = Quantity(0.1, M, 0.5, "monte_carlo", 0)
    assert q.uncertainty_model == "monte_carlo"
    assert q.mean == 0.0
    assert math.isnan(q.std_dev)


def test_monte_carlo_single_sample_has_zero_deviation():
    q = Quantity(5.0, M, 2.0, "monte_carlo", 1)
    assert q.std_dev == 0.0 and math.isfinite(q.mean)


@pytest.mark.parametrize("s", [0.1, -0.1])
def test_monte_carlo_samples_are_normal(s):
    # Bounds are at least 9 standard errors wide.
    q = Quantity(1.0, M, s, "monte_carlo", 10000)
    assert abs(q.mean - 1.0) < 0.01
    assert abs(q.std_dev - 0.1) < 0.007


def test_monte_carlo_draws_differ_between_quantities_and_threads():
    results = [Quantity(1.0, M, 0.1, "monte_carlo")]

    def build():
        results.append(Quantity(1.0, M, 0.1, "monte_carlo"))
        results.append(Quantity(0.1, M, 0.0, "monte_carlo"))

    threads = [threading.Thread(target=build) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.append(Quantity(1.0, M, 0.1, "monte_carlo"))
    drawn = [q for q in results if q.std_dev != 0.0]
    assert len(drawn) == 5 and len({q.mean for q in drawn}) == 5
    assert all(abs(q.mean - 1.0) < 0.032 for q in drawn)  # 10 standard errors
    assert [q.mean for q in results if q.std_dev == 0.0] == [0.09999999999999977] * 3


@pytest.mark.parametrize("s", [math.inf, -math.inf, math.nan])
@pytest.mark.parametrize("extra", [(), (7,), (0,)])
def test_monte_carlo_rejects_non_finite_deviation(s, extra):
    with pytest.raises(ValueError) as info:
        Quantity(1.0, M, s, "monte_carlo", *extra)
    assert str(info.value) == NON_FINITE


@pytest.mark.parametrize("s", [0.0, 0.5])
@pytest.mark.parametrize("n", [2**60, 2**60 + 1, 2**64 - 1])
def test_monte_carlo_count_too_large_to_represent(s, n):
    with pytest.raises(OverflowError):
        Quantity(1.0, M, s, "monte_carlo", n)
    with pytest.raises(OverflowError):
        Quantity(1.0, M, s, mode="monte_carlo", samples=n)


def test_unrepresentable_count_is_ignored_outside_monte_carlo():
    assert Quantity(1.0, M, 0.1, "unscented", 2**60).uncertainty_model == "unscented"
    assert Quantity(1.0, M, 0.1, "gaussian", 2**63).uncertainty_model == "gaussian"


def test_monte_carlo_count_that_cannot_be_allocated_raises_memory_error(limited_address_space):
    # In a child process, so that a crash cannot take the test run with it.
    code = textwrap.dedent(
        """
        from quorvantel_core import Quantity, RationalUnit
        u = RationalUnit({"m": 1})
        for s in (0.5, 0.0):
            for n in (2**59, 2**60 - 1):
                try:
                    Quantity(1.0, u, s, "monte_carlo", n)
                except MemoryError as e:
                    print(e)
                else:
                    print("no error")
        print(Quantity(0.1, u, 0.0, "monte_carlo", 7).mean)
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    samples = "could not allocate the samples of a Monte Carlo model: "
    assert done.stdout.splitlines() == [
        samples + "576460752303423488 x 8 bytes (4.0 EiB)",
        samples + "1152921504606846975 x 8 bytes (8.0 EiB)",
    ] * 2 + ["0.09999999999999999"]


# ---------------------------------------------------------------- copies


def test_copy_of_a_quantity_ignores_other_arguments():
    q = Quantity(1.0, S, 0.2, "monte_carlo")
    for c in (
        Quantity(q),
        Quantity(q, M, 9.9, "unscented", 5, mode="gaussian", unit=M),
        Quantity(5.0, M, _core=q),
        Quantity(_core=q),
        Quantity("x", "y", _core=q),
    ):
        assert type(c) is Quantity and c is not q
        # The samples are copied, not drawn again.
        assert state(c) == state(q)
        assert c.unit is q.unit


def test_core_keyword_that_is_not_a_quantity_is_ignored():
    assert state(Quantity(5.0, M, _core="x")) == ("gaussian", 5.0, 0.0)
    assert state(Quantity(5.0, M, _core=None)) == ("gaussian", 5.0, 0.0)


def test_copy_keeps_unscented_points_and_tensor_objects():
    u = Quantity(1.0, M, 0.1, "unscented")
    assert state(Quantity(u)) == ("unscented", 1.0, 0.09999999999999996)
    arr = np.array([1.0, 2.0])
    unc = object()
    t = Quantity(Quantity(arr, M, unc))
    assert t.mean is arr and t.std_dev is unc


def test_constructor_keeps_no_reference_to_the_unit_object():
    unit = RationalUnit({"kg": 1, "s": -1})
    before = sys.getrefcount(unit)
    qs = [Quantity(1.0, unit), Quantity(2.0, M, unit=unit)]
    assert sys.getrefcount(unit) == before
    assert qs[0].unit == unit


# ---------------------------------------------------------------- attributes


def test_unit_is_the_shared_object_and_core_unit_a_fresh_one():
    fresh = RationalUnit({"cd": 1})
    q = Quantity(1.0, fresh)
    assert q.unit is q.unit
    assert q.unit is not fresh  # a constructor-made unit is never the shared one
    assert Quantity(2.0, RationalUnit({"cd": 1})).unit is q.unit
    assert Quantity(3.0, q.unit).unit is q.unit
    assert q.core_unit is not q.core_unit
    assert q.core_unit is not q.unit
    assert q.unit == q.core_unit
    assert type(q.core_unit) is RationalUnit
    assert q.core_unit.dimensions == {"cd": (1, 1)}


def test_unit_keeps_pairs_as_stored():
    unit = RationalUnit({"m": (2, 4), "s": -1})
    q = Quantity(1.0, unit)
    assert q.unit.dimensions == {"m": (2, 4), "s": (-1, 1)}
    assert q.unit.id == unit.id == q.core_unit.id


@pytest.mark.parametrize(
    "name", ["mean", "magnitude", "std_dev", "uncertainty", "uncertainty_model", "unit", "core_unit"]
)
def test_attributes_are_read_only(name):
    q = Quantity(1.0, M, 0.1)
    with pytest.raises(AttributeError):
        setattr(q, name, 2.0)
    with pytest.raises(AttributeError):
        delattr(q, name)
    assert q.mean == 1.0


def test_other_attributes_go_to_the_instance_dict():
    q = Quantity(1.0, M, 0.1)
    q.label = "length"
    assert q.label == "length"
    assert q.__dict__ == {"label": "length"}


def test_interpreter_defaults_apply():
    q = Quantity(1.0, M, 0.1)
    assert q == q and q != Quantity(q) and not (q == Quantity(q))
    assert hash(q) == hash(q)
    assert len({q, Quantity(q)}) == 2
    assert str(q) == repr(q)
    assert bool(Quantity(0.0, M))
    for compare in (lambda: q < q, lambda: q <= q, lambda: q > q, lambda: q >= q):
        with pytest.raises(TypeError):
            compare()
    for convert in (float, int, complex):
        with pytest.raises(TypeError):
            convert(q)


def test_class_properties():
    assert Quantity.__doc__ == ""
    assert Quantity.__text_signature__ == "(*args, **kwargs)"
    assert Quantity.__reduce__.__text_signature__ == "($self)"
    assert Quantity.__reduce__.__doc__ is None
    for name in ("mean", "magnitude", "std_dev", "uncertainty", "uncertainty_model", "unit", "core_unit"):
        assert getattr(Quantity, name).__doc__ is None
    for name in ("__iadd__", "__floordiv__", "__mod__", "__pos__", "__eq__", "__hash__", "__float__", "__bool__"):
        assert name not in vars(Quantity)
    q = Quantity(1.0, M)
    with pytest.raises(TypeError):
        weakref.ref(q)
    assert not gc.is_tracked(q)


# ---------------------------------------------------------------- text form


@pytest.mark.parametrize(
    "q, text",
    [
        (Quantity(1.5, RationalUnit({"m": (1, 1)}), 0.3), "Quantity(1.5, m)"),
        (Quantity(2.0, DIMENSIONLESS, 0.5, "unscented"), "Quantity(2.0, Dimensionless)"),
        (Quantity(1.0, RationalUnit({"s": -2, "m": 1})), "Quantity(1.0, m * s^-2)"),
        (Quantity(0.1, RationalUnit({"m": (1, 2)}), 0.0, "monte_carlo"), "Quantity(0.09999999999999977, m^1/2)"),
        (Quantity(-0.0, RationalUnit({"m": (2, 4)}), 0.1), "Quantity(-0.0, m^2/4)"),
        (Quantity(math.inf, M), "Quantity(inf, m)"),
        (Quantity(np.array([1, 2]), M, 0.1), "Quantity(array([1, 2]), m)"),
        (Quantity("abc", DIMENSIONLESS), "Quantity('abc', Dimensionless)"),
        (Quantity(None, M), "Quantity(None, m)"),
        (Quantity(Fraction(1, 3), M), "Quantity(Fraction(1, 3), m)"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_text_form(q, text):
    assert repr(q) == text
    assert str(q) == text


def test_text_form_errors_come_from_the_value_repr():
    class BadRepr:
        def __repr__(self):
            raise Boom("no text")

    class SurrogateRepr:
        def __repr__(self):
            return "\ud800"

    with pytest.raises(Boom):
        repr(Quantity(BadRepr(), M))
    with pytest.raises(UnicodeEncodeError):
        repr(Quantity(SurrogateRepr(), M))


# ---------------------------------------------------------------- pickling


def test_reduce_triple():
    q = Quantity(1.5, M, 0.25)
    cls, args, st = q.__reduce__()
    assert cls is Quantity
    assert args[0] == 1.5 and args[2] == 0.25
    assert type(args[1]) is RationalUnit and args[1] == M and args[1] is not q.unit
    assert st == {}

    q.note = "x"
    s = SubQuantity(2.0, S)
    s.tag = 1
    assert q.__reduce__()[2] == {"note": "x"}
    assert s.__reduce__()[0] is SubQuantity and s.__reduce__()[2] == {"tag": 1}


def test_reduce_state_is_none_when_the_dict_lookup_fails():
    class NoDict(Quantity):
        @property
        def __dict__(self):
            raise RuntimeError("no dict")

    cls, args, st = NoDict(1.0, M, 0.5).__reduce__()
    assert cls is NoDict and args[0] == 1.0 and args[2] == 0.5 and st is None


def test_reduce_of_a_tensor_returns_its_objects():
    arr = np.array([1.0, 2.0])
    unc = ["u"]
    _, args, _ = Quantity(arr, M, unc).__reduce__()
    assert args[0] is arr and args[2] is unc


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize(
    "q",
    [
        Quantity(1.5, RationalUnit({"m": 1, "s": (-1, 2)}), -0.25),
        Quantity(1.0, M, 0.1, "unscented"),
        Quantity(1.0, M, 0.1, "monte_carlo", 50),
        Quantity(0.1, M, 0.0, "monte_carlo"),
    ],
    ids=["gaussian", "unscented", "monte_carlo", "monte_carlo-zero"],
)
def test_pickling_keeps_moments_unit_and_class_but_comes_back_gaussian(q, protocol):
    back = pickle.loads(pickle.dumps(q, protocol))
    assert type(back) is Quantity
    assert state(back) == ("gaussian", q.mean, q.std_dev)
    assert back.unit is q.unit
    assert back.core_unit.dimensions == q.core_unit.dimensions


def test_pickling_unscented_and_monte_carlo_known_values():
    back = pickle.loads(pickle.dumps(Quantity(1.0, M, 0.1, "unscented")))
    assert state(back) == ("gaussian", 1.0, 0.09999999999999996)
    back = pickle.loads(pickle.dumps(Quantity(0.1, M, 0.0, "monte_carlo")))
    assert state(back) == ("gaussian", 0.09999999999999977, 0.0)


def test_pickling_a_tensor():
    back = pickle.loads(pickle.dumps(Quantity(np.array([1.0, 2.0]), M, "unc")))
    assert back.uncertainty_model == "tensor"
    assert np.array_equal(back.mean, [1.0, 2.0]) and back.std_dev == "unc"
    back = pickle.loads(pickle.dumps(Quantity(np.float64(1.5), M, None)))
    assert back.uncertainty_model == "tensor" and back.mean == 1.5 and back.std_dev is None
    back = pickle.loads(pickle.dumps(Quantity(Fraction(1, 2), M, 0.25)))
    assert state(back) == ("tensor", Fraction(1, 2), 0.25)


def test_pickled_tensor_with_float_value_and_float_uncertainty_comes_back_gaussian():
    # Fraction + float answers a float, so this tensor holds (1.5, 0.25).
    t = Quantity(Fraction(1, 2), DIMENSIONLESS, 0.25) + 1.0
    assert t.uncertainty_model == "tensor" and type(t.mean) is float
    assert state(pickle.loads(pickle.dumps(t))) == ("gaussian", 1.5, 0.25)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_copy_module_goes_through_reduce(copier):
    s = SubQuantity(1.0, M, 0.1, "monte_carlo", 0)
    s.tag = ["a"]
    c = copier(s)
    assert type(c) is SubQuantity and c is not s
    assert c.uncertainty_model == "gaussian" and c.mean == 0.0 and math.isnan(c.std_dev)
    assert c.tag == ["a"]
    assert (c.tag is s.tag) == (copier is copy.copy)


# ---------------------------------------------------------------- subclassing


def test_subclass_construction_makes_subclass_instances():
    q = Quantity(2.0, M, 0.1)
    for s in (SubQuantity(1.0, M), SubQuantity(q), SubQuantity(3.0, M, _core=q), SubQuantity(unit=M)):
        assert type(s) is SubQuantity
    assert type(Quantity(SubQuantity(1.0, M))) is Quantity
    assert state(SubQuantity(q)) == state(q)
    # A copy takes the value only, not the instance attributes.
    s = SubQuantity(1.0, M)
    s.tag = 1
    assert SubQuantity(s).__dict__ == {} and Quantity(_core=s).__dict__ == {}


def test_subclass_instances_keep_attributes_through_pickling():
    s = SubQuantity(1.0, M, 0.1, "unscented")
    s.label = "rod"
    s.parts = [1, 2]
    back = pickle.loads(pickle.dumps(s))
    assert type(back) is SubQuantity
    assert back.__dict__ == {"label": "rod", "parts": [1, 2]}
    assert state(back) == ("gaussian", 1.0, 0.09999999999999996)
    assert back.unit is s.unit


def test_teardown_releases_instance_attributes_and_tensor_objects():
    value, unc, attr, sub_attr = Payload(), Payload(), Payload(), Payload()
    refs = [weakref.ref(o) for o in (value, unc, attr, sub_attr)]
    q = Quantity(value, M, unc)
    q.attr = attr
    s = SubQuantity(1.0, M)
    s.attr = sub_attr
    c = Quantity(q)
    del value, unc, attr, sub_attr
    assert all(r() is not None for r in refs)
    del q, s, c
    assert all(r() is None for r in refs)
