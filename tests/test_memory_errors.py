"""A refused allocation that a few bytes of input asked for raises MemoryError saying
what could not be allocated and how large it was, and changes nothing."""

import numpy as np
import pyarrow as pa
import pytest

from quorvantel_core import CovarianceStore


def wide_state():
    """1.2 kB of pickled store: one 1 x (2**32 - 1) block under (1, 2), with no entries."""
    batch = pa.record_batch(
        [
            pa.array([1], pa.uint64()),
            pa.array([2], pa.uint64()),
            pa.array([1], pa.uint32()),
            pa.array([2**32 - 1], pa.uint32()),
            pa.array([[]], pa.list_(pa.float64())),
            pa.array([[]], pa.list_(pa.int32())),
            pa.array([[0, 0]], pa.list_(pa.int32())),
        ],
        names=["row_id", "col_id", "rows", "cols", "data", "indices", "indptr"],
    )
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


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
