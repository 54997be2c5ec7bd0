"""Whole layouts through the Python API, compared bit for bit with independently computed results."""

import math
import os
import pathlib
import struct

import pytest

import quorvane

GOLDEN_CASES = pathlib.Path(__file__).resolve().parents[2] / "shared" / "golden" / "cases"
CASE_NAMES = sorted(path.stem for path in GOLDEN_CASES.glob("*.case")) if GOLDEN_CASES.is_dir() else []


def read_case(path):
    tokens = iter(path.read_text().split())
    n_nodes, n_edges = int(next(tokens)), int(next(tokens))
    edges = [(int(next(tokens)), int(next(tokens))) for _ in range(n_edges)]
    assert next(tokens) == "lengths"
    count = next(tokens)
    lengths = None if count == "none" else [float(next(tokens)) for _ in range(int(count))]
    assert next(tokens) == "seed"
    seed = next(tokens)
    return n_nodes, edges, lengths, None if seed == "none" else int(seed)


def hex_bits(value):
    return f"{struct.unpack('<I', struct.pack('<f', value))[0]:08x}"


def same_coordinate(got, expected_hex):
    """Equal f32 bits, or NaN on both sides: processors differ in the sign and payload of the NaN
    an invalid operation makes, and nothing reads them."""
    expected = struct.unpack("<f", struct.pack("<I", int(expected_hex, 16)))[0]
    return hex_bits(got) == expected_hex or (math.isnan(got) and math.isnan(expected))


def test_golden_data_is_there_under_ci():
    # Without the data every bit comparison below would be skipped, and a CI run would pass
    # having checked no bits at all.
    if os.environ.get("CI") != "true":
        pytest.skip("outside CI the golden data is optional")
    assert CASE_NAMES, f"no golden cases in {GOLDEN_CASES}"


@pytest.mark.skipif(not CASE_NAMES, reason="no golden data next to the repository")
@pytest.mark.parametrize("name", CASE_NAMES)
def test_golden_case(name):
    n_nodes, edges, lengths, seed = read_case(GOLDEN_CASES / f"{name}.case")
    kind, rest = (GOLDEN_CASES / f"{name}.out").read_text().split(maxsplit=1)
    if kind == "error":
        with pytest.raises(TypeError) as caught:
            quorvane.layout(n_nodes, edges, lengths, seed)
        assert caught.value.args == (rest.strip(),)
        return

    assert kind == "ok"
    count, *expected = rest.splitlines()
    assert int(count) == n_nodes == len(expected)
    xs, ys = quorvane.layout(n_nodes, edges, lengths, seed)
    actual = [f"{hex_bits(x)} {hex_bits(y)}" for x, y in zip(xs, ys)]
    mismatches = [
        v
        for v in range(n_nodes)
        if not all(map(same_coordinate, (xs[v], ys[v]), expected[v].split()))
    ]
    assert not mismatches, (
        f"{len(mismatches)} of {n_nodes} nodes differ; first node {mismatches[0]}: "
        f"got {actual[mismatches[0]]}, expected {expected[mismatches[0]].strip()}"
    )
