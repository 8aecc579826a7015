"""The interpreter's number conversions written out in Python, for the tests that check
the constructors' rules against them, and values whose hooks answer or raise."""

import operator

I64 = (-(2**63), 2**63 - 1)


def to_i64(o):
    """The integer conversion to signed 64 bits (PyLong_AsLongLong): int, bool, __index__."""
    v = operator.index(o)
    if not I64[0] <= v <= I64[1]:
        raise OverflowError
    return v


def to_double(o):
    """The float conversion (PyFloat_AsDouble): a float's own value, else __float__
    (which must answer a float), else __index__."""
    if isinstance(o, float):
        return float.__float__(o)
    kind = type(o)
    if hasattr(kind, "__float__"):
        r = kind.__float__(o)
        if not isinstance(r, float):
            raise TypeError
        return float.__float__(r)
    if hasattr(kind, "__index__"):
        return float(operator.index(o))
    raise TypeError


class Index:
    """An integer-like value (only __index__)."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    """A float-like value (only __float__)."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class Raising:
    """Both conversion hooks raise."""

    def __float__(self):
        raise RuntimeError("float hook")

    def __index__(self):
        raise RuntimeError("index hook")
