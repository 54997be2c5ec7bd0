"""A hundred thousand calls of every outcome leave no reference and no memory behind: results,
binding and conversion errors, graph errors, internal failures and interrupted calls."""

import ctypes
import gc
import math
import signal
import sys

import pytest

import quorvane
from support import HiddenName, Index, Raises, Real, Seq, grid_edges, internal_failure, optional_module, sanitized, star_path

numpy = optional_module("numpy")

N_CALLS = 100_000

# Heap growth allowed over all the calls: far below one small allocation per failing call.
HEAP_TOLERANCE = 64 * 1024
BLOCK_TOLERANCE = 500


def heap_in_use():
    """Bytes of C heap in use, from AddressSanitizer's allocator or from glibc; None if neither."""
    process = ctypes.CDLL(None)
    try:
        allocated = process.__sanitizer_get_current_allocated_bytes
    except AttributeError:
        pass
    else:
        allocated.restype = ctypes.c_size_t
        return allocated()
    try:
        mallinfo2 = process.mallinfo2
    except AttributeError:
        return None

    class Mallinfo2(ctypes.Structure):
        _fields_ = [
            (name, ctypes.c_size_t)
            for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")
        ]

    mallinfo2.restype = Mallinfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def fresh_int(value):
    """An int object of its own, not one of the interpreter's shared small ints, so that a
    reference leaked to it shows in its count."""
    return int(str(value)) if -5 <= value <= 256 else value + 0


def hook_error(kind, with_cause=False):
    """Makes `kind` errors whose message (and cause, when asked) is made afresh each time, so that
    a reference leaked to one shows."""

    def make():
        error = kind(" ".join(["raised", "by", "a", "hook"]))
        if with_cause:
            error.__cause__ = LookupError(" ".join(["the", "cause"]))
        return error

    return make


def make_cases():
    """(name, positional arguments, keyword arguments, the exception type expected or None)."""
    internal = internal_failure()
    edges = [(0, 1), (1, 2), (3, 4)]
    lengths = [fresh_int(1) * 1.0, 2.5, 0.75]
    # Nodes 300 to 309 joined in a path among isolated nodes: endpoints that are ints of their own.
    far_edges = [(fresh_int(300 + i), fresh_int(301 + i)) for i in range(9)]
    collapsing_n, collapsing_edges = star_path(8, 2)
    cases = [
        ("result", (5, edges, lengths, fresh_int(10**18)), {}, None),
        ("result, keywords and index objects", (), {"n_nodes": Index(fresh_int(320)), "edges": far_edges, "lengths": [Real(1.5)] * 9, "random_seed": Index(fresh_int(7))}, None),
        ("result, failing length query", (5, Seq(edges, length_error=hook_error(ValueError))), {}, None),
        ("result, no edges", (fresh_int(3), []), {}, None),
        ("too many positional", (1, 2, 3, 4, 5), {}, TypeError),
        ("unknown keyword", (3, edges), {"seed": 1}, TypeError),
        ("repeated argument", (3, edges), {"n_nodes": 3}, TypeError),
        ("missing argument", (3,), {}, TypeError),
        ("n_nodes negative", (fresh_int(-1000), edges), {}, OverflowError),
        ("n_nodes beyond C long", (2**70, edges), {}, OverflowError),
        ("n_nodes float", (3.5, edges), {}, TypeError),
        ("n_nodes hook TypeError with cause", (Raises(hook_error(TypeError, with_cause=True)), edges), {}, TypeError),
        ("n_nodes hook ValueError", (Raises(hook_error(ValueError)), edges), {}, ValueError),
        ("edges str", (3, "01"), {}, ValueError),
        ("edges set", (3, {(0, 1)}), {}, TypeError),
        ("edges type without a name", (3, HiddenName()), {}, TypeError),
        ("edge not a sequence", (3, [(0, 1), 7]), {}, TypeError),
        ("edge of three", (3, [(0, 1), (0, 1, 2)]), {}, ValueError),
        ("edge length fails", (3, [Seq([0, 1], length_error=hook_error(KeyError))]), {}, KeyError),
        ("edge item fails", (3, [Seq([0, 1], item_error=hook_error(IndexError))]), {}, IndexError),
        ("endpoint 2**32", (3, [(0, 1), (fresh_int(2**32), 1)]), {}, OverflowError),
        ("endpoint float", (3, [(0, 1.5)]), {}, TypeError),
        ("endpoint hook", (3, [(0, Raises(hook_error(ZeroDivisionError)))]), {}, ZeroDivisionError),
        ("iteration fails", (5, Seq(edges, fail_after=2)), {}, RuntimeError),
        ("not an iterator", (5, Seq(edges, iterator=False)), {}, TypeError),
        ("lengths str", (5, edges, "1"), {}, ValueError),
        ("lengths float", (5, edges, 1.5), {}, TypeError),
        ("length None", (5, edges, [1.0, None]), {}, TypeError),
        ("length hook", (5, edges, [Raises(hook_error(TypeError))]), {}, TypeError),
        ("length too large", (5, edges, [10**400]), {}, OverflowError),
        ("seed negative", (5, edges, None, fresh_int(-5)), {}, OverflowError),
        ("seed 2**64", (5, edges, None, 2**64), {}, OverflowError),
        ("seed float", (5, edges, None, 1.5), {}, TypeError),
        ("repeated edge", (3, [(0, 1), (1, 0)]), {}, TypeError),
        ("missing node", (3, [(0, 1), (1, fresh_int(1000))]), {}, TypeError),
        ("short lengths, connected", (3, [(0, 1), (1, 2)], [1.0]), {}, internal),
        ("short lengths, disconnected", (5, edges, [1.0]), {}, internal),
        ("drawing in NaN cannot be packed", (collapsing_n + 1, collapsing_edges, [math.inf] * len(collapsing_edges)), {}, internal),
    ]
    if numpy is not None:
        cases += [
            ("result, arrays", (numpy.int64(5), numpy.array(edges), numpy.array(lengths), numpy.uint64(3)), {}, None),
            ("array with a bad endpoint", (5, numpy.array([(0, 1), (1, -1)])), {}, OverflowError),
            ("array of rows of three", (5, numpy.array([(0, 1, 2)])), {}, ValueError),
            ("array of floats", (5, numpy.array(edges, dtype=float)), {}, TypeError),
        ]
    if not sanitized():
        # AddressSanitizer ends the process on a failed allocation instead of throwing.
        cases.append(("out of memory", (2**32 - 1, []), {}, MemoryError))
    return cases


def shared(value):
    """Objects the whole interpreter references, whose counts move with unrelated code."""
    return (
        value is None
        or isinstance(value, (bool, type))
        or (type(value) is int and -5 <= value <= 256)
        or (type(value) is str and len(value) <= 1)
    )


def tracked_objects(cases):
    """Every argument and every object inside one that a call may hold a reference to."""
    seen, stack = {}, [value for _, args, kwargs, _ in cases for value in (*args, *kwargs.values())]
    while stack:
        value = stack.pop()
        if id(value) in seen or shared(value):
            continue
        seen[id(value)] = value
        if isinstance(value, (list, tuple)):
            stack.extend(value)
        elif isinstance(value, (Index, Real, Seq)):
            stack.extend(vars(value).values())
    return list(seen.values())


def call(args, kwargs):
    try:
        quorvane.layout(*args, **kwargs)
    except BaseException as error:  # noqa: B036 - the internal failure derives from BaseException
        return type(error)
    return None


def test_calls_of_every_outcome_leave_nothing_behind(capfd):
    cases = make_cases()
    for name, args, kwargs, expected in cases:
        assert call(args, kwargs) is expected, name
    objects = tracked_objects(cases)

    def run(n_calls):
        for k in range(n_calls):
            _, args, kwargs, _ = cases[k % len(cases)]
            call(args, kwargs)
        # Diagnostics of the internal failures: drop them as they come, not all at the end.
        capfd.readouterr()

    run(len(cases) * 20)
    gc.collect()
    references = [sys.getrefcount(value) for value in objects]
    blocks = sys.getallocatedblocks()
    heap = heap_in_use()

    for _ in range(10):
        run(N_CALLS // 10)
    gc.collect()

    after = [sys.getrefcount(value) for value in objects]
    changed = [(objects[i], references[i], after[i]) for i in range(len(objects)) if after[i] != references[i]]
    assert not changed, f"reference counts changed (object, before, after): {changed[:5]}"
    assert sys.getallocatedblocks() - blocks < BLOCK_TOLERANCE
    if heap is not None:
        assert heap_in_use() - heap < HEAP_TOLERANCE


class Interrupted(Exception):
    pass


def interrupt(signum, frame):
    raise Interrupted()


def test_interrupted_calls_leave_nothing_behind():
    # A 30 x 30 grid takes long enough that a timer of a few milliseconds fires inside the call.
    side = 30
    edges = grid_edges(side)
    lengths = [1.0 + (i % 3) for i in range(len(edges))]
    objects = [edges, lengths, *edges, *lengths]

    def run(n_calls):
        interrupted = 0
        previous = signal.signal(signal.SIGALRM, interrupt)
        try:
            for k in range(n_calls):
                signal.setitimer(signal.ITIMER_REAL, 0.001 + 0.002 * (k % 5))
                try:
                    quorvane.layout(side * side, edges, lengths)
                except Interrupted:
                    interrupted += 1
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
        finally:
            signal.signal(signal.SIGALRM, previous)
        return interrupted

    run(5)
    gc.collect()
    references = [sys.getrefcount(value) for value in objects]
    blocks = sys.getallocatedblocks()
    heap = heap_in_use()
    assert run(50) == 50
    gc.collect()
    assert [sys.getrefcount(value) for value in objects] == references
    assert sys.getallocatedblocks() - blocks < BLOCK_TOLERANCE
    if heap is not None:
        assert heap_in_use() - heap < HEAP_TOLERANCE
