"""Quantity arithmetic: dispatch, operand conversion, unit rules, model kinds and errors."""

import math
import operator
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from quorvantel_core import Quantity, RationalUnit
from interpreter_conversions import Floaty, Index

M = RationalUnit({"m": 1})
S = RationalUnit({"s": 1})
M2 = RationalUnit({"m": 2})
M_2_4 = RationalUnit({"m": (2, 4)})
D = RationalUnit({})

NON_FINITE = "variation parameter is non-finite in (log)normal distribution"


class SubQuantity(Quantity):
    pass


def g(mean, std=0.0, unit=D):
    return Quantity(mean, unit, std)


def mc0(mean, n=7, unit=D):
    """A Monte Carlo quantity of n equal samples (no random draws)."""
    return Quantity(mean, unit, 0.0, "monte_carlo", n)


def state(q):
    return q.uncertainty_model, q.mean, q.std_dev


def dims(q):
    return q.unit.dimensions


def positive_zero(x):
    return x == 0.0 and math.copysign(1.0, x) == 1.0


# ---------------------------------------------------------------- Gaussian end to end


@pytest.mark.parametrize(
    "op, mean, std, unit",
    [
        (operator.add, 3.0, 0.223606797749979, {"m": (1, 1)}),
        (operator.sub, -1.0, 0.223606797749979, {"m": (1, 1)}),
        (operator.mul, 2.0, 0.28284271247461906, {"m": (2, 1)}),
        (operator.truediv, 0.5, 0.07071067811865477, {}),
    ],
)
def test_gaussian_two_operand_values(op, mean, std, unit):
    r = op(g(1.0, 0.1, M), g(2.0, 0.2, M))
    assert type(r) is Quantity
    assert state(r) == ("gaussian", mean, std)
    assert dims(r) == unit


def test_units_of_products_and_quotients():
    a, b = g(1.0, 0.1, M), g(2.0, 0.2, S)
    assert repr((a * b).unit) == "m * s"
    assert repr((a / b).unit) == "m * s^-1"
    assert (a * a).unit is M * M
    assert (a / a).unit.id == 0 and repr(a / a) == "Quantity(1.0, Dimensionless)"


def test_same_unit_id_built_in_another_order_adds():
    a = g(1.0, 0.1, RationalUnit({"m": 1, "s": -2}))
    b = g(2.0, 0.2, RationalUnit({"s": -2, "m": 1}))
    r = a + b
    assert state(r) == ("gaussian", 3.0, 0.223606797749979)
    assert r.unit is a.unit


@pytest.mark.parametrize(
    "make",
    [
        lambda: g(2.0, 0.1, M) + 1.0,
        lambda: 1.0 + g(2.0, 0.1, M),
        lambda: g(2.0, 0.1, M) - 1.0,
        lambda: 1.0 - g(2.0, 0.1, M),
        lambda: g(2.0, 0.1, M) + g(1.0, 0.1, S),
        lambda: g(2.0, 0.1, M) - g(1.0, 0.1, M2),
        lambda: g(2.0, 0.1, D) + g(1.0, 0.1, M),
        # Same unit under ==, but the stored pairs differ, and so do the ids.
        lambda: g(2.0, 0.1, M_2_4) + g(1.0, 0.1, RationalUnit({"m": (1, 2)})),
        # The unit check comes before any model work.
        lambda: g(2.0, 0.1, M) + "abc",
        lambda: mc0(2.0, unit=M) + g(1.0, math.inf),
        lambda: Quantity(object(), M) - 1.0,
    ],
)
def test_addition_and_subtraction_need_equal_unit_ids(make):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == "Unit mismatch"


def test_dimensionless_quantity_takes_plain_numbers():
    q = g(2.0, 0.1)
    assert state(q + 1.0) == ("gaussian", 3.0, 0.1)
    assert state(1.0 + q) == ("gaussian", 3.0, 0.1)
    assert state(q - 1.0) == ("gaussian", 1.0, 0.1)
    assert state(1.0 - q) == ("gaussian", -1.0, 0.1)
    assert (q + 1.0).unit.id == 0


@pytest.mark.parametrize(
    "other, value",
    [
        (3, 3.0),
        (True, 1.0),
        (-1.0, -1.0),  # -1.0 is a value, not an error marker
        (Floaty(-1.0), -1.0),
        (Fraction(1, 2), 0.5),
        (Decimal("0.25"), 0.25),
        (np.float32(0.5), 0.5),
        (np.float64(0.5), 0.5),
        (np.int64(3), 3.0),
        (Index(4), 4.0),
        (Floaty(0.75), 0.75),
    ],
    ids=repr,
)
def test_numbers_become_dimensionless_operands_without_uncertainty(other, value):
    q = g(2.0, 0.5)
    assert state(q + other) == ("gaussian", 2.0 + value, 0.5)
    assert state(q * other) == ("gaussian", 2.0 * value, math.sqrt((0.5 * value) ** 2))
    if not isinstance(other, np.generic):  # NumPy scalars on the left handle the operation themselves
        assert state(other - q) == ("gaussian", value - 2.0, 0.5)
        assert state(other * q) == ("gaussian", 2.0 * value, math.sqrt((0.5 * value) ** 2))


@pytest.mark.parametrize(
    "other, name",
    [("abc", "str"), (None, "NoneType"), ([1.0], "list"), (np.array([1.0, 2.0]), None), (1j, "complex")],
    ids=repr,
)
def test_operand_without_float_form_fails_in_a_gaussian_model(other, name):
    q = g(2.0, 0.1)
    forms = [lambda: q + other, lambda: q * other, lambda: q / other, lambda: q - other]
    if not isinstance(other, np.ndarray):  # an array on the left handles the operation itself
        forms += [lambda: other + q, lambda: other * q]
    for make in forms:
        with pytest.raises(TypeError) as info:
            make()
        if name:
            assert str(info.value) == f"must be real number, not {name}"


def test_integer_too_large_for_a_float_fails_in_a_gaussian_model():
    with pytest.raises(OverflowError):
        g(2.0, 0.1) + 10**400
    with pytest.raises(OverflowError):
        10**400 * g(2.0, 0.1)


def test_operand_float_conversion_error_is_raised_unchanged():
    class Boom(Exception):
        pass

    class BadFloat:
        def __float__(self):
            raise Boom("no float")

    with pytest.raises(Boom):
        g(2.0, 0.1) + BadFloat()


def test_unit_object_as_operand_reaches_the_quantity():
    q = g(2.0, 0.1)
    for make in (lambda: M * q, lambda: q * M, lambda: q / M):
        with pytest.raises(TypeError, match="must be real number"):
            make()


def test_tensor_operand_mean_is_read_before_its_uncertainty():
    q = g(1.0, 0.1)
    with pytest.raises(TypeError, match="not str"):
        q + Quantity("abc", D, None)
    with pytest.raises(TypeError, match="not NoneType"):
        q + Quantity(1.0, D, None)
    r = q + Quantity(Fraction(1, 2), D, Fraction(1, 10))
    assert state(r) == ("gaussian", 1.5, math.sqrt(0.1 * 0.1 + 0.1 * 0.1))


def test_forward_error_is_final():
    calls = []

    class WithReflected:
        def __radd__(self, other):
            calls.append(other)
            return "reflected"

    with pytest.raises(TypeError):
        g(2.0, 0.1) + WithReflected()
    assert calls == []


# ---------------------------------------------------------------- reflected forms


def test_reflected_division_is_computed_by_the_left_operand():
    r = 3.0 / g(2.0, 0.1, M)
    assert state(r) == ("gaussian", 1.5, math.sqrt(((0.1 * 3.0) / (2.0 * 2.0)) ** 2 + (0.0 / 2.0) ** 2))
    assert dims(r) == {"m": (-1, 1)}
    f = g(2.0, 0.1, M) / 3.0
    assert state(f) == ("gaussian", 2.0 / 3.0, math.sqrt(0.0**2 + (0.1 / 3.0) ** 2))
    assert f.unit is M * D


def test_plain_number_units_keep_stored_pairs():
    q = g(1.0, 0.0, M_2_4)
    for r in (q * 3.0, 3.0 * q, q / 3.0):
        assert dims(r) == {"m": (2, 4)}
        assert r.unit is q.unit
    assert dims(3.0 / q) == {"m": (-1, 2)}


# ---------------------------------------------------------------- model kinds


UNSCENTED = Quantity(1.0, D, 0.1, "unscented")


@pytest.mark.parametrize(
    "make, kind",
    [
        (lambda: 1.0 - Quantity(2.0, D, 0.1, "monte_carlo"), "gaussian"),
        (lambda: 3.0 / Quantity(2.0, D, 0.1, "monte_carlo"), "gaussian"),
        (lambda: 1.0 + Quantity(2.0, D, 0.1, "monte_carlo"), "monte_carlo"),
        (lambda: Quantity(2.0, D, 0.1, "monte_carlo") - 1.0, "monte_carlo"),
        (lambda: 3.0 * Quantity(2.0, M, 0.1, "monte_carlo"), "monte_carlo"),
        (lambda: Quantity(2.0, M, 0.1, "monte_carlo") / 3.0, "monte_carlo"),
        (lambda: g(1.0, 0.1) + Quantity(2.0, D, 0.1, "monte_carlo"), "gaussian"),
        (lambda: Quantity(2.0, D, 0.1, "monte_carlo") + g(1.0, 0.1), "monte_carlo"),
        (lambda: g(1.0, 0.1) * UNSCENTED, "gaussian"),
        (lambda: UNSCENTED * g(1.0, 0.1), "unscented"),
        (lambda: 1.0 - UNSCENTED, "gaussian"),
        (lambda: UNSCENTED - 1.0, "unscented"),
        (lambda: UNSCENTED + Quantity(2.0, D, 0.1, "monte_carlo"), "unscented"),
        (lambda: Quantity(2.0, D, 0.1, "monte_carlo") + UNSCENTED, "monte_carlo"),
        (lambda: g(1.0, 0.1) + Quantity(Fraction(1, 2), D, 0.1), "gaussian"),
        (lambda: Quantity(Fraction(1, 2), D, 0.1) + g(1.0, 0.1), "tensor"),
    ],
)
def test_the_receiver_decides_the_kind(make, kind):
    r = make()
    assert type(r) is Quantity
    assert r.uncertainty_model == kind


def test_gaussian_receiver_sees_other_kinds_through_their_moments():
    mc = Quantity(2.0, D, 0.1, "monte_carlo")
    r = g(1.0, 0.2) + mc
    assert state(r) == ("gaussian", 1.0 + mc.mean, math.sqrt(mc.std_dev * mc.std_dev + 0.2 * 0.2))
    r = 1.0 - mc
    assert state(r) == ("gaussian", 1.0 - mc.mean, math.sqrt(mc.std_dev * mc.std_dev))


def test_unscented_operations_end_to_end():
    assert state(UNSCENTED * g(2.0, 0.2)) == ("unscented", 1.9999999999999998, 0.2828427124746189)
    assert state(UNSCENTED + g(2.0, 0.2)) == ("unscented", 3.0, 0.22360679774997896)
    assert state(UNSCENTED - g(1.0, 0.1)) == ("unscented", 0.0, 0.1414213562373095)
    assert state(UNSCENTED / 2.0) == ("unscented", 0.5, 0.04999999999999998)
    # A zero result spread rebuilds a single point: no weight sum below 1.
    assert state(Quantity(3.0, D, 0.0, "unscented") + 2.0) == ("unscented", 5.0, 0.0)


def test_monte_carlo_zero_deviation_arithmetic_is_exact():
    r = Quantity(0.1, D, 0.0, "monte_carlo") + g(0.2)
    assert state(r) == ("monte_carlo", 0.3, 0.0)
    assert state(mc0(2.0) - 1.0) == ("monte_carlo", 1.0, 0.0)
    r = 3.0 * mc0(2.0, unit=M)
    assert state(r) == ("monte_carlo", 6.0, 0.0) and r.unit is M * D
    # The receiver keeps its sample count: 7 copies of 0.1 average to 0.09999999999999999.
    assert state(mc0(0.05) + 0.05) == ("monte_carlo", 0.09999999999999999, 0.0)
    assert (mc0(0.0) + g(math.inf)).mean == math.inf


def test_monte_carlo_without_samples_stays_without_samples():
    empty = Quantity(1.0, D, 0.1, "monte_carlo", 0)
    for r in (empty + 1.0, empty * g(2.0, 0.1), empty**2, abs(empty)):
        assert r.uncertainty_model == "monte_carlo"
        assert r.mean == 0.0 and math.isnan(r.std_dev)


@pytest.mark.parametrize(
    "other",
    [g(1.0, math.inf), g(1.0, -math.inf), g(1.0, math.nan), Quantity(1.0, D, 0.1, "monte_carlo", 0)],
    ids=["inf", "-inf", "nan", "no-samples"],
)
@pytest.mark.parametrize("op", [operator.add, operator.sub, operator.mul, operator.truediv])
def test_monte_carlo_receiver_refuses_non_finite_operand_deviation(op, other):
    for receiver in (mc0(1.0), Quantity(1.0, D, 0.1, "monte_carlo", 0)):
        with pytest.raises(ValueError) as info:
            op(receiver, other)
        assert str(info.value) == NON_FINITE


def test_monte_carlo_receiver_raises_tensor_conversion_errors():
    with pytest.raises(TypeError, match="not str"):
        mc0(1.0) + Quantity("abc", D, math.inf)


def test_monte_carlo_statistics_of_operations():
    # Bounds are at least 9 standard errors wide.
    q = Quantity(1.0, D, 0.1, "monte_carlo", 10000)
    r = q + g(2.0, 0.2)
    assert abs(r.mean - 3.0) < 0.02
    assert abs(r.std_dev - math.sqrt(0.1**2 + 0.2**2)) < 0.015
    # Correlation is not seen: q - q spreads like two independent operands.
    d = q - q
    assert d.uncertainty_model == "monte_carlo"
    assert abs(d.mean) < 0.015
    assert abs(d.std_dev - math.sqrt(2.0) * q.std_dev) < 0.01


def test_gaussian_minus_itself_is_independent():
    q = g(1.0, 0.1, M)
    assert state(q - q) == ("gaussian", 0.0, math.sqrt(0.1 * 0.1 + 0.1 * 0.1))
    assert state(q * q) == ("gaussian", 1.0, math.sqrt((0.1 * 1.0) ** 2 + (0.1 * 1.0) ** 2))
    assert dims(q + q) == {"m": (1, 1)}


def test_ieee_results_are_not_errors():
    r = g(1.0, 0.1, M) / g(0.0, 0.0)
    assert r.mean == math.inf and math.isnan(r.std_dev)
    assert (g(0.0, 1e200) + g(0.0, 0.0)).std_dev == math.inf
    neg = g(1.0, -0.5) + g(0.0, 0.0)
    assert neg.std_dev == 0.5


# ---------------------------------------------------------------- power


@pytest.mark.parametrize(
    "base, exponent, mean, std, unit",
    [
        (g(2.0, 0.1, M2), 0.5, 1.4142135623730951, 0.03535533905932738, {"m": (1, 1)}),
        (g(3.0, 0.2, M), 2, 9.0, 1.2000000000000002, {"m": (2, 1)}),
        (g(2.0, 0.1, M), -1, 0.5, 0.025, {"m": (-1, 1)}),
        (g(2.0, 0.1, M), -1.0, 0.5, 0.025, {"m": (-1, 1)}),
        (g(0.0, 0.3, M), 1, 0.0, 0.0, {"m": (1, 1)}),
        (g(0.0, 0.3, M), 0.5, 0.0, 0.0, {"m": (1, 2)}),
        (g(8.0, 0.0, RationalUnit({"m": 3})), 1 / 3, 2.0, 0.0, {"m": (1, 1)}),
        (g(2.0, 0.0, M_2_4), 1, 2.0, 0.0, {"m": (1, 2)}),
        (g(1.0, 0.0, M), 2.0**62, 1.0, 0.0, {"m": (2**62, 1)}),
        (g(1.0, 0.0, M), True, 1.0, 0.0, {"m": (1, 1)}),
        (g(4.0, 0.0, M), Fraction(1, 2), 2.0, 0.0, {"m": (1, 2)}),
        (g(4.0, 0.0, M), np.float64(2.0), 16.0, 0.0, {"m": (2, 1)}),
        (g(4.0, 0.0, M), Index(2), 16.0, 0.0, {"m": (2, 1)}),
    ],
    ids=repr,
)
def test_power_values_and_units(base, exponent, mean, std, unit):
    r = base**exponent
    assert type(r) is Quantity
    assert state(r) == ("gaussian", mean, std)
    assert dims(r) == unit


@pytest.mark.parametrize("exponent", [0, 0.0, math.nan, math.inf, -math.inf, 1e19, -1e19, 2.0**63, 1e-20])
def test_power_without_a_rational_exponent_is_dimensionless(exponent):
    r = g(2.0, 0.1, RationalUnit({"m": 1, "s": -2})) ** exponent
    assert r.unit.id == 0 and r.unit.dimensions == {}


def test_power_zero_of_zero_mean():
    r = g(0.0, 0.3) ** 0
    assert r.mean == 1.0 and math.isnan(r.std_dev)
    r = g(-0.0, 0.3) ** 3
    assert positive_zero(r.mean) and positive_zero(r.std_dev)


def test_three_argument_pow_ignores_the_modulus():
    q = g(3.0, 0.2, M)
    for modulus in (5, None, "anything"):
        r = pow(q, 2, modulus)
        assert state(r) == state(q**2) and r.unit is (q**2).unit


@pytest.mark.parametrize(
    "exponent, message",
    [
        ("2", "must be real number, not str"),
        (None, "must be real number, not NoneType"),
        (g(2.0), None),
        (1j, None),
    ],
    ids=repr,
)
def test_exponent_without_float_form_raises(exponent, message):
    with pytest.raises(TypeError) as info:
        g(2.0, 0.1, M) ** exponent
    if message:
        assert str(info.value) == message


def test_number_to_a_quantity_power_is_not_supported():
    q = g(2.0, 0.1)
    with pytest.raises(TypeError, match="unsupported operand"):
        2**q
    with pytest.raises(TypeError, match="unsupported operand"):
        pow(2, q, 5)
    assert q.__rpow__(2) is NotImplemented


def test_power_keeps_the_kind():
    assert state(mc0(3.0) ** 2) == ("monte_carlo", 9.0, 0.0)
    assert (Quantity(2.0, D, 0.1, "unscented") ** 2).uncertainty_model == "unscented"
    u = Quantity(2.0, D, 0.1, "unscented") ** 2
    assert u.mean != 4.0 and abs(u.mean - 4.01) < 1e-9


# ---------------------------------------------------------------- negation and abs


@pytest.mark.parametrize(
    "q, mean, std",
    [
        (g(1.5, -0.25, M), -1.5, 0.25),
        (g(-2.0, math.inf, M), 2.0, math.inf),
        (Quantity(1.0, M, 0.1, "unscented"), -1.0, 0.09999999999999996),
        (mc0(0.1, unit=M), -0.09999999999999999, 0.0),
        (Quantity(Fraction(1, 2), M, Fraction(1, 4)), -0.5, 0.25),
        (Quantity(Decimal("2"), M, 0.5), -2.0, 0.5),
    ],
    ids=["gaussian", "gaussian-inf", "unscented", "monte_carlo", "tensor-fraction", "tensor-decimal"],
)
def test_negation_is_always_gaussian(q, mean, std):
    r = -q
    assert type(r) is Quantity
    assert state(r) == ("gaussian", mean, std)
    assert r.unit is q.unit


def test_negation_of_zero_is_positive_zero():
    assert positive_zero((-g(0.0, 0.1, M)).mean)
    assert positive_zero((-g(-0.0, 0.1, M)).mean)


@pytest.mark.parametrize(
    "value, unc, message",
    [
        (np.array([1.0, 2.0]), 0.1, None),
        (1.0, None, "must be real number, not NoneType"),
        (None, "x", "must be real number, not NoneType"),  # the mean is read first
        ("abc", None, "must be real number, not str"),
    ],
    ids=repr,
)
def test_negation_of_a_tensor_without_float_form_raises(value, unc, message):
    with pytest.raises(TypeError) as info:
        -Quantity(value, M, unc)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "q, expected",
    [
        (g(-2.0, -0.1, M), ("gaussian", 2.0, -0.1)),
        (mc0(-0.1, unit=M), ("monte_carlo", 0.09999999999999999, 0.0)),
        (Quantity(0.0, M, 1.0, "unscented"), ("unscented", 0.5773502691896257, 0.816496580927726)),
    ],
    ids=["gaussian", "monte_carlo", "unscented"],
)
def test_absolute_value_keeps_the_kind(q, expected):
    r = abs(q)
    assert type(r) is Quantity
    assert state(r) == expected
    assert r.unit is q.unit


# ---------------------------------------------------------------- classes and unsupported forms


@pytest.mark.parametrize(
    "make",
    [
        lambda a, b: a + b,
        lambda a, b: a - b,
        lambda a, b: a * b,
        lambda a, b: a / b,
        lambda a, b: 2.0 * a,
        lambda a, b: 1.0 - b,
        lambda a, b: a**2,
        lambda a, b: -a,
        lambda a, b: abs(b),
        lambda a, b: a + g(1.0),
        lambda a, b: g(1.0) / b,
    ],
)
def test_results_are_base_quantities(make):
    a, b = SubQuantity(2.0, D, 0.1), SubQuantity(3.0, D, 0.2, "monte_carlo")
    a.tag = "kept out"
    r = make(a, b)
    assert type(r) is Quantity
    assert r.__dict__ == {}


def test_augmented_assignment_rebinds():
    q = g(2.0, 0.1)
    original = q
    q += 1.0
    q *= 2.0
    assert q is not original
    assert state(original) == ("gaussian", 2.0, 0.1)
    assert state(q) == ("gaussian", 6.0, math.sqrt((0.0 * 3.0) ** 2 + (0.1 * 2.0) ** 2))


@pytest.mark.parametrize(
    "make",
    [
        lambda q: q // 2,
        lambda q: q % 2,
        lambda q: divmod(q, 2),
        lambda q: +q,
        lambda q: ~q,
        lambda q: q @ q,
        lambda q: q << 1,
        lambda q: 2 // q,
    ],
)
def test_operators_the_class_does_not_define(make):
    with pytest.raises(TypeError):
        make(g(2.0, 0.1))
