"""Numpy arrays for `edges` and `lengths`: read through their buffers where possible, always with
the results and errors that reading them item by item gives."""

import sys

import pytest

import quorvane
from support import EDGES, LENGTHS, Plain, outcome

numpy = pytest.importorskip("numpy")


def with_gaps(rows, dtype=numpy.int64):
    """`rows` as every other row of a larger array, with a filler row between them."""
    rows = numpy.asarray(rows, dtype=dtype)
    spread = numpy.full((2 * len(rows),) + rows.shape[1:], 7, dtype=dtype)
    spread[::2] = rows
    return spread[::2]


def read_only(array):
    array = array.copy()
    array.setflags(write=False)
    return array


INTEGER_DTYPES = [
    numpy.int8, numpy.uint8, numpy.int16, numpy.uint16, numpy.int32, numpy.uint32,
    numpy.int64, numpy.uint64, numpy.longlong, numpy.ulonglong, numpy.intp, numpy.uintp,
]  # fmt: skip

# (id, n_nodes, edges array, whether the array's `tolist()` must give the same outcome)
EDGE_ARRAYS = [
    *[(f"dtype {numpy.dtype(t).name} {numpy.dtype(t).char}", 5, numpy.array(EDGES, dtype=t), True) for t in INTEGER_DTYPES],
    ("fortran order", 5, numpy.asfortranarray(EDGES), True),
    ("every other row", 5, with_gaps(EDGES), True),
    ("every other column", 5, numpy.array([(a, 9, b) for a, b in EDGES])[:, ::2], True),
    ("reversed rows", 5, numpy.array(EDGES)[::-1], True),
    ("swapped columns", 5, numpy.array(EDGES, dtype=numpy.uint16)[:, ::-1], True),
    ("read-only", 5, read_only(numpy.array(EDGES)), True),
    ("byte-swapped int32", 5, numpy.array(EDGES, dtype=">i4"), True),
    ("byte-swapped uint64", 5, numpy.array(EDGES, dtype=">u8"), True),
    ("broadcast repeats an edge", 5, numpy.broadcast_to(numpy.array([0, 1]), (3, 2)), True),
    ("object items", 5, numpy.array(EDGES, dtype=object), True),
    ("largest node id", 3, numpy.array([(0, 1), (1, 2**32 - 1)], dtype=numpy.uint32), True),
    ("empty (0, 2)", 3, numpy.empty((0, 2), dtype=numpy.int64), True),
    ("empty (0, 3)", 3, numpy.empty((0, 3), dtype=numpy.int64), True),
    ("empty 1-D", 3, numpy.empty(0, dtype=numpy.int64), True),
    ("negative endpoint", 5, numpy.array([(0, 1), (1, -1)]), True),
    ("negative int8 endpoint", 5, numpy.array([(0, 1), (-3, 1)], dtype=numpy.int8), True),
    ("endpoint 2**32", 5, numpy.array([(0, 1), (2**32, 1)]), True),
    ("endpoint beyond C long", 5, numpy.array([(0, 1), (2**63, 1)], dtype=numpy.uint64), True),
    ("bad endpoint in the last row", 2000, numpy.array([(i, i + 1) for i in range(1998)] + [(0, -5)]), True),
    ("rows of three", 5, numpy.array([(0, 1, 2)]), True),
    ("rows of one", 5, numpy.array([[0], [1]]), True),
    ("1-D", 5, numpy.array([0, 1]), False),
    ("0-d", 5, numpy.array(3), False),
    ("(3, 2, 1)", 5, numpy.array(EDGES).reshape(3, 2, 1), False),
    ("bool", 5, numpy.array(EDGES, dtype=bool), False),
    ("float64", 5, numpy.array(EDGES, dtype=numpy.float64), False),
    ("float16", 5, numpy.array(EDGES, dtype=numpy.float16), False),
]


@pytest.mark.parametrize(
    "n_nodes, edges, as_list", [case[1:] for case in EDGE_ARRAYS], ids=[case[0] for case in EDGE_ARRAYS]
)
def test_edge_arrays_match_the_item_by_item_reading(n_nodes, edges, as_list):
    expected = outcome(lambda: quorvane.layout(n_nodes, edges.view(Plain), None, 3))
    assert outcome(lambda: quorvane.layout(n_nodes, edges, None, 3)) == expected
    if as_list:
        assert outcome(lambda: quorvane.layout(n_nodes, edges.tolist(), None, 3)) == expected


# (id, lengths array, whether the array's `tolist()` must give the same outcome)
LENGTH_ARRAYS = [
    *[(f"dtype {numpy.dtype(t).name}", numpy.array([1, 3, 2], dtype=t), True) for t in INTEGER_DTYPES],
    ("float64", numpy.array(LENGTHS), True),
    ("float32", numpy.array(LENGTHS, dtype=numpy.float32), True),
    ("float16", numpy.array(LENGTHS, dtype=numpy.float16), True),
    ("longdouble", numpy.array([0.1, 1 / 3, 2.7], dtype=numpy.longdouble), False),
    ("bool", numpy.array([True, False, True]), True),
    ("object", numpy.array([1, 2.5, 0.75], dtype=object), True),
    ("rounded to f32", numpy.array([0.1, 1 / 3, 2.7]), True),
    ("beyond the f32 range", numpy.array([1e300, -1e300, 1e-50]), True),
    ("nan, inf and -0", numpy.array([numpy.nan, numpy.inf, -0.0]), True),
    ("signalling nan f32", numpy.array([0x7F800001, 0x3F800000, 0xFF800005], dtype=numpy.uint32).view(numpy.float32), True),
    # Through a double, 2**60 + 2**36 + 1 rounds to 2**60 + 2**36 and then, a tie, to 2**60; the
    # direct rounding to f32 would give 2**60 + 2**37.
    ("int64 rounded through a double", numpy.array([2**60 + 2**36 + 1, 1, 2], dtype=numpy.int64), True),
    ("largest uint64", numpy.array([2**64 - 1, 1, 2], dtype=numpy.uint64), True),
    ("every other entry", with_gaps(LENGTHS, numpy.float64), True),
    ("reversed", numpy.array(LENGTHS)[::-1], True),
    ("read-only", read_only(numpy.array(LENGTHS)), True),
    ("byte-swapped float64", numpy.array(LENGTHS, dtype=">f8"), True),
    ("byte-swapped float32", numpy.array(LENGTHS, dtype=">f4"), True),
    ("broadcast", numpy.broadcast_to(numpy.float32(1.5), (3,)), True),
    ("longer than the edges", numpy.array(LENGTHS + [9.0]), True),
    ("one short", numpy.array(LENGTHS[:2]), True),
    ("empty", numpy.empty(0), True),
    ("column (3, 1)", numpy.array(LENGTHS).reshape(3, 1), False),
    ("0-d", numpy.array(1.5), False),
]


@pytest.mark.parametrize("lengths, as_list", [case[1:] for case in LENGTH_ARRAYS], ids=[case[0] for case in LENGTH_ARRAYS])
def test_length_arrays_match_the_item_by_item_reading(lengths, as_list):
    # Connected, so that every length reaches the node sizes and the springs.
    edges = [(0, 1), (1, 2), (2, 0)]
    expected = outcome(lambda: quorvane.layout(3, edges, lengths.view(Plain), 3))
    assert outcome(lambda: quorvane.layout(3, edges, lengths, 3)) == expected
    if as_list:
        assert outcome(lambda: quorvane.layout(3, edges, lengths.tolist(), 3)) == expected


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_array_types_read_item_by_item():
    # Rows of a matrix are 1 x 2 matrices; a 2-D memoryview cannot be iterated.
    edges = numpy.array(EDGES)
    with pytest.raises(ValueError, match=r"^expected a sequence of length 2 \(got 1\)$"):
        quorvane.layout(5, numpy.matrix(edges))
    with pytest.raises(NotImplementedError):
        quorvane.layout(5, memoryview(edges))
    with pytest.raises(ValueError, match="'str'"):
        quorvane.layout(5, numpy.array(EDGES), "1")


@pytest.mark.parametrize(
    "edges, lengths",
    [
        (numpy.array(EDGES), numpy.array(LENGTHS)),
        (numpy.array([(0, 1), (1, -1)]), None),
        (numpy.array([(0, 1), (1, 0)]), None),
        (numpy.array([(0, 1, 2)]), None),
        (numpy.array(EDGES), numpy.array(LENGTHS[:1])),
        (numpy.array(EDGES, dtype=bool), None),
    ],
    ids=["read", "bad value", "graph error", "wrong shape", "short lengths", "unread format"],
)
def test_buffers_are_released(edges, lengths):
    # An export that is not released keeps a reference to its array.
    arrays = [array for array in (edges, lengths) if array is not None]
    before = [sys.getrefcount(array) for array in arrays]
    for _ in range(50):
        try:
            quorvane.layout(5, edges, lengths)
        except BaseException:  # noqa: B036
            pass
    assert [sys.getrefcount(array) for array in arrays] == before
