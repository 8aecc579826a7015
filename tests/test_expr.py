"""Expr as Python sees it: class facts, constructors, operators, repr/hash/==, unit
inference, the depth limit, and the wiring of simplify, diff and integrate."""

import gc
import math
import pickle
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from quorvantel_core import Expr, RationalUnit
from interpreter_conversions import Floaty, Index

INTEGRATE_DOC = (
    "Indefinite integration w.r.t. `var` (\u00a74.2, \"Level 1\"): pattern-table\n"
    "lookup, linear chain rule, and basic u-substitution. Raises\n"
    "`NotImplementedError` outside that pattern set \u2014 no general solver."
)
TOO_DEEP = "expression tree is too deep (more than 10000 levels)"
TRANSCENDENTAL = "Transcendental function argument must be dimensionless"
NON_CONSTANT_POWER = "Cannot raise a dimensioned quantity to a non-constant power"
M = 'RationalUnit { dimensions: {"m": (1, 1)}, id: 2661077359051746845 }'


class Str(str):
    pass


@pytest.fixture
def x():
    return Expr.symbol("x")


@pytest.fixture
def y():
    return Expr.symbol("y")


@pytest.fixture
def z():
    return Expr.symbol("z")


@pytest.fixture
def L():
    return Expr.quantity("L", RationalUnit({"m": 1}))


@pytest.fixture
def T():
    return Expr.quantity("T", RationalUnit({"s": 1}))


def n(v):
    return Expr.number(v)


# ---- class facts ----


def test_class_facts(x):
    assert Expr.__module__ == "quorvantel_core"
    assert Expr.__qualname__ == "Expr"
    assert Expr.__doc__ is None
    assert not hasattr(x, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(x)
    with pytest.raises(AttributeError):
        x.attribute = 1
    assert not gc.is_tracked(x)
    for name in ("__reduce__", "__getstate__", "__setstate__"):
        assert name not in Expr.__dict__


@pytest.mark.parametrize("args,kwargs", [((), {}), ((1,), {}), ((), {"a": 1})])
def test_no_constructor(args, kwargs):
    with pytest.raises(TypeError, match="^No constructor defined for Expr$"):
        Expr(*args, **kwargs)


def test_not_subclassable():
    with pytest.raises(TypeError):

        class Sub(Expr):
            pass


def test_not_picklable(x):
    with pytest.raises(TypeError):
        pickle.dumps(x)


def test_method_signatures_and_docs():
    for name, sig in [
        ("number", "(v)"),
        ("symbol", "(s)"),
        ("quantity", "(name, unit)"),
        ("sin", "(e)"),
        ("cos", "(e)"),
        ("ln", "(e)"),
        ("exp", "(e)"),
    ]:
        f = getattr(Expr, name)
        assert f.__text_signature__ == sig
        assert f.__doc__ is None
    assert Expr.simplify.__text_signature__ == "($self)"
    assert Expr.simplify.__doc__ is None
    assert Expr.diff.__text_signature__ == "($self, var, n=1)"
    assert Expr.diff.__doc__ is None
    assert Expr.unit.__text_signature__ == "($self)"
    assert Expr.unit.__doc__ is None
    assert Expr.integrate.__text_signature__ == "($self, var)"
    assert Expr.integrate.__doc__ == INTEGRATE_DOC


def test_no_other_number_slots(x, y):
    for op in (lambda: -x, lambda: +x, lambda: abs(x), lambda: x // y, lambda: x % y):
        with pytest.raises(TypeError):
            op()


# ---- text ----


@pytest.mark.parametrize(
    "value,text",
    [
        (1, "1.0"),
        (-0.0, "-0.0"),
        (0.0, "0.0"),
        (1e15, "1000000000000000.0"),
        (1e16, "1e16"),
        (2e16, "2e16"),
        (0.0001, "0.0001"),
        (0.00001, "1e-5"),
        (1.5e-7, "1.5e-7"),
        (1e300, "1e300"),
        (0.1 + 0.2, "0.30000000000000004"),
        (5e-324, "5e-324"),
        (1.7976931348623157e308, "1.7976931348623157e308"),
        (9999999999999998.0, "9999999999999998.0"),
        (9.999999999999998e-5, "9.999999999999998e-5"),
        (1.2345678901234567e19, "1.2345678901234567e19"),
        (float("nan"), "NaN"),
        (-float("nan"), "NaN"),
        (float("inf"), "inf"),
        (-float("inf"), "-inf"),
        (-1.0, "-1.0"),
        (2, "2.0"),
        (True, "1.0"),
    ],
)
def test_number_text(value, text):
    e = Expr.number(value)
    assert repr(e) == f"Number({text})"
    assert str(e) == repr(e)


def test_number_conversions():
    assert repr(Expr.number(Floaty(2.5))) == "Number(2.5)"
    assert repr(Expr.number(Index(3))) == "Number(3.0)"
    assert repr(Expr.number(v=4)) == "Number(4.0)"
    with pytest.raises(TypeError, match=r"^argument 'v': must be real number, not str$"):
        Expr.number("1")
    with pytest.raises(OverflowError) as info:
        Expr.number(10**400)
    assert "argument" not in str(info.value)


@pytest.mark.parametrize(
    "name,text",
    [
        ("x", '"x"'),
        ("", '""'),
        ('a"b', r'"a\"b"'),
        ("a\\b", r'"a\\b"'),
        ("a\tb", r'"a\tb"'),
        ("a\nb\r", r'"a\nb\r"'),
        ("\0", r'"\0"'),
        ("'", "\"'\""),
        ("\x01", r'"\u{1}"'),
        ("\x7f", r'"\u{7f}"'),
        ("\u00a0", r'"\u{a0}"'),
        ("e\u0301", r'"e\u{301}"'),
        ("\u00e9", '"\u00e9"'),
        ("a b", '"a b"'),
        ("\u2028", r'"\u{2028}"'),
    ],
)
def test_symbol_text(name, text):
    assert repr(Expr.symbol(name)) == f"Symbol({text})"


def test_symbol_arguments():
    assert repr(Expr.symbol(s="x")) == 'Symbol("x")'
    assert repr(Expr.symbol(Str("y"))) == 'Symbol("y")'
    with pytest.raises(TypeError, match=r"^argument 's': 'int' object cannot be converted to 'PyString'$"):
        Expr.symbol(1)
    with pytest.raises(UnicodeEncodeError):
        Expr.symbol("\ud800")
    with pytest.raises(TypeError, match=r"^Expr.symbol\(\) missing 1 required positional argument: 's'$"):
        Expr.symbol()
    with pytest.raises(TypeError, match=r"^Expr.symbol\(\) takes 1 positional argument but 2 were given$"):
        Expr.symbol("a", "b")
    with pytest.raises(TypeError, match=r"^Expr.symbol\(\) got an unexpected keyword argument 't'$"):
        Expr.symbol(t="a")


def test_quantity_text_and_arguments():
    assert repr(Expr.quantity("L", RationalUnit({"m": 1}))) == f'Quantity("L", {M})'
    assert repr(Expr.quantity("k", RationalUnit({}))) == 'Quantity("k", RationalUnit { dimensions: {}, id: 0 })'
    assert repr(Expr.quantity(unit=RationalUnit({"m": (2, 4)}), name="h")) == (
        'Quantity("h", RationalUnit { dimensions: {"m": (2, 4)}, id: 16252792523271399460 })'
    )
    with pytest.raises(TypeError, match=r"^argument 'unit': 'float' object cannot be converted to 'RationalUnit'$"):
        Expr.quantity("L", 1.0)
    with pytest.raises(TypeError, match=r"^argument 'name': 'int' object cannot be converted to 'PyString'$"):
        Expr.quantity(1, 1.0)


def test_quantity_keeps_the_map_order():
    ms = RationalUnit({"m": 1, "s": -1})
    sm = RationalUnit({"s": -1, "m": 1})
    a, b = Expr.quantity("v", ms), Expr.quantity("v", sm)
    assert '{"m": (1, 1), "s": (-1, 1)}' in repr(a)
    assert '{"s": (-1, 1), "m": (1, 1)}' in repr(b)
    assert a == b
    assert hash(a) == hash(b)
    # Copies made by any operation print alike.
    assert repr(Expr.sin(a)) == f"Sin({a!r})"
    assert repr((a * b).simplify()) != ""


def test_functions(x):
    assert repr(Expr.sin(Expr.sin(x))) == 'Sin(Sin(Symbol("x")))'
    assert repr(Expr.cos(x)) == 'Cos(Symbol("x"))'
    assert repr(Expr.ln(e=x)) == 'Ln(Symbol("x"))'
    assert repr(Expr.exp(x)) == 'Exp(Symbol("x"))'
    with pytest.raises(TypeError, match=r"^argument 'e': 'float' object cannot be converted to 'Expr'$"):
        Expr.sin(1.0)
    with pytest.raises(TypeError, match=r"^Expr.exp\(\) missing 1 required positional argument: 'e'$"):
        Expr.exp()


# ---- hash and equality ----


def test_hash_check_values(x):
    assert hash(Expr.number(1.0)) == -6888710885629051351
    assert hash(x) == -2596333631186060029
    assert hash(Expr.symbol("x") + Expr.symbol("y")) == hash(x + Expr.symbol("y"))


def test_equality(x, y):
    assert Expr.number(0.0) == Expr.number(-0.0)
    assert hash(Expr.number(0.0)) == hash(Expr.number(-0.0))
    nan = Expr.number(float("nan"))
    assert nan != nan
    assert not (nan == nan)
    assert hash(nan) == hash(Expr.number(float("nan")))
    assert x + y == x + y
    assert not (x + y == y + x)
    assert x - y != x + y
    assert not (Expr.number(1.0) == 1.0)
    assert Expr.number(1.0) != 1.0
    assert (x == None) is False  # noqa: E711
    with pytest.raises(TypeError):
        x < x
    with pytest.raises(TypeError):
        x >= y


def test_ne_runs_the_other_operands_eq(x):
    class Always:
        def __eq__(self, other):
            return True

    class Broken:
        def __eq__(self, other):
            raise KeyError("boom")

    assert (x != Always()) is False
    with pytest.raises(KeyError):
        x != Broken()


def test_usable_as_dict_keys(x, y):
    d = {x: 1, x + y: 2}
    assert d[Expr.symbol("x")] == 1
    assert d[Expr.symbol("x") + Expr.symbol("y")] == 2


def test_equal_expressions_are_one_key(x):
    # Equal values must hash alike, though -0.0 and 0.0, and units listing their
    # entries in another order, print apart.
    v1 = Expr.quantity("v", RationalUnit({"m": 1, "s": -1}))
    v2 = Expr.quantity("v", RationalUnit({"s": -1, "m": 1}))
    pairs = [
        (n(0.0), n(-0.0)),
        (x * n(0.0), x * n(-0.0)),
        (Expr.sin(v1 * x), Expr.sin(v2 * x)),
    ]
    for a, b in pairs:
        assert a == b and repr(a) != repr(b)
        assert hash(a) == hash(b)
        assert len({a, b}) == 1
        assert {a: 1}[b] == 1
    assert hash(n(-0.0)) == hash(n(0.0)) == -785700593682859978


# ---- operators ----


def test_operator_shapes(x, y, z):
    w = Expr.symbol("w")
    assert repr(x + y) == 'Add([Symbol("x"), Symbol("y")])'
    assert repr((x + y) + (z + x)) == 'Add([Symbol("x"), Symbol("y"), Symbol("z"), Symbol("x")])'
    assert repr(x + (y + z)) == 'Add([Symbol("x"), Symbol("y"), Symbol("z")])'
    assert (x + y) + (z + w) == x + y + z + w
    assert repr((x - y) + z) == 'Add([Sub(Symbol("x"), Symbol("y")), Symbol("z")])'
    assert repr(x - y) == 'Sub(Symbol("x"), Symbol("y"))'
    assert repr(x * y * z) == 'Mul([Symbol("x"), Symbol("y"), Symbol("z")])'
    assert repr((x + y) * z) == 'Mul([Add([Symbol("x"), Symbol("y")]), Symbol("z")])'
    assert repr(x * (y + z)) == 'Mul([Symbol("x"), Add([Symbol("y"), Symbol("z")])])'
    assert repr(x / y) == 'Div(Symbol("x"), Symbol("y"))'
    assert repr(x**y) == 'Pow(Symbol("x"), Symbol("y"))'
    assert repr(pow(x, y, 7)) == 'Pow(Symbol("x"), Symbol("y"))'
    assert repr(pow(x, y, "anything")) == 'Pow(Symbol("x"), Symbol("y"))'
    assert repr(x ** Expr.number(2)) == 'Pow(Symbol("x"), Number(2.0))'


@pytest.mark.parametrize(
    "op",
    [
        lambda e: e + 1,
        lambda e: 1 + e,
        lambda e: e - 1,
        lambda e: 1 - e,
        lambda e: e * 2.0,
        lambda e: 2.0 * e,
        lambda e: e / 2,
        lambda e: 2 / e,
        lambda e: e**2,
        lambda e: 2**e,
        lambda e: e + "x",
    ],
)
def test_mixing_with_other_types_fails(x, op):
    with pytest.raises(TypeError, match="unsupported operand"):
        op(x)


def test_slots_answer_not_implemented(x):
    assert Expr.__add__(x, 1) is NotImplemented
    assert Expr.__radd__(x, 1) is NotImplemented
    assert Expr.__mul__(x, 1.0) is NotImplemented
    assert Expr.__pow__(x, 2) is NotImplemented
    assert Expr.__rpow__(x, 2) is NotImplemented
    assert Expr.__eq__(x, 1) is NotImplemented
    assert Expr.__lt__(x, x) is NotImplemented


def test_reflected_operand_of_another_class():
    class Other:
        def __radd__(self, other):
            return "radd"

        def __rmul__(self, other):
            return "rmul"

    assert Expr.symbol("x") + Other() == "radd"
    assert Expr.symbol("x") * Other() == "rmul"


def test_operands_stay_unchanged(x, y):
    s = x + y
    p = x * x
    assert repr(x) == 'Symbol("x")'
    assert repr(y) == 'Symbol("y")'
    t = s + s
    assert repr(s) == 'Add([Symbol("x"), Symbol("y")])'
    assert repr(t) == 'Add([Symbol("x"), Symbol("y"), Symbol("x"), Symbol("y")])'
    del s
    assert repr(t) == 'Add([Symbol("x"), Symbol("y"), Symbol("x"), Symbol("y")])'
    assert repr(p) == 'Mul([Symbol("x"), Symbol("x")])'
    a = x
    a += y
    assert repr(a) == 'Add([Symbol("x"), Symbol("y")])'
    assert repr(x) == 'Symbol("x")'


def test_add_and_sub_check_units(x, L, T):
    incompatible = 'Cannot add term with unit {"m": (1, 1)} to term with unit {"s": (1, 1)}: incompatible dimensions.'
    with pytest.raises(ValueError) as info:
        L + T
    assert str(info.value) == incompatible
    with pytest.raises(ValueError) as info:
        L - T
    assert str(info.value) == incompatible
    with pytest.raises(ValueError) as info:
        T - L
    assert str(info.value) == (
        'Cannot add term with unit {"s": (1, 1)} to term with unit {"m": (1, 1)}: incompatible dimensions.'
    )
    assert repr(L * T).startswith("Mul([")
    assert repr(L / T).startswith("Div(")
    assert repr(L**T).startswith("Pow(")
    assert (L + x).unit() == RationalUnit({"m": 1})
    with pytest.raises(ValueError, match=f"^{TRANSCENDENTAL}$"):
        Expr.sin(L) + x
    with pytest.raises(ValueError, match=f"^{TRANSCENDENTAL}$"):
        x - Expr.sin(L)
    built = Expr.sin(L) * x
    with pytest.raises(ValueError, match=f"^{TRANSCENDENTAL}$"):
        built.unit()


def test_add_refuses_stored_pairs_that_differ():
    a = Expr.quantity("a", RationalUnit({"m": (2, 2)}))
    b = Expr.quantity("b", RationalUnit({"m": (1, 1)}))
    with pytest.raises(ValueError) as info:
        a + b
    assert str(info.value) == (
        'Cannot add term with unit {"m": (2, 2)} to term with unit {"m": (1, 1)}: incompatible dimensions.'
    )


# ---- unit() ----


def test_unit_of_leaves(x, L):
    assert Expr.number(2.0).unit() is None
    assert x.unit() is None
    made = RationalUnit({"m": 1})
    got = L.unit()
    assert got == made
    assert got is not made
    assert L.unit() is got
    assert isinstance(got, RationalUnit)


def test_unit_of_compounds(x, L, T):
    m = RationalUnit({"m": 1})
    s = RationalUnit({"s": 1})
    assert (x + L).unit() == m
    assert (L + L).unit() == m
    assert (L * T).unit() == m * s
    assert (L * x * L).unit() == RationalUnit({"m": 2})
    assert (L / T).unit() == RationalUnit({"m": 1, "s": -1})
    assert (x / T).unit() == RationalUnit({"s": -1})
    assert (L / x).unit() == m
    assert (x / x).unit() is None
    assert (L / L).unit() == RationalUnit({})
    assert (L ** n(2)).unit() == RationalUnit({"m": 2})
    assert (L ** n(0.5)).unit() == RationalUnit({"m": (1, 2)})
    for exponent in (float("nan"), 0.0, 1e-20, float("inf")):
        assert (L ** n(exponent)).unit() == RationalUnit({})
    assert (L ** n(2)).unit() is (L * L).unit()


def test_unit_errors(x, L):
    for e in (L**x, L ** (n(1) + n(1))):
        with pytest.raises(ValueError, match=f"^{NON_CONSTANT_POWER}$"):
            e.unit()
    assert (x**L).unit() is None
    assert (x ** Expr.sin(L)).unit() is None
    assert ((L / L) ** x).unit() is None
    assert ((L / L) ** n(2)).unit() == RationalUnit({})
    with pytest.raises(ValueError, match=f"^{TRANSCENDENTAL}$"):
        Expr.sin(L).unit()
    assert Expr.sin(L / L).unit() is None
    assert Expr.exp(x).unit() is None
    assert Expr.ln(n(2)).unit() is None
    # The first error in tree order wins.
    with pytest.raises(ValueError, match=f"^{TRANSCENDENTAL}$"):
        (Expr.sin(L) * L**x).unit()


def test_unit_arithmetic_limits():
    # A stored zero denominator is refused by the unit arithmetic, as RationalUnit's own is.
    bad = Expr.quantity("b", RationalUnit({"m": (1, 0)}))
    with pytest.raises(ZeroDivisionError):
        (bad * bad).unit()


def test_unit_takes_no_arguments(x):
    with pytest.raises(TypeError):
        x.unit(1)


# ---- simplify, diff, integrate (wiring; the algorithms have their own tests) ----


def test_simplify(x, y):
    e = x + x
    s = e.simplify()
    assert repr(s) == 'Mul([Number(2.0), Symbol("x")])'
    assert repr(e) == 'Add([Symbol("x"), Symbol("x")])'
    assert x.simplify() is not x
    assert x.simplify() == x
    assert repr((x + n(1)).simplify()) == 'Add([Number(1.0), Symbol("x")])'
    with pytest.raises(TypeError):
        x.simplify(1)


def test_diff(x, y):
    cube = x ** n(3)
    assert repr(cube.diff("x")) == 'Mul([Number(3.0), Pow(Symbol("x"), Number(2.0))])'
    assert repr(cube.diff("x", 2)) == 'Mul([Number(6.0), Symbol("x")])'
    assert repr(cube.diff(var="x", n=2)) == 'Mul([Number(6.0), Symbol("x")])'
    assert cube.diff("x", 0) == cube.simplify()
    assert cube.diff("x", True) == cube.diff("x")
    assert cube.diff("x", Index(2)) == cube.diff("x", 2)
    assert repr(cube.diff(Str("x"))) == repr(cube.diff("x"))
    assert repr(Expr.sin(x).diff("x")) == 'Cos(Symbol("x"))'
    assert repr((x * y).diff("x")) == 'Symbol("y")'
    assert repr(n(float("nan")).diff("x", 5)) == "Number(0.0)"
    assert repr(x.diff("x", 10**18)) == "Number(0.0)"
    assert repr(Expr.quantity("x", RationalUnit({"m": 1})).diff("x")) == "Number(1.0)"


def test_diff_of_sums_settles_after_two_passes(x, y):
    # Sums and differences of leaves become sums of numbers, then of zeros, which
    # every further pass reproduces: any number of passes ends at once.
    for e in (x - y, x + y + x, n(2.0) - x, (x - y) + (y - n(1.0)), n(float("nan"))):
        assert repr(e.diff("x", 2**64 - 1)) == "Number(0.0)"


def test_diff_bounds_count_distinct_nodes(x):
    # x, then e = e / e sixteen times: 17 distinct nodes written out as 2^17 - 1. The
    # first derivative, written out, holds far more than 2^20 nodes, but few distinct
    # ones: the second pass runs.
    e = x
    for _ in range(16):
        e = e / e
    assert repr(e.diff("x", 2)) == "Number(0.0)"


def test_diff_stops_on_trees_too_large(x):
    # Passes without simplification in between grow the tree geometrically; past
    # 2^20 nodes no further pass is run.
    with pytest.raises(MemoryError) as info:
        Expr.sin(x).diff("x", 2**64 - 1)
    assert str(info.value) == "expression tree is too large to differentiate further (more than 1048576 nodes)"
    assert repr(Expr.sin(x).diff("x", 8)) == 'Sin(Symbol("x"))'
    # One pass is bounded by what it builds: 9000 products of 9000 factors.
    product = Expr.symbol("x0")
    for i in range(1, 9000):
        product = product * Expr.symbol(f"x{i}")
    with pytest.raises(MemoryError) as info:
        product.diff("x0")
    assert str(info.value) == (
        "expression tree is too large to differentiate (the derivative would take more than 536870912 bytes of nodes)"
    )


def test_diff_arguments(x):
    with pytest.raises(OverflowError):
        x.diff("x", -1)
    with pytest.raises(OverflowError):
        x.diff("x", 2**64)
    with pytest.raises(TypeError, match=r"^argument 'n': 'float' object cannot be interpreted as an integer$"):
        x.diff("x", 1.5)
    with pytest.raises(TypeError, match=r"^argument 'n': 'NoneType' object cannot be interpreted as an integer$"):
        x.diff("x", None)
    with pytest.raises(TypeError, match=r"^argument 'var': 'int' object cannot be converted to 'PyString'$"):
        x.diff(1)
    with pytest.raises(UnicodeEncodeError):
        x.diff("\udc00")
    with pytest.raises(TypeError, match=r"^Expr.diff\(\) missing 1 required positional argument: 'var'$"):
        x.diff()
    with pytest.raises(TypeError, match=r"^Expr.diff\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        x.diff("x", 1, 2)
    with pytest.raises(TypeError, match=r"^Expr.diff\(\) got multiple values for argument 'var'$"):
        x.diff("x", var="x")


def test_diff_errors(x, y):
    message = "^Differentiation of non-constant exponents is not supported yet$"
    with pytest.raises(NotImplementedError, match=message):
        (n(2) ** x).diff("x")
    with pytest.raises(NotImplementedError, match=message):
        (y ** Expr.symbol("z")).diff("x")
    before = repr(x**y)
    with pytest.raises(NotImplementedError):
        (x**y - n(1)).diff("x", 3)
    assert repr(x**y) == before


def test_integrate(x, y):
    assert repr(n(3).integrate("x")) == 'Mul([Number(3.0), Symbol("x")])'
    assert repr(x.integrate("x")) == 'Div(Pow(Symbol("x"), Number(2.0)), Number(2.0))'
    assert repr(x.integrate(var="x")) == 'Div(Pow(Symbol("x"), Number(2.0)), Number(2.0))'
    assert repr((x ** n(-1)).integrate("x")) == 'Ln(Symbol("x"))'
    assert repr((n(2) * x * Expr.cos(x ** n(2))).integrate("x")) == 'Sin(Pow(Symbol("x"), Number(2.0)))'
    assert repr(n(1).integrate(Str("x"))) == 'Symbol("x")'


def test_integrate_arguments_and_errors(x, y):
    with pytest.raises(TypeError, match=r"^Expr.integrate\(\) missing 1 required positional argument: 'var'$"):
        x.integrate()
    with pytest.raises(TypeError, match=r"^argument 'var': 'int' object cannot be converted to 'PyString'$"):
        x.integrate(1)
    with pytest.raises(TypeError, match=r"^Expr.integrate\(\) got an unexpected keyword argument 'n'$"):
        x.integrate("x", n=1)
    with pytest.raises(NotImplementedError, match="^Integration of products with more than two non-constant"):
        (x * x * x).integrate("x")
    with pytest.raises(NotImplementedError, match="^No u-substitution pattern matched this product$"):
        (x * Expr.sin(x)).integrate("x")
    with pytest.raises(NotImplementedError, match="^Integration of non-constant exponents is not supported yet$"):
        (x**y).integrate("x")


# ---- depth ----


def nest(levels, make=Expr.sin):
    """A tree of exactly `levels` levels: a symbol inside levels - 1 functions."""
    e = Expr.symbol("x")
    for _ in range(levels - 1):
        e = make(e)
    return e


@pytest.fixture(scope="module")
def deep():
    return nest(10000)


def test_depth_limit(deep):
    text = repr(deep)
    assert text.startswith("Sin(Sin(") and text.endswith('Symbol("x")' + ")" * 9999)
    assert deep == deep
    assert hash(deep) == hash(deep)
    assert deep.unit() is None
    for make in (Expr.sin, Expr.cos, Expr.ln, Expr.exp):
        with pytest.raises(RecursionError) as info:
            make(deep)
        assert str(info.value) == TOO_DEEP
    x = Expr.symbol("x")
    for op in (lambda: deep + x, lambda: x - deep, lambda: deep * x, lambda: x / deep, lambda: deep**x):
        with pytest.raises(RecursionError):
            op()
    assert repr(deep).count("Sin(") == 9999


def test_long_loop_stops_promptly():
    e = Expr.symbol("x")
    reached = 0
    with pytest.raises(RecursionError):
        for i in range(10**5):
            e = Expr.sin(e)
            reached = i + 1
    assert reached == 9999
    assert repr(e).count("Sin(") == 9999


def test_methods_on_the_deepest_trees(deep):
    assert deep.simplify() == deep
    with pytest.raises(NotImplementedError):
        deep.integrate("x")
    # Mul([Sin(...), Symbol("y")]) is one level deeper than the limit allows.
    with pytest.raises(RecursionError):
        deep.integrate("y")
    # A chain of differences differentiates level by level, at full depth.
    x = Expr.symbol("x")
    chain = x
    for _ in range(4000):
        chain = x - chain
    assert repr(chain.diff("x")) == "Number(1.0)"  # 1 - (1 - (... - 1)), 4000 times
    assert chain.unit() is None


def test_deep_products():
    x = Expr.symbol("x")
    e = x
    for _ in range(2000):
        e = Expr.exp(e) * x
    assert e.unit() is None
    assert e == e
    assert isinstance(hash(e), int)


def on_small_stack(body):
    """Runs body on a thread with a 256 KiB native stack; re-raises its failure."""
    outcome = []

    def run():
        try:
            body()
        except BaseException as error:  # noqa: BLE001 - handed to the caller
            outcome.append(error)

    previous = threading.stack_size(256 * 1024)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    if outcome:
        raise outcome[0]


def test_deep_trees_need_no_deep_native_stack(deep):
    # Copies, releases and the intermediate trees of differentiation (three times
    # deeper than a chain of quotients) all stay off the native stack.
    x, y = Expr.symbol("x"), Expr.symbol("y")
    quotients = x
    for _ in range(3000):
        quotients = quotients / y

    def body():
        with pytest.raises(RecursionError):
            Expr.cos(deep)
        assert deep.simplify() == deep
        with pytest.raises(NotImplementedError, match="^Differentiation of non-constant exponents"):
            (quotients + x**y).diff("x")
        assert repr((quotients / quotients).simplify()) == "Number(1.0)"

    on_small_stack(body)


# ---- shared trees, limits and interruption, each in a process of its own ----


def run_python(code, timeout=300):
    """Runs code in a fresh interpreter; a crash fails the test with its output."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_deepest_trees_work_and_release_while_one_level_deeper_is_refused():
    run_python(
        """
        import gc
        from quorvantel_core import Expr
        x = Expr.symbol("x")
        # Each step adds one level.
        two = Expr.number(2)
        for step in (lambda e: x - e, lambda e: x / e, lambda e: e**two, Expr.sin):
            deep = x
            while True:
                try:
                    deeper = step(deep)
                except RecursionError as error:
                    assert str(error) == "expression tree is too deep (more than 10000 levels)"
                    break
                deep = deeper
            text = repr(deep)
            assert text.count("(") == text.count(")") > 4999
            assert hash(deep) == hash(eval("deep"))
            assert deep == deep
            assert deep.unit() is None
            try:
                derivative = deep.diff("y")
            except RecursionError:
                derivative = None  # a derivative deeper than the limit is refused as before
            for make in (Expr.sin, Expr.cos, Expr.ln, Expr.exp):
                try:
                    make(deep)
                    raise AssertionError("one level deeper was accepted")
                except RecursionError:
                    pass
            del deep, deeper, derivative
            gc.collect()
        chain = x
        for _ in range(9999):
            chain = x - chain
        assert repr(chain.diff("x")) == "Number(0.0)"  # 1 - (1 - (... - (1 - 1))), 9999 times
        assert repr(chain.simplify()) == "Number(0.0)"
        print("ok")
        """
    )


def test_a_tree_shared_by_expressions_outlives_each_of_them():
    out = run_python(
        """
        import gc
        from quorvantel_core import Expr, RationalUnit
        x = Expr.symbol("x")
        L = Expr.quantity("L", RationalUnit({"s": -1, "m": 1}))
        a = x
        for i in range(3000):
            a = Expr.sin(a) * x
        b = Expr.exp(a)
        c = a * L + L * a
        expected_b, expected_c = repr(b), repr(c)
        del a
        gc.collect()
        assert repr(b) == expected_b and repr(c) == expected_c
        del b
        gc.collect()
        assert repr(c) == expected_c
        assert repr(c.diff("y")) == "Number(0.0)"
        print(c.unit())
        """
    )
    assert out.strip() == "m * s^-1"


def test_a_tree_built_by_sharing_holds_each_sub_tree_once():
    run_python(
        """
        import resource
        from quorvantel_core import Expr
        x = Expr.symbol("x")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        e = x
        for _ in range(4999):
            e = Expr.sin(e) - e  # written out, 2^4999 leaves
        grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        assert grown_kib < 20_000, grown_kib
        assert e == e and e.unit() is None and e.simplify() == e
        derivative = e.diff("x")
        # Texts that could not be written are refused before any is made.
        for refused in (e, derivative):
            for write in (repr, hash):
                try:
                    write(refused)
                    raise AssertionError(write)
                except MemoryError as error:
                    assert str(error).startswith("could not allocate the text of an expression: "), error
        """
    )


def test_shared_trees_are_compared_by_their_distinct_nodes():
    # Each shape below walked every path of its trees, for minutes to hours; a
    # regression ends with the timeout instead of hanging the suite.
    run_python(
        """
        from quorvantel_core import Expr
        x = Expr.symbol("x")

        def self_product(k):  # about 2k distinct nodes, a text of about 2^k bytes
            e = x
            for _ in range(k):
                e = Expr.sin(e) * e
            return e

        a, b = self_product(40), self_product(40)
        assert a == b and not a != b
        assert (a + b).simplify() == (a + a).simplify()
        assert (a.diff("x") * Expr.exp(a)).integrate("x") == Expr.exp(a)

        # Terms holding NaN never group, and are set apart without comparisons.
        for combine in (lambda e: e + e, lambda e: e * e):
            e = Expr.sin(Expr.number(float("nan")))
            for _ in range(17):
                e = combine(e)
            assert repr(e.simplify()).count("Sin(Number(NaN))") == 2**17

        # x^2^2^...^2: the derivative holds every level as a factor.
        two = Expr.number(2.0)
        powers = [x]
        for _ in range(5000):
            powers.append(powers[-1] ** two)
        expected = Expr.number(float("inf"))  # 2^5000
        for p in reversed(powers[:-1]):
            expected = expected * p
        assert powers[-1].diff("x") == expected

        # The derivative of the deepest chains is one level too deep: refused up front.
        import time
        for function in (Expr.sin, Expr.cos, Expr.exp):
            e = x
            for _ in range(9999):
                e = function(e)
            start = time.monotonic()
            try:
                e.diff("x")
                raise AssertionError("a derivative deeper than the limit was made")
            except RecursionError as error:
                assert str(error) == "expression tree is too deep (more than 10000 levels)"
            assert time.monotonic() - start < 1.0
        """,
        timeout=120,
    )


def _mapped_bytes():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))


def doubled(levels):
    """x, then `levels` times e = e - e: a text of 18 * 2^levels - 7 bytes from levels + 1 nodes."""
    e = Expr.symbol("x")
    for _ in range(levels):
        e = e - e
    return e


@pytest.mark.parametrize(
    "headroom_mib, message",
    [
        # The text itself cannot be allocated...
        (256, "could not allocate the text of an expression: 603979769 x 1 bytes (576.0 MiB)"),
        # ...or it can, but not the Python string made from it.
        (800, "could not allocate the text of an expression as a Python string: 603979769 x 1 bytes (576.0 MiB)"),
    ],
)
def test_texts_that_memory_cannot_hold_say_so(headroom_mib, message, limited_address_space):
    e = doubled(25)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (_mapped_bytes() + (headroom_mib << 20), hard))
    with pytest.raises(MemoryError) as info:
        repr(e)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "levels, size",
    [
        (26, "1207959545 x 1 bytes (1.1 GiB)"),
        # About 18 * 2^60 bytes: past what 64 bits hold, and said so.
        (60, "more than 18446744073709551615 x 1 bytes (more than 16.0 EiB)"),
    ],
)
def test_refusals_name_the_limit_they_passed(levels, size):
    e = doubled(levels)
    for write in (repr, hash):
        with pytest.raises(MemoryError) as info:
            write(e)
        assert str(info.value) == (
            f"could not allocate the text of an expression: {size}, more than the limit of 1073741824 bytes"
        )


def test_a_call_holds_at_most_its_budget():
    # A sum of 2^25 terms holds 256 MiB of handles. The sum of two such would take a
    # list of 512 MiB and a node as large: more than one call may hold, refused before
    # the node is filled.
    out = run_python(
        """
        from quorvantel_core import Expr
        e = Expr.symbol("x") * Expr.symbol("y")
        for _ in range(25):
            e = e + e
        try:
            e + e
            print("built")
        except MemoryError as error:
            print(error)
        """
    )
    message = out.strip()
    assert message.startswith("could not allocate memory while building an expression: "), message
    assert message.endswith(" x 1 bytes (1.0 GiB), more than the limit of 1073741824 bytes"), message


def test_running_out_of_memory_names_the_operation(limited_address_space):
    # Large enough that what the allocator kept from earlier tests cannot serve it.
    e = Expr.sin(Expr.number(float("nan")))
    for _ in range(24):
        e = e + e
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (_mapped_bytes() + (16 << 20), hard))
    with pytest.raises(MemoryError) as info:
        e.simplify()
    assert str(info.value) == "out of memory while simplifying an expression"


@pytest.mark.parametrize(
    "build, call",
    [
        # One level less than the deepest tree: the derivative is within the depth
        # limit, so the work is done rather than refused up front.
        ("e = Expr.symbol('x')\nfor _ in range(9998):\n    e = Expr.sin(e)", "e.diff('x')"),
        # A sum of 2^24 terms: most of the work is loops over the entries of one list.
        (
            "x, y = Expr.symbol('x'), Expr.symbol('y')\ne = x * y + Expr.sin(x)\nfor _ in range(23):\n    e = e + e",
            "e.simplify()",
        ),
    ],
    ids=["deep diff", "wide simplify"],
)
def test_a_long_call_ends_promptly_on_sigint(build, call):
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                """
                import signal
                import time
                from quorvantel_core import Expr
                # Python leaves SIGINT ignored when it starts so (as a background job of
                # a shell without job control does): the test needs its handler.
                signal.signal(signal.SIGINT, signal.default_int_handler)
                {build}
                print("ready", flush=True)
                start = time.monotonic()
                try:
                    {call}
                    print("finished", flush=True)
                except KeyboardInterrupt:
                    print("interrupted", time.monotonic() - start, flush=True)
                except RecursionError:
                    print("finished", flush=True)
                """
            ).format(build=build, call=call),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        outcome = child.stdout.readline().split()
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
    # Uninterrupted, each call takes seconds; the signal stops it within its walk.
    assert outcome[0] == "interrupted", outcome
    assert float(outcome[1]) < 3.0


@pytest.mark.parametrize("outer", ["e.simplify()", "e.diff('x')", "e.diff('x', 2)", "u.integrate('x')"])
def test_calls_made_by_a_signal_handler_leave_the_running_call_alone(outer):
    # A long call polls for signals and runs their handlers; a handler that works on
    # the same trees must get a right result and leave the running call's result
    # exactly as it is without the handler.
    out = run_python(
        """
        import signal
        from quorvantel_core import Expr
        x, y = Expr.symbol("x"), Expr.symbol("y")
        f, g = x, y
        for _ in range(24):
            f = Expr.sin(f) * x
        for _ in range(24):
            g = Expr.cos(g) * x
        e = f * g * Expr.exp(f) * (f + g) * Expr.sin(g * f)
        u = f.diff("x") * Expr.exp(f)
        nested = {
            "simplify": lambda: repr(e.simplify()),
            "diff": lambda: repr(e.diff("y")),
            "diff n": lambda: repr(g.diff("x", 2)),
            "integrate": lambda: repr(u.integrate("x")),
            "==": lambda: e == f * g * Expr.exp(f) * (f + g) * Expr.sin(g * f),
            "hash": lambda: hash(e * y),
            "repr": lambda: repr(f + g),
            "unit": lambda: e.unit(),
        }
        expected = {name: call() for name, call in nested.items()}
        reference = repr(OUTER)
        state = {"call": None, "busy": False, "runs": 0, "wrong": []}

        def handler(signum, frame):
            if state["busy"]:
                return  # one at a time: a handler never runs within itself
            state["busy"] = True
            try:
                name = state["call"]
                if nested[name]() != expected[name]:
                    state["wrong"].append(name)
                state["runs"] += 1
            finally:
                state["busy"] = False

        signal.signal(signal.SIGALRM, handler)
        differing = []
        for name in nested:
            state["call"] = name
            signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
            for _ in range(10):
                if repr(OUTER) != reference:
                    differing.append(name)
            signal.setitimer(signal.ITIMER_REAL, 0)
        print(differing, state["wrong"], state["runs"] > 0)
        """.replace("OUTER", outer)
    )
    assert out.split("\n")[0] == "[] [] True"
