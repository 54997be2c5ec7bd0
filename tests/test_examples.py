"""The examples a user copies: networkx and matplotlib, and batches in parallel."""

import pathlib
import runpy
import types

import pytest

import quorvane
from support import grid_edges, run_python

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def example(name):
    return types.SimpleNamespace(**runpy.run_path(str(EXAMPLES / f"{name}.py"), run_name=name))


nx = pytest.importorskip("networkx")
pytest.importorskip("matplotlib")
networkx_matplotlib = example("networkx_matplotlib")
batch = example("batch")


def multigraph_with_parallel_edges():
    graph = nx.MultiGraph()
    graph.add_edges_from([(0, 1), (1, 0), (1, 2)])
    return graph


def directed_graph_with_both_directions():
    graph = nx.DiGraph()
    graph.add_edges_from([("a", "b"), ("b", "a"), ("b", "c"), ("c", "b"), ("c", "a")])
    return graph


def weighted_graph():
    graph = nx.Graph()
    graph.add_edge("x", "y", length=2.5)
    graph.add_edge("y", "z")
    graph.add_node("alone")
    return graph


@pytest.mark.parametrize(
    "graph, length, expected_pairs, expected_lengths",
    [
        (multigraph_with_parallel_edges(), None, [("0", "1"), ("1", "2")], None),
        (directed_graph_with_both_directions(), None, [("a", "b"), ("b", "c"), ("c", "a")], None),
        (weighted_graph(), "length", [("x", "y"), ("y", "z")], [2.5, 1.0]),
        (weighted_graph(), None, [("x", "y"), ("y", "z")], None),
    ],
    ids=["parallel edges", "both directions", "lengths with a default", "lengths left to the library"],
)
def test_networkx_graph_becomes_layout_arguments(graph, length, expected_pairs, expected_lengths):
    nodes, edges, lengths = networkx_matplotlib.layout_arguments(graph, length)
    assert sorted(nodes, key=str) == sorted(graph, key=str)
    assert [(str(nodes[a]), str(nodes[b])) for a, b in edges] == expected_pairs
    assert lengths == expected_lengths

    positions = networkx_matplotlib.quorvane_positions(graph, length, seed=3)
    xs, ys = quorvane.layout(len(nodes), edges, lengths, 3)
    assert positions == {node: (x, y) for node, x, y in zip(nodes, xs, ys)}


def test_components_are_coloured_largest_first():
    graph = nx.DiGraph([(0, 1), (2, 3), (3, 4), (4, 2)])
    graph.add_node(5)
    assert networkx_matplotlib.component_colours(graph) == {2: 0, 3: 0, 4: 0, 0: 1, 1: 1, 5: 2}


@pytest.mark.parametrize("graph_name", ["karate", "gallery"])
def test_networkx_example_writes_a_png(tmp_path, graph_name):
    path = tmp_path / "graph.png"
    networkx_matplotlib.main(["--graph", graph_name, "-o", str(path)])
    assert path.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def small_batch():
    grid = grid_edges(4)
    return [
        (16, grid, None, None),
        (16, grid, None, 7),
        (6, [(0, 1), (1, 2), (3, 4)], [1.0, 2.0, 0.5], 2**64 - 1),
        (0, [], None, None),
    ] + batch.random_graphs(2, largest=400)


def test_batches_in_processes_and_on_dask_match_sequential_calls():
    distributed = pytest.importorskip("dask.distributed")
    graphs = small_batch()
    sequential = [quorvane.layout(*graph) for graph in graphs]
    assert batch.layout_with_processes(graphs, workers=2) == sequential
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            assert batch.layout_with_dask(graphs, client) == sequential


# The example run as a program under `python -O`, which drops every assert, with dask made
# unimportable: (what the child does before the run, its arguments, exit code, words it prints).
NO_DASK = 'sys.modules["dask"] = None\n'
WRONG_PROCESSES = 'main.__globals__["layout_with_processes"] = lambda graphs, workers: [([], [])] * len(graphs)\n'
BATCH_RUNS = [
    (NO_DASK, ["--count", "3"], 0, ["worker processes:", "same results", "pip install 'dask[distributed]'"]),
    (NO_DASK, ["--count", "2", "--dask", "tcp://127.0.0.1:1"], 1, ["pip install 'dask[distributed]'"]),
    (NO_DASK + WRONG_PROCESSES, ["--count", "2"], 1, ["different results"]),
]


@pytest.mark.parametrize(
    "setup, args, code, words",
    BATCH_RUNS,
    ids=["without dask, processes alone", "a cluster asked for without dask", "a difference is caught"],
)
def test_batch_program_checks_its_results_under_optimisation(setup, args, code, words):
    child = (
        "import runpy, sys\n"
        f"main = runpy.run_path({str(EXAMPLES / 'batch.py')!r}, run_name='batch')['main']\n"
        f"{setup}"
        f"sys.exit(main({['--workers', '2', *args]!r}))\n"
    )
    done = run_python("-O", "-c", child, timeout=300)
    assert done.returncode == code, done.stderr
    assert "Traceback" not in done.stderr
    for word in words:
        assert word in done.stdout
