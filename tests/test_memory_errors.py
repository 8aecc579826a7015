"""A refused allocation that a few bytes of input asked for raises MemoryError saying
what could not be allocated and how large it was, and changes nothing."""

import numpy as np
import pyarrow as pa
import pytest

from quorvantel_core import CovarianceStore


def one_block_state(cols, data, indices, indptr):
    """A pickled store holding one block of one row under (1, 2)."""
    batch = pa.record_batch(
        [
            pa.array([1], pa.uint64()),
            pa.array([2], pa.uint64()),
            pa.array([1], pa.uint32()),
            pa.array([cols], pa.uint32()),
            pa.array([data], pa.list_(pa.float64())),
            pa.array([indices], pa.list_(pa.int32())),
            pa.array([indptr], pa.list_(pa.int32())),
        ],
        names=["row_id", "col_id", "rows", "cols", "data", "indices", "indptr"],
    )
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def wide_state():
    """1.2 kB of pickled store: one 1 x (2**32 - 1) block under (1, 2), with no entries."""
    return one_block_state(2**32 - 1, [], [], [0, 0])


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda store: store.get_block_csr(2, 1),
            "could not allocate the row pointers of a block read-out: 4294967296 x 4 bytes (16.0 GiB)",
        ),
        (
            lambda store: store.propagate(3, [1], [np.ones((1, 1))]),
            "could not allocate the row pointers of a block: 4294967296 x 8 bytes (32.0 GiB)",
        ),
        (
            lambda store: store.register_variable(5, np.empty((2**33, 0))),
            "could not allocate the row pointers of a block: 8589934593 x 8 bytes (64.0 GiB)",
        ),
    ],
)
def test_allocations_a_small_input_asks_for(call, message, limited_address_space):
    store = CovarianceStore()
    state = wide_state()
    assert len(state) < 1300
    store.__setstate__(state)
    before = store.to_arrow()
    with pytest.raises(MemoryError) as info:
        call(store)
    assert str(info.value) == message
    assert store.to_arrow() == before


def variance_of_one():
    store = CovarianceStore()
    store.register_variable(1, np.eye(1))
    return store


def cross_block_only():
    """Cov(1, 2) of one row and 1e5 columns, and no block of variable 1 itself."""
    store = CovarianceStore()
    store.__setstate__(one_block_state(10**5, np.ones(10**5), np.arange(10**5), [0, 10**5]))
    return store


# A result far larger than the input it comes from is counted first and refused at
# once, before the buffers that would hold it are filled (they used to grow step by
# step until the out-of-memory killer ended the process).
@pytest.mark.parametrize(
    "store, call, message",
    [
        # J Var(1) J^T: 1e5 x 1e5 entries from a 1e5 x 1 jacobian
        pytest.param(
            variance_of_one,
            lambda store: store.propagate(2, [1], [np.ones((10**5, 1))]),
            "could not allocate the entries of a block product: 10000000000 x 16 bytes (149.0 GiB)",
            id="output block",
        ),
        # J Cov(1, 2) in the cross step alone
        pytest.param(
            cross_block_only,
            lambda store: store.propagate(3, [1], [np.ones((10**5, 1))]),
            "could not allocate the entries of a block product: 10000000000 x 16 bytes (149.0 GiB)",
            id="cross block",
        ),
        # broadcast arrays: 2**31 nonzero elements held in 8 bytes
        pytest.param(
            variance_of_one,
            lambda store: store.register_variable(3, np.broadcast_to(1.0, (2**16, 2**15))),
            "could not allocate the entries of a block: 2147483648 x 16 bytes (32.0 GiB)",
            id="broadcast variance",
        ),
        pytest.param(
            variance_of_one,
            lambda store: store.propagate(3, [1], [np.broadcast_to(1.0, (2**16, 2**15))]),
            "could not allocate the entries of a block: 2147483648 x 16 bytes (32.0 GiB)",
            id="broadcast jacobian",
        ),
        # row pointers that fit, entries that do not
        pytest.param(
            variance_of_one,
            lambda store: store.register_variable(3, np.broadcast_to(1.0, (2**28,))),
            "could not allocate the entries of a block: 268435456 x 16 bytes (4.0 GiB)",
            id="column variance",
        ),
        pytest.param(
            variance_of_one,
            lambda store: store.register_diagonal(3, np.broadcast_to(1.0, (2**28,))),
            "could not allocate the entries of a block: 268435456 x 16 bytes (4.0 GiB)",
            id="diagonal",
        ),
    ],
)
def test_results_far_larger_than_their_inputs(store, call, message, limited_address_space):
    store = store()
    before = store.to_arrow()
    with pytest.raises(MemoryError) as info:
        call(store)
    assert str(info.value) == message
    assert store.to_arrow() == before
