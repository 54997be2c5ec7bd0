"""Writes the seed corpora of the fuzzers: graph shapes the core fuzzer grows from, and argument
sets the binding fuzzer grows from. Both formats are read by the harnesses beside this file
(core_input.hpp, binding_fuzzer.py). Usage: python3 make_corpus.py OUTPUT_FOLDER
"""

import hashlib
import pathlib
import struct
import sys

# Operations of the core format, in the order of `Op` in core_input.hpp.
EDGE, PATH, STAR, GRID, CLIQUE, CYCLE, LOOP, BEYOND, REVERSE = range(9)

LENGTHS, SEED, KEEP_REPEATS, INTERRUPT = 1, 2, 4, 8

# Pattern bytes naming odd lengths (indices into the table of core_input.hpp) and one ordinary.
ZERO, NEG_ZERO, DENORM, SUBNORMAL, TINY, HUGE, FLT_MAX, NAN, INF, NEG_INF, NEGATIVE = 1, 2, 3, 5, 6, 8, 10, 12, 13, 14, 15
ORDINARY = 0xC7  # 2.0


def op(code, *fields):
    """One operation: its code, then u16 fields, except where a field is given as (format, value)."""
    out = bytes([code])
    for field in fields:
        fmt, value = field if isinstance(field, tuple) else ("<H", field)
        out += struct.pack(fmt, value)
    return out


def core_input(n, ops, flags=0, count=0, interrupt=0, pattern=(), seed=None):
    if seed is not None:
        flags |= SEED
    if pattern:
        flags |= LENGTHS
    out = struct.pack("<HBBBB", n, flags, count, interrupt, len(pattern)) + bytes(pattern)
    if seed is not None:
        out += struct.pack("<Q", seed)
    return out + b"".join(ops)


def grid(first, width, height):
    return op(GRID, first, ("<B", width), ("<B", height))


def clique(first, size):
    return op(CLIQUE, first, ("<B", size))


def core_corpus():
    cases = {}
    # The multipole threshold: one below, at and above it, as paths, stars and cycles.
    for n in (149, 150, 151):
        cases[f"path-{n}"] = core_input(n, [op(PATH, 0, n)])
        cases[f"star-{n}"] = core_input(n, [op(STAR, 0, 1, n - 1)])
        cases[f"cycle-{n}"] = core_input(n, [op(CYCLE, 0, n)], seed=n)
    cases["grid-20x20"] = core_input(400, [grid(0, 20, 20)])
    cases["grid-24x25"] = core_input(600, [grid(0, 24, 25)], seed=7)
    cases["grid-odd-lengths"] = core_input(300, [grid(0, 15, 20)], pattern=[ORDINARY, TINY, HUGE, ZERO])
    # Components: a grid, a star and isolated nodes; then many small paths.
    cases["components"] = core_input(500, [grid(0, 12, 13), op(STAR, 200, 201, 160), op(PATH, 400, 30)])
    cases["many-paths"] = core_input(1000, [op(PATH, k * 10, 9) for k in range(100)])
    cases["isolated-nodes"] = core_input(200, [])
    # Coincident clusters: stars and cliques whose lengths put the members on one spot.
    for name, value in (("zero", ZERO), ("negative-zero", NEG_ZERO), ("denormal", DENORM), ("subnormal", SUBNORMAL), ("tiny", TINY)):
        cases[f"cluster-{name}"] = core_input(
            400, [op(STAR, k * 50, k * 50 + 1, 49) for k in range(8)] + [op(PATH, 0, 400)], pattern=[value]
        )
    cases["cliques-zero"] = core_input(320, [clique(k * 20, 20) for k in range(16)] + [op(PATH, 0, 320)], pattern=[ZERO, ORDINARY])
    # Lengths that drive the drawing to NaN or infinity, in one component and in several.
    for name, value in (("nan", NAN), ("inf", INF), ("negative-inf", NEG_INF), ("flt-max", FLT_MAX), ("negative", NEGATIVE)):
        cases[f"star-path-{name}"] = core_input(208, [op(PATH, 0, 8)] + [op(STAR, h, 8 + 25 * h, 25) for h in range(8)], pattern=[value])
        cases[f"two-stars-{name}"] = core_input(320, [op(STAR, 0, 1, 159), op(STAR, 160, 161, 159)], pattern=[value, ORDINARY])
    # Broken inputs: lengths too few or too many, a repeated pair, a missing node, an interrupt.
    cases["short-lengths"] = core_input(200, [op(PATH, 0, 200)], count=5, pattern=[ORDINARY])
    cases["long-lengths"] = core_input(200, [op(PATH, 0, 200)], count=130, pattern=[ORDINARY])
    cases["repeated-pair"] = core_input(20, [op(PATH, 0, 20), op(EDGE, 5, 4)], flags=KEEP_REPEATS)
    cases["missing-node"] = core_input(20, [op(PATH, 0, 20), op(BEYOND, 3, ("<I", 20))])
    cases["self-loops"] = core_input(160, [op(PATH, 0, 160)] + [op(LOOP, v) for v in range(0, 160, 7)])
    cases["interrupt"] = core_input(300, [grid(0, 15, 20)], flags=INTERRUPT, interrupt=3)
    cases["reversed"] = core_input(180, [op(STAR, 0, 1, 90), op(PATH, 90, 90), op(REVERSE)])
    return cases


def binding_corpus():
    """Byte strings of several lengths: the binding fuzzer reads its arguments through atheris's
    data provider, whose choices any bytes drive, so varied bytes are the seeds."""
    cases = {}
    block = b"quorvane"
    for k, size in enumerate((4, 8, 16, 32, 64, 96, 128, 192, 256, 384, 512)):
        data = b""
        while len(data) < size:
            block = hashlib.sha256(block).digest()
            data += block
        cases[f"bytes-{k:02}-{size}"] = data[:size]
    return cases


def write(folder, cases):
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in cases.items():
        (folder / name).write_bytes(data)


def main():
    out = pathlib.Path(sys.argv[1])
    write(out / "core", core_corpus())
    write(out / "binding", binding_corpus())


if __name__ == "__main__":
    main()
