#!/usr/bin/env python3
"""Writes tests/bits/layouts.txt, the record of the library's own output bits that
tests/test_bits.py checks, from the module that `import quorvane` finds.

It refuses unless that module first passes every shared golden case (tests/test_golden.py, run
as under CI, so that missing golden data fails instead of skipping): the record must come from a
build whose bits are known to be right. Run it when a case is added to benchmarks/fingerprint.py
or when the golden data itself changes, never to make a failing comparison pass.

    PYTHONPATH=build/release python3 scripts/record_bits.py
"""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import quorvane  # noqa: E402
from test_bits import CASES, RECORD, recorded_form  # noqa: E402

HEADER = """\
# The library's own output bits on the seeded layouts of benchmarks/fingerprint.py, one case a
# line: its name, then for up to 16 nodes every node's x,y as f32 bits in hex (- for no nodes),
# or else sha256: and the first 32 hex digits of the SHA-256 of all x bits then all y bits (u32,
# little-endian). Every NaN is recorded as 7fc00000. tests/test_bits.py checks each line;
# scripts/record_bits.py wrote them from a build that passed every shared golden case.
"""


def main():
    golden = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(ROOT / "tests" / "test_golden.py")],
        cwd=ROOT,
        env={**os.environ, "CI": "true"},
    )
    if golden.returncode != 0:
        sys.exit("the shared golden cases did not all pass with this module: nothing recorded")
    print(f"recording the bits of {quorvane.__file__}", file=sys.stderr)
    lines = []
    for name, make in CASES.items():
        n_nodes, edges, lengths, seed = make()
        lines.append(f"{name} {recorded_form(*quorvane.layout(n_nodes, edges, lengths, seed))}\n")
    RECORD.parent.mkdir(exist_ok=True)
    RECORD.write_text(HEADER + "".join(lines))
    print(f"wrote {len(lines)} cases to {RECORD.relative_to(ROOT)}", file=sys.stderr)


if __name__ == "__main__":
    main()
