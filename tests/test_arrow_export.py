import math
from decimal import Decimal
from fractions import Fraction

import pyarrow as pa
import pytest

from quorvantel_core import Quantity, RationalUnit, to_arrow_record_batch

M = RationalUnit({"m": 1})
S = RationalUnit({"s": 1})
DIMENSIONLESS = RationalUnit({})


def read(stream):
    reader = pa.ipc.open_stream(stream)
    return reader.schema, reader.read_all()


def test_schema_and_rows():
    qs = [Quantity(1.5, M, 0.1), Quantity(2.0, S, 0.2), Quantity(-1.0, RationalUnit({"m": 1}), 0.0)]
    schema, table = read(to_arrow_record_batch(qs))
    assert schema == pa.schema(
        [
            pa.field("mean", pa.float64(), nullable=False),
            pa.field("std_dev", pa.float64(), nullable=False),
            pa.field("unit", pa.dictionary(pa.uint32(), pa.utf8(), ordered=False), nullable=False),
        ]
    )
    assert schema.metadata is None
    assert table.column("mean").to_pylist() == [1.5, 2.0, -1.0]
    assert table.column("std_dev").to_pylist() == [0.1, 0.2, 0.0]
    unit = table.column("unit").chunk(0)
    # One text per distinct unit id, in first-appearance order; separately built
    # units with equal entries share it.
    assert unit.dictionary.to_pylist() == ["m", "s"]
    assert unit.indices.to_pylist() == [0, 1, 0]


def test_empty_list_has_schema_dictionary_and_empty_batch():
    data = to_arrow_record_batch([])
    reader = pa.ipc.open_stream(data)
    batches = list(reader)
    assert len(batches) == 1 and batches[0].num_rows == 0
    assert batches[0].column(2).dictionary.to_pylist() == []


def test_stream_uses_64_byte_alignment():
    reader = pa.ipc.MessageReader.open_stream(pa.BufferReader(to_arrow_record_batch([Quantity(1.0, M)])))
    kinds = []
    for message in reader:
        kinds.append(message.type)
        assert message.metadata_version == pa.ipc.MetadataVersion.V5
        # 8 bytes of continuation marker and length, then the padded metadata
        assert (8 + message.metadata.size) % 64 == 0
    assert kinds == ["schema", "dictionary", "record batch"]


def test_values_and_unit_texts():
    qs = [
        Quantity(float("nan"), DIMENSIONLESS),
        Quantity(-1.0, RationalUnit({"m": 1, "s": -2}), 0.5),
        Quantity(3.0, M, 0.0, "monte_carlo", 4),
        Quantity(2.0, M, 0.5, "unscented"),
        Quantity(7, M, 0.25),
    ]
    _, table = read(to_arrow_record_batch(qs))
    means = table.column("mean").to_pylist()
    assert math.isnan(means[0]) and means[1:] == [-1.0, 3.0, 2.0, 7.0]
    assert table.column("std_dev").to_pylist()[1:] == [0.5, 0.0, 0.4999999999999999, 0.25]
    assert table.column("unit").chunk(0).dictionary.to_pylist() == ["Dimensionless", "m * s^-2", "m"]


def test_subclasses_accepted():
    class QList(list):
        pass

    class Q(Quantity):
        pass

    _, table = read(to_arrow_record_batch(QList([Q(1.0, M)])))
    assert table.num_rows == 1


@pytest.mark.parametrize(
    "arg, message",
    [
        ((Quantity(1.0, M),), "argument 'quantities': 'tuple' object cannot be converted to 'PyList'"),
        (None, "argument 'quantities': 'NoneType' object cannot be converted to 'PyList'"),
    ],
)
def test_argument_must_be_a_list(arg, message):
    with pytest.raises(TypeError) as e:
        to_arrow_record_batch(arg)
    assert str(e.value) == message


def test_item_that_is_not_a_quantity():
    with pytest.raises(TypeError) as e:
        to_arrow_record_batch([Quantity(1.0, M), Quantity(2.0, M), 3.0])
    assert str(e.value) == "'float' object cannot be converted to 'Quantity'"


def test_binding_errors():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'quantities'"):
        to_arrow_record_batch()
    assert to_arrow_record_batch(quantities=[]) == to_arrow_record_batch([])


def test_tensor_without_float_form_raises_its_conversion_error():
    with pytest.raises(TypeError):
        to_arrow_record_batch([Quantity("abc", M)])
    with pytest.raises(TypeError):
        to_arrow_record_batch([Quantity(1.0, M, None)])


def test_list_shrinking_during_the_walk():
    items = []

    class Shrinking:
        def __float__(self):
            del items[1:]
            return 5.0

    items.extend([Quantity(Shrinking(), M, 0.0), Quantity(1.0, M), Quantity(2.0, M)])
    _, table = read(to_arrow_record_batch(items))
    assert table.column("mean").to_pylist() == [5.0]


def test_items_appended_during_the_walk_are_not_read():
    items = []

    class Growing:
        def __float__(self):
            items.append(Quantity(9.0, M))
            return 1.0

    items.extend([Quantity(Growing(), M, 0.0), Quantity(2.0, M)])
    _, table = read(to_arrow_record_batch(items))
    assert table.column("mean").to_pylist() == [1.0, 2.0]


def test_mixed_models_give_the_floats_of_their_mean_and_std_dev():
    qs = [
        Quantity(1.5, M, 0.25),
        Quantity(Fraction(1, 3), S, Decimal("0.125")),  # tensor, converted by float()
        Quantity(2.0, M, 0.5, "unscented"),
        Quantity(3.0, S, 0.1, "monte_carlo", 50),
        Quantity(-0.0, M, float("inf")),
        Quantity(Fraction(-7, 2), DIMENSIONLESS, 0),  # tensor again, after numeric rows
    ]
    assert [q.uncertainty_model for q in qs] == ["gaussian", "tensor", "unscented", "monte_carlo", "gaussian", "tensor"]
    _, table = read(to_arrow_record_batch(qs))
    means = table.column("mean").to_pylist()
    assert means == [float(q.mean) for q in qs]
    assert math.copysign(1.0, means[4]) == -1.0
    assert table.column("std_dev").to_pylist() == [float(q.std_dev) for q in qs]
    unit = table.column("unit").chunk(0)
    assert unit.dictionary.to_pylist() == ["m", "s", "Dimensionless"]
    assert unit.indices.to_pylist() == [0, 1, 0, 1, 0, 2]


def test_many_units_and_many_rows():
    # More distinct units than the walk keeps at hand, each seen again later.
    units = [RationalUnit({"m": k}) for k in range(1, 41)]
    qs = [Quantity(float(i), units[(i * 7) % 40], 0.5) for i in range(2000)]
    _, table = read(to_arrow_record_batch(qs))
    assert table.column("mean").to_pylist() == [float(i) for i in range(2000)]
    unit = table.column("unit").chunk(0)
    texts = unit.dictionary.to_pylist()
    assert len(texts) == 40 and len(set(texts)) == 40
    assert [texts[k] for k in unit.indices.to_pylist()] == [units[(i * 7) % 40].to_string() for i in range(2000)]


def test_list_changed_by_a_tensor_row_in_the_middle():
    items = []

    class Rewrites:
        def __float__(self):
            # Drops the next item, puts a non-quantity in its place and grows the list.
            items[2:3] = []
            items.append(Quantity(9.0, M))
            return 4.0

    items.extend([Quantity(1.0, M), Quantity(Rewrites(), M, 0.0), Quantity(2.0, M), Quantity(3.0, M)])
    _, table = read(to_arrow_record_batch(items))
    assert table.column("mean").to_pylist() == [1.0, 4.0, 3.0, 9.0]


def test_non_quantity_after_a_tensor_row():
    items = []

    class Replaces:
        def __float__(self):
            items[1] = "not a quantity"
            return 1.0

    items.extend([Quantity(Replaces(), M, 0.0), Quantity(2.0, M)])
    with pytest.raises(TypeError) as e:
        to_arrow_record_batch(items)
    assert str(e.value) == "'str' object cannot be converted to 'Quantity'"
