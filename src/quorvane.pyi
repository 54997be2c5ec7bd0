"""Force-directed drawings of undirected graphs."""

from typing import Any, Iterator, List, Optional, Protocol, SupportsFloat, SupportsIndex, Tuple, Union

__all__ = ["layout"]

# The function reads its arguments through the sequence protocol: an object with `__getitem__`
# that it iterates. These shapes let lists and tuples, numpy arrays and networkx edge views
# through, and turn away what it refuses, such as sets, generators and strings of node names.

class _Pair(Protocol):
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> SupportsIndex: ...

class _Edges(Protocol):
    def __getitem__(self, key: Any, /) -> Any: ...
    def __iter__(self) -> Iterator[_Pair]: ...

class _Lengths(Protocol):
    def __getitem__(self, key: Any, /) -> Any: ...
    def __iter__(self) -> Iterator[Union[SupportsFloat, SupportsIndex]]: ...

def layout(
    n_nodes: SupportsIndex,
    edges: _Edges,
    lengths: Optional[_Lengths] = None,
    random_seed: Optional[SupportsIndex] = None,
) -> Tuple[List[float], List[float]]:
    """Draws an undirected graph in the plane and returns (xs, ys), one entry per node.

    `edges` holds pairs of node indices below `n_nodes`: a list of tuples, an (m, 2) numpy
    integer array or a networkx edge view of a graph whose nodes are 0 .. n_nodes - 1. Self-loops
    are allowed, repeated node pairs (in either orientation) are not. `lengths`, when given, is
    the desired length of each edge, matched by index, and must have at least one entry per edge.
    The same arguments and `random_seed` (42 when omitted or None) always give bit-identical
    coordinates, which are 32-bit floats widened exactly.

    Raises TypeError for an invalid graph or an argument of the wrong type, ValueError for a
    `str` sequence or an edge that is not a pair, and OverflowError for a node index outside
    0 .. 2**32 - 1. A violated invariant inside the library raises an exception derived directly
    from BaseException after writing a diagnostic to standard error.
    """
