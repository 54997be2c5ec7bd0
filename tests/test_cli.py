"""The quorvane-layout program against the module: the same graph, lengths and seed must give the
same coordinates, the lengths read from text as Python's float() reads them."""

import math
import os
import pathlib
import random
import struct
import subprocess

import pytest

import quorvane

ROOT = pathlib.Path(__file__).resolve().parents[1]
# scripts/test.sh builds the program there; QUORVANE_LAYOUT_PROGRAM names another build.
PROGRAM = pathlib.Path(
    os.environ.get("QUORVANE_LAYOUT_PROGRAM", ROOT / "build" / "test" / "cli" / "quorvane-layout")
)


def bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def same(got, expected):
    return bits(got) == bits(expected) or (math.isnan(got) and math.isnan(expected))


def random_graph(rng, connected):
    n = rng.randint(1, 40)
    pairs, edges = set(), []
    # A spanning tree first where the graph must be connected: the module cannot pack the
    # components of a graph whose drawings came out NaN.
    for b in range(1, n if connected else 0):
        a = rng.randrange(b)
        pairs.add((a, b))
        edges.append((a, b) if rng.random() < 0.5 else (b, a))
    for _ in range(rng.randint(0, 2 * n)):
        a, b = rng.randrange(n), rng.randrange(n)
        if (min(a, b), max(a, b)) not in pairs:
            pairs.add((min(a, b), max(a, b)))
            edges.append((a, b))
    return n, edges


# Length texts whose double rounds to f32 in every way that matters: exactly, from a tie (the
# first rounds to 1.0 through the double, to the next f32 straight from the text), below the
# smallest subnormal, to zero. The huge and special ones are kept to their own trials: a NaN
# length, or one so long that forces overflow, makes the whole drawing NaN, which hides the rest.
FINITE_TEXTS = ["1.00000005960464477539062500001", "1", "2.5", "0.1", "1e-50", "7e-46", "-0.0",
                "-1.5", "0"]
SPECIAL_TEXTS = ["3.4028235677973366e38", "3.40282356e38", "inf", "-Infinity", "nan", "1e39"]


@pytest.mark.skipif(not PROGRAM.is_file(), reason=f"no quorvane-layout program at {PROGRAM}")
@pytest.mark.parametrize("trial", range(12))
def test_program_prints_the_module_coordinates(trial):
    rng = random.Random(trial)
    n, edges = random_graph(rng, connected=trial % 2 == 1)
    texts = None
    if trial % 2 == 1:
        choices = FINITE_TEXTS + (SPECIAL_TEXTS if trial % 4 == 3 else [])
        texts = [rng.choice(choices) if i % 3 == 0 else repr(rng.uniform(0.1, 5.0))
                 for i in range(len(edges))]
    seed = [None, 0, 7, 2**64 - 1][trial % 4]
    stdin = "".join(
        f"{a} {b}" + ("" if texts is None else f" {texts[i]}") + "\n" for i, (a, b) in enumerate(edges)
    )
    arguments = [str(PROGRAM), "--nodes", str(n)] + ([] if seed is None else ["--seed", str(seed)])
    result = subprocess.run(arguments, input=stdin.encode(), capture_output=True, timeout=300)
    lengths = None if texts is None else [float(text) for text in texts]
    try:
        xs, ys = quorvane.layout(n, edges, lengths, seed)
    except BaseException as error:  # the module's internal error derives from BaseException
        if type(error).__name__ != "InternalError":
            raise
        # The program reports the library's internal failures too, with an exit code of its own.
        assert result.returncode == 3 and str(error) in result.stderr.decode()
        return
    assert result.returncode == 0, result.stderr.decode()
    rows = [line.split(" ") for line in result.stdout.decode().split("\n")[:-1]]
    assert len(rows) == n
    for v, (x, y) in enumerate(rows):
        assert same(float(x), xs[v]) and same(float(y), ys[v]), (v, x, y, xs[v], ys[v])
