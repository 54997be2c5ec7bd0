"""The drawing-quality measures of benchmarks/compare.py, on drawings small enough to score by
hand: the README's comparison rests on them."""

import math
import pathlib
import runpy
import types

import pytest

numpy = pytest.importorskip("numpy")

compare = types.SimpleNamespace(
    **runpy.run_path(str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks" / "compare.py"), run_name="compare")
)

# Two paths of three nodes, 0-1-2 and 3-4-5.
TWO_PATHS = 6, [(0, 1), (1, 2), (3, 4), (4, 5)]
APART = [(0, 0), (1, 0), (2, 0), (10, 0), (11, 0), (12, 0)]
# The second path a hair above the first: each node's nearest drawn node is in the other component.
ON_TOP = [(0, 0), (1, 0), (2, 0), (0, 0.01), (1, 0.01), (2, 0.01)]


def reference(graph):
    n_nodes, edges = graph
    return compare.Reference(n_nodes, edges, n_sources=n_nodes)


@pytest.mark.parametrize(
    "graph, positions, expected",
    [
        (TWO_PATHS, APART, 0.0),
        # Only the scale differs: the best scale makes it exact again.
        (TWO_PATHS, [(7 * x, 7 * y) for x, y in APART], 0.0),
        # The pairs between the components are left out, however close the drawing puts them.
        (TWO_PATHS, ON_TOP, 0.0),
        # Every node on one point: no scale helps, every pair is off by all of its distance.
        (TWO_PATHS, [(3, 3)] * 6, 1.0),
        # A path 0-1-2 folded back: node 2 on node 0. Ratios x/d: 1, 1 and 0; best scale 1/1, so
        # (1 - 1)², (1 - 1)², (0 - 1)² over three pairs.
        ((3, [(0, 1), (1, 2)]), [(0, 0), (1, 0), (0, 0)], 1 / 3),
    ],
    ids=["exact", "scaled", "components apart in the graph", "one point", "folded path"],
)
def test_stress(graph, positions, expected):
    assert compare.stress(reference(graph), numpy.array(positions, dtype=float)) == pytest.approx(expected)


@pytest.mark.parametrize(
    "distances, k, expected",
    [
        ([3, 1, 2, math.inf], 3, [1, 1, 1, 0]),
        # Two tied for the last place of two: each gets half of it.
        ([0.5, 1, 1, 2], 2, [1, 0.5, 0.5, 0]),
        # All tied: an equal share of k each.
        ([1, 1, 1, 1], 2, [0.5, 0.5, 0.5, 0.5]),
        ([2, 2, 2, 1, math.inf], 3, [2 / 3, 2 / 3, 2 / 3, 1, 0]),
    ],
    ids=["no ties", "tie at the k-th place", "all tied", "nearest one then ties"],
)
def test_nearest_weights_share_ties_fairly(distances, k, expected):
    weights = compare.nearest_weights(numpy.array(distances, dtype=float), k)
    assert weights.tolist() == pytest.approx(expected)
    assert weights.sum() == pytest.approx(k)


@pytest.mark.parametrize(
    "graph, positions, expected",
    [
        # k is 2 here, one less than a component's size, and the node itself never counts.
        (TWO_PATHS, APART, 1.0),
        # The nearest drawn node of every end node is in the other component (half its score);
        # the middle nodes' nearest is too, and their two graph neighbours tie for the second
        # drawn place at distance 1, half each: (1/2 + 1/2) of 2.
        (TWO_PATHS, ON_TOP, 0.5),
        # A star's centre has its 20 leaves tied at one hop: whichever 10 are drawn nearest, each
        # counts half. Leaf i is drawn at 3^i, so drawn distances never tie: the leaves below it
        # are nearer than the centre, those above farther. From a leaf the graph has the centre
        # nearest and the 19 other leaves tied for 9 places (9/19 each); leaves 1 to 10 draw the
        # centre and 9 leaves among their 10 nearest, leaves 11 to 20 ten leaves.
        (
            (21, [(0, leaf) for leaf in range(1, 21)]),
            [(0, 0)] + [(3.0**leaf, 0) for leaf in range(1, 21)],
            (0.5 + 10 * (1 + 9 * 9 / 19) / 10 + 10 * (10 * 9 / 19) / 10) / 21,
        ),
    ],
    ids=["components apart", "components on top of each other", "star"],
)
def test_neighbourhood_preservation(graph, positions, expected):
    score = compare.neighbourhood_preservation(reference(graph), numpy.array(positions, dtype=float))
    assert score == pytest.approx(expected)


@pytest.mark.parametrize(
    "positions, expected",
    [
        ([(0, 0), (1, 0), (2, 0), (0, 5), (0, 6), (0, 7)], 0.0),
        # Lengths 1, 1, 3, 3: mean 2, standard deviation 1.
        ([(0, 0), (1, 0), (2, 0), (0, 5), (0, 8), (0, 11)], 0.5),
    ],
    ids=["even", "uneven"],
)
def test_edge_length_spread(positions, expected):
    assert compare.edge_length_spread(reference(TWO_PATHS), numpy.array(positions, dtype=float)) == pytest.approx(expected)
