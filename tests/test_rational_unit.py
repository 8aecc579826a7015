"""RationalUnit as Python sees it: construction, text, identity, comparison, arithmetic,
shared result objects and pickling."""

import collections
import copy
import fractions
import gc
import operator
import pickle
import sys
import weakref

import numpy as np
import pytest

import quorvantel.domain.measurement.units as units_module
from quorvantel_core import Quantity, RationalUnit, UnitRegistry
from interpreter_conversions import Floaty, Index

I64_MIN = -(2**63)
EXPONENT_TYPE_ERROR = "Exponent must be an integer or a tuple (numerator, denominator)"


class Raising:
    """Every conversion hook raises; `good_float` makes __float__ answer instead."""

    def __init__(self, good_float=None):
        self.good_float = good_float

    def __index__(self):
        raise ValueError("index")

    def __float__(self):
        if self.good_float is None:
            raise RuntimeError("float")
        return self.good_float


class Sub(RationalUnit):
    pass


Pair = collections.namedtuple("Pair", "n d")


def signed64(x):
    return x - 2**64 if x >= 2**63 else x


def siphash13(data):
    """SipHash-1-3 with both keys zero: an independent reference for identity numbers."""
    mask = 2**64 - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def sipround():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)  # noqa: E702
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2  # noqa: E702
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0  # noqa: E702
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)  # noqa: E702

    tail = len(data) % 8
    blocks = [int.from_bytes(data[i : i + 8], "little") for i in range(0, len(data) - tail, 8)]
    blocks.append(int.from_bytes(data[len(data) - tail :], "little") | ((len(data) & 0xFF) << 56))
    for m in blocks:
        v3 ^= m
        sipround()
        v0 ^= m
    v2 ^= 0xFF
    for _ in range(3):
        sipround()
    return v0 ^ v1 ^ v2 ^ v3


def reference_id(dims):
    ident = 0
    for name, (n, d) in dims.items():
        data = name.encode() + b"\xff" + n.to_bytes(8, "little", signed=True) + d.to_bytes(8, "little", signed=True)
        ident ^= siphash13(data)
    return ident


# --- class shape ---------------------------------------------------------------------------


def test_class_documentation_and_signatures():
    assert RationalUnit.__doc__ == "A unit representation using rational exponents to avoid floating-point errors."
    assert RationalUnit.__text_signature__ == "(*args, **kwargs)"
    assert RationalUnit.__module__ == "quorvantel_core"
    assert RationalUnit.dimensions.__doc__ == "Map of base unit names to their exponents as (numerator, denominator)."
    assert RationalUnit.id.__doc__ is None
    assert RationalUnit.to_string.__text_signature__ == "($self, _system=None, _use_alias=False, _alias_preference=None)"
    assert RationalUnit.to_string.__doc__ is None
    assert RationalUnit.__reduce__.__text_signature__ == "($self)"
    assert RationalUnit.__reduce__.__doc__ is None
    assert "__init__" not in vars(RationalUnit)
    assert "__str__" not in vars(RationalUnit)


def test_instances_take_attributes_but_not_weakrefs_or_gc():
    u = RationalUnit({"m": 1})
    assert u.__dict__ == {}
    u.label = "metre"
    assert u.__dict__ == {"label": "metre"}
    with pytest.raises(TypeError):
        weakref.ref(u)
    assert not gc.is_tracked(u)


@pytest.mark.parametrize("attr", ["dimensions", "id"])
def test_properties_are_read_only(attr):
    u = RationalUnit({"m": 1})
    with pytest.raises(AttributeError):
        setattr(u, attr, {})
    with pytest.raises(AttributeError):
        delattr(u, attr)
    assert u.dimensions == {"m": (1, 1)}


def test_dimensions_is_a_new_dict_on_every_read():
    u = RationalUnit({"m": 1})
    d = u.dimensions
    assert d is not u.dimensions
    d["s"] = (1, 1)
    assert u.dimensions == {"m": (1, 1)}


# --- constructor -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, {}),
        ((None,), {}, {}),
        (("m",), {}, {}),
        (([("m", 1)],), {}, {}),
        ((), {"dims": 5}, {}),
        ((), {"dims": None}, {}),
        ((), {"dims": {"s": 1}}, {"s": (1, 1)}),
        ((), {"dims": {"s": 1}, "foo": 1}, {"s": (1, 1)}),
        (({"m": 1},), {"dims": {"s": 1}}, {"m": (1, 1)}),
        ((None,), {"dims": {"s": 1}}, {}),  # a positional source wins even when it is not a dict
        ((5, {"m": 1}), {}, {}),
        (({"m": 1}, {"s": 1}, 3), {"x": 2}, {"m": (1, 1)}),
        ((collections.OrderedDict(m=1),), {}, {"m": (1, 1)}),
        ((), {"other": {"m": 1}}, {}),
    ],
)
def test_constructor_source(args, kwargs, expected):
    u = RationalUnit(*args, **kwargs)
    assert type(u) is RationalUnit
    assert u.dimensions == expected
    if not expected:
        assert u.id == 0
        assert repr(u) == "Dimensionless"


@pytest.mark.parametrize(
    "value, expected",
    [
        (1, (1, 1)),
        (-2, (-2, 1)),
        (True, (1, 1)),
        (False, None),
        (0, None),
        ((1, 2), (1, 2)),
        ((2, 4), (2, 4)),
        ((1, -2), (1, -2)),
        ((-3, -6), (-3, -6)),
        ((7, 0), (7, 0)),
        ((0, 7), None),
        ((0, 0), None),
        ((True, 2), (1, 2)),
        ((Index(2), Index(6)), (2, 6)),
        (Pair(3, 4), (3, 4)),
        ((1, 2, 3), None),
        ((1.0, 2), None),
        ((1, 2**64), None),
        (0.5, (1, 2)),
        (-1.5, (-3, 2)),
        (0.1, (1, 10)),
        (1.0, (1, 1)),
        (1 / 3, (1, 3)),
        (2.5e-10, (1, 3999999999)),
        (1e-20, None),
        (0.0, None),
        (-0.0, None),
        (float("nan"), None),
        (float("inf"), None),
        (float("-inf"), None),
        (2.0**62, (2**62, 1)),
        (2**62, (2**62, 1)),
        (I64_MIN, (I64_MIN, 1)),
        (I64_MIN - 1, None),  # float path: magnitude 2**63
        (2**63, None),
        (2**70, None),
        (Index(3), (3, 1)),
        (Floaty(0.25), (1, 4)),
        (Floaty(float("nan")), None),
        (Raising(), None),
        (Raising(good_float=0.5), (1, 2)),
        ((Raising(), 2), None),
        (np.int64(-3), (-3, 1)),
        (np.float64(0.75), (3, 4)),
        (fractions.Fraction(1, 3), (1, 3)),
        ("2", None),
        ("x", None),
        ([1, 2], None),
        (None, None),
        (1 + 0j, None),
    ],
)
def test_constructor_value_conversion(value, expected):
    u = RationalUnit({"m": value})
    assert u.dimensions == ({} if expected is None else {"m": expected})
    if expected is None:
        assert u.id == 0


def test_unusable_values_are_skipped_and_the_rest_kept():
    u = RationalUnit({"a": "x", "b": 2, "c": None, "d": (0, 5), "e": 0.5})
    assert u.dimensions == {"b": (2, 1), "e": (1, 2)}


@pytest.mark.parametrize(
    "dims, message",
    [
        ({1: 1}, "'int' object cannot be converted to 'PyString'"),
        ({"m": 1, None: "x"}, "'NoneType' object cannot be converted to 'PyString'"),
        ({b"m": 1}, "'bytes' object cannot be converted to 'PyString'"),
    ],
)
def test_constructor_rejects_non_text_keys(dims, message):
    with pytest.raises(TypeError) as e:
        RationalUnit(dims)
    assert type(e.value) is TypeError
    assert str(e.value) == message


def test_constructor_key_without_utf8_form_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError) as e:
        RationalUnit({"\ud800": 1})
    assert "argument" not in str(e.value)


def test_constructor_takes_text_of_str_subclass_keys():
    class Name(str):
        pass

    u = RationalUnit(dims={Name("m"): 1})
    assert u == RationalUnit({"m": 1})
    assert [type(k) for k in u.dimensions] == [str]


def test_constructor_survives_a_dict_changed_by_a_value_hook():
    d = {}

    class Clearing:
        def __index__(self):
            d.clear()
            d.update({f"k{i}": i + 1 for i in range(64)})
            return 2

    # The later values are referenced by nothing but the dictionary.
    d.update(a=Clearing(), b=Index(3), c=(Index(1), Index(2)))
    assert RationalUnit(d).dimensions == {"a": (2, 1), "b": (3, 1), "c": (1, 2)}

    grown = {}

    class Growing:
        def __float__(self):
            for i in range(200):
                grown[f"x{i}"] = i
            return 0.5

    grown["g"] = Growing()
    assert RationalUnit(grown).dimensions == {"g": (1, 2)}


def test_subclass_construction_keeps_the_class():
    s = Sub({"m": 1})
    assert type(s) is Sub
    assert s == RationalUnit({"m": 1})
    assert hash(s) == hash(RationalUnit({"m": 1}))


# --- text ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dims, text",
    [
        ({}, "Dimensionless"),
        ({"s": -2, "m": 1}, "m * s^-2"),
        ({"m": 3}, "m^3"),
        ({"m": (1, 2)}, "m^1/2"),
        ({"m": (2, 4)}, "m^2/4"),
        ({"m": (1, -2)}, "m^1/-2"),
        ({"m": (-3, 1)}, "m^-3"),
        ({"m": (1, 0)}, "m^1/0"),
        ({"m": I64_MIN}, "m^-9223372036854775808"),
        ({"kg": 1, "K": 1}, "K * kg"),
        ({"m2": 1, "m": -1}, "m^-1 * m2"),
        ({"é": 1, "z": 2}, "z^2 * é"),
        ({"\U0001d52a": 1, "\uff4d": 1}, "\uff4d * \U0001d52a"),  # bytewise, not UTF-16 order
        ({"m": (-1, -2)}, "m^-1/-2"),
        ({"a\x00b": 1, "a": 2}, "a^2 * a\x00b"),
        ({"": 1}, ""),
    ],
)
def test_text_of_repr_str_and_to_string(dims, text):
    u = RationalUnit(dims)
    assert repr(u) == text
    assert str(u) == text
    assert u.to_string() == text


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (("SI", True, "short"), {}),
        ((None, False, None), {}),
        ((), {"_system": object(), "_use_alias": True, "_alias_preference": [1]}),
        ((), {"_use_alias": np.True_}),
        ((1,), {"_use_alias": np.bool_(False)}),
    ],
)
def test_to_string_ignores_its_options(args, kwargs):
    u = RationalUnit({"m": 1, "s": -2})
    assert u.to_string(*args, **kwargs) == "m * s^-2"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {"_use_alias": 1}, "argument '_use_alias': 'int' object cannot be converted to 'PyBool'"),
        ((None, None), {}, "argument '_use_alias': 'NoneType' object cannot be converted to 'PyBool'"),
        ((None, "yes"), {}, "argument '_use_alias': 'str' object cannot be converted to 'PyBool'"),
        ((), {"_use_alias": np.array(True)}, "argument '_use_alias': 'ndarray' object cannot be converted to 'PyBool'"),
        ((1, 2, 3, 4), {}, "RationalUnit.to_string() takes from 0 to 3 positional arguments but 4 were given"),
        ((1,), {"_system": 2}, "RationalUnit.to_string() got multiple values for argument '_system'"),
        ((), {"system": 2}, "RationalUnit.to_string() got an unexpected keyword argument 'system'"),
    ],
)
def test_to_string_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        RationalUnit({"m": 1}).to_string(*args, **kwargs)
    assert type(e.value) is TypeError
    assert str(e.value) == message


def _numpy_bool_lookalike(exc):
    # A class that the boolean conversion takes for NumPy's boolean type, whose
    # __bool__ raises `exc`: the only way to make a conversion of a named argument
    # fail with an error of our own choosing.
    def __bool__(self):
        raise exc

    return type("bool_", (), {"__module__": "numpy", "__bool__": __bool__})()


def _to_string_with_lookalike(exc):
    try:
        RationalUnit({"m": 1}).to_string(_use_alias=_numpy_bool_lookalike(exc))
    except BaseException as e:  # noqa: BLE001 - the error is what the test looks at
        if "cannot be converted to 'PyBool'" in str(e):
            pytest.skip("no way to make the boolean conversion raise an error of our choosing")
        return e
    pytest.fail("no error raised")


def test_argument_prefix_keeps_the_cause_of_an_exact_type_error():
    root = ValueError("root")
    original = TypeError("boom")
    original.__cause__ = root
    e = _to_string_with_lookalike(original)
    assert type(e) is TypeError
    assert e is not original
    assert str(e) == "argument '_use_alias': boom"
    assert e.__cause__ is root


@pytest.mark.parametrize("exc", [type("SubTypeError", (TypeError,), {})("sub"), ValueError("value")])
def test_argument_prefix_skips_other_exception_classes(exc):
    e = _to_string_with_lookalike(exc)
    assert e is exc
    assert str(e) == str(exc.args[0])


# --- identity number, hash, equality ----------------------------------------------------------


@pytest.mark.parametrize(
    "dims, ident",
    [
        ({}, 0),
        ({"m": 1}, 2661077359051746845),
        ({"s": -2}, 7418426089456410002),
        ({"m": 1, "s": -2}, 4764105796832670607),
        ({"s": (-2, 1), "m": 1.0}, 4764105796832670607),
        ({"m": (1, 2)}, 14625538778193199805),
        ({"m": 0.5}, 14625538778193199805),
        ({"m": (2, 4)}, 16252792523271399460),
    ],
)
def test_id_and_hash_check_values(dims, ident):
    u = RationalUnit(dims)
    assert u.id == ident
    assert hash(u) == signed64(ident)
    assert reference_id(u.dimensions) == ident


@pytest.mark.parametrize(
    "dims",
    [
        {"é": (1, 3)},
        {"": 1},
        {"a\x00b": 1},
        {"kilogram_metre_per_second": -2, "日本": (I64_MIN, 2**63 - 1)},
        {"m": (1, 0), "s": (-4, -6), "K": (2**62, -1)},
        {f"n{i}": (i + 1, i + 2) for i in range(20)},
    ],
)
def test_id_of_stored_pairs_and_utf8_names(dims):
    u = RationalUnit(dims)
    stored = {k: v if isinstance(v, tuple) else (v, 1) for k, v in dims.items()}
    assert u.dimensions == stored
    assert all(type(x) is int for pair in u.dimensions.values() for x in pair)
    assert u.id == reference_id(stored)
    assert hash(u) == signed64(u.id)


def test_equality_compares_stored_pairs_in_any_order():
    names = [f"n{i}" for i in range(40)]
    forward = RationalUnit({n: i + 1 for i, n in enumerate(names)})
    backward = RationalUnit({n: i + 1 for i, n in reversed(list(enumerate(names)))})
    assert forward == backward and not (forward != backward)
    assert forward.id == backward.id and hash(forward) == hash(backward)
    assert RationalUnit({"m": 1, "s": -2}) == RationalUnit({"s": -2, "m": 1})
    renamed = dict(zip(names[:-1] + ["other"], range(1, 41)))
    changed = dict(zip(names, list(range(1, 40)) + [99]))
    assert forward != RationalUnit(renamed)
    assert forward != RationalUnit(changed)


@pytest.mark.parametrize(
    "a, b",
    [
        ({"m": (2, 4)}, {"m": (1, 2)}),
        ({"m": (1, -2)}, {"m": (-1, 2)}),
        ({"m": 1}, {"m": 1, "s": 1}),
        ({"m": 1}, {}),
        ({"m": 1}, {"M": 1}),
    ],
)
def test_different_units(a, b):
    u, v = RationalUnit(a), RationalUnit(b)
    assert not (u == v) and u != v
    assert not (v == u) and v != u
    assert u.id != v.id and hash(u) != hash(v)


def test_comparison_with_other_objects():
    class ClaimsEqual:
        def __eq__(self, other):
            return True

    class Raises:
        def __eq__(self, other):
            raise LookupError("no")

    u = RationalUnit({"m": 1})
    assert (u == 5) is False and (u != 5) is True
    assert (u == None) is False and (u != "m") is True  # noqa: E711
    assert (u == ClaimsEqual()) is True and (u != ClaimsEqual()) is False
    with pytest.raises(LookupError):
        u != Raises()  # noqa: B015
    assert RationalUnit.__eq__(u, 5) is NotImplemented


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize("other", [RationalUnit({"m": 1}), 5])
def test_ordering_is_not_supported(op, other):
    with pytest.raises(TypeError):
        op(RationalUnit({"m": 1}), other)


# --- arithmetic -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: RationalUnit({"m": 1}) * RationalUnit({"s": -2}), {"m": (1, 1), "s": (-2, 1)}),
        (lambda: RationalUnit({"m": (2, 4)}) * RationalUnit({"s": 1}), {"m": (2, 4), "s": (1, 1)}),
        (lambda: RationalUnit({"m": (2, 4)}) * RationalUnit({"m": (1, 2)}), {"m": (1, 1)}),
        (lambda: RationalUnit({"s": (1, 2)}) * RationalUnit({"s": (1, 3)}), {"s": (5, 6)}),
        (lambda: RationalUnit({"m": 1, "s": 1}) * RationalUnit({"s": -1}), {"m": (1, 1)}),
        (lambda: RationalUnit({}) / RationalUnit({"s": 1}), {"s": (-1, 1)}),
        (lambda: RationalUnit({"m": (1, -2)}) / RationalUnit({"s": 1}), {"m": (1, -2), "s": (-1, 1)}),
        (lambda: RationalUnit({"m": (-3, -6)}) / RationalUnit({"m": (1, 2)}), {}),
        (lambda: RationalUnit({"m": (2, 4)}) ** 1, {"m": (1, 2)}),
        (lambda: RationalUnit({"m": (1, -2)}) ** 1, {"m": (-1, 2)}),
        (lambda: RationalUnit({"m": (1, 2)}) ** 2, {"m": (1, 1)}),
        (lambda: RationalUnit({"m": 2, "s": -1}) ** -3, {"m": (-6, 1), "s": (3, 1)}),
        (lambda: RationalUnit({"m": 2}) ** (1, -4), {"m": (-1, 2)}),
        (lambda: RationalUnit({"m": 1}) ** (0, 5), {}),
        (lambda: RationalUnit({"m": 1}) ** True, {"m": (1, 1)}),
        (lambda: RationalUnit({"m": 1}) ** Index(3), {"m": (3, 1)}),
        (lambda: RationalUnit({"m": 1}) ** np.int64(2), {"m": (2, 1)}),
        (lambda: RationalUnit({"m": 1}) ** Pair(2, 3), {"m": (2, 3)}),
        (lambda: RationalUnit({"m": 1}) ** (Index(1), True), {"m": (1, 1)}),
    ],
)
def test_arithmetic_results(make, expected):
    r = make()
    assert type(r) is RationalUnit
    assert r.dimensions == expected
    assert r == RationalUnit(expected)


def test_arithmetic_near_the_64_bit_limits():
    # Exact results that fit, though a naive computation would overflow on the way.
    big = 2**62
    assert (RationalUnit({"m": (I64_MIN, 2)}) ** 1).dimensions == {"m": (-(2**62), 1)}
    assert (RationalUnit({"m": (2, I64_MIN)}) ** 1).dimensions == {"m": (-1, 2**62)}
    assert (RationalUnit({"m": (I64_MIN, I64_MIN)}) ** 1).dimensions == {"m": (1, 1)}
    assert (RationalUnit({"m": I64_MIN}) ** 1).dimensions == {"m": (I64_MIN, 1)}
    assert (RationalUnit({"m": big}) ** (2, big)).dimensions == {"m": (2, 1)}
    assert (RationalUnit({"m": big}) * RationalUnit({"m": -big})).dimensions == {}
    assert (RationalUnit({"m": I64_MIN}) / RationalUnit({"m": I64_MIN})).dimensions == {}
    assert (RationalUnit({"m": (1, 3 * 2**61)}) * RationalUnit({"m": (1, 2**61)})).dimensions == {"m": (1, 3 * 2**59)}
    assert (RationalUnit({"m": 1}) ** (2**63 - 1)).dimensions == {"m": (2**63 - 1, 1)}
    assert (RationalUnit({"m": 1}) ** I64_MIN).dimensions == {"m": (I64_MIN, 1)}


@pytest.mark.parametrize(
    "make",
    [
        lambda: RationalUnit({"m": 2**62}) * RationalUnit({"m": 2**62}),
        lambda: RationalUnit({"m": I64_MIN}) / RationalUnit({"m": 1}),
        lambda: RationalUnit({"m": (1, 2**62)}) * RationalUnit({"m": (1, 3)}),
        lambda: RationalUnit({"m": 2**62}) ** 2,
        lambda: RationalUnit({"m": I64_MIN}) ** -1,
        lambda: RationalUnit({"m": (I64_MIN, -1)}) ** 1,
        lambda: RationalUnit({"m": (1, I64_MIN)}) ** 1,
        lambda: RationalUnit({"m": 1}) ** (I64_MIN, -1),
        lambda: RationalUnit({"m": 3}) ** (2**62),
    ],
)
def test_overflowing_exponent_arithmetic_raises_overflow_error(make):
    with pytest.raises(OverflowError):
        make()


def test_zero_denominator_is_stored_but_refused_by_arithmetic():
    zero = RationalUnit({"m": (1, 0)})
    assert zero.dimensions == {"m": (1, 0)}
    assert repr(zero) == "m^1/0"
    assert zero == RationalUnit({"m": (1, 0)}) and zero != RationalUnit({"m": 1})
    assert hash(zero) == hash(RationalUnit({"m": (1, 0)}))
    # A name only the left operand has keeps its stored pair untouched.
    assert repr(zero * RationalUnit({"s": 1})) == "m^1/0 * s"
    assert repr(zero / RationalUnit({})) == "m^1/0"
    for make in [
        lambda: zero ** 1,
        lambda: zero ** 0,
        lambda: zero / zero,
        lambda: RationalUnit({"s": 1}) * zero,
        lambda: RationalUnit({"m": 1}) / zero,
        lambda: RationalUnit({"m": 1}) ** (1, 0),
        lambda: RationalUnit({}) ** (1, 0),
        lambda: RationalUnit({"m": 1}) ** (0, 0),
    ]:
        with pytest.raises(ZeroDivisionError):
            make()


@pytest.mark.parametrize("exponent", [2.0, 0.5, "2", 2**64, -(2**63) - 1, (1, 2, 3), (1.0, 2), (1, 2**64), [1, 2], None, fractions.Fraction(1, 2)])
def test_pow_rejects_other_exponents(exponent):
    with pytest.raises(TypeError) as e:
        RationalUnit({"m": 1}) ** exponent
    assert type(e.value) is TypeError
    assert str(e.value) == EXPONENT_TYPE_ERROR


def test_pow_rejects_a_unit_exponent():
    u = RationalUnit({"m": 1})
    with pytest.raises(TypeError) as e:
        u ** u
    assert str(e.value) == EXPONENT_TYPE_ERROR


@pytest.mark.parametrize(
    "make",
    [
        lambda u: u * 2,
        lambda u: 2 * u,
        lambda u: u / "m",
        lambda u: 1 / u,
        lambda u: u * {"m": 1},
        lambda u: 2**u,
        lambda u: pow(2, u, 3),
    ],
)
def test_other_operands_are_not_implemented(make):
    with pytest.raises(TypeError) as e:
        make(RationalUnit({"m": 1}))
    assert "unsupported operand" in str(e.value)


def test_slots_answer_not_implemented():
    u = RationalUnit({"m": 1})
    assert u.__mul__(2) is NotImplemented
    assert u.__truediv__("m") is NotImplemented
    assert u.__rpow__(2) is NotImplemented


# --- shared result objects ------------------------------------------------------------------------


def test_computed_units_are_shared_objects():
    m, s = RationalUnit({"m": 1}), RationalUnit({"s": -2})
    product = m * s
    assert m * s is product
    assert RationalUnit({"s": -2}) * RationalUnit({"m": 1}) is product  # same id, same object
    assert (m * s * s) / s is product
    assert RationalUnit({"m": (1, 2)}) ** 2 is m ** 1
    assert m ** (1, 2) is m ** (2, 4)
    assert pow(m, 2, 5) is m**2
    assert pow(m, (1, 3), "ignored") is m ** (1, 3)


def test_dimensionless_results_are_one_shared_object():
    one = RationalUnit() * RationalUnit()
    for u in [RationalUnit({"m": 1}), RationalUnit({"m": (2, 4), "s": -3}), RationalUnit({"m": (1, -2)})]:
        assert u / u is one
        assert u**0 is one
        assert u ** (0, 3) is one
    assert one.id == 0 and repr(one) == "Dimensionless"
    assert RationalUnit() is not one and RationalUnit() == one


def test_constructed_units_are_fresh_objects():
    m = RationalUnit({"m": 1})
    shared = m * RationalUnit()
    assert shared == m and shared is not m
    assert RationalUnit({"m": 1}) is not RationalUnit({"m": 1})
    assert type(m / RationalUnit()) is RationalUnit


def test_subclass_operands_give_plain_units():
    a, b = Sub({"m": 1}), Sub({})
    for r in (a * b, a / b, a**2, a ** (1, 2), b * a):
        assert type(r) is RationalUnit
    assert a * b == a


def test_attributes_on_a_shared_unit_show_on_every_later_result():
    name = "attr_probe_unit"
    first = RationalUnit({name: 1, "s": -1}) * RationalUnit({})
    first.note = "shared"
    assert (RationalUnit({"s": -1}) * RationalUnit({name: 1})).note == "shared"
    assert (RationalUnit({name: 2, "s": -2}) ** (1, 2)).note == "shared"
    registry = UnitRegistry()
    registry.add_derived_unit("probe", RationalUnit({"s": -1, name: 1}))
    assert registry.get_unit("probe").note == "shared"
    assert Quantity(1.0, RationalUnit({name: 1, "s": -1})).unit.note == "shared"
    assert not hasattr(RationalUnit({name: 1, "s": -1}), "note")


# --- pickling -------------------------------------------------------------------------------------


def test_reduce_names_the_package_function_and_the_dimensions():
    u = RationalUnit({"m": (2, 4), "s": -1})
    func, args = u.__reduce__()
    assert func is units_module.reconstruct_compound_unit
    assert type(args) is tuple and len(args) == 1
    assert type(args[0]) is dict and args[0] == {"m": (2, 4), "s": (-1, 1)}
    assert RationalUnit().__reduce__() == (units_module.reconstruct_compound_unit, ({},))


def test_reduce_looks_the_function_up_on_every_call(monkeypatch):
    def rebuild(dims):
        return ("rebuilt", dims)

    monkeypatch.setattr(units_module, "reconstruct_compound_unit", rebuild)
    assert RationalUnit({"m": 1}).__reduce__() == (rebuild, ({"m": (1, 1)},))


@pytest.mark.parametrize("dims", [{}, {"m": 1, "s": -2}, {"m": (2, 4)}, {"m": (1, -2)}, {"m": (1, 0)}, {"é": (1, 3)}])
@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_pickle_round_trip(dims, protocol):
    u = RationalUnit(dims)
    back = pickle.loads(pickle.dumps(u, protocol))
    assert type(back) is RationalUnit
    assert back == u and back.id == u.id and repr(back) == repr(u)


def test_pickle_keeps_neither_subclass_nor_attributes():
    s = Sub({"m": 1})
    s.label = "x"
    back = pickle.loads(pickle.dumps(s))
    assert type(back) is RationalUnit and back == s
    assert back.__dict__ == {}
    shared = RationalUnit({"m": 1}) * RationalUnit({"s": 1})
    assert pickle.loads(pickle.dumps(shared)) is not shared


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_copies_go_through_reduce(copier, monkeypatch):
    u = RationalUnit({"m": (2, 4)})
    c = copier(u)
    assert type(c) is RationalUnit and c == u and c is not u
    monkeypatch.delattr(units_module, "reconstruct_compound_unit")
    with pytest.raises(AttributeError):
        copier(u)
    monkeypatch.setitem(sys.modules, "quorvantel.domain.measurement.units", None)
    with pytest.raises(ImportError):
        copier(u)
    with pytest.raises(ImportError):
        u.__reduce__()
