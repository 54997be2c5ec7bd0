"""Coverage-guided fuzzer of the Python binding, on atheris.

Bytes become the arguments of one call of `quorvane.layout`: nested sequences, numpy arrays of odd
dtypes, shapes, strides and byte orders, objects whose conversion hooks raise, lie or change the
list being read, huge and negative integers, bools and None, bound by position or by keyword.
Every call must return two lists of floats or raise an exception that the module's surface allows;
the arguments' reference counts must be unchanged afterwards; and where the arguments hold no
state, the same call with every container read item by item (no fast path for exact lists, tuples
and arrays) must give the same outcome, bit for bit.

Run with scripts/fuzz.sh, which builds the module with the sanitizers and libFuzzer's coverage and
preloads the runtime; the arguments after the corpus folders are libFuzzer's.
"""

import fractions
import functools
import gc
import math
import struct
import sys

import atheris
import numpy

import quorvane

# The node count stays small: the core fuzzer covers large graphs, this one the conversions.
MAX_NODES = 16
MAX_ITEMS = 20
PARAMETERS = ("n_nodes", "edges", "lengths", "random_seed")
# Exceptions that the conversion or the graph check may raise, besides those of the hooks.
ORDINARY = (TypeError, ValueError, OverflowError, IndexError, MemoryError)


class Finding(AssertionError):
    pass


class HookError(Exception):
    pass


class HookAbort(BaseException):
    """Raised by a hook; not an Exception, so that only a catch-all would swallow it."""


class Call:
    """What is known of one call's arguments while they are made."""

    def __init__(self):
        self.raised = []  # exceptions the hooks raised, which may come out unchanged
        self.stateful = False  # a hook changes something, so a second call may differ
        self.objects = []  # objects made for the call, whose reference counts are checked
        self.restore = None  # puts back what a hook changed, for the reference counts

    def keep(self, obj):
        # Shared objects (the empty tuple, cached bytes) change their counts with anything else.
        if sys.getrefcount(obj) < 1000 and not (isinstance(obj, (tuple, bytes)) and len(obj) <= 1):
            self.objects.append(obj)
        return obj

    def fail(self, fdp):
        error = (HookError, HookAbort, TypeError, ValueError, OverflowError)[fdp.ConsumeIntInRange(0, 4)]("hook")
        self.raised.append(error)
        return error


class Hooked:
    """Gives `value` from its conversion hook, or raises `fault` there."""

    def __init__(self, value, fault=None):
        self.value, self.fault = value, fault

    def convert(self):
        if self.fault is not None:
            raise self.fault
        return self.value


class Index(Hooked):
    def __index__(self):
        return self.convert()


class Real(Hooked):
    def __float__(self):
        return self.convert()


class Meddler:
    """An integer whose conversion changes the list being read, or runs the collector."""

    def __init__(self, target, action):
        self.target, self.action = target, action

    def __index__(self):
        if self.action == 0:
            self.target.clear()
        elif self.action == 1:
            self.target.append((0, 0))
        elif self.action == 2 and self.target:
            self.target.pop()
        elif self.action == 3:
            self.target[:] = self.target[::-1]
        else:
            gc.collect()
        return 0


class Seq:
    """A sequence whose length, item access and iteration may raise or lie."""

    def __init__(self, items, length, getitem_fault, iter_mode, fault):
        self.items, self.length, self.getitem_fault = items, length, getitem_fault
        self.iter_mode, self.fault = iter_mode, fault

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        if self.getitem_fault is not None:
            raise self.getitem_fault
        return self.items[i]

    def __iter__(self):
        if self.iter_mode == 0:
            return iter(self.items)
        if self.iter_mode == 1:
            return 0  # not an iterator
        if self.iter_mode == 2:
            raise self.fault
        return self._stop_early()

    def _stop_early(self):
        yield from self.items[: len(self.items) // 2]
        raise self.fault


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class Plain(numpy.ndarray):
    """The same data as an array type the module does not know, so it is read item by item."""


def plain(obj, depth):
    """The same argument read without the fast paths for exact lists, tuples and arrays, down to
    `depth` levels of sequences: only those that the module reads as sequences, since the other
    values' type names may show in error texts."""
    if depth == 0:
        return obj
    if type(obj) is list:
        return ListSub(plain(item, depth - 1) for item in obj)
    if type(obj) is tuple:
        return TupleSub(plain(item, depth - 1) for item in obj)
    if type(obj) is numpy.ndarray:
        return obj.view(Plain)
    return obj


DTYPES = ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", ">i4", "<i8", ">u8", "=i2", "f2", "f4", "f8", ">f4", ">f8", "g", "?", "O", "c8", "V8", "U2", "M8[s]"]


def array_of(fdp, call, values, two_d):
    """`values` as an array of some dtype and memory order, possibly a view with odd strides."""
    dtype = numpy.dtype(DTYPES[fdp.ConsumeIntInRange(0, len(DTYPES) - 1)])
    try:
        with numpy.errstate(all="ignore"):
            array = numpy.array(values, dtype=object).astype(dtype)
    except Exception:  # noqa: BLE001 - a dtype that cannot hold the values
        return call.keep(list(values))
    if two_d and array.ndim == 1 and array.size % 2 == 0:
        array = array.reshape(-1, 2)
    view = fdp.ConsumeIntInRange(0, 9)
    if view == 1 and array.ndim:
        array = numpy.repeat(array, 2, axis=0)[::2]
    elif view == 2 and array.ndim:
        array = array[::-1]
    elif view == 3:
        array = array.T
    elif view == 4:
        array = numpy.asfortranarray(array)
    elif view == 5 and array.ndim and array.shape[0]:
        array = numpy.broadcast_to(array[:1], (fdp.ConsumeIntInRange(0, 6),) + array.shape[1:])
    elif view == 6:
        array = array.copy()
        array.setflags(write=False)
    elif view == 7:
        array = array.reshape(array.shape + (1,))
    elif view == 8 and array.ndim:
        array = array[..., None][..., 0]
    return call.keep(array)


def integer(fdp, call, value, low, high):
    """`value`, or some other integer-like object, as an argument or an endpoint."""
    kind = fdp.ConsumeIntInRange(0, 15)
    if kind <= 5:
        return value
    if kind == 6:
        return bool(value & 1)
    if kind == 7:
        scalar = (numpy.int8, numpy.uint16, numpy.int32, numpy.uint64, numpy.int64, numpy.float64, numpy.bool_)
        try:
            return call.keep(scalar[fdp.ConsumeIntInRange(0, len(scalar) - 1)](value))
        except OverflowError:
            return value
    if kind == 8:
        return call.keep(Index(value))
    if kind == 9:
        return call.keep(Index(0, call.fail(fdp)))
    if kind == 10:
        # `__index__` that lies about its type: a float, a str, an int subclass.
        return call.keep(Index((1.5, "3", True, None)[fdp.ConsumeIntInRange(0, 3)]))
    if kind == 11:
        return fdp.PickValueInList([-1, -(2**31), 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**64), 10**30, low, high])
    if kind == 12:
        return fdp.ConsumeIntInRange(-(2**70), 2**70)
    if kind == 13:
        return fdp.PickValueInList([None, 1.0, "1", b"1", 1j, fractions.Fraction(1, 2), [1]])
    if kind == 14:
        return call.keep(Real(float(value)))
    return value


def real(fdp, call):
    """An edge length in some form that `float()` may or may not accept."""
    value = fdp.PickValueInList(
        [1.0, 0.5, 2.0, 0.0, -0.0, -1.0, 5e-324, 1e-45, 1e-40, 1e-30, 1e30, 3.4028235e38, 3.5e38, 1e300, math.inf, -math.inf, math.nan]
    )
    kind = fdp.ConsumeIntInRange(0, 11)
    if kind <= 4:
        return value
    if kind == 5:
        return fdp.ConsumeRegularFloat()
    if kind == 6:
        return call.keep(Real(value))
    if kind == 7:
        return call.keep(Real(0.0, call.fail(fdp)))
    if kind == 8:
        # `__float__` that returns no float, or an index-only object.
        if fdp.ConsumeBool():
            return call.keep(Real((1, "1", None)[fdp.ConsumeIntInRange(0, 2)]))
        return call.keep(Index(fdp.ConsumeIntInRange(-(2**70), 2**70)))
    if kind == 9:
        scalar = (numpy.float16, numpy.float32, numpy.longdouble, numpy.int64, numpy.complex64)
        try:
            with numpy.errstate(all="ignore"):
                return call.keep(scalar[fdp.ConsumeIntInRange(0, len(scalar) - 1)](value))
        except (OverflowError, ValueError):
            return value
    if kind == 10:
        return fdp.PickValueInList([True, 10**400, -(10**400), fractions.Fraction(1, 3), None, "1.0"])
    return fdp.ConsumeIntInRange(-(2**64), 2**64)


def is_plain(item):
    """Whether numpy can read the item without running a hook."""
    if type(item) in (list, tuple):
        return all(type(value) in (int, float, bool) for value in item)
    return type(item) in (int, float, bool)


def sequence(fdp, call, items, two_d):
    """`items` in some sequence form, or in a form that is refused or fails."""
    kind = fdp.ConsumeIntInRange(0, 15)
    if kind <= 4:
        return call.keep(list(items))
    if kind <= 6:
        return call.keep(tuple(items))
    if kind == 7 and all(is_plain(item) for item in items):
        return array_of(fdp, call, items, two_d)
    if kind == 8:
        length = fdp.PickValueInList([len(items), 0, 1, 2, 2**62, -1, None])
        if length is None:
            length = call.fail(fdp)
        getitem_fault = call.fail(fdp) if fdp.ConsumeIntInRange(0, 3) == 0 else None
        iter_mode = fdp.ConsumeIntInRange(0, 3)
        fault = call.fail(fdp) if iter_mode >= 2 else None
        return call.keep(Seq(list(items), length, getitem_fault, iter_mode, fault))
    if kind == 9 and all(type(item) is int and 0 <= item < 256 for item in items):
        return call.keep((bytes, bytearray)[fdp.ConsumeIntInRange(0, 1)](items))
    if kind == 10:
        return fdp.PickValueInList(["01", set(items) if all(isinstance(i, int) for i in items) else {0}, {0: 1}, None, 3, memoryview(b"\x00\x01"), range(len(items))])
    if kind == 11:
        return call.keep(ListSub(items))
    if kind == 12:
        return call.keep(iter(items))  # an iterator: not a sequence
    return call.keep(list(items))


def arguments(fdp, call):
    """The four values of one call; None for an omitted lengths or seed."""
    n = fdp.ConsumeIntInRange(0, MAX_NODES)
    n_obj = integer(fdp, call, n, -1, 2**32)
    node_count = max(n, 1)
    edges = []
    for _ in range(fdp.ConsumeIntInRange(0, MAX_ITEMS)):
        a = fdp.ConsumeIntInRange(0, node_count)  # one past the last node now and then
        b = fdp.ConsumeIntInRange(0, node_count)
        shape = fdp.ConsumeIntInRange(0, 9)
        ends = [integer(fdp, call, a, -1, 2**32), integer(fdp, call, b, -1, 2**32)]
        if shape == 7:
            ends = ends[: fdp.ConsumeIntInRange(0, 1)]
        elif shape == 8:
            ends = ends + [0] * fdp.ConsumeIntInRange(1, 2)
        if shape == 9:
            edges.append(fdp.PickValueInList([3, None, 1.5, {0, 1}, "01", b"\x00\x01"]))
        else:
            edges.append(sequence(fdp, call, ends, False))
    if edges and fdp.ConsumeIntInRange(0, 15) == 0:
        # An endpoint whose conversion changes the very list being read.
        call.stateful = True
        edges.insert(fdp.ConsumeIntInRange(0, len(edges)), call.keep((0, Meddler(edges, fdp.ConsumeIntInRange(0, 4)))))
        edges_obj = call.keep(edges)
        original = list(edges)
        call.restore = lambda: edges.__setitem__(slice(None), original)
    else:
        edges_obj = sequence(fdp, call, edges, True)

    lengths_obj = None
    if fdp.ConsumeBool():
        count = len(edges) + fdp.ConsumeIntInRange(-3, 2)
        lengths_obj = sequence(fdp, call, [real(fdp, call) for _ in range(max(count, 0))], False)
    seed_obj = None
    if fdp.ConsumeBool():
        seed = fdp.PickValueInList([0, 1, 42, 2**63, 2**64 - 1, fdp.ConsumeIntInRange(0, 2**64 - 1)])
        seed_obj = integer(fdp, call, seed, -1, 2**64)
    return [n_obj, edges_obj, lengths_obj, seed_obj]


def bind(fdp, values):
    """Positional and keyword arguments for the values, sometimes bound wrongly."""
    given = 2 + (values[2] is not None or values[3] is not None) + (values[3] is not None)
    values = values[:given]
    n_positional = fdp.ConsumeIntInRange(0, given)
    args = values[:n_positional]
    kwargs = {PARAMETERS[i]: values[i] for i in range(n_positional, given)}
    fault = fdp.ConsumeIntInRange(0, 15)
    if fault == 0:
        args = values + [None] * fdp.ConsumeIntInRange(1, 3)
    elif fault == 1:
        kwargs["seed"] = 1
    elif fault == 2 and args:
        kwargs[PARAMETERS[0]] = args[0]
    elif fault == 3:
        kwargs.pop("edges", None)
        args = args[:1]
    return args, kwargs


def outcome(args, kwargs):
    """The result's bits, or the exception; never holds on to the exception's traceback."""
    try:
        result = quorvane.layout(*args, **kwargs)
    except BaseException as error:  # noqa: B036 - every outcome is judged
        error.__traceback__ = None
        return error
    return result


def bits(result):
    return [struct.pack("<f", value) for value in result[0] + result[1]]


def judge_result(result, args, kwargs):
    if type(result) is not tuple or len(result) != 2 or any(type(axis) is not list for axis in result):
        raise Finding(f"not a tuple of two lists: {result!r}")
    if len(result[0]) != len(result[1]):
        raise Finding("lists of different lengths")
    n = kwargs.get("n_nodes", args[0] if args else None)
    if type(n) is int and len(result[0]) != n:
        raise Finding(f"{len(result[0])} positions for {n} nodes")
    for value in result[0] + result[1]:
        if type(value) is not float:
            raise Finding(f"a coordinate of type {type(value).__name__}")
        if value == value and struct.unpack("<f", struct.pack("<f", value))[0] != value:
            raise Finding(f"a coordinate that is no f32: {value!r}")


# The module reports each internal failure on standard error. Where the fuzzer asked for them, the
# reports are followed by this line, so that they do not read as faults; fuzz/quiet_expected.awk
# drops the reports and the line and counts them.
EXPECTED = "quorvane fuzz: the internal failures reported above were expected: the arguments broke the contract"


def mark_expected():
    print(EXPECTED, file=sys.stderr, flush=True)


@functools.cache
def internal_failures():
    """The internal-failure class, and the text of the failure of packing a drawing all in NaN."""
    try:
        quorvane.layout(3, [(0, 1), (1, 2)], [])
    except BaseException as error:  # noqa: B036
        failure = type(error)
    # Hubs joined in a path, each with two leaves, and infinite lengths: the drawing is all NaN;
    # with an isolated node beside it, packing cannot order the boxes.
    edges = [(h, h + 1) for h in range(7)] + [(h, 8 + 2 * h + k) for h in range(8) for k in range(2)]
    try:
        quorvane.layout(25, edges, [math.inf] * len(edges))
    except failure as error:
        return failure, str(error)
    finally:
        mark_expected()
    return failure, None


def judge_error(error, call):
    if any(error is raised for raised in call.raised):
        return
    if isinstance(error, SystemError):
        raise Finding(f"the module misused the C API: {error!r}")
    if isinstance(error, ORDINARY):
        str(error)  # an exception whose text cannot be made would be a fault of its own
        return
    failure, nan_height = internal_failures()
    if type(error) is failure:
        # Allowed where the caller broke the contract (fewer lengths than edges) or packing met a
        # drawing all in NaN; the C++ fuzzer tells the cases apart, here the arguments may lie.
        if str(error).startswith("index out of bounds") or str(error) == nan_height:
            return
        raise Finding(f"internal failure: {error}")
    raise Finding(f"unexpected {type(error).__name__}: {error}")


def same(first, second):
    if isinstance(first, BaseException) or isinstance(second, BaseException):
        if not (isinstance(first, BaseException) and isinstance(second, BaseException)):
            return False
        return type(first) is type(second) and str(first) == str(second)
    return bits(first) == bits(second)


def drop_tracebacks(errors):
    """Frees the frames that raised exceptions keep, which hold references to the hooks."""
    seen = set()
    while errors:
        error = errors.pop()
        if error is None or id(error) in seen:
            continue
        seen.add(id(error))
        error.__traceback__ = None
        errors += [error.__cause__, error.__context__]


def refcounts(objects):
    return [sys.getrefcount(obj) for obj in objects]


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    call = Call()
    values = arguments(fdp, call)
    args, kwargs = bind(fdp, values)
    # No collection between the two counts but the one a hook may ask for: it would free the
    # garbage of earlier inputs, which may hold references to shared objects such as numpy's bools.
    if call.stateful:
        gc.collect()
    gc.disable()
    before = refcounts(call.objects)
    first = outcome(args, kwargs)
    if isinstance(first, BaseException):
        judge_error(first, call)
    else:
        judge_result(first, args, kwargs)
    drop_tracebacks(call.raised + [first if isinstance(first, BaseException) else None])
    if call.restore is not None:
        call.restore()
    after = refcounts(call.objects)
    gc.enable()
    if after != before:
        changed = [(type(obj).__name__, b, a) for obj, b, a in zip(call.objects, before, after) if a != b]
        raise Finding(f"reference counts changed: {changed}")

    # The module still works after whatever the call and its hooks did.
    if quorvane.layout(1, []) != ([0.0], [0.0]):
        raise Finding("a plain call fails after this one")

    if not call.stateful:
        # Edges are sequences of sequences, lengths a sequence.
        depth = {"edges": 2, "lengths": 1}
        plain_args = [plain(value, depth.get(name, 0)) for name, value in zip(PARAMETERS, args)]
        plain_args += args[len(PARAMETERS) :]
        plain_kwargs = {name: plain(value, depth.get(name, 0)) for name, value in kwargs.items()}
        second = outcome(plain_args, plain_kwargs)
        if not same(first, second):
            raise Finding(f"fast path gave {first!r}, item by item gave {second!r}")

    # Every judgement held: an internal failure of this input was one the arguments asked for.
    if isinstance(first, BaseException) and type(first) is internal_failures()[0]:
        mark_expected()


# The argument makers' own branches count as coverage too, so that a new shape of argument is
# kept even when the module reads it along known paths.
for function in (array_of, integer, real, sequence, arguments, bind, test_one_input):
    globals()[function.__name__] = atheris.instrument_func(function)


def main():
    # Hooks that return an int subclass from __index__ are deprecated, not wrong.
    import warnings

    warnings.simplefilter("ignore")
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
