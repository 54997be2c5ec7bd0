#!/usr/bin/env python3
"""Compares quorvane.layout with other layout methods on the same seeded graphs: the CPU time of
each and three measures of how good its drawing is, printed as Markdown tables, and, with
--pictures, one PNG per graph with every method's drawing side by side.

The methods: quorvane's `layout`, networkx's `spring_layout` (seed 1), igraph's
`layout_fruchterman_reingold` and `layout_drl` (Python's `random` seeded with 1, which igraph
draws from), and Graphviz's `sfdp` command, all with their default settings and no edge lengths.
A method whose library or command is missing is left out, and the output says so.

Time. Every run is a child process. For the Python libraries the graph is built first and only
the layout call is timed, as the process's CPU seconds (user and system, all threads:
`time.process_time`). sfdp is timed as the whole command, reading a DOT file and writing its
plain-text output included, by the CPU seconds of that child (user and system). The methods
take turns, one run each per round, and the tables show the median of --repeat rounds. A run
that takes longer than --timeout seconds of wall time is stopped; its cell shows the CPU seconds
it had used by then as "> t", and the method is not run again at that node count or above. Pin
the script to one core (`taskset -c 1`) so that no method gains from a second one; the children
inherit the pinning.

Quality, measured on the first run's drawing against hop distances in the graph. A fixed sample
of source nodes (--sources, seeded, the same for every method) has its distances to every node
found by breadth-first search.

- Stress (lower is better): over the pairs (source, other node in its component), each pair once,
  with graph distance d and drawn distance x, the mean of (s·x/d − 1)², with the scale s that
  minimises that sum, s = Σ(x/d) / Σ(x/d)². Drawings are compared by their shape, not their size;
  pairs in different components are left out.
- Neighbourhood preservation (higher is better, 1 at most): for each source, with k = 10 (or
  one less than the size of its component when that is smaller; a source alone in its component
  is left out), the share of its k nearest nodes in the drawing (among all nodes, so drawing
  another component too close costs) that are among its k nearest nodes in the graph. Ties are
  counted fairly, in the graph and in the drawing alike: with D the k-th smallest distance from
  the source, every node nearer than D has weight 1, and each of the e nodes at exactly D has
  weight (k − l) / e, l being the number nearer than D, so the weights add up to k. The score is
  the sum over the nodes of graph weight times drawn weight, divided by k: the expected share
  when the k nodes are picked among the tied ones at random. In a Barabási–Albert graph most
  nodes are two hops from each other, so the graph's 10 nearest are a small share of many tied
  nodes and every drawing scores low there. The mean over the sources.
- Edge-length spread (lower means more even edges): the coefficient of variation of the drawn
  edge lengths, their standard deviation divided by their mean.

Needs numpy (the measures), matplotlib for --pictures, and the libraries compared (networkx
with scipy; benchmarks/requirements.txt; sfdp from the graphviz system package). Nothing is
asserted.

    python benchmarks/compare.py --sizes 1e3                          # every family at 1,000 nodes
    taskset -c 1 python benchmarks/compare.py --pictures pictures     # as in the README
    python benchmarks/compare.py --families tree --methods quorvane,sfdp --sizes 1e4
"""

import argparse
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  the seeded graph families of the main benchmark

FAMILIES = ["grid", "geometric", "ba", "tree", "components"]
FAMILY_NAMES = {
    "grid": "grid",
    "geometric": "geometric",
    "ba": "Barabási–Albert",
    "tree": "binary tree",
    "components": "many components",
}

# name: (label in tables and pictures, the Python module it needs, or None for the sfdp command)
METHODS = {
    "quorvane": ("quorvane", "quorvane"),
    "networkx": ("networkx spring", "networkx"),
    "fr": ("igraph FR", "igraph"),
    "drl": ("igraph DrL", "igraph"),
    "sfdp": ("Graphviz sfdp", None),
}
NEIGHBOURS = 10


# ---------------------------------------------------------------------------------------------
# Child processes: one layout each.


def prepare(method, n_nodes, edges):
    """(draw, coordinates): draw() runs the layout alone, coordinates(result) turns its result into
    two lists; everything else, the library's graph included, is built here, outside the timing."""
    if method == "quorvane":
        import quorvane

        return lambda: quorvane.layout(n_nodes, edges), lambda result: result
    if method == "networkx":
        import networkx

        graph = networkx.Graph()
        graph.add_nodes_from(range(n_nodes))
        graph.add_edges_from(edges)

        def networkx_coordinates(positions):
            return [positions[v][0] for v in range(n_nodes)], [positions[v][1] for v in range(n_nodes)]

        return lambda: networkx.spring_layout(graph, seed=1), networkx_coordinates
    if method in ("fr", "drl"):
        import igraph

        graph = igraph.Graph(n=n_nodes, edges=edges)
        random.seed(1)
        call = graph.layout_fruchterman_reingold if method == "fr" else graph.layout_drl

        def igraph_coordinates(layout):
            return [x for x, _ in layout.coords], [y for _, y in layout.coords]

        return call, igraph_coordinates
    raise ValueError(f"no Python layout called {method}")


def child(method, graph_path, output_path):
    n_nodes, flat = run.read_graph(graph_path)
    edges = list(zip(flat[0::2], flat[1::2]))
    draw, coordinates = prepare(method, n_nodes, edges)
    started = time.process_time()
    result = draw()
    seconds = time.process_time() - started
    xs, ys = coordinates(result)
    numpy.save(output_path, numpy.column_stack([numpy.asarray(xs, float), numpy.asarray(ys, float)]).reshape(-1, 2))
    print(json.dumps({"seconds": seconds}))


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class TooSlow(Exception):
    def __init__(self, cpu_seconds):
        self.cpu_seconds = cpu_seconds


def run_child(command, timeout):
    """The finished child's result; TooSlow with the CPU seconds it had used if it ran too long."""
    before = children_cpu()
    try:
        completed = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        # subprocess.run has killed and reaped the child, so its time is in RUSAGE_CHILDREN.
        raise TooSlow(children_cpu() - before) from None
    if completed.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{completed.stderr}")
    return completed, children_cpu() - before


def python_layout(method, graph_path, folder, timeout):
    output = os.path.join(folder, f"{method}.npy")
    completed, _ = run_child([sys.executable, os.path.abspath(__file__), "--child", method, graph_path, output], timeout)
    return json.loads(completed.stdout.strip().splitlines()[-1])["seconds"], numpy.load(output)


def sfdp_layout(n_nodes, edges, folder, timeout):
    dot = os.path.join(folder, "graph.dot")
    if not os.path.exists(dot):
        with open(dot, "w") as out:
            out.write("graph G {\nnode [shape=point];\n")
            out.write("".join(f"{v};\n" for v in range(n_nodes)))
            out.write("".join(f"{a} -- {b};\n" for a, b in edges))
            out.write("}\n")
    completed, seconds = run_child(["sfdp", "-Tplain", dot], timeout)
    positions = numpy.full((n_nodes, 2), numpy.nan)
    for line in completed.stdout.splitlines():
        fields = line.split()
        if fields and fields[0] == "node":
            positions[int(fields[1])] = float(fields[2]), float(fields[3])
    return seconds, positions


# ---------------------------------------------------------------------------------------------
# Quality.


def hop_distances(n_nodes, edges, sources):
    """Breadth-first hop distances from each source to every node: one row per source, inf for
    the nodes of other components."""
    neighbours = [[] for _ in range(n_nodes)]
    for a, b in edges:
        neighbours[a].append(b)
        neighbours[b].append(a)
    rows = numpy.full((len(sources), n_nodes), numpy.inf)
    for row, source in enumerate(sources):
        distance = [-1] * n_nodes
        distance[source] = 0
        frontier, level = [source], 0
        while frontier:
            level += 1
            reached = []
            for v in frontier:
                for w in neighbours[v]:
                    if distance[w] < 0:
                        distance[w] = level
                        reached.append(w)
            frontier = reached
        found = numpy.array(distance, dtype=float)
        rows[row] = numpy.where(found >= 0, found, numpy.inf)
    return rows


class Reference:
    """What the measures compare every drawing with: the sampled sources, their hop distances to
    every node (inf in other components), and the edges as two index arrays."""

    def __init__(self, n_nodes, edges, n_sources, seed=1):
        pairs = numpy.asarray(edges, dtype=numpy.int64).reshape(-1, 2)
        self.ends = pairs[:, 0], pairs[:, 1]
        chosen = random.Random(seed).sample(range(n_nodes), min(n_sources, n_nodes))
        self.sources = numpy.array(sorted(chosen), dtype=numpy.int64)
        self.distances = hop_distances(n_nodes, pairs.tolist(), self.sources.tolist())
        # Each pair once: a pair of two sources is kept in the row of the smaller one only.
        rank = numpy.full(n_nodes, n_nodes, dtype=numpy.int64)
        rank[self.sources] = numpy.arange(len(self.sources))
        self.pair_mask = numpy.isfinite(self.distances) & (self.distances > 0)
        self.pair_mask &= rank[None, :] > numpy.arange(len(self.sources))[:, None]


def stress(reference, positions):
    rows, targets = numpy.nonzero(reference.pair_mask)
    if len(rows) == 0:
        return float("nan")
    graph = reference.distances[rows, targets]
    drawn = numpy.hypot(*(positions[reference.sources[rows]] - positions[targets]).T)
    ratio = drawn / graph
    squares = numpy.dot(ratio, ratio)
    scale = ratio.sum() / squares if squares > 0 else 0.0
    return float(numpy.mean((scale * ratio - 1.0) ** 2))


def nearest_weights(distances, k):
    """Weights that pick the k nearest entries of `distances` fairly: 1 for each entry nearer than
    the k-th smallest value, and an equal share of what is left of k for each entry equal to it."""
    kth = numpy.partition(distances, k - 1)[k - 1]
    nearer = distances < kth
    tied = distances == kth
    weights = nearer.astype(float)
    weights[tied] = (k - nearer.sum()) / tied.sum()
    return weights


def neighbourhood_preservation(reference, positions):
    scores = []
    for row, source in enumerate(reference.sources):
        graph = reference.distances[row].copy()
        graph[source] = numpy.inf
        k = min(NEIGHBOURS, int(numpy.isfinite(graph).sum()))
        if k == 0:
            continue
        drawn = ((positions - positions[source]) ** 2).sum(axis=1)
        drawn[source] = numpy.inf
        overlap = numpy.dot(nearest_weights(graph, k), nearest_weights(drawn, k))
        scores.append(overlap / k)
    return float(numpy.mean(scores)) if scores else float("nan")


def edge_length_spread(reference, positions):
    a, b = reference.ends
    if len(a) == 0:
        return float("nan")
    lengths = numpy.hypot(*(positions[a] - positions[b]).T)
    mean = lengths.mean()
    return float(lengths.std() / mean) if mean > 0 else float("nan")


MEASURES = [
    # key, title, format, whether larger is better
    ("stress", "Stress (lower is better)", "{:.3f}", False),
    ("neighbours", f"Neighbourhood preservation, {NEIGHBOURS} nearest (higher is better)", "{:.2f}", True),
    ("spread", "Edge-length spread, coefficient of variation (lower is more even)", "{:.2f}", False),
]


def quality(reference, positions):
    if not numpy.isfinite(positions).all():
        return {key: float("nan") for key, *_ in MEASURES}
    return {
        "stress": stress(reference, positions),
        "neighbours": neighbourhood_preservation(reference, positions),
        "spread": edge_length_spread(reference, positions),
    }


# ---------------------------------------------------------------------------------------------
# Pictures.


def draw_picture(path, title, n_nodes, edges, drawings):
    """One panel per method: edges as thin grey lines, nodes as small dots, equal axes."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection

    pairs = numpy.asarray(edges, dtype=numpy.int64).reshape(-1, 2)
    figure, axes = plt.subplots(1, len(drawings), figsize=(2.6 * len(drawings), 2.9), squeeze=False)
    line_width = 0.4 if n_nodes <= 2000 else 0.15
    dot_size = 1.5 if n_nodes <= 2000 else 0.2
    for axis, (label, positions) in zip(axes[0], drawings):
        axis.set_title(label, fontsize=9)
        axis.set_axis_off()
        axis.set_aspect("equal")
        if positions is None:
            axis.text(0.5, 0.5, "did not finish", ha="center", va="center", transform=axis.transAxes)
            continue
        axis.add_collection(LineCollection(positions[pairs], colors="0.55", linewidths=line_width))
        axis.scatter(positions[:, 0], positions[:, 1], s=dot_size, c="#1f5fa8", linewidths=0, zorder=2)
        axis.autoscale_view()
    figure.suptitle(title, fontsize=10)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    # A palette of 64 colours keeps the file a fraction of its size with no visible change.
    from PIL import Image

    with Image.open(path) as image:
        image.convert("RGB").quantize(colors=64).save(path, optimize=True)


# ---------------------------------------------------------------------------------------------
# Main.


def available_methods(chosen):
    """The chosen methods that can run, and a note for each one that cannot."""
    import importlib

    found, notes = [], []
    for name in chosen:
        label, module = METHODS[name]
        if module is None:
            present = shutil.which("sfdp") is not None
            missing = "the sfdp command (the graphviz package)"
        else:
            try:
                importlib.import_module(module)
                present = True
            except ImportError:
                present = False
            missing = f"the Python module {module}"
        if present:
            found.append(name)
        else:
            notes.append(f"{label}: left out, {missing} is not installed")
    return found, notes


def versions(found):
    import importlib.metadata

    parts = [f"python {sys.version.split()[0]}"]
    for name in ("quorvane", "networkx", "igraph", "scipy", "numpy"):
        try:
            parts.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            pass
    if "sfdp" in found:
        banner = subprocess.run(["sfdp", "-V"], capture_output=True, text=True).stderr.strip()
        parts.append(banner.replace("sfdp - ", "sfdp, "))
    return ", ".join(parts)


def table(results, graphs, found, key, text, larger_is_better):
    """Rows: graphs; columns: methods; the best value of each row in bold."""
    header = ["graph", "nodes", "edges"] + [METHODS[name][0] for name in found]
    rows = []
    for graph in graphs:
        family, n_nodes, n_edges = graph
        cells, values = [], {}
        for name in found:
            result = results.get((graph, name))
            if result is None:
                cells.append("–")
            elif result.get("too_slow") is not None:
                cells.append(f"> {result['too_slow']:.1f}" if key == "seconds" else "–")
            else:
                value = result[key]
                values[name] = value
                cells.append(text.format(value))
        finite = {name: value for name, value in values.items() if value == value}
        if len(finite) > 1:
            best = (max if larger_is_better else min)(finite.values())
            cells = [
                f"**{cell}**" if name in finite and text.format(finite[name]) == text.format(best) else cell
                for name, cell in zip(found, cells)
            ]
        rows.append([FAMILY_NAMES[family], f"{n_nodes:,}", f"{n_edges:,}"] + cells)
    return run.markdown_table(header, rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1e3,1e4", help="node counts (default: 1e3,1e4)")
    parser.add_argument("--families", default=",".join(FAMILIES), help=f"graph families (default: {','.join(FAMILIES)})")
    parser.add_argument("--methods", default=",".join(METHODS), help=f"methods (default: {','.join(METHODS)})")
    parser.add_argument("--repeat", type=int, default=3, help="runs per case; the median time is shown (default: 3)")
    parser.add_argument("--timeout", type=float, default=300.0, help="wall seconds after which a run is stopped (default: 300)")
    parser.add_argument("--sources", type=int, default=300, help="sampled source nodes of the quality measures (default: 300)")
    parser.add_argument("--pictures", help="folder for one PNG per graph with every method's drawing")
    parser.add_argument("--json", help="file to write every figure to, for later tables")
    parser.add_argument("--child", nargs=3, metavar=("METHOD", "GRAPH", "OUTPUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(*args.child)

    sizes = [run.parse_size(text) for text in args.sizes.split(",")]
    families = args.families.split(",")
    chosen = args.methods.split(",")
    unknown = [name for name in families if name not in run.FAMILIES] + [name for name in chosen if name not in METHODS]
    if unknown:
        parser.error("unknown families or methods: " + ", ".join(unknown))
    found, notes = available_methods(chosen)
    print(versions(found), file=sys.stderr)
    for note in notes:
        print(note, file=sys.stderr)
    if args.pictures:
        os.makedirs(args.pictures, exist_ok=True)

    results, graphs, too_slow_from = {}, [], {}
    for size in sizes:
        for family in families:
            n_nodes, edges = run.FAMILIES[family](size, random.Random(1))
            graph = (family, n_nodes, len(edges))
            graphs.append(graph)
            reference = Reference(n_nodes, edges, args.sources)
            drawings = []
            with tempfile.TemporaryDirectory() as folder:
                graph_path = os.path.join(folder, "graph.bin")
                run.write_graph(graph_path, n_nodes, edges)
                times = {name: [] for name in found if too_slow_from.get(name, size + 1) > size}
                positions = {}
                # Round after round, each method once a round: a change in the machine's load then
                # falls on every method alike, not on whichever happened to run at the time.
                for _ in range(args.repeat):
                    for name in list(times):
                        try:
                            if name == "sfdp":
                                seconds, drawn = sfdp_layout(n_nodes, edges, folder, args.timeout)
                            else:
                                seconds, drawn = python_layout(name, graph_path, folder, args.timeout)
                        except TooSlow as slow:
                            too_slow_from[name] = size
                            results[(graph, name)] = {"too_slow": slow.cpu_seconds}
                            del times[name]
                            print(f"{family} {n_nodes} {name}: stopped after {slow.cpu_seconds:.1f} CPU s", file=sys.stderr)
                            continue
                        times[name].append(seconds)
                        positions.setdefault(name, drawn)
                for name in found:
                    if name not in times:
                        drawings.append((METHODS[name][0], None))
                        continue
                    result = {"seconds": statistics.median(times[name]), "runs": len(times[name])}
                    result.update(quality(reference, positions[name]))
                    results[(graph, name)] = result
                    drawings.append((f"{METHODS[name][0]}, {result['seconds']:.2f} s", positions[name]))
                    print(f"{family} {n_nodes} {name}: " + json.dumps(result), file=sys.stderr)
            if args.pictures:
                title = f"{FAMILY_NAMES[family]}: {n_nodes:,} nodes, {len(edges):,} edges (CPU seconds of one core)"
                path = os.path.join(args.pictures, f"{family}-{n_nodes}.png")
                draw_picture(path, title, n_nodes, edges, drawings)

    if args.json:
        with open(args.json, "w") as out:
            figures = [{"graph": list(graph), "method": name, **result} for (graph, name), result in results.items()]
            json.dump(figures, out, indent=1)
    print(f"CPU seconds of the layout, median of {args.repeat} (– not run: slower than {args.timeout:.0f} s at a smaller size)\n")
    print(table(results, graphs, found, "seconds", "{:.2f}", False))
    for key, title, text, larger in MEASURES:
        print(f"\n{title}\n")
        print(table(results, graphs, found, key, text, larger))
    for note in notes:
        print(f"\n{note}")


if __name__ == "__main__":
    sys.exit(main())
