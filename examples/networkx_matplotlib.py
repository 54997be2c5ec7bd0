"""Lays out a networkx graph with quorvane and draws it with matplotlib into a PNG file, one
colour per connected component.

    python examples/networkx_matplotlib.py -o karate.png
    python examples/networkx_matplotlib.py --graph gallery -o gallery.png

`quorvane_positions` is the part to copy: it takes any networkx graph (nodes of any hashable
kind, directed or not, with or without parallel edges) and returns the {node: (x, y)} mapping
that networkx's drawing functions take.
"""

import argparse
import sys

import matplotlib

matplotlib.use("Agg")  # files only; no window needed

import matplotlib.pyplot as plt  # noqa: E402
import networkx as nx  # noqa: E402

import quorvane  # noqa: E402


def layout_arguments(graph, length=None, default_length=1.0):
    """Returns (nodes, edges, lengths) for quorvane.layout.

    quorvane numbers nodes 0 .. n-1 and takes each node pair once, so the nodes are listed (node
    i of the layout is nodes[i]) and a pair seen before in either order, as in a directed
    graph's u -> v and v -> u or a multigraph's parallel edges, is left out. `length` names the
    edge attribute that holds the desired edge length (edges without it get `default_length`);
    None leaves the lengths to the library.
    """
    nodes = list(graph)
    index = {node: i for i, node in enumerate(nodes)}
    edges, lengths, seen = [], [], set()
    for u, v, data in graph.edges(data=True):
        a, b = index[u], index[v]
        if (b, a) in seen or (a, b) in seen:
            continue
        seen.add((a, b))
        edges.append((a, b))
        if length is not None:
            lengths.append(float(data.get(length, default_length)))
    return nodes, edges, lengths if length is not None else None


def quorvane_positions(graph, length=None, seed=None):
    """{node: (x, y)} for every node of a networkx graph."""
    nodes, edges, lengths = layout_arguments(graph, length)
    xs, ys = quorvane.layout(len(nodes), edges, lengths, seed)
    return {node: (x, y) for node, x, y in zip(nodes, xs, ys)}


def component_colours(graph):
    """A colour index for every node: its connected component's rank by size, largest first."""
    undirected = graph.to_undirected(as_view=True) if graph.is_directed() else graph
    components = sorted(nx.connected_components(undirected), key=len, reverse=True)
    return {node: rank for rank, component in enumerate(components) for node in component}


def draw(graph, path, length=None, seed=None, inches=6.0):
    """Writes a PNG of the graph, sized to the drawing's proportions; returns the positions."""
    positions = quorvane_positions(graph, length, seed)
    xs = [x for x, _ in positions.values()] or [0.0]
    ys = [y for _, y in positions.values()] or [0.0]
    width, height = max(xs) - min(xs), max(ys) - min(ys)
    aspect = height / width if width > 0 and height > 0 else 1.0
    figure, axes = plt.subplots(figsize=(inches, max(1.0, min(3 * inches, inches * aspect))))
    colour = component_colours(graph)
    nx.draw_networkx_edges(graph, positions, ax=axes, width=0.6, edge_color="#9aa3b2", arrows=False)
    nx.draw_networkx_nodes(
        graph,
        positions,
        ax=axes,
        node_size=max(4.0, min(40.0, 4000.0 / max(1, graph.number_of_nodes()))),
        node_color=[colour[node] % 10 for node in graph],
        cmap="tab10",
        vmin=0,
        vmax=9,
        linewidths=0,
    )
    axes.set_aspect("equal")
    axes.set_axis_off()
    figure.savefig(path, dpi=100, bbox_inches="tight", pad_inches=0.05)
    plt.close(figure)
    return positions


def gallery():
    """Several kinds of graph in one: each becomes a component of the drawing."""
    parts = [
        nx.grid_2d_graph(12, 12),
        nx.balanced_tree(2, 6),
        nx.karate_club_graph(),
        nx.cycle_graph(40),
        nx.triangular_lattice_graph(6, 10),
        nx.petersen_graph(),
        nx.star_graph(12),
        nx.path_graph(8),
    ]
    return nx.disjoint_union_all([nx.convert_node_labels_to_integers(part) for part in parts])


GRAPHS = {
    "karate": nx.karate_club_graph,
    "les_miserables": nx.les_miserables_graph,
    "florentine": nx.florentine_families_graph,
    "gallery": gallery,
}


def main(argv=None):
    parser = argparse.ArgumentParser(description="Lay out a networkx graph with quorvane and draw it into a PNG.")
    parser.add_argument("--graph", choices=sorted(GRAPHS), default="karate", help="which graph (default: karate)")
    parser.add_argument("--seed", type=int, help="random seed (the library's default when omitted)")
    parser.add_argument("-o", "--output", default="graph.png", help="PNG file to write (default: graph.png)")
    args = parser.parse_args(argv)

    graph = GRAPHS[args.graph]()
    draw(graph, args.output, seed=args.seed)
    print(f"{args.output}: {graph.number_of_nodes()} nodes, {graph.number_of_edges()} edges")


if __name__ == "__main__":
    sys.exit(main())
