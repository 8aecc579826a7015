"""CovarianceStore: registration, propagation, pruning, CSR read-out, Arrow state and pickling."""

import copy
import math
import pickle
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pytest
import scipy.sparse

from quorvantel_core import CovarianceStore, PruningConfig


def f64(values):
    return np.array(values, dtype=np.float64)


def one(v):
    return f64([[v]])


def block(store, a, b):
    """The block as (values, indices, indptr, shape) of plain lists, or None."""
    got = store.get_block_csr(a, b)
    if got is None:
        return None
    values, indices, indptr, shape = got
    return values.tolist(), indices.tolist(), indptr.tolist(), shape


def scalar(store, a, b):
    values, indices, indptr, shape = block(store, a, b)
    assert (indices, indptr, shape) == ([0], [0, 1], (1, 1))
    return values[0]


def keys(store):
    table = pa.ipc.open_stream(store.to_arrow()).read_all()
    return list(zip(table.column("row_id").to_pylist(), table.column("col_id").to_pylist()))


def stamped_with_current_step(store, var_id):
    """On a store with max_age 0, a prune keeps only ids stamped with the current step."""
    store.prune()
    return block(store, var_id, var_id) is not None


def call_error(f):
    try:
        f()
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    return None


# ---------------------------------------------------------------- class and constructor


def test_class_shape():
    assert CovarianceStore.__text_signature__ == "(config=None)"
    signatures = {
        "register_variable": "($self, var_id, variance)",
        "register_diagonal": "($self, var_id, variance_diag)",
        "propagate": "($self, out_id, input_ids, jacobians)",
        "to_arrow": "($self)",
        "__getstate__": "($self)",
        "__setstate__": "($self, state)",
        "get_block_csr": "($self, id1, id2)",
        "prune": "($self)",
    }
    for name, signature in signatures.items():
        assert getattr(CovarianceStore, name).__text_signature__ == signature
    with pytest.raises(TypeError):
        type("Sub", (CovarianceStore,), {})
    assert not hasattr(CovarianceStore(), "__dict__")


def test_config_must_be_a_pruning_config():
    with pytest.raises(TypeError) as info:
        CovarianceStore(5)
    assert str(info.value) == "argument 'config': 'int' object cannot be converted to 'PruningConfig'"
    CovarianceStore(None)
    CovarianceStore(config=PruningConfig())


def test_default_max_age_is_100():
    store = CovarianceStore()
    store.register_variable(1, one(4.0))
    for _ in range(100):
        store.propagate(99, [], [])
    store.prune()
    assert block(store, 1, 1) is not None  # limit 0
    store.propagate(99, [], [])
    store.prune()
    assert block(store, 1, 1) is None  # limit 1, stamped at 0


def test_default_threshold_and_no_automatic_pruning():
    store = CovarianceStore()
    store.__setstate__(state_of({(1, 1): one(1.0), (2, 2): one(1.0), (3, 3): one(1.0), (1, 2): one(1e-7), (1, 3): one(1e-5)}))
    store.propagate(9, [], [])
    assert keys(store) == [(1, 1), (1, 2), (1, 3), (2, 2), (3, 3)]
    store.prune()
    assert keys(store) == [(1, 1), (1, 3), (2, 2), (3, 3)]


def test_store_copies_its_config():
    config = PruningConfig(max_age=0, enabled=True, corr_threshold=0.0)
    store = CovarianceStore(config)
    config.max_age = 100
    config.enabled = False
    store.register_variable(1, one(4.0))
    store.propagate(2, [1], [one(1.0)])
    assert keys(store) == [(2, 2)]


# ---------------------------------------------------------------------- registration


def test_register_variable_drops_small_values():
    store = CovarianceStore()
    assert store.register_variable(1, f64([[4.0, 1e-13], [0.0, 9.0]])) is None
    assert block(store, 1, 1) == ([4.0, 9.0], [0, 1], [0, 1, 2], (2, 2))


def test_one_axis_is_a_column_or_a_diagonal():
    store = CovarianceStore()
    store.register_variable(1, f64([4.0, 9.0]))
    store.register_diagonal(2, f64([4.0, 9.0]))
    assert block(store, 1, 1) == ([4.0, 9.0], [0, 0], [0, 1, 2], (2, 1))
    assert block(store, 2, 2) == ([4.0, 9.0], [0, 1], [0, 1, 2], (2, 2))


def test_threshold_rule():
    store = CovarianceStore()
    store.register_variable(1, f64([1e-12, 1.0000001e-12, math.nan, math.inf, -2.0]))
    assert block(store, 1, 1) == ([1.0000001e-12, math.inf, -2.0], [0, 0, 0], [0, 0, 1, 1, 2, 3], (5, 1))


@pytest.mark.parametrize(
    "array, variable, diagonal",
    [
        (f64(5.0), ([], [], [0], (0, 0)), ([5.0], [0], [0, 1], (1, 1))),
        (np.zeros((0, 3)), ([], [], [0], (0, 3)), ([], [], [0], (0, 0))),
        (f64([[0.0, 2.0]]), ([2.0], [1], [0, 1], (1, 2)), ([2.0], [1], [0, 0, 1], (2, 2))),
    ],
)
def test_ranks_and_empty_arrays(array, variable, diagonal):
    store = CovarianceStore()
    store.register_variable(1, array)
    store.register_diagonal(2, array)
    assert block(store, 1, 1) == variable
    assert block(store, 2, 2) == diagonal


def test_three_axes():
    cube = np.arange(1.0, 13.0).reshape(2, 3, 2)
    store = CovarianceStore()
    store.register_variable(1, cube)
    store.register_diagonal(2, np.asfortranarray(cube))
    assert block(store, 1, 1) == ([], [], [0], (0, 0))
    assert block(store, 2, 2) == (list(np.arange(1.0, 13.0)), list(range(12)), list(range(13)), (12, 12))


class Subclass(np.ndarray):
    pass


def layouts():
    logical = f64([[1.0, 0.0, 2.0], [0.0, 3.0, 4.0]])
    unaligned = np.frombuffer(b"\0" + logical.tobytes(), dtype=np.float64, offset=1).reshape(2, 3)
    record = np.zeros(6, dtype=[("x", np.float64), ("pad", np.int32)])
    record["x"] = logical.ravel()
    return logical, [
        np.asfortranarray(logical),
        np.ascontiguousarray(logical.T).T,
        np.ascontiguousarray(logical[::-1, ::-1])[::-1, ::-1],
        np.repeat(logical, 2, axis=1)[:, ::2],
        unaligned,
        record["x"].reshape(2, 3),
        logical.view(Subclass),
    ]


def test_layouts_give_the_same_block():
    logical, arrays = layouts()
    reference = CovarianceStore()
    reference.register_variable(1, logical)
    reference.register_diagonal(2, logical)
    for array in arrays:
        store = CovarianceStore()
        store.register_variable(1, array)
        store.register_diagonal(2, array)
        assert block(store, 1, 1) == block(reference, 1, 1)
        assert block(store, 2, 2) == block(reference, 2, 2)


def test_arrays_of_many_axes():
    many = np.full((1,) * 40, 3.0)
    store = CovarianceStore()
    store.register_variable(1, many)
    store.register_diagonal(2, many)
    assert block(store, 1, 1) == ([], [], [0], (0, 0))
    assert block(store, 2, 2) == ([3.0], [0], [0, 1], (1, 1))


@pytest.mark.parametrize(
    "method, array",
    [
        ("register_variable", np.empty((2**40, 0))),
        ("register_variable", np.broadcast_to(1.0, (2**40,))),
        ("register_diagonal", np.broadcast_to(1.0, (2**20, 2**20))),
    ],
)
def test_sizes_no_memory_can_hold_are_memory_errors(method, array, limited_address_space):
    store = CovarianceStore()
    store.register_variable(1, one(1.0))
    before = store.to_arrow()
    with pytest.raises(MemoryError) as info:
        getattr(store, method)(2, array)
    assert str(info.value) == "could not allocate the row pointers of a block: 1099511627777 x 8 bytes (8.0 TiB)"
    assert store.to_arrow() == before


def test_registering_again_replaces_only_the_own_block():
    store = CovarianceStore()
    store.register_variable(1, one(4.0))
    store.propagate(2, [1], [one(1.0)])
    store.register_variable(1, one(5.0))
    assert scalar(store, 1, 1) == 5.0
    assert scalar(store, 1, 2) == 4.0


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((1, [[1.0]]), TypeError, "argument 'variance': 'list' object cannot be converted to 'PyArray<T, D>'"),
        ((1, (1.0,)), TypeError, "argument 'variance': 'tuple' object cannot be converted to 'PyArray<T, D>'"),
        ((1, np.ones(2, np.int64)), TypeError, "argument 'variance': 'ndarray' object cannot be converted to 'PyArray<T, D>'"),
        ((1, np.ones(2, np.float32)), TypeError, "argument 'variance': 'ndarray' object cannot be converted to 'PyArray<T, D>'"),
        ((1, np.ones(2, ">f8")), TypeError, "argument 'variance': 'ndarray' object cannot be converted to 'PyArray<T, D>'"),
        ((-1, one(1.0)), OverflowError, "can't convert negative int to unsigned"),
        ((2**64, one(1.0)), OverflowError, None),
        ((1.5, one(1.0)), TypeError, "argument 'var_id': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_refused_registrations_change_nothing(args, error, message):
    store = CovarianceStore(PruningConfig(max_age=0))
    store.register_variable(9, one(1.0))
    before = store.to_arrow()
    got = call_error(lambda: store.register_variable(*args))
    assert got is not None and got[0] is error
    if message is not None:
        assert got[1] == message
    got = call_error(lambda: store.register_diagonal(*args))
    assert got[0] is error
    if message is not None:
        assert got[1] == message.replace("'variance'", "'variance_diag'")
    assert store.to_arrow() == before


# ------------------------------------------------------------------------ read-out


def test_cross_block_and_its_transpose():
    store = CovarianceStore()
    store.__setstate__(state_of({(1, 5): scipy.sparse.csr_matrix(f64([[0.0, 0.0, 0.5], [-1.0, 0.0, 0.0]]))}))
    assert block(store, 1, 5) == ([0.5, -1.0], [2, 0], [0, 1, 2], (2, 3))
    assert block(store, 5, 1) == ([-1.0, 0.5], [1, 0], [0, 1, 1, 2], (3, 2))


def test_read_out_arrays_are_fresh_and_owned():
    store = CovarianceStore()
    store.register_variable(7, f64([[4.0, 0.0], [0.0, 9.0]]))
    values, indices, indptr, shape = store.get_block_csr(7, 7)
    for array, dtype in ((values, np.float64), (indices, np.int32), (indptr, np.int32)):
        assert array.dtype == dtype and array.ndim == 1
        assert array.flags.owndata and array.flags.writeable
    values[:] = -1.0
    assert block(store, 7, 7) == ([4.0, 9.0], [0, 1], [0, 1, 2], (2, 2))
    dense = scipy.sparse.csr_matrix((values, indices, indptr), shape=shape).toarray()
    assert dense.tolist() == [[-1.0, 0.0], [0.0, -1.0]]


def test_missing_blocks_and_empty_blocks():
    store = CovarianceStore()
    assert store.get_block_csr(1, 1) is None
    store.register_variable(1, np.zeros((0, 0)))
    store.register_variable(2, np.zeros((2, 2)))
    assert store.get_block_csr(1, 2) is None
    assert block(store, 1, 1) == ([], [], [0], (0, 0))
    assert block(store, 2, 2) == ([], [], [0, 0, 0], (2, 2))


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((-1, 1), OverflowError, "can't convert negative int to unsigned"),
        ((1, 1.5), TypeError, "argument 'id2': 'float' object cannot be interpreted as an integer"),
        ((1,), TypeError, "CovarianceStore.get_block_csr() missing 1 required positional argument: 'id2'"),
    ],
)
def test_read_out_refusals(args, error, message):
    assert call_error(lambda: CovarianceStore().get_block_csr(*args)) == (error, message)


def test_blocks_wider_than_int32_are_refused():
    store = CovarianceStore()
    store.register_variable(1, np.empty((0, 2**31)))
    before = store.to_arrow()
    got = call_error(lambda: store.get_block_csr(1, 1))
    assert got[0] is OverflowError and "int32" in got[1]
    assert store.to_arrow() == before
    assert block(store, 2, 2) is None
    store.register_variable(2, np.empty((0, 2**31 - 1)))
    assert block(store, 2, 2) == ([], [], [0], (0, 2**31 - 1))


# ---------------------------------------------------------------------- propagation


def worked_example(config=None):
    store = CovarianceStore(config)
    store.register_variable(1, one(4.0))
    store.register_variable(2, one(9.0))
    assert store.propagate(3, [1, 2], [one(2.0), one(1.0)]) is None
    return store


def test_worked_example():
    store = worked_example()
    assert [scalar(store, *k) for k in [(3, 3), (1, 3), (3, 1), (2, 3)]] == [25.0, 8.0, 8.0, 9.0]
    assert store.get_block_csr(1, 2) is None
    store.propagate(4, [1, 3], [one(1.0), one(1.0)])
    assert [scalar(store, *k) for k in [(4, 4), (1, 4), (3, 4), (2, 4)]] == [45.0, 12.0, 33.0, 9.0]


def test_worked_example_with_max_age_zero():
    store = worked_example(PruningConfig(max_age=0, enabled=True))
    assert keys(store) == [(3, 3)]


def test_repeated_ids():
    store = CovarianceStore()
    store.register_variable(1, one(4.0))
    store.propagate(5, [1, 1], [one(1.0), one(1.0)])
    assert (scalar(store, 5, 5), scalar(store, 1, 5)) == (16.0, 8.0)


def test_column_jacobian_and_sequences_of_every_kind():
    store = CovarianceStore()
    store.register_variable(1, one(4.0))
    store.propagate(2, (1,), [f64([2.0, 3.0])])
    assert block(store, 2, 2) == ([16.0, 24.0, 24.0, 36.0], [0, 1, 0, 1], [0, 2, 4], (2, 2))
    store.propagate(3, range(1, 2), np.full((2, 1, 1), 2.0))  # the second jacobian is unused
    assert scalar(store, 3, 3) == 16.0
    store.propagate(4, np.array([1], dtype=np.uint64), (one(1.0),))
    store.propagate(5, b"\x01", [one(1.0)])
    assert scalar(store, 4, 4) == scalar(store, 5, 5) == 4.0


def test_no_inputs_or_no_blocks():
    store = CovarianceStore(PruningConfig(max_age=0))
    store.register_variable(7, one(2.0))
    store.propagate(8, [], [])
    store.propagate(8, [42], [one(3.0)])
    assert keys(store) == [(7, 7)]  # 8 had no blocks: no block changes
    store.propagate(7, [42], [one(3.0)])
    assert keys(store) == []  # 7 is now a variable of no known covariance


def test_propagating_through_the_output_itself():
    store = CovarianceStore()
    store.register_variable(1, one(4.0))
    store.propagate(2, [1], [one(1.0)])
    store.propagate(2, [2], [one(3.0)])
    assert (scalar(store, 2, 2), scalar(store, 1, 2)) == (36.0, 12.0)


def test_exact_cancellation_keeps_an_explicit_zero_in_a_lone_term():
    store = CovarianceStore()
    store.register_variable(1, f64([[1.0, -1.0], [-1.0, 1.0]]))
    store.propagate(2, [1], [f64([[1.0, 1.0]])])
    assert block(store, 2, 2) == ([0.0], [0], [0, 1], (1, 1))
    assert block(store, 1, 2) == ([0.0, 0.0], [0, 0], [0, 1, 2], (2, 1))


def test_product_sums_start_from_positive_zero():
    # J S = [[0.0, 0.0]] (explicit zeros); times J^T every product is 0.0 * -1.0 = -0.0,
    # and a sum that starts at +0.0 gives +0.0, not -0.0.
    store = CovarianceStore()
    store.register_variable(1, f64([[1.0, -1.0], [-1.0, 1.0]]))
    store.propagate(2, [1], [f64([[-1.0, -1.0]])])
    values, indices, indptr, shape = store.get_block_csr(2, 2)
    assert (indices.tolist(), indptr.tolist(), shape) == ([0], [0, 1], (1, 1))
    assert values.tobytes() == f64([0.0]).tobytes()


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((3, [1]), TypeError, "CovarianceStore.propagate() missing 1 required positional argument: 'jacobians'"),
        ((-1, [1], []), OverflowError, "can't convert negative int to unsigned"),
        (("x", [1], []), TypeError, "argument 'out_id': 'str' object cannot be interpreted as an integer"),
        ((3, "12", []), TypeError, "argument 'input_ids': Can't extract `str` to `Vec`"),
        ((3, [1], "ab"), TypeError, "argument 'jacobians': Can't extract `str` to `Vec`"),
        ((3, {1: 1}, []), TypeError, "argument 'input_ids': 'dict' object cannot be converted to 'Sequence'"),
        ((3, {1}, []), TypeError, "argument 'input_ids': 'set' object cannot be converted to 'Sequence'"),
        ((3, (i for i in [1]), []), TypeError, "argument 'input_ids': 'generator' object cannot be converted to 'Sequence'"),
        ((3, [1.5], []), TypeError, "argument 'input_ids': 'float' object cannot be interpreted as an integer"),
        ((3, [1, -2], []), OverflowError, "can't convert negative int to unsigned"),
        ((3, [1], 5), TypeError, "argument 'jacobians': 'int' object cannot be converted to 'Sequence'"),
        ((3, [1, 2], [one(1.0), one(1.0), [[1.0]]]), TypeError,
         "argument 'jacobians': 'list' object cannot be converted to 'PyArray<T, D>'"),
        ((3, [1], f64([1.0])), TypeError, "argument 'jacobians': 'float64' object cannot be converted to 'PyArray<T, D>'"),
        # Jacobians that do not fit the stored blocks: refused before anything changes.
        ((3, [1, 2], [one(1.0)]), ValueError, "no jacobian for input position 1 (variable 2): 1 jacobians were given"),
        ((3, [1], [f64([[1.0, 1.0]])]), ValueError,
         "jacobian 0 has shape (1, 2), but the covariance of variable 1 with variable 1 has 1 rows"),
        ((3, [1], [np.ones((1, 1, 1))]), ValueError, "jacobian 0 has 3 axes (a jacobian has 1 or 2)"),
        ((3, [1, 2], [one(1.0), f64([[1.0], [1.0]])]), ValueError,
         "covariance terms of shapes (1, 1) and (2, 2) cannot be added for the block of variables (3, 3)"),
    ],
)
def test_refused_propagations_change_nothing(args, error, message):
    store = worked_example(PruningConfig(max_age=0))
    before = store.to_arrow()
    assert call_error(lambda: store.propagate(*args)) == (error, message)
    assert store.to_arrow() == before
    assert stamped_with_current_step(store, 3)


class Sequence:
    """A sequence whose iteration runs `action` before the first item."""

    def __init__(self, items, action):
        self.items, self.action = items, action

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == 0:
            self.action()
        return self.items[i]


def test_iteration_errors():
    def raise_(e):
        raise e

    store = CovarianceStore()
    assert call_error(lambda: store.propagate(3, Sequence([1], lambda: raise_(TypeError("boom"))), [])) == (
        TypeError,
        "argument 'input_ids': boom",
    )
    assert call_error(lambda: store.propagate(3, Sequence([1], lambda: raise_(KeyError("k"))), [])) == (KeyError, "'k'")


class Id:
    """An id whose conversion runs `action` first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


def test_borrow_conflicts_during_conversion():
    # Every method borrows the store before it converts its arguments.
    store = CovarianceStore()
    store.register_variable(1, one(1.0))
    read = Sequence([1], lambda: store.get_block_csr(1, 1))
    write = Sequence([1], lambda: store.prune())
    assert call_error(lambda: store.propagate(3, read, [one(1.0)])) == (RuntimeError, "Already mutably borrowed")
    assert call_error(lambda: store.propagate(3, write, [one(1.0)])) == (RuntimeError, "Already borrowed")
    assert call_error(lambda: store.__setstate__(Sequence([0], lambda: store.to_arrow()))) == (
        RuntimeError,
        "Already mutably borrowed",
    )
    reading_id = Id(2, lambda: store.get_block_csr(1, 1))
    for register in (store.register_variable, store.register_diagonal):
        assert call_error(lambda: register(reading_id, one(1.0))) == (RuntimeError, "Already mutably borrowed")
    assert call_error(lambda: store.get_block_csr(1, Id(1, store.prune))) == (RuntimeError, "Already borrowed")
    assert store.get_block_csr(1, Id(1, lambda: store.to_arrow())) is not None  # shared borrows coexist
    assert keys(store) == [(1, 1)]


def reference_product(a, b):
    """Sparse product with each entry summed in ascending k, starting from +0.0."""
    out = np.zeros((a.shape[0], b.shape[1]))
    for r in range(a.shape[0]):
        row = {}
        for k in range(a.shape[1]):
            if a[r, k] == 0.0:
                continue
            for c in range(b.shape[1]):
                if b[k, c] != 0.0:
                    row[c] = row.get(c, 0.0) + a[r, k] * b[k, c]
        for c, v in row.items():
            out[r, c] = v
    return out


def test_large_products_are_exact_and_split_independent():
    rng = np.random.default_rng(3)
    n = 60
    cov = rng.uniform(-1.0, 1.0, (n, n))
    jac = rng.uniform(-1.0, 1.0, (n, n))
    store = CovarianceStore()
    store.register_variable(1, cov)
    store.propagate(2, [1], [jac])
    got = scipy.sparse.csr_matrix(store.get_block_csr(2, 2)[:3], shape=(n, n)).toarray()
    expected = reference_product(reference_product(jac, cov), jac.T.copy())
    assert got.tobytes() == expected.tobytes()
    cross = scipy.sparse.csr_matrix(store.get_block_csr(2, 1)[:3], shape=(n, n)).toarray()
    assert cross.tobytes() == reference_product(jac, cov).tobytes()


# ------------------------------------------------------------------------- pruning


@pytest.mark.parametrize("cov, kept", [(1.0, False), (4.0, True), (3.0, True)])
def test_correlation_rule(cov, kept):
    store = CovarianceStore(PruningConfig(corr_threshold=0.5))
    store.__setstate__(state_of({(1, 1): one(4.0), (2, 2): one(9.0), (1, 2): one(cov)}))
    assert store.prune() is None
    assert (block(store, 1, 2) is not None) == kept
    assert scalar(store, 1, 1) == 4.0 and scalar(store, 2, 2) == 9.0


def test_age_rule():
    store = CovarianceStore(PruningConfig(max_age=2, corr_threshold=0.0))
    store.register_variable(1, one(1.0))
    store.propagate(2, [1], [one(1.0)])
    store.propagate(3, [], [])
    store.prune()
    assert keys(store) == [(1, 1), (1, 2), (2, 2)]
    store.propagate(4, [], [])
    store.prune()
    assert keys(store) == [(2, 2)]


def test_prune_on_an_empty_store():
    assert CovarianceStore().prune() is None


# ---------------------------------------------------------------- Arrow state, pickling


def state_of(blocks, names=None, trailing=False):
    """An Arrow stream of the given blocks (dense arrays, or CSR tuples
    (data, indices, indptr, shape) kept as given), written by pyarrow."""
    rows = sorted(blocks.items())

    def parts(m):
        if isinstance(m, tuple):
            return m
        m = scipy.sparse.csr_matrix(m)
        return m.data.tolist(), m.indices.tolist(), m.indptr.tolist(), m.shape

    csrs = [parts(m) for _, m in rows]
    columns = [
        pa.array([k[0] for k, _ in rows], pa.uint64()),
        pa.array([k[1] for k, _ in rows], pa.uint64()),
        pa.array([m[3][0] for m in csrs], pa.uint32()),
        pa.array([m[3][1] for m in csrs], pa.uint32()),
        pa.array([list(m[0]) for m in csrs], pa.list_(pa.float64())),
        pa.array([list(m[1]) for m in csrs], pa.list_(pa.int32())),
        pa.array([list(m[2]) for m in csrs], pa.list_(pa.int32())),
    ]
    names = names or ["row_id", "col_id", "rows", "cols", "data", "indices", "indptr"]
    if trailing:
        columns.append(pa.array(["x"] * len(rows)))
        names = names + ["extra"]
    batch = pa.record_batch(columns, names=names)
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def test_schema_and_rows():
    store = CovarianceStore()
    store.register_variable(2, one(1.0))
    store.register_variable(1, f64([[4.0, 0.0], [0.0, 9.0]]))
    store.propagate(5, [1], [f64([[1.0, 0.0]])])
    reader = pa.ipc.open_stream(store.to_arrow())
    item = lambda t: pa.list_(pa.field("item", t, nullable=True))  # noqa: E731
    assert reader.schema == pa.schema(
        [
            pa.field("row_id", pa.uint64(), nullable=False),
            pa.field("col_id", pa.uint64(), nullable=False),
            pa.field("rows", pa.uint32(), nullable=False),
            pa.field("cols", pa.uint32(), nullable=False),
            pa.field("data", item(pa.float64()), nullable=False),
            pa.field("indices", item(pa.int32()), nullable=False),
            pa.field("indptr", item(pa.int32()), nullable=False),
        ]
    )
    assert reader.schema.metadata is None
    batches = list(reader)
    assert len(batches) == 1
    assert batches[0].to_pylist() == [
        {"row_id": 1, "col_id": 1, "rows": 2, "cols": 2, "data": [4.0, 9.0], "indices": [0, 1], "indptr": [0, 1, 2]},
        {"row_id": 1, "col_id": 5, "rows": 2, "cols": 1, "data": [4.0], "indices": [0], "indptr": [0, 1, 1]},
        {"row_id": 2, "col_id": 2, "rows": 1, "cols": 1, "data": [1.0], "indices": [0], "indptr": [0, 1]},
        {"row_id": 5, "col_id": 5, "rows": 1, "cols": 1, "data": [4.0], "indices": [0], "indptr": [0, 1]},
    ]
    assert store.__getstate__() == store.to_arrow()


def test_empty_store_writes_an_empty_batch():
    data = CovarianceStore().to_arrow()
    assert [b.num_rows for b in pa.ipc.open_stream(data)] == [0]
    assert data.endswith(b"\xff\xff\xff\xff\x00\x00\x00\x00")


def test_creation_order_does_not_show():
    a, b = CovarianceStore(), CovarianceStore()
    for i in (3, 1, 2):
        a.register_variable(i, one(float(i)))
    for i in (1, 2, 3):
        b.register_variable(i, one(float(i)))
    assert a.to_arrow() == b.to_arrow()


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_restores_blocks_bit_for_bit(protocol):
    payload = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000012345))[0]
    store = CovarianceStore(PruningConfig(max_age=0, enabled=True, corr_threshold=0.9))
    # Registration never stores NaN or -0.0; a restored state may hold both.
    store.__setstate__(state_of({(1, 1): one(4.0), (1, 2): ([payload, -0.0, 1.5], [0, 1, 2], [0, 3], (1, 3))}))
    store.register_variable(2, f64([[1.0, 0.5, 0.0], [0.5, 2.0, 0.0], [0.0, 0.0, 3.0]]))
    data = store.to_arrow()
    restored = pickle.loads(pickle.dumps(store, protocol=protocol))
    assert type(restored) is CovarianceStore
    assert restored.to_arrow() == data
    values, indices, _, shape = restored.get_block_csr(1, 2)
    assert values.tobytes() == f64([payload, -0.0, 1.5]).tobytes()
    assert (indices.tolist(), shape) == ([0, 1, 2], (1, 3))
    # Only blocks travel: default settings, no step entries, step 0, so nothing expires.
    for _ in range(101):
        restored.propagate(9, [], [])
    restored.prune()
    assert keys(restored) == [(1, 1), (1, 2), (2, 2)]


def test_blocks_without_rows_or_values_survive_a_round_trip():
    store = CovarianceStore()
    store.register_variable(1, np.empty((0, 3)))
    store.register_variable(2, np.zeros((2, 2)))
    store.register_variable(3, one(4.0))
    data = store.to_arrow()
    restored = pickle.loads(pickle.dumps(store))
    assert restored.to_arrow() == data
    assert block(restored, 1, 1) == ([], [], [0], (0, 3))
    assert block(restored, 2, 2) == ([], [], [0, 0, 0], (2, 2))
    assert scalar(restored, 3, 3) == 4.0


def test_setstate_takes_a_bytes_subclass_by_its_own_iteration():
    empty = CovarianceStore().to_arrow()

    class Iterates(bytes):
        def __iter__(self):
            return iter(empty)

    store = CovarianceStore()
    store.__setstate__(Iterates(worked_example().to_arrow()))
    assert keys(store) == []


def test_copies_have_the_blocks_but_not_the_steps():
    store = CovarianceStore(PruningConfig(max_age=0))
    store.register_variable(1, one(4.0))
    store.propagate(2, [], [])
    for clone in (copy.copy(store), copy.deepcopy(store)):
        assert keys(clone) == [(1, 1)]
        clone.prune()
        assert keys(clone) == [(1, 1)]
    store.prune()
    assert keys(store) == []


def test_setstate_accepts_any_sequence_of_byte_values():
    data = worked_example().to_arrow()
    for form in (data, bytearray(data), list(data), tuple(data), memoryview(data), np.frombuffer(data, np.uint8)):
        store = CovarianceStore()
        assert store.__setstate__(form) is None
        assert store.to_arrow() == data


def test_setstate_keeps_steps_counter_and_settings():
    store = CovarianceStore(PruningConfig(max_age=0))
    store.register_variable(1, one(4.0))
    store.propagate(7, [], [])
    store.__setstate__(state_of({(1, 1): one(4.0), (5, 5): one(1.0)}))
    store.prune()  # 1 keeps its old stamp and expires under max_age 0; 5 has none
    assert keys(store) == [(5, 5)]


def test_setstate_of_an_empty_stream_clears_the_blocks():
    store = worked_example()
    store.__setstate__(CovarianceStore().to_arrow())
    assert keys(store) == []


@pytest.mark.parametrize("end_marker", [True, False])
def test_schema_only_stream_clears_the_blocks(end_marker):
    full = CovarianceStore().to_arrow()
    schema = pa.ipc.open_stream(full).schema.serialize().to_pybytes()
    store = worked_example()
    store.__setstate__(schema + (b"\xff\xff\xff\xff\x00\x00\x00\x00" if end_marker else b""))
    assert keys(store) == []


def test_later_rows_replace_earlier_ones():
    first = pa.ipc.open_stream(state_of({(1, 1): one(1.0)})).read_next_batch()
    second = pa.ipc.open_stream(state_of({(1, 1): one(2.0)})).read_next_batch()
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, first.schema) as writer:
        writer.write_batch(first)
        writer.write_batch(second)
    store = CovarianceStore()
    store.__setstate__(sink.getvalue().to_pybytes())
    assert scalar(store, 1, 1) == 2.0


def test_foreign_names_nullability_and_trailing_columns():
    state = state_of({(1, 1): one(3.0)}, names=list("abcdefg"), trailing=True)
    store = CovarianceStore()
    store.__setstate__(state)
    assert scalar(store, 1, 1) == 3.0


def test_row_pointers_that_do_not_start_at_zero_are_kept():
    # A restored row may describe its block with row pointers from any start; the block
    # reads out and writes back with those pointers, and computes like its proper form.
    state = state_of({(1, 1): f64([[4.0, 0.0], [0.0, 4.0]]), (1, 2): ([0.5, -1.0], [2, 0], [3, 4, 5], (2, 3))})
    store = CovarianceStore()
    store.__setstate__(state)
    assert block(store, 1, 2) == ([0.5, -1.0], [2, 0], [3, 4, 5], (2, 3))
    assert block(store, 2, 1) == ([-1.0, 0.5], [1, 0], [0, 1, 1, 2], (3, 2))
    table = pa.ipc.open_stream(store.to_arrow()).read_all()
    assert table.column("indptr").to_pylist() == [[0, 1, 2], [3, 4, 5]]
    assert table.to_pydict() == pa.ipc.open_stream(state).read_all().to_pydict()
    store.propagate(3, [1], [f64([[1.0, 2.0]])])
    assert block(store, 2, 3) == ([-2.0, 0.5], [0, 0], [0, 1, 1, 2], (3, 1))


def test_reversed_keys_are_kept_but_never_looked_up():
    store = CovarianceStore()
    store.__setstate__(state_of({(5, 1): one(2.0), (1, 1): one(4.0)}))
    assert store.get_block_csr(5, 1) is None and store.get_block_csr(1, 5) is None
    assert keys(store) == [(1, 1), (5, 1)]
    store.propagate(7, [1, 5], [one(1.0), one(10.0)])
    assert (scalar(store, 7, 7), scalar(store, 1, 7), scalar(store, 5, 7)) == (4.0, 24.0, 2.0)


def corrupt_batch_stream():
    """A stream whose second record batch is cut short."""
    first = pa.ipc.open_stream(state_of({(1, 1): one(1.0)})).read_next_batch()
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, first.schema) as writer:
        writer.write_batch(first)
        writer.write_batch(first)
    data = sink.getvalue().to_pybytes()
    return data[: len(data) - 40]


def invalid_row(**changes):
    table = pa.ipc.open_stream(state_of({(1, 1): f64([[4.0, 0.0], [0.0, 9.0]])})).read_all().to_pylist()[0]
    table.update(changes)
    types = [pa.uint64(), pa.uint64(), pa.uint32(), pa.uint32()] + [pa.list_(t) for t in (pa.float64(), pa.int32(), pa.int32())]
    batch = pa.record_batch([pa.array([v], t) for v, t in zip(table.values(), types)], names=list(table))
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def wrong_types():
    batch = pa.record_batch([pa.array([1], pa.int64())] * 7, names=list("abcdefg"))
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


@pytest.mark.parametrize(
    "state, error, message",
    [
        (b"", RuntimeError, "Arrow reader error: "),
        (b"\x00" * 7, RuntimeError, "Arrow reader error: "),
        ("abc", TypeError, "argument 'state': Can't extract `str` to `Vec`"),
        ([0, 256], OverflowError, "out of range integral type conversion attempted"),
        ([-1], OverflowError, "out of range integral type conversion attempted"),
        ([2**70], OverflowError, "Python int too large to convert to C long"),
        ([1.5], TypeError, "argument 'state': 'float' object cannot be interpreted as an integer"),
        (5, TypeError, "argument 'state': 'int' object cannot be converted to 'Sequence'"),
        (corrupt_batch_stream(), RuntimeError, "Arrow batch error: "),
        # Valid Arrow data that does not describe blocks: refused, the store kept.
        (wrong_types(), ValueError, "invalid covariance state: column 0 has type int64, expected uint64"),
        (invalid_row(indptr=[0, 1]), ValueError, "invalid covariance state: block (1, 1): indptr has 2 entries for 2 rows"),
        (invalid_row(indices=[0, 2]), ValueError, "invalid covariance state: block (1, 1): column index 2 outside 0 .. 1"),
        (invalid_row(indices=[-1, 1]), ValueError, "invalid covariance state: block (1, 1): column index -1 outside 0 .. 1"),
        (invalid_row(data=[4.0]), ValueError,
         "invalid covariance state: block (1, 1): indptr describes 2 stored values, but indices has 2 and data 1"),
    ],
)
def test_refused_states_keep_the_store(state, error, message):
    store = worked_example()
    before = store.to_arrow()
    got = call_error(lambda: store.__setstate__(state))
    assert got is not None and got[0] is error
    assert got[1].startswith(message) if message.endswith(": ") else got[1] == message
    assert store.to_arrow() == before


def test_setstate_needs_its_argument():
    assert call_error(lambda: CovarianceStore().__setstate__()) == (
        TypeError,
        "CovarianceStore.__setstate__() missing 1 required positional argument: 'state'",
    )


def test_stores_too_wide_for_the_arrow_columns_are_refused():
    store = CovarianceStore()
    store.register_variable(1, np.empty((0, 2**32)))
    got = call_error(store.to_arrow)
    assert got[0] is OverflowError and "Arrow state" in got[1]
    store.register_variable(1, np.empty((0, 2**32 - 1)))
    restored = pickle.loads(pickle.dumps(store))
    assert pa.ipc.open_stream(restored.to_arrow()).read_all().column("cols").to_pylist() == [2**32 - 1]


# ----------------------------------------------------------------- the worker pool


def run_python(code, env_extra=None):
    import os

    env = dict(os.environ)
    env.pop("RAYON_NUM_THREADS", None)
    env.pop("RAYON_RS_NUM_CPUS", None)
    env.update(env_extra or {})
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


LARGE_PROPAGATION = """
    import hashlib
    import numpy as np
    from quorvantel_core import CovarianceStore
    rng = np.random.default_rng(5)
    sparse = lambda *shape: rng.uniform(-1, 1, shape) * (rng.uniform(0, 1, shape) < 0.1)
    store = CovarianceStore()
    store.register_variable(1, rng.uniform(-1, 1, (150, 150)))
    store.propagate(2, [1], [rng.uniform(-1, 1, (150, 150))])
    # Large enough for every step to be split across the pool: the jacobian's
    # conversion, the products and the transposed cross blocks.
    store.register_variable(3, sparse(600, 600))
    store.propagate(4, [3, 3, 1], [sparse(600, 600), sparse(600, 600), sparse(600, 150)])
    print(hashlib.sha256(store.to_arrow()).hexdigest())
"""


@pytest.mark.parametrize(
    "env", [{"RAYON_NUM_THREADS": "1"}, {"RAYON_NUM_THREADS": "0"}, {"RAYON_NUM_THREADS": "junk", "RAYON_RS_NUM_CPUS": "3"}]
)
def test_pool_size_never_changes_a_bit(env):
    assert run_python(LARGE_PROPAGATION, env) == run_python(LARGE_PROPAGATION)


def test_forked_children_can_still_propagate():
    out = run_python(
        LARGE_PROPAGATION
        + """
    import os
    pid = os.fork()
    if pid == 0:
        child = CovarianceStore()
        child.register_variable(1, rng.uniform(-1, 1, (150, 150)))
        child.propagate(2, [1], [rng.uniform(-1, 1, (150, 150))])
        os._exit(0 if child.get_block_csr(2, 2) is not None else 1)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
    """
    )
    assert out.split()[-1] == "0"
