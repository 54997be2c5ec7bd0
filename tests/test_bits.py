"""The library's own output bits on the seeded layouts of benchmarks/fingerprint.py, against the
record in tests/bits/layouts.txt: a clone anywhere checks every output bit, with or without the
shared golden data beside it. scripts/record_bits.py writes the record."""

import hashlib
import math
import pathlib
import struct
import sys

import pytest

import quorvane

RECORD = pathlib.Path(__file__).resolve().parent / "bits" / "layouts.txt"
sys.path.insert(0, str(RECORD.parents[2] / "benchmarks"))
import fingerprint  # noqa: E402  (the seeded cases)

# Up to this many nodes the record lists every coordinate, so that a change names its node.
LISTED_NODES = 16
# Processors differ in the sign and payload of the NaN an invalid operation makes (x86 sets the
# sign, Arm does not), and nothing reads them: every NaN is recorded as this one.
NAN_BITS = 0x7FC00000


def coordinate_bits(value):
    return NAN_BITS if math.isnan(value) else struct.unpack("<I", struct.pack("<f", value))[0]


def recorded_form(xs, ys):
    """Every x and y in hex for a small layout, else the start of the SHA-256 of the bits."""
    if len(xs) <= LISTED_NODES:
        return " ".join(f"{coordinate_bits(x):08x},{coordinate_bits(y):08x}" for x, y in zip(xs, ys)) or "-"
    values = [coordinate_bits(value) for value in (*xs, *ys)]
    return "sha256:" + hashlib.sha256(struct.pack(f"<{len(values)}I", *values)).hexdigest()[:32]


def read_record(path=RECORD):
    """{case name: recorded form} from the lines `NAME FORM` of the record; # starts a comment.
    A missing record reads as empty, which the test of the case names fails on."""
    record = {}
    if not path.is_file():
        return record
    for line in path.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, form = line.split(maxsplit=1)
            record[name] = form
    return record


CASES = dict(fingerprint.cases(quick=False))
RECORDED = read_record()


def test_every_case_has_its_record():
    assert sorted(RECORDED) == sorted(CASES), (
        "the record and benchmarks/fingerprint.py name different cases: run scripts/record_bits.py"
    )


@pytest.mark.parametrize("name", sorted(RECORDED))
def test_layout_keeps_its_recorded_bits(name):
    if name not in CASES:
        pytest.fail(f"{name} is no case of benchmarks/fingerprint.py any more")
    n_nodes, edges, lengths, seed = CASES[name]()
    xs, ys = quorvane.layout(n_nodes, edges, lengths, seed)
    got, expected = recorded_form(xs, ys), RECORDED[name]
    if got != expected and len(xs) <= LISTED_NODES:
        changed = [v for v, (a, b) in enumerate(zip(got.split(), expected.split())) if a != b]
        pytest.fail(f"nodes {changed} changed: got {got}, recorded {expected}")
    assert got == expected
