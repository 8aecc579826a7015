"""Fuzzed CovarianceStore input: arrays of every dtype and layout, propagation checked
against dense NumPy, and __setstate__ fed mutated and hand-made Arrow streams."""

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest
from hypothesis import event, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from quorvantel_core import CovarianceStore

THRESHOLD = 1e-12
REFUSED_ARRAY = "argument '{}': 'ndarray' object cannot be converted to 'PyArray<T, D>'"


# ------------------------------------------------------------------ helpers


def read_csr(store, a, b):
    """The block (a, b) as CSR arrays, checked to be well formed; None when there is none."""
    got = store.get_block_csr(a, b)
    if got is None:
        return None
    values, indices, indptr, (rows, cols) = got
    assert values.dtype == np.float64 and indices.dtype == np.int32 and indptr.dtype == np.int32
    assert len(indptr) == rows + 1 and indptr[-1] - indptr[0] == len(values) == len(indices)
    assert np.all(np.diff(indptr) >= 0)
    for r in range(rows):
        columns = indices[indptr[r] - indptr[0] : indptr[r + 1] - indptr[0]]
        assert np.all(np.diff(columns) > 0) and np.all((0 <= columns) & (columns < cols))
    return got


def read_block(store, a, b):
    """The block (a, b) as a dense array; None when there is none."""
    got = read_csr(store, a, b)
    if got is None:
        return None
    values, indices, indptr, (rows, cols) = got
    dense = np.zeros((rows, cols))
    for r in range(rows):
        span = slice(indptr[r] - indptr[0], indptr[r + 1] - indptr[0])
        dense[r, indices[span]] = values[span]
    return dense


def stored_keys(store):
    table = pa.ipc.open_stream(store.to_arrow()).read_all()
    return list(zip(table.column("row_id").to_pylist(), table.column("col_id").to_pylist()))


def kept(m):
    """What the store keeps of a dense array: NaN and magnitudes up to 1e-12 are dropped."""
    m = np.asarray(m, dtype=np.float64)
    return np.where((m > THRESHOLD) | (m < -THRESHOLD), m, 0.0)


def as_block(array):
    """The block a registration or a jacobian makes of an array: rank 2 as it is,
    rank 1 as a column, any other rank as 0 x 0."""
    if array.ndim == 2:
        return kept(array)
    if array.ndim == 1:
        return kept(array.reshape(-1, 1))
    return np.zeros((0, 0))


def stream_of(blocks):
    """An Arrow stream (pyarrow's writer) of {(row_id, col_id): dense block}."""
    rows = sorted(blocks.items())
    data, indices, indptr = [], [], []
    for _, m in rows:
        nz = [np.flatnonzero(row) for row in m]
        data.append([float(v) for row, cols in zip(m, nz) for v in row[cols]])
        indices.append([int(c) for cols in nz for c in cols])
        indptr.append(np.concatenate([[0], np.cumsum([len(c) for c in nz])]).astype(int).tolist())
    batch = pa.record_batch(
        [
            pa.array([k[0] for k, _ in rows], pa.uint64()),
            pa.array([k[1] for k, _ in rows], pa.uint64()),
            pa.array([m.shape[0] for _, m in rows], pa.uint32()),
            pa.array([m.shape[1] for _, m in rows], pa.uint32()),
            pa.array(data, pa.list_(pa.float64())),
            pa.array(indices, pa.list_(pa.int32())),
            pa.array(indptr, pa.list_(pa.int32())),
        ],
        names=["row_id", "col_id", "rows", "cols", "data", "indices", "indptr"],
    )
    return write_stream([batch])


def write_stream(batches, schema=None, **options):
    sink = pa.BufferOutputStream()
    schema = schema if schema is not None else batches[0].schema
    with pa.ipc.new_stream(sink, schema, options=pa.ipc.IpcWriteOptions(**options)) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


# ------------------------------------------------------------- registration

values = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 1e-12, -1e-12, 1.0000001e-12, 5e-324, -5e-324, 1e300]),
)


class Subclass(np.ndarray):
    pass


@st.composite
def float64_views(draw):
    """A float64 array with a random shape (zero-size axes included) seen through a
    random layout: C or Fortran order, reversed or stepped axes, a transpose, a byte
    offset that breaks alignment, a record field, zero strides, a subclass."""
    shape = draw(st.lists(st.integers(0, 4), min_size=0, max_size=4).map(tuple))
    base = draw(hnp.arrays(np.float64, shape, elements=values))
    layout = draw(st.sampled_from(["c", "f", "reversed", "stepped", "transposed", "unaligned", "record", "broadcast", "subclass"]))
    if layout == "f":
        array = np.asfortranarray(base)
    elif layout == "reversed":
        array = np.ascontiguousarray(base[(slice(None, None, -1),) * base.ndim])[(slice(None, None, -1),) * base.ndim]
    elif layout == "stepped":
        array = np.repeat(base, 2, axis=-1)[..., ::2] if base.ndim else base
    elif layout == "transposed":
        array = np.ascontiguousarray(base.T).T
    elif layout == "unaligned" and base.size:
        array = np.frombuffer(b"\0" + base.tobytes(), dtype=np.float64, offset=1).reshape(base.shape)
    elif layout == "record":
        record = np.zeros(base.size, dtype=[("x", np.float64), ("pad", np.int32)])
        record["x"] = base.ravel()
        array = record["x"].reshape(base.shape)
    elif layout == "broadcast":
        array = np.broadcast_to(base[..., :1], base.shape) if base.ndim and base.shape[-1] else base
    elif layout == "subclass":
        array = base.view(Subclass)
    else:
        array = base
    return array


def expected_diagonal(array):
    flat = np.asarray(array).ravel(order="C")
    return np.diag(kept(flat)) if flat.size else np.zeros((0, 0))


@given(array=float64_views())
def test_registration_of_any_layout_matches_numpy(array):
    store = CovarianceStore()
    store.register_variable(1, array)
    store.register_diagonal(2, array)
    variable, diagonal = read_block(store, 1, 1), read_block(store, 2, 2)
    np.testing.assert_array_equal(variable, as_block(np.asarray(array)))
    np.testing.assert_array_equal(diagonal, expected_diagonal(array))


other_dtypes = st.sampled_from(
    [np.float32, np.float16, np.int64, np.int32, np.uint8, np.bool_, np.complex128, np.longdouble, object, ">f8", "M8[s]", "U3"]
)


@given(dtype=other_dtypes, shape=st.lists(st.integers(0, 3), max_size=3).map(tuple), method=st.sampled_from(["register_variable", "register_diagonal"]))
def test_arrays_of_other_dtypes_are_refused_and_change_nothing(dtype, shape, method):
    store = CovarianceStore()
    store.register_variable(9, np.ones((2, 2)))
    before = store.to_arrow()
    with pytest.raises(TypeError) as info:
        getattr(store, method)(1, np.zeros(shape, dtype=dtype))
    assert str(info.value) == REFUSED_ARRAY.format("variance" if method == "register_variable" else "variance_diag")
    assert store.to_arrow() == before


# -------------------------------------------------------------- propagation


class DenseStore:
    """Propagation by dense NumPy arithmetic: the reference the store is checked against.

    Cov(out, out) = sum over input pairs (i, j) with a stored block of J_i S_ij J_j^T;
    Cov(out, y) = sum over stored blocks (x, y), y != out, and over every position p of
    x among the inputs, of J_p Cov(x, y); all from the store as it was before the call.
    Then every block that named out before the call and was not written is removed.
    """

    def __init__(self, blocks):
        self.blocks = dict(blocks)

    def cov(self, a, b):
        if (a, b) in self.blocks and a <= b:
            return self.blocks[(a, b)]
        if (b, a) in self.blocks and b <= a:
            return self.blocks[(b, a)].T
        return None

    def propagate(self, out, ids, jacobians):
        def jac(p):
            if p >= len(jacobians):
                raise ValueError("missing jacobian")
            return jacobians[p]

        def product(a, b):
            if a.shape[1] != b.shape[0]:
                raise ValueError("inner sizes")
            return a @ b

        def add(total, term):
            if total is not None and total.shape != term.shape:
                raise ValueError("term shapes")
            return term if total is None else total + term

        own = None
        for i, a in enumerate(ids):
            for j, b in enumerate(ids):
                s = self.cov(a, b)
                if s is not None:
                    own = add(own, product(product(jac(i), s), jac(j).T))
        cross = {}
        for (first, second), block in self.blocks.items():
            sides = [(first, second, block)] + ([(second, first, block.T)] if first != second else [])
            for x, y, s in sides:
                if y == out:
                    continue
                for p, input_id in enumerate(ids):
                    if input_id == x:
                        cross[y] = add(cross.get(y), product(jac(p), s))
        written = {}
        if own is not None:
            written[(out, out)] = own
        for y, term in cross.items():
            written[(y, out) if y < out else (out, y)] = term.T if y < out else term
        for key in [k for k in self.blocks if out in k and k not in written]:
            del self.blocks[key]
        self.blocks.update(written)


def assert_same_blocks(store, reference):
    assert sorted(stored_keys(store)) == sorted(reference.blocks)
    for (a, b), expected in reference.blocks.items():
        got = read_block(store, a, b)
        scale = max(1.0, float(np.max(np.abs(expected), initial=0.0)))
        np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-9 * scale)


@st.composite
def propagation_runs(draw):
    """A store of a few variables (consistent dimensions, cross blocks included) and a
    run of propagations: outputs new or existing, inputs repeated or not, jacobians of
    the right shape, of rank 1, of another rank, missing, or of a wrong shape."""
    ids = list(range(1, 6))
    dims = {v: draw(st.integers(0, 3)) for v in ids}
    entry = st.one_of(st.floats(-4, 4), st.sampled_from([0.0, 1e-13]))

    def matrix(rows, cols):
        return kept(draw(hnp.arrays(np.float64, (rows, cols), elements=entry)))

    blocks = {}
    for a in ids:
        for b in ids:
            if a <= b and draw(st.booleans()):
                blocks[(a, b)] = matrix(dims[a], dims[b])
    calls = []
    for _ in range(draw(st.integers(1, 4))):
        out = draw(st.sampled_from(ids + [7]))
        inputs = draw(st.lists(st.sampled_from(ids + [7]), max_size=4))
        rows = draw(st.integers(0, 3))
        jacobians = []
        for x in inputs:
            kind = draw(st.sampled_from(["fit"] * 6 + ["column", "scalar", "cube", "wrong"]))
            if kind == "column":
                jacobians.append(draw(hnp.arrays(np.float64, (rows,), elements=entry)))
            elif kind == "scalar":
                jacobians.append(np.array(draw(entry)))
            elif kind == "cube":
                jacobians.append(np.ones((1, 1, 1)))
            else:
                cols = dims.get(x, rows) + (1 if kind == "wrong" else 0)
                jacobians.append(matrix(rows, cols))
        if jacobians and draw(st.booleans()):
            jacobians = jacobians[: draw(st.integers(0, len(jacobians)))]
        calls.append((out, inputs, jacobians))
        dims[out] = rows
    return blocks, calls


@given(run=propagation_runs())
def test_propagation_matches_dense_numpy(run):
    blocks, calls = run
    store = CovarianceStore()
    store.__setstate__(stream_of(blocks))
    reference = DenseStore(blocks)
    assert_same_blocks(store, reference)
    for out, inputs, jacobians in calls:
        before = store.to_arrow()
        try:
            reference.propagate(out, inputs, [as_block(j) for j in jacobians])
        except ValueError:
            event("propagation refused")
            with pytest.raises(ValueError):
                store.propagate(out, inputs, jacobians)
            assert store.to_arrow() == before
        else:
            event("propagation computed")
            store.propagate(out, inputs, jacobians)
        assert_same_blocks(store, reference)
        store.prune()  # pruning is off: nothing expires, weak blocks may go
        reference.blocks = {k: reference.blocks[k] for k in stored_keys(store)}


# ----------------------------------------------------------------- __setstate__

READER_ERRORS = ("Arrow reader error: ", "Arrow batch error: ")
CONTENT_ERROR = "invalid covariance state: "


def restore_or_refuse(stream):
    """__setstate__ of the stream: the restored store, or None when it was refused with
    one of the specified errors (the store then unchanged)."""
    store = CovarianceStore()
    store.register_variable(9, np.ones((1, 1)))
    before = store.to_arrow()
    try:
        store.__setstate__(stream)
    except RuntimeError as e:
        assert str(e).startswith(READER_ERRORS), e
        event("refused: " + str(e).split(":")[0])
    except ValueError as e:
        assert str(e).startswith(CONTENT_ERROR), e
        event("refused: invalid covariance state")
    else:
        event("restored")
        return store
    assert store.to_arrow() == before
    return None


def exercise(store):
    """Everything a restored store offers, bounded: blocks of huge shapes (a u32 count
    with no entries) are only written out, never read out transposed or propagated."""
    table = pa.ipc.open_stream(store.to_arrow()).read_all()
    rows = zip(*(table.column(name).to_pylist() for name in ("row_id", "col_id", "rows", "cols")))
    small = True
    for a, b, nrows, ncols in rows:
        small = small and max(nrows, ncols) <= 64
        if a <= b and nrows <= 64:
            read_csr(store, a, b)
        if a < b and ncols <= 64:
            read_csr(store, b, a)
    if small:
        ids = sorted({k for key in stored_keys(store) for k in key})
        try:
            store.propagate(1000, ids, [np.ones((1, 1))] * len(ids))
        except ValueError:
            pass
    store.prune()


@st.composite
def stores(draw):
    ids = st.sampled_from([0, 1, 2, 2**32, 2**64 - 1])
    blocks = {}
    for _ in range(draw(st.integers(0, 4))):
        a, b = sorted((draw(ids), draw(ids)))
        shape = (draw(st.integers(0, 3)), draw(st.integers(0, 3)))
        blocks[(a, b)] = kept(draw(hnp.arrays(np.float64, shape, elements=st.floats(-9, 9))))
    return blocks


@given(blocks=stores(), data=st.data())
def test_mutated_streams_are_restored_or_refused(blocks, data):
    stream = bytearray(stream_of(blocks))
    for _ in range(data.draw(st.integers(1, 4))):
        kind = data.draw(st.sampled_from(["flip", "set", "word", "cut", "insert", "delete"]))
        # Half the mutations go past the schema message, into the record batch.
        low = data.draw(st.sampled_from([0, len(stream) // 3]))
        at = data.draw(st.integers(low, max(low, len(stream) - 1)))
        if kind == "flip" and stream:
            stream[at] ^= 1 << data.draw(st.integers(0, 7))
        elif kind == "set" and stream:
            stream[at] = data.draw(st.integers(0, 255))
        elif kind == "word" and len(stream) >= 4:
            at = min(at, len(stream) - 4) & ~3
            word = data.draw(st.sampled_from([0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE]))
            stream[at : at + 4] = word.to_bytes(4, "little")
        elif kind == "cut":
            del stream[at:]
        elif kind == "insert":
            stream[at:at] = data.draw(st.binary(min_size=1, max_size=16))
        elif kind == "delete":
            del stream[at : at + data.draw(st.integers(1, 16))]
    store = restore_or_refuse(bytes(stream))
    if store is not None:
        exercise(store)


def list_column(type_, lists):
    return pa.array(lists, type_)


@st.composite
def hand_made_streams(draw):
    """Streams pyarrow writes with columns of the right or a wrong type, nulls, slices,
    dictionary columns, extra columns, several batches and compression. Returns the
    stream and, when every batch is a valid description of blocks, those blocks."""
    n = draw(st.integers(0, 3))
    shapes = [(draw(st.integers(0, 2)), draw(st.integers(0, 2))) for _ in range(n)]
    dense = [kept(draw(hnp.arrays(np.float64, s, elements=st.floats(-9, 9)))) for s in shapes]
    keys = [(draw(st.integers(0, 3)), draw(st.integers(0, 3))) for _ in range(n)]
    parts = [[], [], []]
    for m in dense:
        nz = [np.flatnonzero(row) for row in m]
        parts[0].append([float(v) for row, cols in zip(m, nz) for v in row[cols]])
        parts[1].append([int(c) for cols in nz for c in cols])
        parts[2].append([0] + np.cumsum([len(c) for c in nz]).astype(int).tolist())
    columns = {
        "row_id": pa.array([k[0] for k in keys], pa.uint64()),
        "col_id": pa.array([k[1] for k in keys], pa.uint64()),
        "rows": pa.array([s[0] for s in shapes], pa.uint32()),
        "cols": pa.array([s[1] for s in shapes], pa.uint32()),
        "data": pa.array(parts[0], pa.list_(pa.float64())),
        "indices": pa.array(parts[1], pa.list_(pa.int32())),
        "indptr": pa.array(parts[2], pa.list_(pa.int32())),
    }
    valid = True
    fault = draw(st.sampled_from(["none"] * 4 + ["type", "dictionary", "nulls", "fewer", "extra", "large_list"]))
    name = draw(st.sampled_from(list(columns)))
    if fault == "type":
        wrong = {
            "row_id": pa.int64(), "col_id": pa.uint32(), "rows": pa.uint64(), "cols": pa.int32(),
            "data": pa.list_(pa.float32()), "indices": pa.list_(pa.int64()), "indptr": pa.list_(pa.uint32()),
        }[name]
        columns[name] = columns[name].cast(wrong)
        valid = False
    elif fault == "large_list" and name in ("data", "indices", "indptr"):
        columns[name] = columns[name].cast(pa.large_list(columns[name].type.value_type))
        valid = False
    elif fault == "dictionary" and name in ("row_id", "col_id", "rows", "cols"):
        columns[name] = columns[name].dictionary_encode()
        valid = False
    elif fault == "nulls" and n:
        # A null slot reads as whatever it holds; for a list that is an empty list.
        mask = pa.array([draw(st.booleans()) for _ in range(n)])
        columns[name] = pc.if_else(mask, pa.scalar(None, columns[name].type), columns[name])
        valid = False  # what a null slot holds is the writer's choice
    elif fault == "fewer":
        del columns[name]
        valid = False
    elif fault == "extra":
        columns["extra"] = pa.array(["x"] * n)
    batch = pa.record_batch(list(columns.values()), names=list(columns))
    order = list(range(n))
    batches = [batch]
    if n and draw(st.booleans()):  # slices: list offsets that do not start at 0
        start = draw(st.integers(0, n))
        batches = [batch.slice(start), batch.slice(0, start)]
        order = order[start:] + order[:start]
    compression = draw(st.sampled_from([None, "lz4", "zstd"]))
    stream = write_stream(batches, schema=batch.schema, compression=compression)
    if not valid:
        return stream, None
    return stream, {keys[i]: dense[i] for i in order}  # a later row replaces an earlier one


@given(made=hand_made_streams())
def test_hand_made_streams_are_restored_or_refused(made):
    stream, blocks = made
    store = restore_or_refuse(stream)
    if blocks is None:
        if store is not None:
            exercise(store)
        return
    assert store is not None
    assert sorted(stored_keys(store)) == sorted(blocks)
    for (a, b), expected in blocks.items():
        if a <= b:
            np.testing.assert_array_equal(read_block(store, a, b), expected)
    exercise(store)
