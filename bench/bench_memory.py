"""Resident bytes per object: 1e6 quantities held in a list, beside pint +
uncertainties Measurement objects (when installed).

Each row is measured in a fresh interpreter (memory freed by an earlier row would
otherwise be reused and hide the cost); the list's own pointers are counted, as
they are for the peer. Rows are repeated and the median is printed.

Run by hand: .venv/bin/python bench/bench_memory.py [count] [repeats]
"""
import statistics
import subprocess
import sys

N = int(float(sys.argv[1])) if len(sys.argv) > 1 else 1_000_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
MC_SAMPLES = 8  # 1000 samples each would need 8 GB for 1e6 quantities

SETUP_OURS = f"""
from quorvantel_core import Quantity, RationalUnit
u = RationalUnit({{"m": 1, "s": -2}})
q = Quantity(1.0, u, 0.1)
w = Quantity(2.0, RationalUnit({{"kg": 1}}), 0.2)
payload, spread = object(), object()
MC = {MC_SAMPLES}
"""
SETUP_PINT = """
import pint
ureg = pint.UnitRegistry()
M, pu = ureg.Measurement, ureg.Unit("meter / second ** 2")
p = M(1.0, 0.1, pu)
pw = M(2.0, 0.2, ureg.Unit("kilogram"))
"""
CONSTRUCTED = "M(x, 0.1, pu)"

# (label, our expression, the peer's) building item i, where `x` is a float that
# differs per item; the other models are shown beside a constructed Measurement.
ROWS = [
    ("gaussian, constructed", "Quantity(x, u, 0.1)", CONSTRUCTED),
    ("gaussian, q * x", "q * x", "p * x"),
    ("gaussian, q * w", "q * w", "p * pw"),
    ("unscented", 'Quantity(x, u, 0.1, "unscented")', CONSTRUCTED),
    (f"monte_carlo, {MC_SAMPLES} samples", 'Quantity(x, u, 0.1, "monte_carlo", MC)', CONSTRUCTED),
    ("tensor (shared objects)", "Quantity(payload, u, spread)", CONSTRUCTED),
]

CHILD = """
import gc, os, sys
{setup}
def make(i):
    x = 1.0 + i
    return {expr}
page = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
warm = [make(i) for i in range(1000)]  # first-use allocations (caches, classes)
del warm
gc.collect()
before = rss()
items = [make(i) for i in range({n})]
gc.collect()
print((rss() - before) / len(items))
"""


def measure(setup, expr):
    code = CHILD.format(setup=setup, expr=expr, n=N)
    runs = []
    for _ in range(REPEATS):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        if out.returncode != 0:
            return None
        runs.append(float(out.stdout))
    return statistics.median(runs)


def main():
    peers = {}  # one measurement per distinct peer expression
    print(f"{N:.0e} objects in a list, resident bytes per object (median of {REPEATS}), {sys.executable}")
    print(f"{'model':<28}{'ours B':>10}{'pint+unc B':>13}{'pint/ours':>11}   peer built as")
    for label, ours_expr, peer_expr in ROWS:
        ours = measure(SETUP_OURS, ours_expr)
        if peer_expr not in peers:
            peers[peer_expr] = measure(SETUP_PINT, peer_expr)
        peer = peers[peer_expr]
        line = f"{label:<28}" + (f"{ours:>10.1f}" if ours is not None else f"{'failed':>10}")
        if peer is None:
            line += f"{'-':>13}{'-':>11}"
        else:
            line += f"{peer:>13.1f}" + (f"{peer / ours:>10.1f}x" if ours else f"{'-':>11}")
        print(line + f"   {peer_expr}", flush=True)
    if all(v is None for v in peers.values()):
        print("(pint or uncertainties is not installed: only our sizes)")


if __name__ == "__main__":
    main()
