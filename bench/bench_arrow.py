"""Arrow export of quantities and the covariance store's state, beside the peers.

Run by hand: .venv/bin/python bench/bench_arrow.py [rounds]

1. to_arrow_record_batch of 1e6 quantities, beside pyarrow building the same table
   (mean, std_dev, dictionary-encoded unit) from Python lists already extracted
   from the quantities, and writing it as an IPC stream into bytes.
2. A store state round trip (to_arrow, then __setstate__ on a fresh store) of 1e5
   3x3 blocks, beside pickle.dumps + pickle.loads of a dict of the same NumPy blocks.
   Freeing the restored store, or the loaded dict, is not timed on either side.

Ratios are peer time / our time (above 1: we are faster), from one run: the
machine is shared, so each round times both sides back to back. The line shows
the best time of each side over all rounds and their ratio, then the median and
the range of the rounds' own ratios.
"""
import gc
import pickle
import statistics
import sys
import time

import numpy as np
import pyarrow as pa

import quorvantel_core
from quorvantel_core import CovarianceStore, Quantity, RationalUnit, to_arrow_record_batch
from timing import seconds_per_op

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
N_QUANTITIES = 1_000_000
N_BLOCKS = 100_000

rng = np.random.default_rng(0)

# --- 1. quantities: three units, mostly gaussian, as a measurement table would hold
units = [RationalUnit({"m": 1}), RationalUnit({"m": 1, "s": -2}), RationalUnit({"kg": 1})]
means = rng.normal(size=N_QUANTITIES).tolist()
stds = rng.uniform(0.0, 0.1, N_QUANTITIES).tolist()
quantities = [Quantity(m, units[i % 3], s) for i, (m, s) in enumerate(zip(means, stds))]
# What a pyarrow user would have extracted from their own objects.
unit_texts = [units[i % 3].to_string() for i in range(N_QUANTITIES)]


def pyarrow_table():
    batch = pa.record_batch(
        [pa.array(means, pa.float64()), pa.array(stds, pa.float64()), pa.array(unit_texts, pa.utf8()).dictionary_encode()],
        names=["mean", "std_dev", "unit"],
    )
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


# --- 2. a store of 1e5 dense 3x3 blocks, and the same blocks as NumPy arrays
blocks = {}
store = CovarianceStore()
for i in range(N_BLOCKS):
    a = rng.uniform(-1.0, 1.0, (3, 3))
    block = a @ a.T + np.eye(3)
    store.register_variable(i, block)
    blocks[(i, i)] = block


def store_round_trip():
    restored = CovarianceStore()
    restored.__setstate__(store.to_arrow())
    return restored


def pickle_round_trip():
    return pickle.loads(pickle.dumps(blocks, protocol=pickle.HIGHEST_PROTOCOL))


def best_of(run, repeat):
    """Best time of `repeat` single calls. The results are kept until all calls are
    done, so that freeing one result is not timed as part of the next call; the
    cyclic collector is off while they run, as timeit has it."""
    times, kept = [], []
    gc.disable()
    try:
        for _ in range(repeat):
            start = time.perf_counter()
            kept.append(run())
            times.append(time.perf_counter() - start)
    finally:
        gc.enable()
    del kept
    gc.collect()
    return min(times)


ns = dict(quantities=quantities, to_arrow_record_batch=to_arrow_record_batch, pyarrow_table=pyarrow_table)
ROWS = [
    (f"to_arrow_record_batch, {N_QUANTITIES:.0e} quantities",
     lambda: seconds_per_op("to_arrow_record_batch(quantities)", ns, repeat=3, budget=0.3),
     "pyarrow from lists", lambda: seconds_per_op("pyarrow_table()", ns, repeat=3, budget=0.3)),
    (f"state round trip, {N_BLOCKS:.0e} 3x3 blocks", lambda: best_of(store_round_trip, 8),
     "pickle of NumPy dict", lambda: best_of(pickle_round_trip, 3)),
]

print(f"quorvantel_core: {quorvantel_core.__file__}")
print(f"{'path':<42}{'ours ms':>10}{'peer':>22}{'peer ms':>10}{'best/best':>11}{'median':>9}{'range':>15}")
for label, ours, peer_label, peer in ROWS:
    t_ours, t_peer, ratios = [], [], []
    for _ in range(ROUNDS):
        o, p = ours(), peer()
        t_ours.append(o)
        t_peer.append(p)
        ratios.append(p / o)
    spread = f"{min(ratios):.2f}-{max(ratios):.2f}x"
    print(f"{label:<42}{min(t_ours) * 1e3:>10.2f}{peer_label:>22}{min(t_peer) * 1e3:>10.2f}"
          f"{min(t_peer) / min(t_ours):>10.2f}x{statistics.median(ratios):>8.2f}x{spread:>15}")
