"""Threads and processes: many threads over shared units, registries, quantities and
stores, and a fork after the worker pool has been used."""

import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from quorvantel_core import CovarianceStore, Expr, Quantity, RationalUnit, UnitRegistry

BORROW_ERRORS = {"Already borrowed", "Already mutably borrowed"}
THREADS = 16
ROUNDS = 40


class YieldingId:
    """An id whose conversion lets other threads run while the store that converts it
    is borrowed, so that they meet the borrow."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        time.sleep(0)
        return self.v


def own_store_run(seed):
    """A fixed sequence of operations on a store of one's own; returns its final state."""
    rng = np.random.default_rng(seed)
    store = CovarianceStore()
    store.register_variable(1, rng.uniform(-1, 1, (40, 40)))
    store.register_diagonal(2, rng.uniform(0, 1, 40))
    for step in range(3, 8):
        store.propagate(step, [step - 1, step - 2], [rng.uniform(-1, 1, (40, 40)), rng.uniform(-1, 1, (40, 40))])
    copy = CovarianceStore()
    copy.__setstate__(store.to_arrow())
    store.prune()
    return store.to_arrow(), copy.get_block_csr(7, 6)[0].tobytes()


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_many_threads_over_shared_and_own_objects(fast_switching):
    m, s = RationalUnit({"m": 1}), RationalUnit({"s": 1})
    registry = UnitRegistry()
    registry.add_base_unit("m")
    shared = CovarianceStore()
    shared.register_variable(0, np.eye(3))
    q = Quantity(2.0, m, 0.5)
    x = Expr.symbol("x")
    expected_own = [own_store_run(seed) for seed in range(THREADS)]
    expected_q = (q * q / Quantity(4.0, s, 0.25)).std_dev

    results, errors, borrow_errors = {}, [], []
    start = threading.Barrier(THREADS)

    def work(t):
        try:
            start.wait()
            units, stores = [], []
            for r in range(ROUNDS):
                units.append(m * s ** (r % 5 - 2) / m)
                registry.add_derived_unit(f"u{t}_{r}", units[-1])
                assert registry.get_unit(f"u{t}_{r}") is units[-1]
                assert registry.contains("m") and registry.resolve_symbol("m") == "m"
                assert (q * q / Quantity(4.0, s, 0.25)).std_dev == expected_q
                assert hash((x ** Expr.number(float(r))).diff("x")) == hash((x ** Expr.number(float(r))).diff("x"))
                try:
                    if r % 3 == 0:
                        shared.propagate(1000 + t, [YieldingId(0)], [np.eye(3)])
                    elif r % 3 == 1:
                        shared.register_variable(YieldingId(100 + t), np.full((2, 2), float(t + 1)))
                    else:
                        shared.get_block_csr(YieldingId(0), YieldingId(0))
                        shared.to_arrow()
                except RuntimeError as e:
                    if str(e) not in BORROW_ERRORS:
                        raise
                    borrow_errors.append(str(e))
            stores.append(own_store_run(t))
            results[t] = (units, stores[0])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append((t, repr(e)))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    for t in range(THREADS):
        units, own = results[t]
        assert own == expected_own[t]  # each thread's own store, bit for bit
        # Equal units are one shared object, whichever thread made it first.
        assert all(u is results[0][0][i] for i, u in enumerate(units))
    for t in range(THREADS):  # every registration that met no borrow stands
        got = shared.get_block_csr(100 + t, 100 + t)
        assert got is None or got[0].tolist() == [float(t + 1)] * 4
    values, _, _, shape = shared.get_block_csr(0, 0)
    assert shape == (3, 3) and values.tolist() == [1.0, 1.0, 1.0]


FORK_AFTER_THREADS = """
    import os, threading
    import numpy as np
    from quorvantel_core import CovarianceStore, Quantity, RationalUnit

    def product(seed):
        rng = np.random.default_rng(seed)
        store = CovarianceStore()
        store.register_variable(1, rng.uniform(-1, 1, (160, 160)))
        store.propagate(2, [1, 1], [rng.uniform(-1, 1, (160, 160)), rng.uniform(-1, 1, (160, 160))])
        return store.to_arrow()

    # The pool runs products for several threads before the fork.
    threads = [threading.Thread(target=product, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    expected = product(7)
    unit = RationalUnit({"m": 1}) * RationalUnit({"s": -1})
    pid = os.fork()
    if pid == 0:
        same = product(7) == expected
        shared_unit = RationalUnit({"m": 1}) * RationalUnit({"s": -1}) is unit
        mean = (Quantity(1.0, unit, 0.1) + Quantity(2.0, unit, 0.2)).mean
        os._exit(0 if same and shared_unit and mean == 3.0 else 1)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status), product(7) == expected)
"""


def test_fork_after_the_pool_has_run_propagates_in_the_child():
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(FORK_AFTER_THREADS)], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "True"]
