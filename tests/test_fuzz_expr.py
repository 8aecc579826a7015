"""Fuzzed expression trees: equal expressions hash alike, and printing, hashing,
simplifying, differentiating, integrating and unit inference never fail other than
by their own errors."""

import itertools
import math

from hypothesis import event, given
from hypothesis import strategies as st

from quorvantel_core import Expr, RationalUnit

UNITS = [{}, {"m": 1}, {"m": 1, "s": -2}, {"kg": (1, 2), "m": 2, "s": -1}, {"m": (2, 4)}]
# What the operations may raise on their own: unit errors, exponent arithmetic,
# patterns integration does not know, the depth and size limits.
EXPR_ERRORS = (ValueError, ZeroDivisionError, OverflowError, NotImplementedError, RecursionError, MemoryError)

# A tree is built from a recipe of plain tuples, so that two trees can be built from
# one recipe with the differences equality does not see: the sign of a zero, and the
# insertion order of a unit's entries.
numbers = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.0, 0.5, math.inf, -math.inf, math.nan]),
    st.floats(allow_nan=True, allow_infinity=True),
)
leaves = st.one_of(
    st.tuples(st.just("number"), numbers),
    st.tuples(st.just("symbol"), st.sampled_from(["x", "y", "z", "日本", ""])),
    st.tuples(st.just("quantity"), st.sampled_from(["q", "r"]), st.integers(0, len(UNITS) - 1)),
)
recipes = st.recursive(
    leaves,
    lambda inner: st.one_of(
        st.tuples(st.sampled_from(["+", "-", "*", "/", "**"]), inner, inner),
        st.tuples(st.sampled_from(["sin", "cos", "ln", "exp"]), inner),
    ),
    max_leaves=10,
)


def build(recipe, flip_zeros=False, reverse_units=False):
    """The tree of a recipe; an operation whose units do not add is left out (its left
    operand stands in for it)."""
    kind = recipe[0]
    if kind == "number":
        v = recipe[1]
        return Expr.number(-v if flip_zeros and v == 0.0 else v)
    if kind == "symbol":
        return Expr.symbol(recipe[1])
    if kind == "quantity":
        entries = list(UNITS[recipe[2]].items())
        return Expr.quantity(recipe[1], RationalUnit(dict(reversed(entries) if reverse_units else entries)))
    parts = [build(r, flip_zeros, reverse_units) for r in recipe[1:]]
    if len(parts) == 1:
        return getattr(Expr, kind)(parts[0])
    a, b = parts
    try:
        return {"+": lambda: a + b, "-": lambda: a - b, "*": lambda: a * b, "/": lambda: a / b, "**": lambda: a**b}[kind]()
    except ValueError:
        return a


def assert_hash_agrees(pool):
    for a, b in itertools.combinations(pool, 2):
        if a == b:
            assert hash(a) == hash(b), (a, b)
            assert b == a


def attempt(f):
    try:
        return f()
    except EXPR_ERRORS as e:
        event(type(e).__name__)
        return None


@given(recipe=recipes, flips=st.tuples(st.booleans(), st.booleans()))
def test_equal_trees_hash_alike(recipe, flips):
    a = build(recipe)
    b = build(recipe, *flips)
    event("equal" if a == b else "unequal")
    assert hash(a) == hash(a)  # a tree holding NaN is not equal to itself
    assert_hash_agrees([a, b, build(recipe, True, True)])


@given(first=recipes, second=recipes, var=st.sampled_from(["x", "y", "q", "日本"]), n=st.integers(0, 3))
def test_operations_never_fail_other_than_by_their_errors(first, second, var, n):
    a, b = build(first), build(second)
    pool = [a, b]
    for e in (a, b):
        repr(e), str(e), hash(e)
        for result in (
            attempt(e.simplify),
            attempt(lambda: e.diff(var, n)),
            attempt(lambda: e.integrate(var)),
        ):
            if result is not None:
                assert type(result) is Expr
                repr(result), hash(result)
                pool.append(result)
        unit = attempt(e.unit)
        assert unit is None or type(unit) is RationalUnit
    # Simplifying is deterministic.
    s = attempt(a.simplify)
    if s is not None:
        assert repr(s) == repr(attempt(a.simplify))
        pool.append(attempt(s.simplify) or s)
    assert_hash_agrees(pool)
    assert len({*pool}) <= len(pool)  # usable in sets
