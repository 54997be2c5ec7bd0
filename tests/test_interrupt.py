"""Signals during a layout: Ctrl-C ends a long call promptly and cleanly, and handlers that do not
raise leave the result alone."""

import json
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quorvane
from support import bits, child_environment, grid_edges

# Generous on purpose: the library checks for signals between force iterations, which take
# milliseconds, and every 2^16 items of its linear passes; the bound only has to tell "promptly"
# from "after the whole layout".
RESPONSE_BOUND = 5.0


# A 30 x 30 grid (multipole repulsion), a path and a triangle: some 0.1-0.2 s of work, long
# enough for a timer to fire several times inside the call, and for the longest delay below to
# land well before its end on a fast machine too.
SIDE = 30
GRID_N = SIDE * SIDE
MIXED_N = GRID_N + 5 + 3
MIXED_EDGES = (
    grid_edges(SIDE)
    + [(GRID_N + i, GRID_N + 1 + i) for i in range(4)]
    + [(GRID_N + 5, GRID_N + 6), (GRID_N + 6, GRID_N + 7), (GRID_N + 7, GRID_N + 5)]
)
MIXED_LENGTHS = [1.0 + (i % 7) / 4 for i in range(len(MIXED_EDGES))]
MIXED_ARGS = (MIXED_N, MIXED_EDGES, MIXED_LENGTHS, 3)


class TimerSignals:
    """Sends SIGALRM to `handler` after `delay` seconds, then every `interval` seconds if given."""

    def __init__(self, handler, delay, interval=0.0):
        self.handler = handler
        self.delay = delay
        self.interval = interval

    def __enter__(self):
        self.previous = signal.signal(signal.SIGALRM, self.handler)
        signal.setitimer(signal.ITIMER_REAL, self.delay, self.interval)
        return self

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)


SMALL_ARGS = (4, [(0, 1), (1, 2), (2, 3), (3, 0)], [1.0, 2.0, 1.0, 2.0], 9)


@pytest.mark.parametrize("reenter", [False, True], ids=["handler records", "handler draws a layout"])
def test_handlers_that_return_leave_the_result_unchanged(reenter):
    expected = bits(quorvane.layout(*MIXED_ARGS))
    small = bits(quorvane.layout(*SMALL_ARGS))
    calls = []

    def handler(signum, frame):
        # Runs inside the library's check between iterations; a layout drawn there is a call of
        # its own and must not disturb the one it interrupts.
        calls.append(bits(quorvane.layout(*SMALL_ARGS)) if reenter else small)

    with TimerSignals(handler, 0.002, 0.002):
        for _ in range(3):
            assert bits(quorvane.layout(*MIXED_ARGS)) == expected
    assert calls, "no signal arrived during the calls"
    assert all(result == small for result in calls)


class Stop(Exception):
    pass


def stop(signum, frame):
    raise Stop()


def test_an_exception_from_a_handler_ends_the_call_and_nothing_remains():
    expected = bits(quorvane.layout(*MIXED_ARGS))
    for delay in (0.001, 0.01, 0.03):
        result = None
        # The timer is armed inside pytest.raises: on a busy machine the first delay can end
        # before the call begins, and the Stop must still be the one the test expects.
        with pytest.raises(Stop):
            with TimerSignals(stop, delay):
                result = quorvane.layout(*MIXED_ARGS)
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        assert result is None
        assert bits(quorvane.layout(*MIXED_ARGS)) == expected


# The child announces when the library first runs a signal handler during the call (which only
# happens at the library's checks, as no Python code runs inside it); SIGINT comes seconds later,
# during the refinement rather than while arguments are converted.
CHILD = textwrap.dedent(
    """
    import json, signal, sys, time
    import quorvane
    from support import grid_edges, star_path

    kind, size = sys.argv[1], int(sys.argv[2])
    if kind == "grid":
        n, edges, lengths = size * size, grid_edges(size), None
    else:
        # Hubs in a path, each with many leaves. The largest level is placed around the few
        # positions of the level above: with NaN lengths it is drawn all in NaN, every point in
        # one leaf of the tree; with zero lengths each hub's leaves land on one spot.
        n, edges = star_path(8, size // 8)
        lengths = [float("nan") if kind == "collapsed" else 0.0] * len(edges)

    reference = quorvane.layout(50, [(i, i + 1) for i in range(49)], None, 1)

    in_call = announced = False
    def announce(signum, frame):
        # Once only: a tick that lands between the library's check and the cancelling below still
        # runs this handler, and a second line would stand where the answer to SIGINT is read.
        global announced
        if in_call and not announced:
            announced = True
            signal.setitimer(signal.ITIMER_REAL, 0)
            print("iterating", flush=True)
    signal.signal(signal.SIGALRM, announce)

    result = outcome = None
    in_call = True
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    try:
        result = quorvane.layout(n, edges, lengths)
        in_call = False
        outcome = "finished"
        print(outcome, flush=True)
        # The parent's SIGINT is still to come; it must not land in the report below.
        while True:
            time.sleep(0.01)
    except KeyboardInterrupt:
        if outcome is None:
            outcome = "interrupted"
            print(outcome, flush=True)
    in_call = False
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(json.dumps({
        "outcome": outcome,
        "no result": result is None,
        "same afterwards": quorvane.layout(50, [(i, i + 1) for i in range(49)], None, 1) == reference,
    }), flush=True)
    """
)


class Child:
    def __init__(self, *args):
        self.process = subprocess.Popen(
            [sys.executable, "-c", CHILD, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=child_environment(),
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def next_line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None


# (kind, size, the outcomes allowed): the grid takes far longer than the test waits, so Ctrl-C
# must interrupt it. The degenerate drawings take as long as the library needs for nodes that
# cannot move apart; whether they are still running when Ctrl-C comes, they must answer promptly.
LONG_CALLS = [
    ("grid", 550, {"interrupted"}),
    ("collapsed", 300_000, {"interrupted", "finished"}),
    ("spots", 300_000, {"interrupted", "finished"}),
]


@pytest.mark.parametrize(
    "kind, size, outcomes",
    LONG_CALLS,
    ids=["grid of 302500 nodes", "300000 nodes drawn in NaN", "300000 nodes on a few spots"],
)
def test_ctrl_c_ends_a_long_call_promptly(kind, size, outcomes):
    child = Child(kind, str(size))
    try:
        assert child.next_line(timeout=300) == "iterating", child.process.stderr.read()
        # Well inside the refinement of some level, not at its first check.
        time.sleep(2.0)
        sent = time.monotonic()
        child.process.send_signal(signal.SIGINT)
        line = child.next_line(timeout=RESPONSE_BOUND)
        answered = time.monotonic() - sent
        assert line in outcomes, f"no answer to SIGINT within {RESPONSE_BOUND} s (got {line!r})"
        report = json.loads(child.next_line(timeout=60))
        assert child.process.wait(timeout=60) == 0
    finally:
        child.process.kill()
        child.process.wait()
    assert answered < RESPONSE_BOUND
    assert report == {"outcome": line, "no result": line == "interrupted", "same afterwards": True}


# Calls whose time goes to the linear passes rather than to force iterations: (name, kind, size).
# Many isolated nodes spend it in the component split, the packing of a box per node and the
# result lists; a long edge list with its one repeat at the end, in its conversion and the
# validation that finds the repeat. Each pass takes seconds at these sizes unless it checks
# for signals as it goes.
LINEAR_CALLS = [
    ("isolated nodes: components, packing, results", "isolated", 4_000_000),
    ("edge array: validation", "edge array", 8_000_000),
    ("edge list: conversion and validation", "edge list", 4_000_000),
]

# The child draws one of LINEAR_CALLS with a timer ticking every 2 ms. A handler runs only at
# the library's checks, so the longest stretch between two runs of it (or from the start of the
# call to the first, or from the last to the end) bounds how long Ctrl-C would wait. With
# "interrupt" it reports instead how a SIGINT from the parent ends the call.
LINEAR_CHILD = textwrap.dedent(
    """
    import json, signal, sys, time
    import numpy
    import quorvane

    kind, size, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "isolated":
        arguments = (size, [])
    elif kind == "edge array":
        ends = numpy.arange(size, dtype=numpy.int64)
        edges = numpy.stack([ends, (ends + 1) % size], axis=1)
        edges[-1] = edges[0]
        arguments = (size, edges)
    else:
        edges = [(i, i + 1) for i in range(size - 1)]
        edges.append(edges[0])
        arguments = (size, edges)

    reference = quorvane.layout(50, [(i, i + 1) for i in range(49)], None, 1)
    ticks = []
    in_call = False
    def tick(signum, frame):
        if in_call:
            ticks.append(time.perf_counter())
    signal.signal(signal.SIGALRM, tick)

    outcome = "finished"
    print("calling", flush=True)
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    start = time.perf_counter()
    in_call = True
    try:
        quorvane.layout(*arguments)
    except TypeError:
        pass  # the repeated edge, found by the validation
    except KeyboardInterrupt:
        outcome = "interrupted"
    in_call = False
    end = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, 0)
    if mode == "interrupt":
        print(outcome, flush=True)
        if outcome == "finished":
            # The parent's SIGINT is still to come; it must not land in the report below.
            try:
                while True:
                    time.sleep(0.01)
            except KeyboardInterrupt:
                pass
    marks = [start, *ticks, end]
    gap, at = max((b - a, a - start) for a, b in zip(marks, marks[1:]))
    print(json.dumps({
        "outcome": outcome,
        "call": end - start,
        "longest gap": gap,
        "gap at": at,
        "same afterwards": quorvane.layout(50, [(i, i + 1) for i in range(49)], None, 1) == reference,
    }), flush=True)
    """
)

# The longest a pass may go without a check: generous, as a busy machine may hold the process
# off its processor for a good part of it; every pass takes much longer when it does not check.
GAP_BOUND = 0.5
LINEAR_RESPONSE_BOUND = 1.0


def linear_child(kind, size, mode):
    return subprocess.Popen(
        [sys.executable, "-c", LINEAR_CHILD, kind, str(size), mode],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_environment(),
    )


@pytest.mark.parametrize("name, kind, size", LINEAR_CALLS, ids=[call[0] for call in LINEAR_CALLS])
def test_linear_passes_check_for_signals_as_they_go(name, kind, size):
    pytest.importorskip("numpy")
    child = linear_child(kind, size, "measure")
    out, err = child.communicate(timeout=600)
    assert child.returncode == 0, err
    report = json.loads(out.splitlines()[-1])
    assert report["outcome"] == "finished" and report["same afterwards"]
    assert report["longest gap"] < GAP_BOUND, (
        f"{report['longest gap']:.2f} s without a check, {report['gap at']:.2f} s into a call of "
        f"{report['call']:.2f} s"
    )


@pytest.mark.parametrize("name, kind, size", LINEAR_CALLS, ids=[call[0] for call in LINEAR_CALLS])
def test_ctrl_c_ends_a_linear_pass_promptly(name, kind, size):
    pytest.importorskip("numpy")
    child = linear_child(kind, size, "interrupt")
    try:
        lines = iter(child.stdout)
        assert next(lines).strip() == "calling", child.stderr.read()
        # Inside the first passes: every call here takes longer than this.
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = next(lines).strip()
        answered = time.monotonic() - sent
        report = json.loads(next(lines))
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
        child.wait()
    assert line == "interrupted", f"the call ran on to its end ({report['call']:.2f} s)"
    assert answered < LINEAR_RESPONSE_BOUND
    assert report["same afterwards"]
