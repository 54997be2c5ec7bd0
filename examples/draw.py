"""Draws a graph with quorvane and writes it as an SVG picture.

The graph comes from an edge list file (one edge per line: "a b" or "a b length"; blank lines
and lines starting with "#" are skipped) or is generated: an n x n grid or a binary tree.

    python examples/draw.py --grid 20 -o grid.svg
    python examples/draw.py --tree 127 -o tree.svg
    python examples/draw.py edges.txt --seed 7 -o edges.svg
"""

import argparse
import math
import sys
import time

import quorvane

PICTURE_SIZE = 800.0
MARGIN = 20.0


def read_edge_list(path):
    """Returns (n_nodes, edges, lengths); lengths is None when no line gives one."""
    edges, lengths = [], []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, start=1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            if len(fields) not in (2, 3):
                raise SystemExit(f"{path}:{number}: expected 'a b' or 'a b length', got {line.strip()!r}")
            edges.append((int(fields[0]), int(fields[1])))
            lengths.append(float(fields[2]) if len(fields) == 3 else None)
    given = [length is not None for length in lengths]
    if any(given) and not all(given):
        raise SystemExit(f"{path}: give a length on every line or on none")
    n_nodes = 1 + max((max(edge) for edge in edges), default=-1)
    return n_nodes, edges, lengths if all(given) and edges else None


def grid(side):
    edges = [(r * side + c, r * side + c + 1) for r in range(side) for c in range(side - 1)]
    edges += [(r * side + c, (r + 1) * side + c) for r in range(side - 1) for c in range(side)]
    return side * side, edges, None


def tree(n_nodes):
    return n_nodes, [((child - 1) // 2, child) for child in range(1, n_nodes)], None


def to_svg(xs, ys, edges):
    """Fits the drawing into a square picture, keeping its proportions."""
    finite = [(x, y) for x, y in zip(xs, ys) if math.isfinite(x) and math.isfinite(y)]
    low_x = min((x for x, _ in finite), default=0.0)
    low_y = min((y for _, y in finite), default=0.0)
    extent = max([x - low_x for x, _ in finite] + [y - low_y for _, y in finite] + [1e-9])
    scale = (PICTURE_SIZE - 2 * MARGIN) / extent
    # SVG's y axis points down; flip it so the picture matches the coordinates.
    points = [(MARGIN + (x - low_x) * scale, PICTURE_SIZE - MARGIN - (y - low_y) * scale) for x, y in zip(xs, ys)]
    radius = max(1.0, min(4.0, 200.0 / math.sqrt(max(len(xs), 1))))

    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{PICTURE_SIZE:g}" height="{PICTURE_SIZE:g}" '
        f'viewBox="0 0 {PICTURE_SIZE:g} {PICTURE_SIZE:g}">',
        '<rect width="100%" height="100%" fill="white"/>',
        '<g stroke="#8a94a6" stroke-width="1">',
    ]
    for a, b in edges:
        (x1, y1), (x2, y2) = points[a], points[b]
        out.append(f'<line x1="{x1:.2f}" y1="{y1:.2f}" x2="{x2:.2f}" y2="{y2:.2f}"/>')
    out.append('</g>\n<g fill="#1f4e9c">')
    for x, y in points:
        out.append(f'<circle cx="{x:.2f}" cy="{y:.2f}" r="{radius:.2f}"/>')
    out.append("</g>\n</svg>\n")
    return "\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Draw a graph with quorvane into an SVG file.")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("edge_list", nargs="?", help="edge list file: lines 'a b' or 'a b length'")
    source.add_argument("--grid", type=int, metavar="N", help="draw an N x N grid")
    source.add_argument("--tree", type=int, metavar="N", help="draw a binary tree of N nodes")
    parser.add_argument("--seed", type=int, help="random seed (the library's default when omitted)")
    parser.add_argument("-o", "--output", default="layout.svg", help="SVG file to write (default: layout.svg)")
    args = parser.parse_args(argv)

    for size in (args.grid, args.tree):
        if size is not None and size < 0:
            parser.error("sizes must not be negative")
    if args.grid is not None:
        n_nodes, edges, lengths = grid(args.grid)
    elif args.tree is not None:
        n_nodes, edges, lengths = tree(args.tree)
    else:
        n_nodes, edges, lengths = read_edge_list(args.edge_list)

    start = time.perf_counter()
    try:
        xs, ys = quorvane.layout(n_nodes, edges, lengths, args.seed)
    except (TypeError, ValueError, OverflowError) as error:
        parser.exit(1, f"cannot draw this graph: {error}\n")
    seconds = time.perf_counter() - start

    with open(args.output, "w", encoding="utf-8") as svg:
        svg.write(to_svg(xs, ys, edges))
    print(f"{args.output}: {n_nodes} nodes, {len(edges)} edges, laid out in {seconds:.3f} s")


if __name__ == "__main__":
    sys.exit(main())
