#!/usr/bin/env python3
"""Times `quorvane.layout` on seeded graph families and prints a table of figures.

Every measurement runs in a fresh child process, so that the child's peak resident memory
(ru_maxrss) belongs to that one case. With the `breakdown` program (built with
-DQUORVANE_BUILD_BENCHMARKS=ON) the table also shows levels, iterations and the share of time in
each phase. Nothing is asserted: the script prints figures. See benchmarks/README.md.
"""

import argparse
import array
import glob
import json
import math
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GENERATOR_VERSION = 1

# ---------------------------------------------------------------------------------------------
# Graph families. Each takes a node count and a random.Random and returns (n_nodes, edges); the
# node count may be rounded (a grid is square).


def square_grid(n, rnd):
    side = max(1, math.isqrt(n))
    edges = [(r * side + c, r * side + c + 1) for r in range(side) for c in range(side - 1)]
    edges += [(r * side + c, (r + 1) * side + c) for r in range(side - 1) for c in range(side)]
    return side * side, edges


class _Buckets:
    """Points of the unit square in a grid of cells of about two points each."""

    def __init__(self, xs, ys):
        self.xs, self.ys = xs, ys
        self.cells_per_side = max(1, int(math.sqrt(len(xs) / 2)))
        self.cells = {}
        for i in range(len(xs)):
            self.cells.setdefault(self.cell_of(i), []).append(i)

    def cell_of(self, i):
        side = self.cells_per_side
        return min(int(self.xs[i] * side), side - 1), min(int(self.ys[i] * side), side - 1)

    def ring(self, centre, radius):
        cx, cy = centre
        side = self.cells_per_side
        for gx in range(cx - radius, cx + radius + 1):
            for gy in range(cy - radius, cy + radius + 1):
                if max(abs(gx - cx), abs(gy - cy)) != radius or not (0 <= gx < side and 0 <= gy < side):
                    continue
                yield from self.cells.get((gx, gy), ())

    def nearest(self, i, count, accept):
        """The `count` nearest points j != i with accept(j), nearest first."""
        xs, ys = self.xs, self.ys
        found = []
        centre = self.cell_of(i)
        cell = 1.0 / self.cells_per_side
        for radius in range(self.cells_per_side + 1):
            for j in self.ring(centre, radius):
                if j != i and accept(j):
                    found.append(((xs[j] - xs[i]) ** 2 + (ys[j] - ys[i]) ** 2, j))
            # Everything closer than `radius` cells has been seen.
            if len(found) >= count:
                found.sort()
                if found[count - 1][0] <= (radius * cell) ** 2:
                    break
        found.sort()
        return [j for _, j in found[:count]]


def geometric_mesh(n, rnd):
    """Uniform points, each joined to its 3 nearest neighbours, then joined into one component by
    linking every component but the largest to the nearest point outside it, round by round."""
    xs = [rnd.random() for _ in range(n)]
    ys = [rnd.random() for _ in range(n)]
    buckets = _Buckets(xs, ys)
    edges, seen = [], set()

    def add(a, b):
        key = (a, b) if a < b else (b, a)
        if a != b and key not in seen:
            seen.add(key)
            edges.append((a, b))

    for i in range(n):
        for j in buckets.nearest(i, 3, lambda j: True):
            add(i, j)

    parent = list(range(n))

    def root(v):
        while parent[v] != v:
            parent[v] = parent[parent[v]]
            v = parent[v]
        return v

    for a, b in edges:
        parent[root(a)] = root(b)
    while True:
        members = {}
        for v in range(n):
            members.setdefault(root(v), v)
        if len(members) <= 1:
            return n, edges
        sizes = {}
        for v in range(n):
            sizes[root(v)] = sizes.get(root(v), 0) + 1
        largest = max(sizes, key=lambda r: (sizes[r], -r))
        for r, first in sorted(members.items(), key=lambda item: item[1]):
            if r == largest or root(first) != root(r):
                continue
            own = root(first)
            target = buckets.nearest(first, 1, lambda j: root(j) != own)[0]
            add(first, target)
            parent[own] = root(target)


def barabasi_albert(n, rnd, m=3):
    m = min(m, max(1, n - 1))
    edges, repeated = [], []
    targets = list(range(m))
    for v in range(m, n):
        for t in targets:
            edges.append((v, t))
        repeated.extend(targets)
        repeated.extend([v] * m)
        chosen = set()
        while len(chosen) < m:
            chosen.add(rnd.choice(repeated))
        targets = sorted(chosen)
    return max(n, m), edges


def binary_tree(n, rnd):
    return n, [((v - 1) // 2, v) for v in range(1, n)]


def small_components(n, rnd):
    """Components of 1 to 40 nodes (random trees with a few extra edges) on shuffled labels."""
    labels = list(range(n))
    rnd.shuffle(labels)
    edges, seen, start = [], set(), 0
    while start < n:
        size = min(rnd.randint(1, 40), n - start)
        nodes = labels[start : start + size]
        pairs = [(nodes[rnd.randrange(v)], nodes[v]) for v in range(1, size)]
        for _ in range(size // 4):
            a, b = rnd.sample(nodes, 2)
            pairs.append((a, b))
        for a, b in pairs:
            key = (a, b) if a < b else (b, a)
            if key not in seen:
                seen.add(key)
                edges.append((a, b))
        start += size
    return n, edges


def isolated_nodes(n, rnd):
    return n, []


FAMILIES = {
    "grid": square_grid,
    "geometric": geometric_mesh,
    "ba": barabasi_albert,
    "tree": binary_tree,
    "components": small_components,
    "isolated": isolated_nodes,
}

# The quick set finishes in a few minutes; the full set can take hours at 10^6 nodes.
QUICK_CASES = [(family, 1000) for family in FAMILIES] + [("components", 30000), ("isolated", 1000000)]
FULL_SIZES = [1000, 10000, 100000, 1000000]

# ---------------------------------------------------------------------------------------------
# Graph files: node count (u32), edge count (u64), then the edges as u32 pairs, little-endian.


def write_graph(path, n_nodes, edges):
    flat = array.array("I", (end for edge in edges for end in edge))
    if sys.byteorder != "little":
        flat.byteswap()
    with open(path + ".part", "wb") as out:
        out.write(n_nodes.to_bytes(4, "little") + len(edges).to_bytes(8, "little"))
        flat.tofile(out)
    os.replace(path + ".part", path)


def read_graph(path):
    with open(path, "rb") as source:
        n_nodes = int.from_bytes(source.read(4), "little")
        n_edges = int.from_bytes(source.read(8), "little")
        flat = array.array("I")
        flat.fromfile(source, 2 * n_edges)
    if sys.byteorder != "little":
        flat.byteswap()
    return n_nodes, flat


def graph_file(cache, family, size, seed):
    path = os.path.join(cache, f"{family}-{size}-seed{seed}-v{GENERATOR_VERSION}.graph")
    if not os.path.exists(path):
        started = time.perf_counter()
        rnd = random.Random(f"{family}/{size}/{seed}")
        n_nodes, edges = FAMILIES[family](size, rnd)
        write_graph(path, n_nodes, edges)
        print(f"  generated {family} {size} in {time.perf_counter() - started:.1f} s", file=sys.stderr)
    return path


# ---------------------------------------------------------------------------------------------
# Child processes.


def current_rss_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def child_layout(path, edges_as):
    """Runs one layout and prints its time and memory as JSON."""
    import quorvane

    n_nodes, flat = read_graph(path)
    if edges_as == "numpy":
        import numpy

        edges = numpy.frombuffer(flat, dtype=numpy.uint32).reshape(-1, 2)
    else:
        edges = list(zip(flat[0::2], flat[1::2]))
    del flat
    before = current_rss_kib()
    started = time.perf_counter()
    quorvane.layout(n_nodes, edges)
    seconds = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": seconds, "peak_kib": peak, "before_kib": before, "module": quorvane.__file__}))


CONVERSION_EDGES = 10**6


def child_conversion(form, what, repeat):
    """Times argument conversion alone: calls that fail only after the argument is converted."""
    import quorvane

    n = CONVERSION_EDGES
    # A path whose last edge repeats the first: all edges are converted and validated, then the
    # graph error ends the call before any layout work.
    pairs = [(i, i + 1) for i in range(n - 1)] + [(0, 1)]
    lengths = [1.0 + (i % 7) for i in range(n)]
    if form == "numpy":
        import numpy

        pairs = numpy.array(pairs, dtype=numpy.int64)
        lengths = numpy.array(lengths, dtype=numpy.float64)
    calls = {
        # Conversion and the graph's validation.
        "edges+validation": lambda: quorvane.layout(n + 1, pairs),
        # Conversion only: the str for `lengths` is refused right after `edges` is converted.
        "edges": lambda: quorvane.layout(n + 1, pairs, "not lengths"),
        # `lengths` is converted, then the seed is refused.
        "lengths": lambda: quorvane.layout(n + 1, [], lengths, "not a seed"),
    }
    call = calls[what]
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        try:
            call()
        except (TypeError, ValueError):
            pass
        times.append(time.perf_counter() - started)
    print(json.dumps({"seconds": statistics.median(times)}))


def run_child(arguments, env=None):
    completed = subprocess.run(
        [sys.executable, os.path.abspath(__file__), *arguments], capture_output=True, text=True, env=env
    )
    if completed.returncode != 0:
        raise RuntimeError(f"child {' '.join(arguments)} failed:\n{completed.stderr}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


def run_breakdown(program, path):
    completed = subprocess.run([program, path, "--json"], capture_output=True, text=True)
    if completed.returncode != 0:
        raise RuntimeError(f"breakdown failed on {path}:\n{completed.stderr}")
    if completed.stderr.strip():
        print(completed.stderr.strip(), file=sys.stderr)
    return json.loads(completed.stdout)


def find_breakdown():
    candidates = [
        path
        for pattern in ("build*/breakdown", "build*/*/breakdown")
        for path in glob.glob(os.path.join(ROOT, pattern))
        if os.access(path, os.X_OK)
    ]
    return max(candidates, key=os.path.getmtime) if candidates else None


# ---------------------------------------------------------------------------------------------
# Report.

SHARE_COLUMNS = [
    ("tree", ["tree"]),
    ("up", ["upward"]),
    ("pairs", ["pairs"]),
    ("down", ["downward"]),
    ("direct", ["direct"]),
    ("springs", ["springs"]),
    ("coarse+place", ["coarsening", "placement"]),
    ("driver", ["driver"]),
    ("other", ["other"]),
]


def markdown_table(header, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    lines = ["| " + " | ".join(str(cell).rjust(width) for cell, width in zip(header, widths)) + " |"]
    lines.append("|" + "|".join("-" * (width + 1) + ":" for width in widths) + "|")
    for row in rows:
        lines.append("| " + " | ".join(str(cell).rjust(width) for cell, width in zip(row, widths)) + " |")
    return "\n".join(lines)


def parse_size(text):
    return int(float(text))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--families", default=",".join(FAMILIES), help="comma-separated, from: " + ", ".join(FAMILIES))
    parser.add_argument("--sizes", help="comma-separated node counts, e.g. 1e3,1e5 (default: the quick set)")
    parser.add_argument("--full", action="store_true", help="every family at 10^3, 10^4, 10^5 and 10^6 nodes")
    parser.add_argument("--repeat", type=int, default=3, help="layout runs per case; the median time is shown")
    parser.add_argument("--seed", type=int, default=1, help="seed of the graph generators")
    parser.add_argument("--edges-as", choices=["tuples", "numpy"], default="tuples", help="how the edges are passed")
    parser.add_argument("--breakdown", help="path of the breakdown program (default: the newest build*/breakdown)")
    parser.add_argument("--no-breakdown", action="store_true", help="skip levels, iterations and phase shares")
    parser.add_argument("--no-conversion", action="store_true", help="skip the argument conversion timings")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "quorvane-bench"), help="folder for generated graphs")
    parser.add_argument("--child-layout", nargs=2, metavar=("GRAPH", "FORM"), help=argparse.SUPPRESS)
    parser.add_argument("--child-conversion", nargs=3, metavar=("FORM", "WHAT", "REPEAT"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child_layout:
        return child_layout(*args.child_layout)
    if args.child_conversion:
        form, what, repeat = args.child_conversion
        return child_conversion(form, what, int(repeat))

    families = [family.strip() for family in args.families.split(",") if family.strip()]
    unknown = [family for family in families if family not in FAMILIES]
    if unknown:
        parser.error("unknown families: " + ", ".join(unknown))
    if args.sizes:
        cases = [(family, parse_size(size)) for size in args.sizes.split(",") for family in families]
    elif args.full:
        cases = [(family, size) for size in FULL_SIZES for family in families]
    else:
        cases = [case for case in QUICK_CASES if case[0] in families]

    program = None if args.no_breakdown else (args.breakdown or find_breakdown())
    os.makedirs(args.cache, exist_ok=True)
    probe = run_child(["--child-layout", graph_file(args.cache, "isolated", 1, 0), "tuples"])
    print(f"module: {probe['module']}")
    print(f"breakdown: {program or 'not used'}")
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} cpus, edges as {args.edges_as}, median of {args.repeat}")
    print()

    header = ["family", "nodes", "edges", "comps", "time s", "peak MB", "call MB", "levels", "iters"]
    if program:
        header += [name + " %" for name, _ in SHARE_COLUMNS] + ["same"]
    rows, level_lines = [], []
    for family, size in cases:
        path = graph_file(args.cache, family, size, args.seed)
        runs = [run_child(["--child-layout", path, args.edges_as]) for _ in range(args.repeat)]
        seconds = statistics.median(run["seconds"] for run in runs)
        peak = max(run["peak_kib"] for run in runs) / 1024
        call = max(run["peak_kib"] - run["before_kib"] for run in runs) / 1024
        n_nodes, flat = read_graph(path)
        row = [family, n_nodes, len(flat) // 2, "", f"{seconds:.3f}", f"{peak:.0f}", f"{max(call, 0):.0f}", "", ""]
        if program:
            details = run_breakdown(program, path)
            phases = details["phases"]
            total = sum(phases.values()) or 1.0
            row[3] = details["components"]
            row[7] = len(details["levels"])
            row[8] = details["main_iterations"]
            row += [f"{100 * sum(phases[p] for p in parts) / total:.1f}" for _, parts in SHARE_COLUMNS]
            row.append("yes" if details["identical"] else "NO")
            per_level = " ".join(str(level[2]) for level in details["levels"]) or "(no iterations: single nodes)"
            largest = "" if details["components"] <= 1 else " (largest component)"
            level_lines.append(f"- {family} {n_nodes}{largest}: {per_level}")
        rows.append(row)
        print(f"  done {family} {n_nodes}: {seconds:.3f} s", file=sys.stderr)

    print(markdown_table(header, rows))
    if level_lines:
        print()
        print("Main-phase iterations per level, coarsest first:")
        print()
        print("\n".join(level_lines))

    if not args.no_conversion:
        print()
        print(f"Argument conversion of {CONVERSION_EDGES} entries (median of {max(args.repeat, 3)}, one child per row):")
        print()
        conversion_rows = []
        forms = ["tuples"]
        try:
            import numpy  # noqa: F401

            forms.append("numpy")
        except ImportError:
            print("(numpy is missing: its rows are skipped)")
        for what in ("edges+validation", "edges", "lengths"):
            for form in forms:
                result = run_child(["--child-conversion", form, what, str(max(args.repeat, 3))])
                shown = {"tuples": "list of tuples" if what != "lengths" else "list of floats", "numpy": "numpy array"}[form]
                conversion_rows.append([what, shown, f"{1000 * result['seconds']:.1f}"])
        print(markdown_table(["converted", "given as", "ms"], conversion_rows))


if __name__ == "__main__":
    sys.exit(main())
