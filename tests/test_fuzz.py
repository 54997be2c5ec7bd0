"""Generated arguments for `quorvane.layout`.

Whatever the arguments, a call returns two lists of n floats or raises an ordinary exception; the
internal failure (derived from BaseException) is allowed only where the caller broke the contract
or packing met a drawing that is all NaN. A valid graph gives the same bits on every call,
whatever its lengths.

The suite runs a fixed, reproducible set of examples. For a longer, fresh search:

    QUORVANE_FUZZ_EXAMPLES=20000 python -m pytest tests/test_fuzz.py
"""

import decimal
import fractions
import functools
import gc
import math
import os
import struct

import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st

import quorvane
from support import Index, Plain, Real, Seq, bits, internal_failure, optional_module, outcome, sanitized, star_path

numpy = optional_module("numpy")

# For a long run: the number of examples of the argument fuzzing. The other tests scale theirs
# in proportion, so that the costly large graphs stay few.
LONG_RUN = int(os.environ.get("QUORVANE_FUZZ_EXAMPLES", "0"))
SUITE_EXAMPLES = 300


def fuzz_settings(examples):
    return settings(
        max_examples=max(examples, examples * LONG_RUN // SUITE_EXAMPLES),
        deadline=None,
        derandomize=not LONG_RUN,
        database=None,
        suppress_health_check=list(HealthCheck),
    )


@functools.cache
def internal_failures():
    """The internal-failure class, and the message of the failure that packing raises for a
    drawing all in NaN (None if it packs such a drawing)."""
    failure = internal_failure()
    # Hubs with leaves and infinite lengths: the largest level is drawn in NaN; with a second
    # component, packing cannot order the boxes.
    n, edges = star_path(8, 2)
    try:
        quorvane.layout(n + 1, edges, [math.inf] * len(edges))
    except failure as error:
        return failure, str(error)
    return failure, None


# Exceptions that generated objects raised from their hooks during the current call; any of them
# may come out of the call unchanged, including ones that are not an Exception.
RAISED = []


class HookAbort(BaseException):
    pass


HOOK_ERRORS = [ValueError, TypeError, OverflowError, IndexError, KeyError, RuntimeError, ZeroDivisionError, HookAbort]


def hook_error(kind):
    """A `kind` error for a generated object to raise, recorded as one that may come out of the call."""
    error = kind("raised by a generated object")
    RAISED.append(error)
    return error


class Failing:
    """Every conversion hook fails with `kind`."""

    def __init__(self, kind):
        self.kind = kind

    def __index__(self):
        raise hook_error(self.kind)

    def __float__(self):
        raise hook_error(self.kind)

    def __repr__(self):
        return f"Failing({self.kind.__name__})"


class Meddler:
    """An index that first, once, does something to the edge list being read or to the
    interpreter: empties, grows or shortens the list, collects garbage, or draws another layout."""

    def __init__(self, value, action, target):
        self.value, self.action, self.target = value, action, target
        self.done = False

    def meddle(self):
        # Once only: a copy of this object read again later must not grow the list again.
        if self.done:
            return
        self.done = True
        if self.action == "clear":
            del self.target[:]
        elif self.action == "append" and self.target:
            self.target.append(self.target[0])
        elif self.action == "pop" and self.target:
            self.target.pop(0)
        elif self.action == "collect":
            gc.collect()
        elif self.action == "reenter":
            quorvane.layout(3, [(0, 1), (1, 2)], [1.0, 2.0])

    def __index__(self):
        self.meddle()
        return self.value

    def __repr__(self):
        return f"Meddler({self.value!r}, {self.action!r})"


class ListWithOwnIteration(list):
    """Not an exact list: read with the iterator protocol, which here goes backwards."""

    def __iter__(self):
        return iter(self[::-1])


hook_errors = st.sampled_from(HOOK_ERRORS)
odd_ints = st.sampled_from([-1, -(2**31), 2**31, 2**32, 2**32 + 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63) - 1])
wrong_objects = st.sampled_from([None, 1.5, math.nan, "3", b"3", 2j, [1], (), fractions.Fraction(3, 1), decimal.Decimal(3)])


class Faults:
    """Decides, object by object, whether a generated object is made to fail. The rate is drawn
    once per example, so that some calls are clean throughout and reach the library."""

    def __init__(self, draw):
        self.draw = draw
        self.percent = draw(st.sampled_from([0, 0, 0, 1, 3, 10, 50]))

    def __call__(self):
        return self.percent > 0 and self.draw(st.integers(0, 99)) < self.percent


@st.composite
def int_like(draw, values, faulty):
    """An object for an integer argument, and the int it converts to (None when it fails)."""
    if faulty():
        form = draw(st.sampled_from(["failing", "wrong", "Index of wrong", "odd value"]))
        if form == "failing":
            return Failing(draw(hook_errors)), None
        if form == "wrong":
            return draw(wrong_objects), None
        if form == "Index of wrong":
            return Index(draw(st.sampled_from([1.5, "3", None, 2.0**70]))), None
        value = draw(odd_ints)
        return value, value
    value = draw(values)
    form = draw(st.sampled_from(["int", "int", "Index", "numpy", "bool"]))
    if form == "Index":
        return Index(value), value
    if form == "numpy" and numpy is not None:
        for dtype in draw(st.permutations([numpy.int8, numpy.uint16, numpy.int32, numpy.uint32, numpy.int64, numpy.uint64])):
            info = numpy.iinfo(dtype)
            if info.min <= value <= info.max:
                return dtype(value), value
    if form == "bool" and value in (0, 1):
        return bool(value), value
    return value, value


@st.composite
def float_like(draw, faulty):
    """An object for a length."""
    if faulty():
        form = draw(st.sampled_from(["failing", "wrong", "too large", "Real of wrong"]))
        if form == "failing":
            return Failing(draw(hook_errors))
        if form == "wrong":
            return draw(wrong_objects)
        if form == "too large":
            return draw(st.sampled_from([2**1024, -(2**1100), Index(2**1024)]))
        return Real(draw(st.sampled_from([1, "x", None, 2j])))
    form = draw(st.sampled_from(["float", "float", "odd", "int", "Real", "Index", "numpy", "exact"]))
    if form == "float":
        return draw(st.floats(allow_nan=True, allow_infinity=True))
    if form == "odd":
        return draw(st.sampled_from([0.0, -0.0, 5e-324, 1e-45, 1e-30, 3.4028235e38, 3.5e38, 1e308, math.inf, -math.inf, math.nan, -1.0]))
    if form == "int":
        return draw(st.one_of(st.integers(-10, 10), st.integers(-(2**1000), 2**1000)))
    if form == "Real":
        return Real(draw(st.floats()))
    if form == "Index":
        return Index(draw(st.integers(-(2**100), 2**100)))
    if form == "numpy" and numpy is not None:
        dtype = draw(st.sampled_from([numpy.float16, numpy.float32, numpy.float64, numpy.longdouble]))
        return dtype(draw(st.floats(width=16)))
    if form == "exact":
        return fractions.Fraction(draw(st.integers(-100, 100)), draw(st.integers(1, 7)))
    return 1.0


@st.composite
def sequence_of(draw, items, faulty):
    """`items` in some sequence form, or in a form that is refused or fails."""
    if faulty():
        form = draw(st.sampled_from(["refused", "Seq"]))
        if form == "Seq":
            length = draw(st.one_of(st.just(len(items)), st.integers(-3, 2**62), hook_errors, st.just("2")))
            item_access = draw(st.one_of(st.just("ok"), hook_errors))
            stop = st.tuples(st.integers(0, max(len(items), 1)), hook_errors)
            iteration = draw(st.one_of(st.just("ok"), st.just("not an iterator"), stop))
            failing_length, failing_iteration = isinstance(length, type), isinstance(iteration, tuple)
            return Seq(
                list(items),
                length=None if failing_length else length,
                length_error=functools.partial(hook_error, length) if failing_length else None,
                item_error=None if item_access == "ok" else functools.partial(hook_error, item_access),
                fail_after=iteration[0] if failing_iteration else None,
                iteration_error=functools.partial(hook_error, iteration[1]) if failing_iteration else None,
                iterator=iteration != "not an iterator",
            )
        refused = [
            lambda: "".join(map(str, items)) or "01",
            lambda: {0, 1},
            lambda: {0: 1},
            lambda: (item for item in items),
            lambda: None,
            lambda: len(items),
            lambda: memoryview(b"\x00\x01"),
        ]
        return draw(st.sampled_from(refused))()
    form = draw(st.sampled_from(["list", "list", "tuple", "Seq", "subclass", "numpy", "bytes"]))
    if form == "tuple":
        return tuple(items)
    if form == "Seq":
        # Only the length is wrong, which the module may use for sizing alone.
        return Seq(list(items), length=draw(st.sampled_from([len(items), 0, 2**62])))
    if form == "subclass":
        return ListWithOwnIteration(items)
    if form == "numpy" and numpy is not None and all(type(item) in (int, float) for item in items):
        dtype = draw(st.sampled_from([None, numpy.int64, numpy.uint32, numpy.float64, numpy.float32, object]))
        try:
            return numpy.array(items, dtype=dtype)
        except (OverflowError, ValueError, TypeError):
            return list(items)
    if form == "bytes" and all(type(item) is int and 0 <= item < 256 for item in items):
        return draw(st.sampled_from([bytes, bytearray]))(items)
    return list(items)


class Arguments:
    """The positional and keyword arguments of one call, with what is known about them."""

    def __init__(self):
        self.args, self.kwargs = [], {}
        self.n_nodes = None  # the node count, when it converts
        self.endpoints = []  # per edge, the two ints (None when unknown)
        self.n_lengths = None  # the number of lengths, when given and known
        self.meddled = False

    def __repr__(self):
        return f"layout(*{self.args!r}, **{self.kwargs!r})"


@st.composite
def arguments(draw):
    faulty = Faults(draw)
    call = Arguments()
    # Never a valid count beyond 14: a call with billions of nodes would only test the memory.
    n_obj, call.n_nodes = draw(int_like(st.integers(0, 14), faulty))
    if call.n_nodes is not None and 14 < call.n_nodes < 2**32:
        n_obj, call.n_nodes = 2**32, 2**32
    n = call.n_nodes if call.n_nodes is not None and 0 <= call.n_nodes <= 14 else 8
    node = st.integers(0, n - 1) if n else st.just(0)
    pairs = draw(st.lists(st.tuples(node, node), max_size=14, unique_by=lambda p: (min(p), max(p))))

    edges = []
    for pair in pairs:
        shape = draw(st.sampled_from(["short", "long", "not a sequence", "repeat", "beyond"])) if faulty() else "pair"
        if shape == "not a sequence":
            edges.append(draw(st.sampled_from([3, None, 1.5, {0, 1}])))
            call.endpoints.append(None)
            continue
        if shape == "repeat" and call.endpoints and call.endpoints[-1] and None not in call.endpoints[-1]:
            pair = call.endpoints[-1][::-1]
        elif shape == "beyond":
            pair = (pair[0], n + draw(st.integers(0, 2)))
        elif shape in ("short", "long"):
            pair = pair[: draw(st.integers(0, 1))] if shape == "short" else pair + (0,) * draw(st.integers(1, 2))
        ends = [draw(int_like(st.just(value), faulty)) for value in pair]
        edges.append(draw(sequence_of([obj for obj, _ in ends], faulty)))
        call.endpoints.append(tuple(value for _, value in ends) if len(ends) == 2 else None)
    if edges and draw(st.integers(0, 9)) == 0:
        # One object that changes the edge list, or the interpreter, while the list is read.
        action = draw(st.sampled_from(["clear", "append", "pop", "collect", "reenter"]))
        edges.insert(draw(st.integers(0, len(edges))), (0, Meddler(0, action, edges)))
        call.endpoints.insert(0, None)
        call.meddled = True
    # The list itself when an item changes it, so that the change is seen while it is read.
    edges_obj = edges if call.meddled else draw(sequence_of(edges, faulty))

    values = [n_obj, edges_obj]
    if draw(st.booleans()):
        lengths = [draw(float_like(faulty)) for _ in range(draw(st.integers(0, 16)))]
        lengths_obj = draw(st.one_of(sequence_of(lengths, faulty), st.just(None)))
        if lengths_obj is not None:
            call.n_lengths = len(lengths)
        values.append(lengths_obj)
    if draw(st.booleans()):
        if len(values) == 2:
            values.append(None)
        seed_obj, _ = draw(int_like(st.integers(0, 2**64 - 1), faulty))
        values.append(seed_obj)

    names = ["n_nodes", "edges", "lengths", "random_seed"]
    n_positional = draw(st.integers(0, len(values)))
    call.args = values[:n_positional]
    call.kwargs = {names[i]: values[i] for i in range(n_positional, len(values))}
    if faulty():
        binding = draw(st.sampled_from(["extra positional", "unknown keyword", "repeated", "missing"]))
        if binding == "extra positional":
            call.args = values + [None] * (5 - len(values))
            call.kwargs = {}
        elif binding == "unknown keyword":
            call.kwargs["seed"] = 1
        elif binding == "repeated" and call.args:
            call.kwargs[names[0]] = call.args[0]
        elif binding == "missing":
            call.kwargs.pop("edges", None)
            call.args = call.args[:1]
    return call


def components(n_nodes, endpoints):
    parent = list(range(n_nodes))

    def root(v):
        while parent[v] != v:
            parent[v] = parent[parent[v]]
            v = parent[v]
        return v

    for a, b in endpoints:
        parent[root(a)] = root(b)
    return len({root(v) for v in range(n_nodes)})


def check_result(result, n_nodes):
    assert type(result) is tuple and len(result) == 2
    for coordinates in result:
        assert type(coordinates) is list
        assert n_nodes is None or len(coordinates) == n_nodes
        for value in coordinates:
            assert type(value) is float
            if not math.isnan(value):
                assert struct.unpack("<f", struct.pack("<f", value))[0] == value
    assert len(result[0]) == len(result[1])


def check_failure(error, call):
    """An exception from a call must be ordinary, a hook's own, or an allowed internal failure."""
    if any(error is raised for raised in RAISED):
        return
    assert not isinstance(error, SystemError), f"the module misused the C API: {error!r}"
    if isinstance(error, Exception):
        str(error)  # an exception whose text cannot be made would be a fault of its own
        return
    failure, nan_height = internal_failures()
    assert type(error) is failure, f"unexpected {type(error).__name__}: {error}"
    known = not call.meddled and call.n_nodes is not None and None not in call.endpoints
    if not known:
        return
    if call.n_lengths is not None and call.n_lengths < len(call.endpoints):
        return
    assert str(error) == nan_height and components(call.n_nodes, call.endpoints) >= 2, str(error)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@fuzz_settings(SUITE_EXAMPLES)
@given(arguments())
def test_any_arguments_give_a_result_or_an_ordinary_exception(call):
    RAISED.clear()
    try:
        result = quorvane.layout(*call.args, **call.kwargs)
    except BaseException as error:  # noqa: B036 - every outcome is judged below
        event(type(error).__name__)
        check_failure(error, call)
        return
    finally:
        RAISED.clear()
    event("result")
    check_result(result, call.n_nodes)


ODD_LENGTHS = [1.0, 0.5, 0.0, -0.0, -1.0, 5e-324, 1e-45, 1e-30, 1e30, 3.4028235e38, 1e300, math.inf, -math.inf, math.nan]


@st.composite
def graphs_with_odd_lengths(draw, sizes, connected=False):
    """A valid graph (self-loops, dense parts, isolated nodes) and lengths that may be anything."""
    n = draw(sizes)
    pairs = set()
    if connected:
        # A random tree under the other edges, so that the whole graph is one drawing.
        pairs |= {(draw(st.integers(0, v - 1)), v) for v in range(1, n)}
    if n and draw(st.booleans()):
        # A dense core: every pair among the first k nodes.
        k = draw(st.integers(1, min(n, 12)))
        pairs |= {(a, b) for a in range(k) for b in range(a + 1, k)}
    if n:
        pair = st.tuples(st.integers(0, n - 1), st.integers(0, n - 1)).map(lambda p: (min(p), max(p)))
        pairs |= draw(st.sets(pair, max_size=2 * n))
    edges = [draw(st.sampled_from([(a, b), (b, a)])) for a, b in sorted(pairs)]
    edges = draw(st.permutations(edges))
    lengths = None
    mode = draw(st.sampled_from(["none", "one value", "mixed", "plain"]))
    if mode == "one value":
        lengths = [draw(st.sampled_from(ODD_LENGTHS))] * len(edges)
    elif mode == "mixed":
        lengths = [draw(st.sampled_from(ODD_LENGTHS)) for _ in edges]
    elif mode == "plain":
        lengths = [draw(st.floats(0.01, 10)) for _ in edges]
    if lengths is not None and draw(st.integers(0, 5)) == 0:
        lengths = lengths + [draw(st.sampled_from(ODD_LENGTHS))]
    seed = draw(st.one_of(st.none(), st.integers(0, 2**64 - 1)))
    return n, edges, lengths, seed


def graph_outcome(n, edges, lengths, seed):
    try:
        result = quorvane.layout(n, edges, lengths, seed)
    except BaseException as error:  # noqa: B036
        failure, nan_height = internal_failures()
        assert type(error) is failure and str(error) == nan_height, repr(error)
        assert components(n, edges) >= 2
        return "unpackable"
    check_result(result, n)
    return bits(result)


@fuzz_settings(150)
@given(graphs_with_odd_lengths(st.integers(0, 40)))
def test_small_graphs_with_odd_lengths_repeat_bit_for_bit(graph):
    assert graph_outcome(*graph) == graph_outcome(*graph)


@fuzz_settings(8)
@given(graphs_with_odd_lengths(st.integers(150, 220), connected=True))
def test_large_graphs_with_odd_lengths_repeat_bit_for_bit(graph):
    assert graph_outcome(*graph) == graph_outcome(*graph)


DTYPES = ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", ">i4", ">u8", "f2", "f4", "f8", ">f8", "g", "?", "O", "c16"]


@st.composite
def odd_arrays(draw, shapes, values):
    """Arrays of any dtype and shape, possibly strided, reversed, transposed or broadcast."""
    dtype = numpy.dtype(draw(st.sampled_from(DTYPES)))
    shape = draw(shapes)
    count = int(numpy.prod(shape))
    data = draw(st.lists(values, min_size=count, max_size=count))
    with numpy.errstate(all="ignore"):
        try:
            array = numpy.array(data, dtype=object).astype(dtype).reshape(shape)
        except (OverflowError, ValueError, TypeError):
            assume(False)
    view = draw(st.sampled_from(["as is", "every other", "reversed", "transposed", "fortran", "broadcast", "read-only"]))
    if view == "every other" and array.ndim:
        array = numpy.repeat(array, 2, axis=0)[::2]
    elif view == "reversed" and array.ndim:
        array = array[::-1]
    elif view == "transposed":
        array = array.T
    elif view == "fortran":
        array = numpy.asfortranarray(array)
    elif view == "broadcast" and array.ndim and array.shape[0]:
        array = numpy.broadcast_to(array[:1], (draw(st.integers(0, 6)),) + array.shape[1:])
    elif view == "read-only":
        array = array.copy()
        array.setflags(write=False)
    return array


edge_shapes = st.sampled_from([(0, 2), (1, 2), (3, 2), (6, 2), (2, 3), (3, 1), (4,), (0,), (), (3, 2, 1), (2, 2, 2)])
length_shapes = st.sampled_from([(0,), (2,), (3,), (5,), (3, 1), (), (1, 3)])


@pytest.mark.skipif(numpy is None, reason="numpy is not installed")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@fuzz_settings(200)
@given(
    n_nodes=st.integers(0, 8),
    edges=odd_arrays(edge_shapes, st.one_of(st.integers(-2, 9), odd_ints)),
    lengths=st.one_of(st.none(), odd_arrays(length_shapes, st.one_of(st.floats(), st.integers(-(2**64), 2**64)))),
)
def test_arrays_give_what_reading_them_item_by_item_gives(n_nodes, edges, lengths):
    plain_lengths = None if lengths is None else lengths.view(Plain)
    expected = outcome(lambda: quorvane.layout(n_nodes, edges.view(Plain), plain_lengths, 5))
    assert outcome(lambda: quorvane.layout(n_nodes, edges, lengths, 5)) == expected


@pytest.mark.skipif(sanitized(), reason="AddressSanitizer ends the process on a failed allocation")
def test_a_graph_too_large_for_memory_raises_memory_error():
    with pytest.raises(MemoryError):
        quorvane.layout(2**32 - 1, [])
