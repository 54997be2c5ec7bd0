"""What the test modules share: argument objects, graph builders, bit comparisons, optional
modules and child interpreters."""

import ctypes
import importlib
import os
import pathlib
import struct
import subprocess
import sys


def optional_module(name):
    """The module `name`, or None when it is not installed."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


numpy = optional_module("numpy")


# Argument objects


class Index:
    """An integer through `__index__` only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Real:
    """A float through `__float__` only."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Real({self.value!r})"


class Raises:
    """Raises `make()` from every conversion hook the module may call: a fresh exception each time
    when `make` makes one."""

    def __init__(self, make):
        self.make = make

    def __index__(self):
        raise self.make()

    def __float__(self):
        raise self.make()

    def __repr__(self):
        return f"Raises({self.make!r})"


class Seq:
    """A sequence whose length, item access and iteration each behave or fail as told.

    `len()` reports `length` (the number of items when None) or raises `length_error()`; item
    access raises `item_error()` when given; iteration raises `iteration_error()` at item
    `fail_after`, and `iter()` returns a non-iterator unless `iterator`. `touched` tells whether
    the module read the sequence in any way."""

    def __init__(
        self,
        items,
        length=None,
        length_error=None,
        item_error=None,
        fail_after=None,
        iteration_error=None,
        iterator=True,
    ):
        self.items, self.length, self.length_error, self.item_error = items, length, length_error, item_error
        self.fail_after, self.iteration_error, self.iterator = fail_after, iteration_error, iterator
        self.touched = False

    def __len__(self):
        self.touched = True
        if self.length_error is not None:
            raise self.length_error()
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, index):
        self.touched = True
        if self.item_error is not None:
            raise self.item_error()
        return self.items[index]

    def __iter__(self):
        self.touched = True
        if not self.iterator:
            return 5
        return self._iterate()

    def _iterate(self):
        for i, item in enumerate(self.items):
            if i == self.fail_after:
                # A message made afresh, so that a reference leaked to it shows.
                raise self.iteration_error() if self.iteration_error else RuntimeError(" ".join(["iteration", "failed"]))
            yield item

    def __repr__(self):
        told = ", ".join(f"{name}={value!r}" for name, value in vars(self).items() if name not in ("items", "touched"))
        return f"Seq({self.items!r}, {told})"


class HiddenNameMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise AttributeError(name)
        return super().__getattribute__(name)


class HiddenName(metaclass=HiddenNameMeta):
    """A type whose name cannot be read."""


class Plain(numpy.ndarray if numpy is not None else object):
    """The same data as an array type the module does not know, so it is read item by item."""


# Graphs

# A path 0-1-2 plus a separate edge 3-4: connected and disconnected code paths in one call.
EDGES = [(0, 1), (1, 2), (3, 4)]
LENGTHS = [1.0, 2.5, 0.75]


def grid_edges(side):
    """The edges of a `side` x `side` grid, nodes numbered row by row: rows first, then columns."""
    edges = [(r * side + c, r * side + c + 1) for r in range(side) for c in range(side - 1)]
    edges += [(r * side + c, (r + 1) * side + c) for r in range(side - 1) for c in range(side)]
    return edges


def star_path(hubs, leaves):
    """Hubs joined in a path, each with `leaves` leaves: (node count, edges)."""
    edges = [(h, h + 1) for h in range(hubs - 1)]
    n = hubs
    for h in range(hubs):
        for _ in range(leaves):
            edges.append((h, n))
            n += 1
    return n, edges


# Results


def bits(result):
    """Bit patterns of every coordinate, so that NaNs and signed zeros compare exactly."""
    xs, ys = result
    return [struct.pack("<f", value) for value in xs + ys]


def outcome(call):
    """The bit patterns of the result of `call()`, or the type and text of its exception."""
    try:
        return bits(call())
    except BaseException as error:  # noqa: B036 - the internal failure derives from BaseException
        return type(error), str(error)


def internal_failure():
    """The class of the internal failure, which derives from BaseException alone."""
    import quorvane

    try:
        quorvane.layout(3, [(0, 1), (1, 2)], [])
    except BaseException as error:  # noqa: B036
        return type(error)
    raise AssertionError("lengths one short of the edges gave no internal failure")


# Processes


def sanitized():
    """Whether the process runs under AddressSanitizer, which ends it on a failed allocation."""
    return hasattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes")


def child_environment():
    """This process's environment with this folder first on PYTHONPATH, so that a child
    interpreter imports `support` as the test modules do."""
    environment = dict(os.environ)
    here = str(pathlib.Path(__file__).resolve().parent)
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [here, environment.get("PYTHONPATH")]))
    return environment


def run_python(*args, cwd=None, timeout=120):
    """Runs this interpreter with `args` and returns the completed process, its output as text."""
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, cwd=cwd, timeout=timeout)
