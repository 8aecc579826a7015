"""Quantities hold their units as shared values: each quantity still shows its own
unit's entries in its own order, whatever other quantities hold, and every value
outlives the objects and threads it came from."""

import gc
import math
import operator
import pickle
import random
import threading

import numpy as np
import pytest

from quorvantel_core import Quantity, RationalUnit

# One unit, two entry orders: the same id, different dictionaries' order.
MS = RationalUnit({"m": 1, "s": -2})
SM = RationalUnit({"s": -2, "m": 1})
KG = RationalUnit({"kg": 1})
D = RationalUnit({})


class SubQuantity(Quantity):
    pass


def order(q):
    return list(q.core_unit.dimensions)


def state(q):
    return q.uncertainty_model, q.mean, q.std_dev


def test_the_two_orders_are_one_unit():
    assert MS.id == SM.id and MS == SM
    assert list(MS.dimensions) == ["m", "s"] and list(SM.dimensions) == ["s", "m"]


# Results whose unit is the receiver's, a product or quotient with another unit,
# or a power; `first` names the entry the result lists first for MS and for SM.
DERIVED = [
    ("copy", Quantity, ["m", "s"], ["s", "m"]),
    ("add", lambda q: q + Quantity(1.0, MS), ["m", "s"], ["s", "m"]),
    ("add other order", lambda q: q + Quantity(1.0, SM), ["m", "s"], ["s", "m"]),
    ("sub", lambda q: q - Quantity(1.0, SM), ["m", "s"], ["s", "m"]),
    ("neg", operator.neg, ["m", "s"], ["s", "m"]),
    ("abs", abs, ["m", "s"], ["s", "m"]),
    ("times number", lambda q: q * 2.0, ["m", "s"], ["s", "m"]),
    ("number times", lambda q: 2.0 * q, ["m", "s"], ["s", "m"]),
    ("over number", lambda q: q / 2.0, ["m", "s"], ["s", "m"]),
    ("number over", lambda q: 2.0 / q, ["m", "s"], ["s", "m"]),
    ("times kg", lambda q: q * Quantity(1.0, KG), ["m", "s", "kg"], ["s", "m", "kg"]),
    ("kg times", lambda q: Quantity(1.0, KG) * q, ["kg", "m", "s"], ["kg", "s", "m"]),
    ("kg over", lambda q: Quantity(1.0, KG) / q, ["kg", "m", "s"], ["kg", "s", "m"]),
    ("square", lambda q: q**2, ["m", "s"], ["s", "m"]),
    ("root", lambda q: q**0.5, ["m", "s"], ["s", "m"]),
    ("times other order", lambda q: q * Quantity(1.0, SM if order(q)[0] == "m" else MS), ["m", "s"], ["s", "m"]),
    ("pickled", lambda q: pickle.loads(pickle.dumps(q)), ["m", "s"], ["s", "m"]),
]


@pytest.mark.parametrize("model", ["gaussian", "unscented", "monte_carlo"])
@pytest.mark.parametrize("name, derive, from_ms, from_sm", DERIVED, ids=[d[0] for d in DERIVED])
def test_results_keep_their_own_order_when_both_orders_are_in_use(name, derive, from_ms, from_sm, model):
    # Interleaved, so that whatever one order's quantities share never leaks into
    # the other's.
    made = [Quantity(1.5 + i, (MS, SM)[i % 2], 0.1, model, 4) for i in range(6)]
    results = [derive(q) for q in made] + [derive(q) for q in reversed(made)]
    expected = [from_ms, from_sm] * 3 + [from_sm, from_ms] * 3
    assert [order(r) for r in results] == expected
    assert len({r.core_unit.id for r in results}) == 1
    assert [order(q) for q in made] == [["m", "s"], ["s", "m"]] * 3


def test_products_of_more_units_than_are_remembered():
    # Each unit in both orders, twice over, all results held to the end.
    names = [f"b{i}" for i in range(90)]
    held = []
    for _ in range(2):
        for a, b in zip(names, names[1:]):
            ab, ba = RationalUnit({a: 1, b: (1, 2)}), RationalUnit({b: (1, 2), a: 1})
            exponents = {a: (2, 1), b: (1, 1)}
            held.append((Quantity(1.0, ab) * Quantity(2.0, ba), [a, b], exponents))
            held.append((Quantity(1.0, ba) * Quantity(2.0, ab), [b, a], exponents))
    for product, first, exponents in held:
        assert list(product.core_unit.dimensions) == first
        assert product.core_unit.dimensions == exponents


def test_a_list_of_mixed_models_and_units():
    payload = np.array([1.0, 2.0])
    makers = [
        lambda i: Quantity(float(i), MS, 0.1),
        lambda i: Quantity(float(i), SM, 0.2, "unscented"),
        lambda i: Quantity(float(i), KG, 0.0, "monte_carlo", 3),
        lambda i: Quantity(payload, MS, "spread"),
        lambda i: Quantity(float(i), D, 0.3),
        lambda i: Quantity(float(i), KG, 0.1) * Quantity(2.0, SM, 0.0),
        lambda i: SubQuantity(float(i), SM, 0.0, "monte_carlo", 2),
    ]
    items = [makers[i % len(makers)](i) for i in range(700)]
    copies = [Quantity(q) for q in items]
    expected = [
        ("gaussian", ["m", "s"]),
        ("unscented", ["s", "m"]),
        ("monte_carlo", ["kg"]),
        ("tensor", ["m", "s"]),
        ("gaussian", []),
        ("gaussian", ["kg", "s", "m"]),
        ("monte_carlo", ["s", "m"]),
    ]
    for i, (q, c) in enumerate(zip(items, copies)):
        kind, names = expected[i % len(makers)]
        assert q.uncertainty_model == c.uncertainty_model == kind
        assert order(q) == order(c) == names
        if kind == "tensor":
            assert q.mean is payload and c.mean is payload and q.std_dev == "spread"
        else:
            assert state(q) == state(c)
            assert math.isclose(q.mean, i * (2.0 if i % len(makers) == 5 else 1.0), abs_tol=1e-12)
    # Released in a scattered order, the survivors are untouched.
    keep = sorted(random.Random(7).sample(range(len(items)), 50))
    survivors = [(items[i], state(items[i]), order(items[i])) for i in keep]
    del items, copies
    gc.collect()
    for q, st, names in survivors:
        assert state(q)[0] == st[0] and order(q) == names
        if st[0] != "tensor":
            assert state(q) == st


def test_subclass_instances_keep_order_class_and_attributes():
    made = []
    for i in range(4):
        s = SubQuantity(float(i), (MS, SM)[i % 2], 0.1)
        s.label = f"rod{i}"
        made.append(s)
    for i, s in enumerate(made):
        want = [["m", "s"], ["s", "m"]][i % 2]
        back = pickle.loads(pickle.dumps(s))
        assert type(back) is SubQuantity and back.__dict__ == {"label": f"rod{i}"}
        assert order(back) == order(s) == want
        assert type(s * 2.0) is Quantity and order(s * 2.0) == want
        assert type(SubQuantity(s)) is SubQuantity and order(SubQuantity(s)) == want


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_pickling_round_trips_keep_each_order(protocol):
    made = [
        Quantity(1.0, MS, 0.1),
        Quantity(1.0, SM, 0.1, "unscented"),
        Quantity(1.0, RationalUnit({"s": (2, 4), "m": 1}), 0.1, "monte_carlo", 5),
        Quantity(np.float64(2.0), SM, None),
        Quantity(3.0, D, 0.1),
    ]
    back = pickle.loads(pickle.dumps(made, protocol))
    again = pickle.loads(pickle.dumps(back, protocol))
    for q, b, a in zip(made, back, again):
        assert order(b) == order(a) == order(q)
        assert b.core_unit.dimensions == q.core_unit.dimensions and b.core_unit.id == q.core_unit.id


def test_values_outlive_the_unit_objects_and_operands_they_came_from():
    u = RationalUnit({"A": 1, "cd": (1, 3)})
    w = RationalUnit({"cd": (1, 3), "A": 1})
    a, b = Quantity(2.0, u, 0.1), Quantity(3.0, w, 0.2)
    results = [a * b, b / a, a**3, a + b, -b]
    del u, w, a, b
    gc.collect()
    assert [list(r.core_unit.dimensions) for r in results] == [
        ["A", "cd"],
        [],
        ["A", "cd"],
        ["A", "cd"],
        ["cd", "A"],
    ]
    assert results[0].core_unit.dimensions == {"A": (2, 1), "cd": (2, 3)}
    assert results[2].core_unit.dimensions == {"A": (3, 1), "cd": (1, 1)}
    assert repr(results[0]) == "Quantity(6.0, A^2 * cd^2/3)"


def test_quantities_cross_threads_and_outlive_them():
    # Made on one thread, used and released on others, after the maker ended.
    made = {}

    def maker(name, unit):
        made[name] = [Quantity(float(i), unit, 0.1) * Quantity(1.0, KG) for i in range(200)]

    threads = [threading.Thread(target=maker, args=(n, u)) for n, u in (("ms", MS), ("sm", SM))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(order(q) == ["m", "s", "kg"] for q in made["ms"])
    assert all(order(q) == ["s", "m", "kg"] for q in made["sm"])

    def releaser(items):
        products = [q * q for q in items]
        assert all(p.core_unit.dimensions == {"m": (2, 1), "s": (-4, 1), "kg": (2, 1)} for p in products)
        items.clear()

    workers = [threading.Thread(target=releaser, args=(made[n],)) for n in ("ms", "sm")]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert made == {"ms": [], "sm": []}


def test_unit_errors_are_raised_every_time():
    bad = Quantity(1.0, RationalUnit({"m": (1, 0)}))
    for _ in range(3):
        with pytest.raises(ZeroDivisionError):
            bad * Quantity(1.0, RationalUnit({"m": 1}))
        with pytest.raises(ZeroDivisionError):
            bad**2
        with pytest.raises(OverflowError):
            Quantity(1.0, RationalUnit({"m": 2**62})) * Quantity(1.0, RationalUnit({"m": 2**62}))
