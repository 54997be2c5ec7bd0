"""Force-directed drawings of undirected graphs."""

from typing import Optional, Sequence, SupportsFloat, SupportsIndex, Tuple, List, Union

__all__ = ["layout"]

def layout(
    n_nodes: SupportsIndex,
    edges: Sequence[Sequence[SupportsIndex]],
    lengths: Optional[Sequence[Union[SupportsFloat, SupportsIndex]]] = None,
    random_seed: Optional[SupportsIndex] = None,
) -> Tuple[List[float], List[float]]:
    """Draws an undirected graph in the plane and returns (xs, ys), one entry per node.

    `edges` holds pairs of node indices below `n_nodes`; self-loops are allowed, repeated node
    pairs (in either orientation) are not. `lengths`, when given, is the desired length of each
    edge, matched by index, and must have at least one entry per edge. The same arguments and
    `random_seed` (42 when omitted or None) always give bit-identical coordinates, which are
    32-bit floats widened exactly.

    Raises TypeError for an invalid graph or an argument of the wrong type, ValueError for a
    `str` sequence or an edge that is not a pair, and OverflowError for a node index outside
    0 .. 2**32 - 1. A violated invariant inside the library raises an exception derived directly
    from BaseException after writing a diagnostic to standard error.
    """
