"""Fuzzed RationalUnit input: dictionaries with keys and values of every type (hooks
that raise or change the dictionary included), checked against the constructor's
rules written out in Python, and unit arithmetic checked against exact fractions."""

import decimal
import fractions
import math
import operator
import pickle

import numpy as np
import pytest
from hypothesis import event, given
from hypothesis import strategies as st

from interpreter_conversions import I64, to_double, to_i64
from quorvantel_core import RationalUnit

def exponent_of(value):
    """('pair', (n, d)), ('float', f) for the float path, or None for no entry."""
    if isinstance(value, tuple) and len(value) == 2:
        try:
            n, d = to_i64(value[0]), to_i64(value[1])
        except Exception:  # noqa: BLE001 - every failed attempt is discarded
            pass
        else:
            return None if n == 0 else ("pair", (n, d))
    try:
        v = to_i64(value)
    except Exception:  # noqa: BLE001
        pass
    else:
        return None if v == 0 else ("pair", (v, 1))
    try:
        f = to_double(value)
    except Exception:  # noqa: BLE001
        return None
    return None if f == 0.0 else ("float", f)


def expected_entries(source):
    """The entries the constructor makes, in order, or the exception it raises."""
    if not isinstance(source, dict):
        return []
    entries = []
    for key, value in list(dict.items(source)):  # a snapshot: hooks may change the dict
        if not isinstance(key, str):
            raise TypeError(f"'{type(key).__name__}' object cannot be converted to 'PyString'")
        key.encode("utf-8")  # a lone surrogate raises the interpreter's encoding error
        e = exponent_of(value)
        if e is not None:
            entries.append((str(key), e))
    return entries


def check_entries(unit, entries):
    got = unit.dimensions
    names = [name for name, _ in entries]
    assert list(got) == [name for name, (kind, x) in entries if kind == "pair" or name in got]
    for name, (kind, x) in entries:
        if kind == "pair":
            assert got[name] == x
        elif name in got:  # a float approximated by a fraction
            n, d = got[name]
            assert n != 0 and d > 0 and math.isclose(n / d, x, rel_tol=1e-9), (x, n, d)
            event("float exponent approximated")
        else:  # no approximation: NaN, infinities, 2**63 and beyond, or too small
            assert not math.isfinite(x) or abs(x) >= 2**63 or abs(x) < 1e-17, x
    assert len(got) <= len(names)


# ----------------------------------------------------------- keys and values

class IntSub(int):
    def __index__(self):  # never asked: an int's own value is taken
        raise AssertionError("int subclass hook called")


class FloatSub(float):
    def __float__(self):  # never asked: a float's own value is taken
        raise AssertionError("float subclass hook called")


class TupleSub(tuple):
    pass


class StrSub(str):
    def __hash__(self):
        return str.__hash__(self)


class DictSub(dict):
    def items(self):  # never asked: the constructor walks the dictionary itself
        raise AssertionError("dict subclass items called")


class Hook:
    """A value whose conversion hooks answer, raise, answer the wrong type, or change
    the dictionary being walked (`target`, set once the dictionary exists). This one
    has both hooks; IndexHook and FloatHook have one each."""

    def __init__(self, index=None, float_=None, mutate=None):
        self.index, self.float_, self.mutate, self.target = index, float_, mutate, None

    def _run(self, answer):
        if self.mutate == "clear":
            self.target.clear()
        elif self.mutate == "add":
            self.target[f"added{len(self.target)}"] = 1
        elif self.mutate == "delete" and self.target:
            del self.target[next(iter(self.target))]
        if isinstance(answer, type) and issubclass(answer, BaseException):
            raise answer("hook")
        return answer

    def __index__(self):
        return self._run(self.index)

    def __float__(self):
        return self._run(self.float_)

    def __repr__(self):
        return f"{type(self).__name__}({self.index!r}, {self.float_!r}, {self.mutate!r})"


class IndexHook:
    __init__, _run, __repr__, __index__ = Hook.__init__, Hook._run, Hook.__repr__, Hook.__index__


class FloatHook:
    __init__, _run, __repr__, __float__ = Hook.__init__, Hook._run, Hook.__repr__, Hook.__float__


HOOKS = (Hook, IndexHook, FloatHook)

small_ints = st.integers(-5, 5)
ints = st.one_of(small_ints, st.sampled_from([I64[0], I64[1], 2**63, -(2**63) - 1, 2**70]))
floats = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.5, -1.5, 0.1, 1.0, -0.0, 1e-19, 1e-20, 2.0**62, 2.0**63, 1 / 3]),
)
hook_answers = st.one_of(st.none(), ints, floats, st.sampled_from([ValueError, RuntimeError, TypeError]))
hooks = st.builds(
    lambda cls, i, f, m: cls(i, f, m),
    st.sampled_from(HOOKS),
    hook_answers,
    hook_answers,
    st.sampled_from([None, None, "clear", "add", "delete"]),
)
scalars = st.one_of(
    ints,
    floats,
    st.booleans(),
    ints.map(lambda v: IntSub(v)),
    floats.map(FloatSub),
    st.sampled_from([None, "2", b"1", [1, 2], fractions.Fraction(1, 3), decimal.Decimal("2.5"), 1j, object()]),
    st.sampled_from([np.int64(3), np.float64(0.25), np.bool_(True), np.int8(-2), np.float32(1.5)]),
    hooks,
)
values = st.one_of(
    scalars,
    st.tuples(scalars, scalars),
    st.tuples(ints, ints).map(TupleSub),
    st.tuples(small_ints),
    st.tuples(small_ints, small_ints, small_ints),
)
names = st.one_of(st.text(max_size=6), st.sampled_from(["m", "s", "kg", "日本", "", "\udcff"]))
keys = st.one_of(names, names, names, names.map(StrSub), st.sampled_from([1, 2.5, None, b"m", ("m",)]))


def build(items, kind):
    """A fresh dictionary of `kind` from the items, with each hook pointed at it."""
    d = kind()
    for k, v in items:
        d[k] = v
    for v in list(d.values()):
        for part in v if isinstance(v, tuple) else (v,):
            if isinstance(part, HOOKS):
                part.target = d
    return d


def fresh(items):
    """Items with fresh hook objects (a hook keeps a reference to its own dictionary)."""
    def copy(v):
        if isinstance(v, HOOKS):
            return type(v)(v.index, v.float_, v.mutate)
        if isinstance(v, tuple):
            return type(v)(copy(p) for p in v) if type(v) is not tuple else tuple(copy(p) for p in v)
        return v

    return [(k, copy(v)) for k, v in items]


@given(items=st.lists(st.tuples(keys, values), max_size=6), kind=st.sampled_from([dict, DictSub]), how=st.sampled_from(["positional", "keyword", "both"]))
def test_constructor_follows_its_rules_for_any_dictionary(items, kind, how):
    try:
        expected = expected_entries(build(fresh(items), kind))
    except Exception as e:  # noqa: BLE001
        expected = e
    source = build(fresh(items), kind)
    call = {
        "positional": lambda: RationalUnit(source, junk=1),
        "keyword": lambda: RationalUnit(dims=source, other=2),
        "both": lambda: RationalUnit(source, {"ignored": 1}, dims={"ignored": 2}),
    }[how]
    if isinstance(expected, BaseException):
        with pytest.raises(type(expected)) as info:
            call()
        if isinstance(expected, TypeError):
            assert str(info.value) == str(expected)
        event("refused: " + type(expected).__name__)
        return
    unit = call()
    check_entries(unit, expected)
    event(f"{len(unit.dimensions)} entries")
    # Identity and equality do not depend on the order of the entries.
    again = RationalUnit(dict(reversed(list(unit.dimensions.items()))))
    assert again == unit and again.id == unit.id and hash(again) == hash(unit)
    assert hash(unit) == (lambda h: -2 if h == -1 else h)(unit.id - 2**64 if unit.id >= 2**63 else unit.id)
    assert pickle.loads(pickle.dumps(unit)) == unit
    repr(unit), unit.to_string()


@given(source=st.one_of(st.none(), st.text(), st.lists(st.tuples(names, small_ints)), st.integers(), st.tuples(names)))
def test_anything_but_a_dictionary_is_dimensionless(source):
    unit = RationalUnit(source)
    assert unit.dimensions == {} and unit.id == 0 and repr(unit) == "Dimensionless"


# -------------------------------------------------------------- arithmetic

nonzero = st.integers(1, 12) | st.integers(-12, -1)
pairs = st.tuples(nonzero, nonzero)
unit_dicts = st.dictionaries(st.sampled_from(["m", "s", "kg", "A", "日本"]), pairs, max_size=4)


def reduced(f):
    return (f.numerator, f.denominator)


def combined(left, right, sign):
    """unit_mul (sign 1) or unit_div (sign -1) by the rules: the left map's entries in
    order, each combined with the right's as a reduced fraction, then the right-only
    entries; entries only the left has keep their stored pair; zeros dropped."""
    out = {}
    for name, (n, d) in left.items():
        if name in right:
            total = fractions.Fraction(n, d) + sign * fractions.Fraction(*right[name])
            if total:
                out[name] = reduced(total)
        else:
            out[name] = (n, d)
    for name, (n, d) in right.items():
        if name not in left:
            out[name] = reduced(sign * fractions.Fraction(n, d))
    return out


@given(a=unit_dicts, b=unit_dicts, p=st.one_of(st.integers(-4, 4), pairs))
def test_arithmetic_matches_exact_fractions(a, b, p):
    u, v = RationalUnit(a), RationalUnit(b)
    # Results are the shared objects of their ids: the order of their entries is that
    # of the first unit made with the id, so only the entries are compared.
    for result, expected in ((u * v, combined(a, b, 1)), (u / v, combined(a, b, -1))):
        assert type(result) is RationalUnit
        assert result.dimensions == expected
    power = fractions.Fraction(*p) if isinstance(p, tuple) else fractions.Fraction(p)
    expected = {n: reduced(fractions.Fraction(*e) * power) for n, e in a.items() if power}
    assert (u**p).dimensions == expected
    assert u * v is u * v  # results are the shared objects of their ids
    assert (u / u).id == 0


extreme = st.one_of(st.integers(-3, 3), st.sampled_from([I64[0], I64[1], I64[0] + 1, 2**32, -(2**32)]))
wild_dicts = st.dictionaries(st.sampled_from(["m", "s", "kg"]), st.tuples(extreme, extreme), max_size=3)
exponents = st.one_of(
    extreme, st.tuples(extreme, extreme), st.sampled_from([2**64, 1.5, "2", (1,), (1, 2, 3), None, np.int64(2), True])
)


@given(a=wild_dicts, b=wild_dicts, p=exponents)
def test_arithmetic_on_any_exponents_never_fails_silently(a, b, p):
    """Zero denominators and 64-bit overflow raise their own errors; nothing else fails."""
    u, v = RationalUnit(a), RationalUnit(b)
    for op in (operator.mul, operator.truediv, operator.pow):
        try:
            result = op(u, p if op is operator.pow else v)
        except ZeroDivisionError as e:
            assert str(e) == "unit exponent has a zero denominator"
            event("zero denominator")
        except OverflowError as e:
            assert str(e) == "unit exponent arithmetic overflows 64-bit integers"
            event("overflow")
        except TypeError as e:
            assert op is operator.pow
            assert str(e) == "Exponent must be an integer or a tuple (numerator, denominator)"
        else:
            assert type(result) is RationalUnit
            assert all(n != 0 for n, _ in result.dimensions.values())
            repr(result)
