"""Draws a graph with quorvane and writes it as an SVG picture.

The graph comes from an edge list file or is generated: an n x n grid or a binary tree.

    python examples/draw.py --grid 20 -o grid.svg
    python examples/draw.py --tree 127 -o tree.svg
    python examples/draw.py edges.txt --seed 7 -o edges.svg

An edge list has one edge per line, "a b" or "a b length", where a and b are node names (any
words without spaces: numbers, or labels such as "Paris"); a line with a single name adds a node
without edges. "#" starts a comment; blank lines are skipped. A pair that comes again, in the
same or the other order, is dropped with a note, since the layout takes every node pair once.
"""

import argparse
import html
import math
import sys
import time

import quorvane

PICTURE_SIZE = 800.0
MARGIN = 20.0


def read_edge_list(path):
    """Returns (names, edges, lengths): node names by id, edges as id pairs, and lengths or None.

    Ids are given to the names in the order they first appear. Raises SystemExit with a message
    that names the line for a line it cannot read.
    """
    ids = {}
    edges, lengths = [], []
    first_line_of = {}
    try:
        with open(path, encoding="utf-8") as lines:
            for number, line in enumerate(lines, start=1):
                fields = line.split("#", 1)[0].split()
                where = f"{path}:{number}"
                if not fields:
                    continue
                if len(fields) > 3:
                    raise SystemExit(f"{where}: expected 'a b' or 'a b length', got {line.strip()!r}")
                a = ids.setdefault(fields[0], len(ids))
                if len(fields) == 1:
                    continue
                b = ids.setdefault(fields[1], len(ids))
                length = None
                if len(fields) == 3:
                    try:
                        length = float(fields[2])
                    except ValueError:
                        raise SystemExit(f"{where}: the length {fields[2]!r} is not a number") from None
                pair = (min(a, b), max(a, b))
                if pair in first_line_of:
                    print(
                        f"{where}: note: dropped {fields[0]} {fields[1]}, "
                        f"the same pair as on line {first_line_of[pair]}",
                        file=sys.stderr,
                    )
                    continue
                first_line_of[pair] = number
                edges.append((a, b))
                lengths.append((length, where))
    except (OSError, UnicodeDecodeError) as error:
        raise SystemExit(f"{path}: cannot read the edge list: {error}") from None

    missing = [where for length, where in lengths if length is None]
    if missing and len(missing) < len(lengths):
        raise SystemExit(f"{missing[0]}: no length, while other lines give one: give one on every line or on none")
    names = sorted(ids, key=ids.get)
    return names, edges, None if missing or not edges else [length for length, _ in lengths]


def grid(side):
    edges = [(r * side + c, r * side + c + 1) for r in range(side) for c in range(side - 1)]
    edges += [(r * side + c, (r + 1) * side + c) for r in range(side - 1) for c in range(side)]
    return [str(v) for v in range(side * side)], edges, None


def tree(n_nodes):
    return [str(v) for v in range(n_nodes)], [((child - 1) // 2, child) for child in range(1, n_nodes)], None


def to_svg(xs, ys, edges, names):
    """Scales the drawing to PICTURE_SIZE on its longer side, keeping its proportions.

    Nodes with a non-finite coordinate (possible with infinite or NaN lengths) are left out,
    with the edges that touch them.
    """
    finite = [math.isfinite(x) and math.isfinite(y) for x, y in zip(xs, ys)]
    low_x = min((x for x, ok in zip(xs, finite) if ok), default=0.0)
    low_y = min((y for y, ok in zip(ys, finite) if ok), default=0.0)
    width = max((x - low_x for x, ok in zip(xs, finite) if ok), default=0.0)
    height = max((y - low_y for y, ok in zip(ys, finite) if ok), default=0.0)
    scale = (PICTURE_SIZE - 2 * MARGIN) / max(width, height, 1e-9)
    picture_width = 2 * MARGIN + width * scale
    picture_height = 2 * MARGIN + height * scale
    # SVG's y axis points down; flip it so the picture matches the coordinates.
    points = [(MARGIN + (x - low_x) * scale, picture_height - MARGIN - (y - low_y) * scale) for x, y in zip(xs, ys)]
    radius = max(1.0, min(4.0, 200.0 / math.sqrt(max(len(xs), 1))))

    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{picture_width:.0f}" height="{picture_height:.0f}" '
        f'viewBox="0 0 {picture_width:.2f} {picture_height:.2f}">',
        '<rect width="100%" height="100%" fill="white"/>',
        '<g stroke="#8a94a6" stroke-width="1">',
    ]
    for a, b in edges:
        if finite[a] and finite[b]:
            (x1, y1), (x2, y2) = points[a], points[b]
            out.append(f'<line x1="{x1:.2f}" y1="{y1:.2f}" x2="{x2:.2f}" y2="{y2:.2f}"/>')
    out.append('</g>\n<g fill="#1f4e9c">')
    for (x, y), name, ok in zip(points, names, finite):
        if ok:
            out.append(f'<circle cx="{x:.2f}" cy="{y:.2f}" r="{radius:.2f}"><title>{html.escape(name)}</title></circle>')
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
        names, edges, lengths = grid(args.grid)
    elif args.tree is not None:
        names, edges, lengths = tree(args.tree)
    else:
        names, edges, lengths = read_edge_list(args.edge_list)

    start = time.perf_counter()
    try:
        xs, ys = quorvane.layout(len(names), edges, lengths, args.seed)
    except (TypeError, ValueError, OverflowError) as error:
        parser.exit(1, f"cannot draw this graph: {error}\n")
    seconds = time.perf_counter() - start

    with open(args.output, "w", encoding="utf-8") as svg:
        svg.write(to_svg(xs, ys, edges, names))
    print(f"{args.output}: {len(names)} nodes, {len(edges)} edges, laid out in {seconds:.3f} s")


if __name__ == "__main__":
    sys.exit(main())
