#!/usr/bin/env python3
"""Times quorvane.layout next to networkx's spring_layout and igraph's layouts on the same
seeded graphs, and prints a Markdown table of median times (the README's speed table).

Only the layout call is timed: the graphs are built for each library beforehand. The times are
the process's CPU seconds (user and system, all threads), which a busy machine disturbs far less
than wall time. networkx and igraph (both from PyPI; networkx needs scipy from 500 nodes on) are
optional: a library that is missing is left out of the table. Nothing is asserted.

    python benchmarks/compare.py                                  # 1,000 and 10,000 nodes
    python benchmarks/compare.py --sizes 1e3,1e4,1e5 --repeat 5
    taskset -c 1 python benchmarks/compare.py                     # on one core, as in the README
"""

import argparse
import importlib
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  the seeded graph families of the main benchmark

import quorvane  # noqa: E402

FAMILIES = ["grid", "geometric", "ba"]


def optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def methods(nx, ig):
    """(label, prepare, run): prepare turns (n_nodes, edges) into what run takes."""
    found = [("quorvane `layout`", lambda n, edges: (n, edges), lambda g: quorvane.layout(*g))]
    if nx is not None:

        def networkx_graph(n, edges):
            graph = nx.Graph()
            graph.add_nodes_from(range(n))
            graph.add_edges_from(edges)
            return graph

        found.append(("networkx `spring_layout`", networkx_graph, lambda g: nx.spring_layout(g, seed=1)))
    if ig is not None:
        igraph_graph = lambda n, edges: ig.Graph(n=n, edges=edges)  # noqa: E731
        found.append(("igraph `layout_fruchterman_reingold`", igraph_graph, lambda g: g.layout_fruchterman_reingold()))
        found.append(("igraph `layout_drl`", igraph_graph, lambda g: g.layout_drl()))
    return found


def seconds(function, argument, repeat, limit):
    """Median time and count of the runs: `repeat` of them, or fewer once they take over `limit` s."""
    times = []
    while len(times) < repeat and sum(times) <= limit:
        start = time.process_time()
        function(argument)
        times.append(time.process_time() - start)
    return statistics.median(times), len(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1e3,1e4", help="node counts (default: 1e3,1e4)")
    parser.add_argument("--families", default=",".join(FAMILIES), help=f"graph families (default: {','.join(FAMILIES)})")
    parser.add_argument("--methods", default="quorvane,networkx,igraph", help="libraries to time (default: all three)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per case; the median is shown (default: 3)")
    parser.add_argument(
        "--limit",
        type=float,
        default=120.0,
        help="seconds after which a case is not repeated and larger sizes of its method are skipped (default: 120)",
    )
    args = parser.parse_args()
    sizes = [run.parse_size(text) for text in args.sizes.split(",")]
    families = args.families.split(",")

    nx, ig = optional("networkx"), optional("igraph")
    chosen = args.methods.split(",")
    found = [method for method in methods(nx, ig) if method[0].split()[0] in chosen]
    print(f"python {sys.version.split()[0]}, quorvane from {quorvane.__file__}", file=sys.stderr)
    for name, module in (("networkx", nx), ("igraph", ig)):
        print(f"{name}: {module.__version__ if module else 'not installed, left out'}", file=sys.stderr)

    rows = []
    for family in families:
        too_slow = set()
        for size in sizes:
            n_nodes, edges = run.FAMILIES[family](size, random.Random(1))
            row = [family, f"{n_nodes:,}", f"{len(edges):,}"]
            for label, prepare, layout in found:
                if label in too_slow:
                    row.append("–")
                    continue
                graph = prepare(n_nodes, edges)
                figure, runs = seconds(layout, graph, args.repeat, args.limit)
                too_slow.update([label] if figure > args.limit else [])
                row.append(f"{figure:.3f}" + ("" if runs == args.repeat else f" ({runs} run{'s' * (runs > 1)})"))
                print(f"{family} {n_nodes} {label}: {figure:.3f} s, {runs} runs", file=sys.stderr)
            rows.append(row)
    print(run.markdown_table(["graph", "nodes", "edges"] + [f"{label} (s)" for label, _, _ in found], rows))


if __name__ == "__main__":
    main()
