#!/usr/bin/env python3
"""Prints one SHA-256 per seeded layout, to show that a change keeps every output bit.

Run it with the module before and after a change and compare the two outputs (`diff`): any
differing line names the case whose drawing changed. The cases cover every path of the force
iteration (direct repulsion below 150 nodes, the multipole path, many components, large levels)
and the lengths that drive NaN, infinity and zero through it. Nothing is asserted; the golden
files and the test suite check the values themselves.

    PYTHONPATH=build-bench-py python3 benchmarks/fingerprint.py [--quick] [--only NAME]
"""

import argparse
import hashlib
import math
import os
import random
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the benchmark's graph families)

import quorvane  # noqa: E402

SEED_MAX = 2**64 - 1


def lengths_cycling(values, count):
    return [values[i % len(values)] for i in range(count)]


def odd_lengths(count, rnd, share):
    """Ordinary lengths with a `share` of values that drive zero, NaN and infinity through the forces."""
    odd = [0.0, -0.0, 1e-30, 1e30, math.inf, -1.5, math.nan]
    return [rnd.choice(odd) if rnd.random() < share else rnd.uniform(0.25, 3.0) for _ in range(count)]


def cases(quick):
    """(name, n_nodes, edges, lengths, seed) for every case, generated on demand."""

    def family(name, size, gen_seed=1):
        return run.FAMILIES[name](size, random.Random(gen_seed))

    def simple(name, fam, size, seed, gen_seed=1):
        def make():
            n, edges = family(fam, size, gen_seed)
            return n, edges, None, seed

        return name, make

    yield simple("mesh-1000", "geometric", 1000, 7)
    yield simple("mesh-5000", "geometric", 5000, 0)
    yield simple("grid-2500-seedmax", "grid", 2500, SEED_MAX)
    yield simple("ba-3000", "ba", 3000, 11)
    yield simple("tree-2047", "tree", 2047, 3)
    yield simple("components-3000", "components", 3000, 5)
    yield simple("path-149", "tree", 149, 1)
    yield simple("grid-144", "grid", 150, 2)

    def with_lengths(name, fam, size, seed, pick):
        def make():
            n, edges = family(fam, size)
            return n, edges, pick(len(edges)), seed

        return name, make

    yield with_lengths("mesh-800-odd-lengths", "geometric", 800, 4, lambda m: odd_lengths(m, random.Random(9), 0.5))
    yield with_lengths("mesh-900-few-odd-lengths", "geometric", 900, 5, lambda m: odd_lengths(m, random.Random(3), 0.002))
    yield with_lengths("mesh-600-zero-lengths", "geometric", 600, 8, lambda m: [0.0] * m)
    yield with_lengths("grid-400-huge-lengths", "grid", 400, 6, lambda m: lengths_cycling([1e30, 1.0], m))
    yield with_lengths("ba-500-nan-lengths", "ba", 500, 2, lambda m: lengths_cycling([math.nan, 2.0, 0.5], m))
    yield with_lengths("grid-900-tiny-lengths", "grid", 900, 9, lambda m: lengths_cycling([1e-20, 1e-7, 1.0], m))

    def clusters():
        # Stars of tiny edges: each collapses onto a spot, giving leaves of many points.
        n, edges = 1200, []
        for hub in range(0, n, 40):
            edges += [(hub, hub + k) for k in range(1, 40)]
            if hub:
                edges.append((hub - 40, hub))
        lengths = [1.0 if b - a == 40 else 1e-6 for a, b in edges]
        return n, edges, lengths, 12

    yield "clusters-1200", clusters

    # Small graphs, whose every coordinate a reader can compare: no nodes, one node, a seed left
    # to its default, components beside lone nodes, and lengths of every awkward kind.
    yield "empty", lambda: (0, [], None, 3)
    yield "one-node-seedmax", lambda: (1, [(0, 0)], [2.0], SEED_MAX)
    yield "star-9-no-seed", lambda: (9, [(0, k) for k in range(1, 9)], None, None)
    yield "triangle-path-lone-nodes", lambda: (
        9,
        [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 6)],
        [1.0, 2.0, 0.5, 1.5, 1.0, 3.0],
        17,
    )
    yield "path-7-odd-lengths", lambda: (
        7,
        [(k, k + 1) for k in range(6)],
        [math.nan, math.inf, 0.0, -1.5, 1e30, 1e-30],
        5,
    )
    if not quick:
        yield simple("mesh-20000", "geometric", 20000, 1)
        yield simple("grid-10000", "grid", 10000, 0)
        yield simple("components-30000", "components", 30000, 1)


def digest(xs, ys):
    h = hashlib.sha256()
    h.update(struct.pack(f"<{len(xs)}f", *xs))
    h.update(struct.pack(f"<{len(ys)}f", *ys))
    return h.hexdigest()[:24]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="leave out the cases above 5,000 nodes")
    parser.add_argument("--only", help="run only the case of this name")
    args = parser.parse_args()
    print(f"# module {quorvane.__file__}", file=sys.stderr)
    for name, make in cases(args.quick):
        if args.only and name != args.only:
            continue
        n, edges, lengths, seed = make()
        start = time.perf_counter()
        xs, ys = quorvane.layout(n, edges, lengths, seed)
        elapsed = time.perf_counter() - start
        print(f"{name:28s} {digest(xs, ys)}", flush=True)
        print(f"# {name}: {elapsed:.2f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
