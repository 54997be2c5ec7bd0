"""Small argument objects and graph builders shared by the test modules."""

import ctypes


class Index:
    """An integer through `__index__` only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class HiddenNameMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise AttributeError(name)
        return super().__getattribute__(name)


class HiddenName(metaclass=HiddenNameMeta):
    """A type whose name cannot be read."""


class Real:
    """A float through `__float__` only."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Real({self.value!r})"


def star_path(hubs, leaves):
    """Hubs joined in a path, each with `leaves` leaves: (node count, edges)."""
    edges = [(h, h + 1) for h in range(hubs - 1)]
    n = hubs
    for h in range(hubs):
        for _ in range(leaves):
            edges.append((h, n))
            n += 1
    return n, edges


def sanitized():
    """Whether the process runs under AddressSanitizer, which ends it on a failed allocation."""
    return hasattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes")
