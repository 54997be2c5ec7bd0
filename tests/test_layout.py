"""The Python surface of `quorvane.layout`: argument binding, conversion, errors and results."""

import enum
import gc
import math
import operator
import re
import struct
import sys
import types

import pytest

import quorvane
from support import EDGES, LENGTHS, HiddenName, Index, Raises, Real, Seq, bits, grid_edges

def error_of(call):
    with pytest.raises(BaseException) as caught:
        call()
    return caught.value


def check_error(error, expected_type, expected_text):
    assert type(error) is expected_type
    assert str(error) == expected_text


def interpreter_text(function, argument):
    """The interpreter's own message for a conversion that the module delegates to it."""
    return str(error_of(lambda: function(argument)))


class Holder:
    class NotASequence:
        pass


class SubTypeError(TypeError):
    pass


class Color(enum.IntEnum):
    RED = 1
    GREEN = 2


def test_module_surface():
    assert quorvane.__doc__ is None
    assert quorvane.__all__ == ["layout"]
    assert [name for name in dir(quorvane) if not name.startswith("_")] == ["layout"]
    layout = quorvane.layout
    assert isinstance(layout, types.BuiltinFunctionType)
    assert layout.__name__ == "layout"
    assert layout.__module__ == "quorvane"
    assert layout.__self__ is quorvane
    assert layout.__doc__ is None


BINDING_ERRORS = [
    ("five positional", (1, 2, 3, 4, 5), {}, "layout() takes from 2 to 4 positional arguments but 5 were given"),
    ("count before keywords", (1, 2, 3, 4, 5, 6), {"bogus": 1}, "layout() takes from 2 to 4 positional arguments but 6 were given"),
    ("keyword repeats positional", (3, []), {"n_nodes": 3}, "layout() got multiple values for argument 'n_nodes'"),
    ("positional None is bound", (3, [], None), {"lengths": None}, "layout() got multiple values for argument 'lengths'"),
    ("unknown keyword", (3, []), {"seed": 1}, "layout() got an unexpected keyword argument 'seed'"),
    ("keywords in call order 1", (3, []), {"bogus": 1, "edges": []}, "layout() got an unexpected keyword argument 'bogus'"),
    ("keywords in call order 2", (3, []), {"edges": [], "bogus": 1}, "layout() got multiple values for argument 'edges'"),
    ("unknown before missing", (), {"bogus": 1}, "layout() got an unexpected keyword argument 'bogus'"),
    ("both missing", (), {}, "layout() missing 2 required positional arguments: 'n_nodes' and 'edges'"),
    ("both missing, optional given", (), {"lengths": None, "random_seed": 1}, "layout() missing 2 required positional arguments: 'n_nodes' and 'edges'"),
    ("edges missing", (3,), {}, "layout() missing 1 required positional argument: 'edges'"),
    ("n_nodes missing", (), {"edges": []}, "layout() missing 1 required positional argument: 'n_nodes'"),
    ("binding before conversion", ("x", "y"), {"bogus": 1}, "layout() got an unexpected keyword argument 'bogus'"),
]


@pytest.mark.parametrize("args, kwargs, text", [case[1:] for case in BINDING_ERRORS], ids=[case[0] for case in BINDING_ERRORS])
def test_binding_errors(args, kwargs, text):
    check_error(error_of(lambda: quorvane.layout(*args, **kwargs)), TypeError, text)


NOT_INDEX = interpreter_text(operator.index, 1.5)
NONE_NOT_INDEX = interpreter_text(operator.index, None)
STR_NOT_INDEX = interpreter_text(operator.index, "a")
STR_NOT_REAL = interpreter_text(math.sqrt, "x")
NONE_NOT_REAL = interpreter_text(math.sqrt, None)
OUT_OF_RANGE = "out of range integral type conversion attempted"
STR_REFUSED = "cannot extract a 'str' into a list"


def not_a_sequence(name, type_name):
    return f"argument '{name}': '{type_name}' object cannot be converted to 'Sequence'"


CONVERSION_ERRORS = [
    # n_nodes
    ("n_nodes negative", (-1, []), {}, OverflowError, OUT_OF_RANGE),
    ("n_nodes 2**32", (2**32, []), {}, OverflowError, OUT_OF_RANGE),
    ("n_nodes beyond C long", (2**63, []), {}, OverflowError, "Python int too large to convert to C long"),
    ("n_nodes float", (1.5, []), {}, TypeError, f"argument 'n_nodes': {NOT_INDEX}"),
    ("n_nodes None", (None, []), {}, TypeError, f"argument 'n_nodes': {NONE_NOT_INDEX}"),
    ("n_nodes str", ("3", []), {}, TypeError, f"argument 'n_nodes': {STR_NOT_INDEX}"),
    # edges: the argument
    ("edges str", (3, "01"), {}, ValueError, STR_REFUSED),
    ("edges str subclass", (3, type("Text", (str,), {})("01")), {}, ValueError, STR_REFUSED),
    ("edges set", (3, {(0, 1)}), {}, TypeError, not_a_sequence("edges", "set")),
    ("edges dict", (3, {0: 1}), {}, TypeError, not_a_sequence("edges", "dict")),
    ("edges generator", (3, ((0, 1) for _ in range(1))), {}, TypeError, not_a_sequence("edges", "generator")),
    ("edges None", (3, None), {}, TypeError, not_a_sequence("edges", "NoneType")),
    ("qualified type name", (3, Holder.NotASequence()), {}, TypeError, not_a_sequence("edges", "Holder.NotASequence")),
    ("unreadable type name", (3, HiddenName()), {}, TypeError, not_a_sequence("edges", "<failed to extract type name>")),
    # edges: the items
    ("item int", (3, [1, 2]), {}, TypeError, not_a_sequence("edges", "int")),
    ("item set", (3, [{0, 1}]), {}, TypeError, not_a_sequence("edges", "set")),
    ("item of three", (3, [(0, 1, 2)]), {}, ValueError, "expected a sequence of length 2 (got 3)"),
    ("item of one", (3, [[0]]), {}, ValueError, "expected a sequence of length 2 (got 1)"),
    ("item empty", (3, [(0, 1), ()]), {}, ValueError, "expected a sequence of length 2 (got 0)"),
    ("item str of two", (3, [(0, 1), "01"]), {}, TypeError, f"argument 'edges': {STR_NOT_INDEX}"),
    ("endpoint negative", (3, [(0, -1)]), {}, OverflowError, OUT_OF_RANGE),
    ("endpoint 2**32 later", (3, [(0, 1), (2**32, 1)]), {}, OverflowError, OUT_OF_RANGE),
    ("endpoint float", (3, [(0, 1.0)]), {}, TypeError, f"argument 'edges': {NOT_INDEX}"),
    # lengths
    ("lengths str", (3, [(0, 1)], "1"), {}, ValueError, STR_REFUSED),
    ("lengths float", (3, [(0, 1)], 1.0), {}, TypeError, not_a_sequence("lengths", "float")),
    ("lengths item str", (3, [(0, 1)], ["x"]), {}, TypeError, f"argument 'lengths': {STR_NOT_REAL}"),
    ("lengths item None", (3, [(0, 1)]), {"lengths": [1.0, None]}, TypeError, f"argument 'lengths': {NONE_NOT_REAL}"),
    ("lengths item huge int", (3, [(0, 1)], [10**400]), {}, OverflowError, "int too large to convert to float"),
    # random_seed
    ("seed negative", (3, [(0, 1)]), {"random_seed": -1}, OverflowError, "can't convert negative int to unsigned"),
    ("seed 2**64", (3, [(0, 1)]), {"random_seed": 2**64}, OverflowError, "int too big to convert"),
    ("seed float", (3, [(0, 1)], None, 1.0), {}, TypeError, f"argument 'random_seed': {NOT_INDEX}"),
    # exceptions raised by the caller's own objects
    ("own ValueError unchanged", (Raises(lambda: ValueError("bad index")), []), {}, ValueError, "bad index"),
    ("own TypeError subclass unchanged", (3, [(0, Raises(lambda: SubTypeError("sub")))]), {}, SubTypeError, "sub"),
    ("own TypeError renamed", (3, [(0, 1)], [Raises(lambda: TypeError("no float"))]), {}, TypeError, "argument 'lengths': no float"),
    ("failing len of an item", (3, [Seq([0, 1], length_error=lambda: KeyError("len"))]), {}, KeyError, "'len'"),
    ("failing iteration", (3, Seq([(0, 1), (1, 2)], fail_after=1)), {}, RuntimeError, "iteration failed"),
    # the first failing argument decides
    ("n_nodes before edges", (-1, "x", "y", -1), {}, OverflowError, OUT_OF_RANGE),
    ("edges before lengths", (3, [(0, 1, 2)], "y", -1), {}, ValueError, "expected a sequence of length 2 (got 3)"),
    ("lengths before seed", (3, [], ["y"], -1), {}, TypeError, f"argument 'lengths': {STR_NOT_REAL}"),
]


@pytest.mark.parametrize(
    "args, kwargs, expected_type, text",
    [case[1:] for case in CONVERSION_ERRORS],
    ids=[case[0] for case in CONVERSION_ERRORS],
)
def test_conversion_errors(args, kwargs, expected_type, text):
    check_error(error_of(lambda: quorvane.layout(*args, **kwargs)), expected_type, text)


@pytest.mark.parametrize("parameter", ["n_nodes", "edges", "lengths", "random_seed"])
def test_renamed_type_error_keeps_cause(parameter):
    cause = LookupError("root")
    with_cause = [True]

    def make():
        error = TypeError("bad value")
        if with_cause[0]:
            error.__cause__ = cause
        return error

    value = Raises(make)
    arguments = {"n_nodes": 3, "edges": [(0, 1)], "lengths": None, "random_seed": None}
    arguments[parameter] = {"n_nodes": value, "edges": [(0, value)], "lengths": [value], "random_seed": value}[parameter]

    error = error_of(lambda: quorvane.layout(**arguments))
    check_error(error, TypeError, f"argument '{parameter}': bad value")
    assert error.args == (f"argument '{parameter}': bad value",)
    assert error.__cause__ is cause

    with_cause[0] = False
    assert error_of(lambda: quorvane.layout(**arguments)).__cause__ is None


def test_later_arguments_are_not_read_after_a_failure():
    edges = Seq([(0, 1)])
    lengths = Seq([1.0])
    error_of(lambda: quorvane.layout(-1, edges, lengths))
    error_of(lambda: quorvane.layout(3, [1], lengths))
    assert not edges.touched and not lengths.touched


@pytest.mark.parametrize(
    "edges",
    [
        Seq([(0, 1), (1, 2), (3, 4)], length_error=lambda: ValueError("no length")),
        Seq([(0, 1), (1, 2), (3, 4)], length=10**15),
        Seq([(0, 1), (1, 2), (3, 4)], length=0),
    ],
    ids=["failing len", "huge len", "short len"],
)
def test_sequence_length_only_sizes_the_result(edges):
    assert bits(quorvane.layout(5, edges)) == bits(quorvane.layout(5, EDGES))


GRAPH_ERRORS = [
    ((3, [(0, 1), (1, 0)]), "Only undirected graphs are allowed. Edges 0 and 1 have the same start and end nodes."),
    ((3, [(0, 1), (1, 2), (2, 1), (0, 1)]), "Only undirected graphs are allowed. Edges 1 and 2 have the same start and end nodes."),
    ((2, [(0, 2)]), "Edge 0 references node 2, which does not exist."),
    ((0, [(0, 0)]), "Edge 0 references node 0, which does not exist."),
    ((3, [(1, 1), (0, 4294967295)]), "Edge 1 references node 4294967295, which does not exist."),
]


@pytest.mark.parametrize("args, text", GRAPH_ERRORS)
def test_graph_errors(args, text):
    error = error_of(lambda: quorvane.layout(*args))
    check_error(error, TypeError, text)
    assert error.args == (text,)


@pytest.mark.parametrize("lengths", [None, []])
@pytest.mark.parametrize("n_nodes", [0, 1, 3])
def test_graphs_without_edges(n_nodes, lengths):
    assert quorvane.layout(n_nodes, [], lengths) == ([0.0] * n_nodes, [0.0] * n_nodes)


def test_result_shape_and_values():
    result = quorvane.layout(5, EDGES, LENGTHS, 3)
    assert type(result) is tuple and len(result) == 2
    for coordinates in result:
        assert type(coordinates) is list and len(coordinates) == 5
        for value in coordinates:
            assert type(value) is float
            assert math.isfinite(value)
            assert struct.unpack("<f", struct.pack("<f", value))[0] == value


def test_defaults_keywords_and_none():
    default = bits(quorvane.layout(5, EDGES))
    assert bits(quorvane.layout(5, EDGES, None, None)) == default
    assert bits(quorvane.layout(edges=EDGES, random_seed=None, n_nodes=5, lengths=None)) == default
    assert bits(quorvane.layout(5, EDGES, random_seed=42)) == default

    chosen = bits(quorvane.layout(5, EDGES, LENGTHS, 7))
    assert bits(quorvane.layout(random_seed=7, lengths=LENGTHS, edges=EDGES, n_nodes=5)) == chosen
    assert bits(quorvane.layout(5, EDGES, lengths=LENGTHS, random_seed=7)) == chosen


def test_seed_changes_the_drawing():
    default = bits(quorvane.layout(5, EDGES))
    zero = bits(quorvane.layout(5, EDGES, random_seed=0))
    assert zero != default
    assert bits(quorvane.layout(5, EDGES, random_seed=0)) == zero
    assert bits(quorvane.layout(5, EDGES, random_seed=2**64 - 1)) not in (default, zero)


def test_lengths_change_the_drawing():
    assert bits(quorvane.layout(5, EDGES, LENGTHS)) != bits(quorvane.layout(5, EDGES))


def test_repeated_calls_are_identical():
    # 225 nodes: enough for the multipole repulsion.
    edges = grid_edges(15)
    first = bits(quorvane.layout(225, edges, random_seed=11))
    assert bits(quorvane.layout(225, edges, random_seed=11)) == first


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


EQUIVALENT_ARGUMENTS = [
    ("tuples and lists", (5, tuple(list(edge) for edge in EDGES), tuple(LENGTHS), 3)),
    ("range for a pair", (5, [range(0, 2), (1, 2), (3, 4)], LENGTHS, 3)),
    ("index objects", (Index(5), [(Index(a), b) for a, b in EDGES], LENGTHS, Index(3))),
    ("bool and int enum", (5, [(False, True), (Color.RED, Color.GREEN), (3, 4)], LENGTHS, 3)),
    ("lengths from ints", (5, EDGES, [1, 2.5, 0.75], 3)),
    ("lengths from float and index objects", (5, EDGES, [Index(1), Real(2.5), 0.75], 3)),
    ("lengths rounded to f32", (5, EDGES, [1.0, f32(2.5), 0.75], 3)),
]


@pytest.mark.parametrize("args", [case[1] for case in EQUIVALENT_ARGUMENTS], ids=[case[0] for case in EQUIVALENT_ARGUMENTS])
def test_equivalent_argument_forms(args):
    assert bits(quorvane.layout(*args)) == bits(quorvane.layout(5, EDGES, LENGTHS, 3))


def test_lengths_round_to_nearest_f32():
    close = [0.1, 1 / 3, 2.7]
    rounded = [f32(value) for value in close]
    assert bits(quorvane.layout(3, [(0, 1), (1, 2), (2, 0)], close)) == bits(quorvane.layout(3, [(0, 1), (1, 2), (2, 0)], rounded))
    # Doubles beyond the f32 range become infinities; every length is accepted as it is.
    assert bits(quorvane.layout(3, [(0, 1), (1, 2)], [1e300, -1e300])) == bits(quorvane.layout(3, [(0, 1), (1, 2)], [math.inf, -math.inf]))
    for strange in ([0.0, 1.0], [-2.0, 1.0], [math.nan, 1.0]):
        assert len(quorvane.layout(3, [(0, 1), (1, 2)], strange)[0]) == 3


@pytest.mark.parametrize(
    "args",
    [(3, [(0, 1), (1, 2)], []), (3, [(0, 1), (1, 2)], [1.0]), (5, EDGES, [1.0, 2.0])],
    ids=["connected, none", "connected, one short", "disconnected, one short"],
)
def test_short_lengths_end_in_the_internal_failure(args, capfd):
    error = error_of(lambda: quorvane.layout(*args))
    assert type(error).__bases__ == (BaseException,)
    assert not isinstance(error, Exception)
    assert len(error.args) == 1 and error.args[0]
    diagnostic = capfd.readouterr().err
    assert error.args[0] in diagnostic
    assert re.search(r"\S+:\d+:\d+", diagnostic)


def test_numpy_arrays():
    numpy = pytest.importorskip("numpy")
    expected = bits(quorvane.layout(5, EDGES, LENGTHS, 3))
    for dtype in (numpy.int64, numpy.int32, numpy.uint32, numpy.uint8):
        edges = numpy.array(EDGES, dtype=dtype)
        assert bits(quorvane.layout(numpy.int64(5), edges, numpy.array(LENGTHS), numpy.uint64(3))) == expected
    assert bits(quorvane.layout(5, numpy.array(EDGES), numpy.array(LENGTHS, dtype=numpy.float32), 3)) == expected

    check_error(
        error_of(lambda: quorvane.layout(3, numpy.array([[0, 1, 2]]))), ValueError, "expected a sequence of length 2 (got 3)"
    )
    check_error(error_of(lambda: quorvane.layout(3, numpy.array([0, 1]))), TypeError, not_a_sequence("edges", "int64"))


def allocated_blocks_growth(call, repeats):
    for _ in range(repeats):
        call()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(repeats):
        call()
    gc.collect()
    return sys.getallocatedblocks() - before


LEAK_CALLS = [
    ("success", (5, EDGES, LENGTHS, 3), {}),
    ("binding", (3, []), {"bogus": 1}),
    # A message made afresh on every call, so that a reference leaked to it shows.
    ("renamed", (3, [(0, 1)], [Raises(lambda: TypeError(" ".join(["not", "a", "length"])))]), {}),
    ("unreadable type name", (3, HiddenName()), {}),
    ("conversion", (3, [(0, 1), (1, 2, 3)]), {}),
    ("graph", (3, [(0, 1), (1, 0)]), {}),
]


@pytest.mark.parametrize("args, kwargs", [case[1:] for case in LEAK_CALLS], ids=[case[0] for case in LEAK_CALLS])
def test_no_references_leak(args, kwargs):
    def call():
        try:
            quorvane.layout(*args, **kwargs)
        except Exception:
            pass

    repeats = 3000
    assert allocated_blocks_growth(call, repeats) < repeats // 10


class Shrinks:
    """An index that empties `sequence` from `keep` on when it is converted."""

    def __init__(self, value, sequence, keep):
        self.value, self.sequence, self.keep = value, sequence, keep

    def __index__(self):
        del self.sequence[self.keep :]
        return self.value


@pytest.mark.parametrize("kind", [list, type("ListSubclass", (list,), {})])
def test_lists_changed_while_read(kind):
    # Exact lists are read by index; the result must stay that of the iterator and item access.
    edges = kind([(0, 1), (1, 2), (2, 3)])
    edges[0] = (0, Shrinks(1, edges, 1))
    assert bits(quorvane.layout(4, edges)) == bits(quorvane.layout(4, [(0, 1)]))

    pair = kind([0, 1])
    pair[0] = Shrinks(0, pair, 1)
    check_error(error_of(lambda: quorvane.layout(4, [pair])), IndexError, "list index out of range")
