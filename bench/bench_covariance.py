"""Covariance store operations, in µs per call; then two propagations measured
against what they should cost: one in a large store against the same in a small
store, and a large sparse propagation against scipy.sparse forming the same
products, on one thread, two threads and every core (each in its own process).

Run by hand: .venv/bin/python bench/bench_covariance.py
(RAYON_NUM_THREADS=1 shows the table's work without the pool.)
"""
import os
import pickle
import subprocess
import sys

import numpy as np
import pyarrow as pa
import scipy.sparse

from quorvantel_core import CovarianceStore, PruningConfig
from timing import seconds_per_op, us_per_op


def banded(rng, n, width, scale=1.0):
    """A banded matrix: a realistic jacobian of a local computation."""
    m = np.zeros((n, n))
    for d in range(-width, width + 1):
        m += np.diag(rng.uniform(-scale, scale, n - abs(d)), d)
    return m


rng = np.random.default_rng(0)
small = np.diag(rng.uniform(1.0, 2.0, 3))
dense100 = np.cov(rng.normal(size=(100, 400)))
diag1000 = rng.uniform(1.0, 2.0, 1000)
jac200 = banded(rng, 200, 3)
cov200 = banded(rng, 200, 5) + 10.0 * np.eye(200)

# A store after a chain of propagations of 50-component variables: cross blocks
# accumulate as in real use, pruning keeps the store bounded.
jac50 = banded(rng, 50, 2)
cov50 = banded(rng, 50, 3) + 10.0 * np.eye(50)
chain = CovarianceStore(PruningConfig(max_age=20, enabled=True, corr_threshold=1e-6))
for i in range(8):
    chain.register_variable(i, cov50)
for step in range(8, 60):
    chain.propagate(step, [step - 1, step - 8], [jac50, 0.5 * jac50])
state = pickle.dumps(chain)
big_jac = rng.uniform(-1.0, 1.0, (400, 400))
big_cov = np.cov(rng.normal(size=(400, 800)))

ns = dict(
    CovarianceStore=CovarianceStore, pickle=pickle, np=np, store=CovarianceStore(), chain=chain, state=state,
    small=small, dense100=dense100, diag1000=diag1000, jac200=jac200, cov200=cov200, jac50=jac50,
    big=CovarianceStore(), big_jac=big_jac,
    # Restored copies carry default settings (no automatic pruning), so timing
    # repeated propagations does not shrink the store being timed.
    chain_copy=pickle.loads(state),
)
ns["big"].register_variable(1, big_cov)
ns["store"].register_variable(1, cov200)
ns["store"].register_variable(2, cov200)
ns["store"].propagate(3, [1, 2], [jac200, jac200])

CASES = [
    ("register_variable 3x3", "store.register_variable(10, small)"),
    ("register_variable 100x100 dense", "store.register_variable(11, dense100)"),
    ("register_diagonal 1000", "store.register_diagonal(12, diag1000)"),
    ("propagate 200-dim, 2 inputs, banded J", "store.propagate(4, [1, 2], [jac200, jac200])"),
    ("propagate on the 50-dim chain", "chain_copy.propagate(59, [58, 51], [jac50, jac50])"),
    ("propagate 400-dim dense (pool)", "big.propagate(2, [1], [big_jac])"),
    ("get_block_csr 200x200", "store.get_block_csr(3, 3)"),
    ("get_block_csr transposed", "store.get_block_csr(3, 1)"),
    ("to_arrow (chain)", "chain.to_arrow()"),
    ("pickle.dumps (chain)", "pickle.dumps(chain)"),
    ("pickle.loads (chain)", "pickle.loads(state)"),
]



def chain_state(variables, rng):
    """The state of a store of 3x3 blocks: each variable's own and one with the next."""
    ids = np.arange(variables, dtype=np.uint64)
    row_id = np.repeat(ids, 2)[:-1]
    col_id = np.stack([ids, ids + 1], axis=1).ravel()[:-1]
    blocks = len(row_id)
    values = rng.uniform(0.1, 1.0, (blocks, 9))
    values[row_id == col_id] += 10.0 * np.eye(3).ravel()
    offsets = lambda n: pa.array(np.arange(0, n * (blocks + 1), n, dtype=np.int32))  # noqa: E731
    columns = [
        pa.array(row_id),
        pa.array(col_id),
        pa.array(np.full(blocks, 3, np.uint32)),
        pa.array(np.full(blocks, 3, np.uint32)),
        pa.ListArray.from_arrays(offsets(9), pa.array(values.ravel())),
        pa.ListArray.from_arrays(offsets(9), pa.array(np.tile(np.arange(3, dtype=np.int32), 3 * blocks))),
        pa.ListArray.from_arrays(offsets(4), pa.array(np.tile(np.array([0, 3, 6, 9], np.int32), blocks))),
    ]
    batch = pa.record_batch(columns, names=["row_id", "col_id", "rows", "cols", "data", "indices", "indptr"])
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def store_size_row(rng):
    """Two 3x3 inputs propagated in a store of 1e5 blocks and in one of 1e3."""
    jac = rng.uniform(-1.0, 1.0, (3, 3))
    times = {}
    for blocks in (1000, 100000):
        store = CovarianceStore()
        variables = (blocks + 1) // 2
        store.__setstate__(chain_state(variables, rng))
        a, b = variables // 3, 2 * variables // 3
        ns = dict(store=store, a=a, b=b, jac=jac)
        store.propagate(10**9, [a, b], [jac, jac])  # a first call may build what later calls reuse
        times[blocks] = us_per_op("store.propagate(10**9, [a, b], [jac, jac])", ns)
    print(f"propagate 2 x 3x3 inputs: {times[1000]:.1f} µs in 1e3 blocks, {times[100000]:.1f} µs in 1e5 blocks: "
          f"large / small = {times[100000] / times[1000]:.2f}")


LARGE = """
import sys
import numpy as np
import scipy.sparse
sys.path.insert(0, {bench!r})
from quorvantel_core import CovarianceStore
from timing import seconds_per_op

rng = np.random.default_rng(1)


def random_sparse(rows, cols, density):
    m = scipy.sparse.random(rows, cols, density=density, random_state=rng, format="csr")
    m.data = rng.uniform(-1.0, 1.0, m.nnz)
    return m


half = random_sparse(5000, 5000, 0.005)
cov = (half + half.T).tocsr()  # symmetric, about 1 % of entries
jac = random_sparse(2000, 5000, 0.01)
jac_dense = jac.toarray()
store = CovarianceStore()
store.register_variable(1, cov.toarray())
ns = dict(store=store, jac=jac, cov=cov, jac_dense=jac_dense, scipy=scipy)
store.propagate(2, [1], [jac_dense])
ours = seconds_per_op("store.propagate(2, [1], [jac_dense])", ns, repeat=7, budget=0.5)
products = seconds_per_op("jc = jac @ cov; jc @ jac.T", ns, repeat=7, budget=0.5)
whole = seconds_per_op(
    "j = scipy.sparse.csr_matrix(jac_dense); jc = j @ cov; jc @ j.T; jc.T.tocsr()", ns, repeat=7, budget=0.5)
print(f"{{ours * 1e3:.1f}} {{products * 1e3:.1f}} {{whole * 1e3:.1f}}")
"""


def large_row():
    """J 2000x5000 through C 5000x5000, each about 1 % filled, against scipy.sparse on
    one thread forming the products alone, and with the jacobian's conversion and the
    transposed cross block as the store makes them."""
    code = LARGE.format(bench=os.path.dirname(os.path.abspath(__file__)))
    print("propagate J 2000x5000 through C 5000x5000 (1 %), ms; ratio = scipy / ours:")
    print(f"{'pool':<10}{'ours':>10}{'scipy products':>16}{'ratio':>8}{'scipy whole':>14}{'ratio':>8}")
    for threads in ("1", "2", "0"):
        env = dict(os.environ, RAYON_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        ours, products, whole = map(float, out.stdout.split())
        label = "all cores" if threads == "0" else f"{threads} thread" + ("s" if threads != "1" else "")
        print(f"{label:<10}{ours:>10.1f}{products:>16.1f}{products / ours:>8.2f}{whole:>14.1f}{whole / ours:>8.2f}")


print(f"chain store: {len(state)} bytes pickled")
print(f"{'operation':<40}{'µs/op':>12}")
for label, stmt in CASES:
    print(f"{label:<40}{us_per_op(stmt, ns):>12.1f}")
print()
store_size_row(rng)
large_row()
