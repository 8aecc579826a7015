"""Monte Carlo quantities beside NumPy doing the same work on float64 arrays.

q1 * q2 reads q2's mean and standard deviation, draws len(q1) normal samples
with them, multiplies sample by sample, and the row then reads the product's
mean and standard deviation; NumPy does exactly that on q1's and q2's
sample arrays. The sampling rows time drawing alone: below 2**15 samples the
calling thread draws everything, so that row is a rate per core; a million
samples go to the worker pool (its size from RAYON_NUM_THREADS). Ratios are
NumPy's time over ours: above 1 we are faster.

Run by hand: .venv/bin/python bench/bench_montecarlo.py
"""

import numpy as np
from quorvantel_core import Quantity, RationalUnit
from timing import us_per_op

u, v = RationalUnit({"m": 1}), RationalUnit({"s": 1})
rng = np.random.default_rng()


def row(label, ours, numpy, ns):
    t_ours, t_np = us_per_op(ours, ns), us_per_op(numpy, ns)
    print(f"{label:<34}{t_ours:>12.1f}{t_np:>12.1f}{t_np / t_ours:>12.2f}x")


print(f"{'':<34}{'ours us':>12}{'numpy us':>12}{'numpy/ours':>13}")
for n in (1_000, 100_000, 1_000_000):
    q1 = Quantity(1.0, u, 0.1, "monte_carlo", n)
    q2 = Quantity(2.0, v, 0.2, "monte_carlo", n)
    a = rng.standard_normal(n) * 0.1 + 1.0
    b = rng.standard_normal(n) * 0.2 + 2.0
    ns = dict(q1=q1, q2=q2, a=a, b=b, rng=rng, n=n)
    row(
        f"q1 * q2, mean, std_dev, n={n:.0e}",
        "r = q1 * q2; r.mean; r.std_dev",
        "r = a * (rng.standard_normal(n) * b.std() + b.mean()); r.mean(); r.std()",
        ns,
    )

for n, where in ((30_000, "one thread"), (1_000_000, "pool")):
    ns = dict(Quantity=Quantity, u=u, rng=rng, n=n)
    t_ours = us_per_op('Quantity(1.0, u, 0.1, "monte_carlo", n)', ns)
    t_np = us_per_op("rng.standard_normal(n) * 0.1 + 1.0", ns)
    print(
        f"{f'draw n={n:.0e} ({where})':<34}{t_ours:>12.1f}{t_np:>12.1f}{t_np / t_ours:>12.2f}x"
        f"   {n / t_ours:7.1f} vs {n / t_np:5.1f} M samples/s"
    )
