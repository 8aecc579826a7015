"""Expr beside SymPy and SymEngine, in one run, as peer/ours ratios.

Run by hand: .venv/bin/python bench/bench_symbolic.py [--quick] [--only TEXT]
[--peers NAME[,NAME...]] (pip install sympy symengine into the same environment
for the peers; --peers symengine leaves out SymPy, which takes minutes on the
deep rows).

Every case runs in a child process with a time limit and a 3 GiB limit on its
data, so that a case that would exhaust the machine ends with MemoryError (or is
stopped) instead. Light cases are timed as the best of several runs; heavy ones
run once, with their peak resident memory beside the time. The peers do what their
own users would write for the same work: their canonical constructors canonicalize
as our simplify does, so "simplify" of a flat sum is set against Add(*terms).
"""

import json
import os
import resource
import subprocess
import sys
import time

from timing import seconds_per_op

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_LIMIT = 3 << 30
QUICK = "--quick" in sys.argv


def available(name):
    try:
        __import__(name)
        return True
    except ImportError:
        return False


PEERS = ["sympy", "symengine"]
if "--peers" in sys.argv:  # --peers NAME[,NAME...]: only these peers run beside ours
    CHOSEN = sys.argv[sys.argv.index("--peers") + 1].split(",")
    if set(CHOSEN) - set(PEERS):
        sys.exit(f"--peers: unknown {sorted(set(CHOSEN) - set(PEERS))}; the peers are {PEERS}")
    PEERS = [lib for lib in PEERS if lib in CHOSEN]
LIBS = ["ours"] + [lib for lib in PEERS if available(lib)]  # a peer left out is not even imported


# ---- the same work written for each library ----


class Ours:
    def __init__(self):
        from quorvantel_core import Expr, RationalUnit

        self.E = Expr
        self.unit = RationalUnit

    def symbols(self, n, prefix="x"):
        return [self.E.symbol(f"{prefix}{i}") for i in range(n)]

    def number(self, v):
        return self.E.number(v)

    def sin(self, e):
        return self.E.sin(e)

    def cos(self, e):
        return self.E.cos(e)

    def exp(self, e):
        return self.E.exp(e)

    def quantity(self, name):
        return self.E.quantity(name, self.unit({"m": 1}))

    def diff(self, e, var):
        return e.diff(var)

    def canonical_sum(self, terms):
        return balanced(terms, lambda a, b: a + b).simplify()

    def raw_sum(self, terms):
        return balanced(terms, lambda a, b: a + b)

    def product(self, factors):
        return balanced(factors, lambda a, b: a * b)

    def text(self, e):
        return repr(e)


class SymPy:
    def __init__(self):
        import sympy

        self.s = sympy

    def symbols(self, n, prefix="x"):
        return list(self.s.symbols(f"{prefix}0:{n}"))

    def number(self, v):
        return self.s.Float(v)

    def sin(self, e):
        return self.s.sin(e)

    def cos(self, e):
        return self.s.cos(e)

    def exp(self, e):
        return self.s.exp(e)

    def quantity(self, name):
        return self.s.Symbol(name)

    def diff(self, e, var):
        return self.s.diff(e, self.s.Symbol(var))

    def canonical_sum(self, terms):
        return self.s.Add(*terms)

    raw_sum = canonical_sum

    def product(self, factors):
        return self.s.Mul(*factors)

    def text(self, e):
        return str(e)


class SymEngine(SymPy):
    def __init__(self):
        import symengine

        self.s = symengine

    def symbols(self, n, prefix="x"):
        return [self.s.Symbol(f"{prefix}{i}") for i in range(n)]

    def number(self, v):
        return self.s.RealDouble(v)


def library(name):
    return {"ours": Ours, "sympy": SymPy, "symengine": SymEngine}[name]()


def balanced(items, op):
    items = list(items)
    while len(items) > 1:
        items = [op(items[i], items[i + 1]) if i + 1 < len(items) else items[i] for i in range(0, len(items), 2)]
    return items[0]


# ---- workloads: make(lib, size) returns a callable doing the timed work ----


def build_sum(L, n):
    xs = L.symbols(n)

    def run():
        e = xs[0]
        for s in xs[1:]:
            e = e + s
        return e

    return run


def nested_product(L, depth):
    x = L.symbols(1)[0]
    e = x
    for _ in range(depth):
        e = L.sin(e) * x
    return e


def build_nested(L, depth):
    return lambda: nested_product(L, depth)


def diff_nested(L, depth):
    e = nested_product(L, depth)
    return lambda: L.diff(e, "x0")


def diff_sin_chain(L, depth):
    e = L.symbols(1)[0]
    for _ in range(depth):
        e = L.sin(e)
    return lambda: L.diff(e, "x0")


def diff_big_product(L, n):
    e = L.product(L.symbols(n))
    return lambda: L.diff(e, "x0")


def flat_sum_terms(L, n):
    xs = L.symbols(n // 2)
    return [L.number(float(i)) if i % 10 == 0 else xs[i % len(xs)] for i in range(n)]


def simplified_sum(L, terms):
    """Our simplify of the sum built by +; the peers' canonical sum of the terms."""
    if isinstance(L, Ours):
        e = L.raw_sum(terms)
        return lambda: e.simplify()
    return lambda: L.canonical_sum(terms)


def simplify_flat_sum(L, n):
    return simplified_sum(L, flat_sum_terms(L, n))


def mixed_tree(L, nodes):
    xs, ys = L.symbols(nodes // 6), L.symbols(nodes // 6, "y")
    two = L.number(2.0)
    return L.raw_sum([L.sin(x) * y**two for x, y in zip(xs, ys)])


def repr_tree(L, nodes):
    e = mixed_tree(L, nodes)
    return lambda: L.text(e)


def hash_tree(L, nodes):
    e = mixed_tree(L, nodes)
    return lambda: hash(L.sin(e))  # a new root: its text is hashed anew


def exp_rounds(L, rounds):
    q = L.quantity("L")

    def run():
        e = L.symbols(1)[0]
        for _ in range(rounds):
            e = L.exp(e) + q / q
        return e

    return run


def self_product(L, rounds):
    def run():
        return built_self_product(L, rounds)

    return run


def built_self_product(L, rounds):
    """e = x, then e = sin(e) * e: about 2 * rounds distinct nodes, a text of about 2^rounds bytes."""
    e = L.symbols(1)[0]
    for _ in range(rounds):
        e = L.sin(e) * e
    return e


def equal_self_products(L, rounds):
    a, b = built_self_product(L, rounds), built_self_product(L, rounds)  # built apart: nothing shared
    return lambda: a == b


def grouped_self_products(L, rounds):
    a, b = built_self_product(L, rounds), built_self_product(L, rounds)
    if isinstance(L, Ours):
        return lambda: (a + b).simplify()
    return lambda: a + b  # their constructor groups as our simplify does


def integrate_substitution(L, rounds):
    """The integral of u' * exp(u) for u = a self-product: one u-substitution."""
    if not isinstance(L, Ours):
        return None  # SymPy's integrator and SymEngine do other work, or none
    u = built_self_product(L, rounds)
    e = L.diff(u, "x0") * L.exp(u)
    return lambda: e.integrate("x0")


def simplify_nan_terms(L, doublings):
    """A sum of 2^doublings copies of sin(NaN), terms that never group."""
    if not isinstance(L, Ours):
        return None  # the peers evaluate sin(nan) to nan at once
    e = L.sin(L.number(float("nan")))
    for _ in range(doublings):
        e = e + e
    return lambda: e.simplify()


def diff_power_chain(L, levels):
    """x^2^2^...^2, one power inside the next."""
    if not isinstance(L, Ours):
        return None  # the peers fold a power of a power into one power as they build it
    two = L.number(2.0)
    e = L.symbols(1)[0]
    for _ in range(levels):
        e = e**two
    return lambda: L.diff(e, "x0")


def logistic_map(L, steps):
    """e = 3.7 * e * (1 - e), iterated: what sensitivities of iterated models differentiate."""
    r, one = L.number(3.7), L.number(1.0)
    e = L.symbols(1)[0]
    for _ in range(steps):
        e = r * e * (one - e)
    return e


def diff_logistic(L, steps):
    e = logistic_map(L, steps)
    return lambda: L.diff(e, "x0")


def diff_two_chains(L, steps):
    """(a, b) -> (a * b, a + b) from (x, y): two coupled recurrences."""
    a, b = L.symbols(1)[0], L.symbols(1, "y")[0]
    for _ in range(steps):
        a, b = a * b, a + b
    return lambda: L.diff(a, "x0")


def diff_twice_exp_product(L, rounds):
    e = L.symbols(1)[0]
    for _ in range(rounds):
        e = L.exp(e) * e
    return lambda: L.diff(L.diff(e, "x0"), "x0")


def horner_chain(L, steps):
    """e = e * x + c, from e = x: a polynomial as Horner's rule evaluates it, each
    level's derivative needing the whole level below it."""
    x = L.symbols(1)[0]
    e = x
    for i in range(steps):
        e = e * x + L.number(float(i + 1))
    return e


def diff_horner(L, steps):
    e = horner_chain(L, steps)
    return lambda: L.diff(e, "x0")


def simplify_horner_derivative(L, steps):
    """simplify of what diff already returns simplified: the work of finding nothing to do."""
    if not isinstance(L, Ours):
        return None  # the peers' derivatives come out canonical, with no simplify to ask again
    d = L.diff(horner_chain(L, steps), "x0")
    return lambda: d.simplify()


def diff_pendulum(L, steps):
    """Explicit Euler steps of a pendulum from (theta0, omega0), then the sensitivity of
    the final angle to the initial one: each step reuses both halves of the state."""
    theta, omega = L.symbols(1, "theta")[0], L.symbols(1, "omega")[0]
    h, g_over_l = L.number(0.01), L.number(9.81)
    for _ in range(steps):
        theta, omega = theta + h * omega, omega - h * g_over_l * L.sin(theta)
    return lambda: L.diff(theta, "theta0")


def deep_chain(L, x, j, depth=200):
    """sin and cos in turn, `depth` deep, around x; the 11 levels nearest x spell j
    in sin (1) and cos (0), so distinct chains differ only far from the top."""
    e = x
    for bit in range(11):
        e = L.sin(e) if (j >> bit) & 1 else L.cos(e)
    for level in range(depth - 11):
        e = L.sin(e) if level % 2 else L.cos(e)
    return e


def deep_terms(L, n, copies=False):
    """n terms, each one of 2000 distinct deep chains times a symbol of its own;
    `copies`: each term builds its chain anew, so equal chains share no node."""
    x = L.symbols(1)[0]
    chains = [] if copies else [deep_chain(L, x, j) for j in range(2000)]
    chain = (lambda i: deep_chain(L, x, i % 2000)) if copies else (lambda i: chains[i % 2000])
    return [chain(i) * s for i, s in enumerate(L.symbols(n, "s"))]


def simplify_deep_terms(L, n):
    return simplified_sum(L, deep_terms(L, n))


def simplify_deep_copies(L, n):
    if not isinstance(L, Ours):
        return None  # the peers' constructors share equal sub-trees as they build them
    e = L.raw_sum(deep_terms(L, n, copies=True))
    return lambda: e.simplify()


def sort_deep_term_texts(L, n):
    """What the canonical order of simplify asks, done by hand: every term's text, sorted."""
    terms = deep_terms(L, n)
    return lambda: sorted(L.text(t) for t in terms)


# (label, workload, size, heavy: run once in a child process)
CASES = [
    ("sum of 200 terms by +", build_sum, 200, False),
    ("sum of 1000 terms by +", build_sum, 1000, False),
    ("e = sin(e)*x, depth 300", build_nested, 300, False),
    ("diff, nested depth 100", diff_nested, 100, True),
    ("diff, nested depth 300", diff_nested, 300, True),
    ("diff, nested depth 1000", diff_nested, 1000, True),
    ("diff, sin nested 800", diff_sin_chain, 800, True),
    ("d/dx0 prod of 10000 syms", diff_big_product, 10000, True),
    ("d/dx0 prod of 40000 syms", diff_big_product, 40000, True),
    ("simplify sum, 1000 terms", simplify_flat_sum, 1000, False),
    ("simplify sum, 10000 terms", simplify_flat_sum, 10000, True),
    ("simplify sum, 40000 terms", simplify_flat_sum, 40000, True),
    ("repr, 10000 nodes", repr_tree, 10000, False),
    ("repr, 100000 nodes", repr_tree, 100000, False),
    ("repr, 1000000 nodes", repr_tree, 1000000, False),
    ("hash of a new root, 40000 nodes", hash_tree, 40000, False),
    ("2000 x e = exp(e) + L/L", exp_rounds, 2000, True),
    ("40 x e = sin(e)*e", self_product, 40, True),
    ("==, two 40 x sin(e)*e built apart", equal_self_products, 40, False),
    ("group two 40 x sin(e)*e", grouped_self_products, 40, False),
    ("integrate u'exp(u), 40 x sin(e)*e", integrate_substitution, 40, True),
    ("simplify 2^17 sin(NaN) terms", simplify_nan_terms, 17, True),
    ("diff, power chain 1000", diff_power_chain, 1000, True),
    ("diff, power chain 5000", diff_power_chain, 5000, True),
    ("diff, sin nested 9999", diff_sin_chain, 9999, True),
    ("diff, logistic map 80", diff_logistic, 80, True),
    ("diff, logistic map 160", diff_logistic, 160, True),
    ("diff, logistic map 320", diff_logistic, 320, True),
    ("diff, two chains 100", diff_two_chains, 100, True),
    ("diff, two chains 200", diff_two_chains, 200, True),
    ("diff.diff, 50 x e = exp(e)*e", diff_twice_exp_product, 50, True),
    ("diff, Horner chain 500", diff_horner, 500, False),
    ("diff, Horner chain 1000", diff_horner, 1000, False),
    ("diff, Horner chain 2000", diff_horner, 2000, False),
    ("diff, Horner chain 4000", diff_horner, 4000, False),
    ("simplify, Horner derivative 4000", simplify_horner_derivative, 4000, True),
    ("diff, pendulum 320 steps", diff_pendulum, 320, True),
    ("diff, pendulum 640 steps", diff_pendulum, 640, True),
    ("diff, pendulum 1280 steps", diff_pendulum, 1280, True),
    ("diff, pendulum 2560 steps", diff_pendulum, 2560, True),
    ("simplify 50000 deep terms", simplify_deep_terms, 50000, True),
    ("  same, each chain its own copy", simplify_deep_copies, 50000, True),
    ("  their texts, sorted", sort_deep_term_texts, 50000, True),
]
if QUICK:
    CASES = [c for c in CASES if c[2] <= 1000 or not c[3]]
if "--only" in sys.argv:  # --only TEXT: the cases whose label holds TEXT
    ONLY = sys.argv[sys.argv.index("--only") + 1]
    CASES = [c for c in CASES if ONLY in c[0]]

TIMEOUT = 60 if QUICK else 200


def child(label, lib):
    """Runs one case in this (child) process; prints its outcome as JSON."""
    resource.setrlimit(resource.RLIMIT_DATA, (DATA_LIMIT, DATA_LIMIT))
    sys.setrecursionlimit(100000)
    _, make, size, is_heavy = next(c for c in CASES if c[0] == label)
    outcome = "ok"
    seconds = start = None
    try:
        run = make(library(lib), size)
        if run is None:  # a shape this library does not build
            print(json.dumps({"seconds": None, "rss_mb": None, "outcome": "n/a"}))
            return
        if is_heavy:
            start = time.perf_counter()
            run()
            seconds = time.perf_counter() - start
        else:
            seconds = seconds_per_op("run()", {"run": run}, repeat=5, budget=0.2)
    except (MemoryError, RecursionError) as error:
        outcome = type(error).__name__
        if start is not None:
            seconds = time.perf_counter() - start  # how long until refused
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": seconds, "rss_mb": rss if is_heavy else None, "outcome": outcome}))


def measure(label, lib):
    """Every case runs in a child process: a peer that exhausts its memory or
    crashes costs its own row only."""
    try:
        done = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", label, lib],
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
            cwd=HERE,
        )
    except subprocess.TimeoutExpired:
        return {"seconds": None, "rss_mb": None, "outcome": f">{TIMEOUT}s"}
    if done.returncode != 0:
        return {"seconds": None, "rss_mb": None, "outcome": f"died ({done.returncode})"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def show(r):
    if r["seconds"] is None or r["outcome"] != "ok":
        text = r["outcome"] if r["seconds"] is None else f"{r['outcome']} {fmt_time(r['seconds'])}"
    else:
        text = fmt_time(r["seconds"])
    if r["rss_mb"] is not None:
        text += f" {r['rss_mb']:.0f}M"
    return text


def fmt_time(s):
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.1f} us"


def main():
    header = f"{'case':<32}" + "".join(f"{lib:>20}" for lib in LIBS) + "".join(
        f"{lib + '/ours':>16}" for lib in LIBS[1:]
    )
    print(header)
    for label, make, size, is_heavy in CASES:
        results = {lib: measure(label, lib) for lib in LIBS}
        line = f"{label:<32}" + "".join(f"{show(results[lib]):>20}" for lib in LIBS)
        ours = results["ours"]
        for lib in LIBS[1:]:
            peer = results[lib]
            if ours["outcome"] == "ok" and peer["outcome"] == "ok":
                line += f"{peer['seconds'] / ours['seconds']:>15.2f}x"
            else:
                line += f"{'-':>16}"
        print(line, flush=True)
    if len(LIBS) == 1 and PEERS:
        print(f"({' and '.join(PEERS)}: not installed, only our timings)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
