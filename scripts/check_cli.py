#!/usr/bin/env python3
"""Checks the quorvane-layout program: every shared golden case bit for bit, then a table of
inputs it must accept or refuse.

    python3 scripts/check_cli.py [--golden DIR] [--jobs N] -- COMMAND...

COMMAND runs the program and may start with an emulator, e.g.
`qemu-aarch64 -L /usr/aarch64-linux-gnu build/aarch64/cli/quorvane-layout`. Coordinates are
compared as f32 bits, except that a NaN matches any NaN: processors differ in the sign and
payload of the NaN an invalid operation makes. Without the golden folder the golden part is
skipped, unless CI=true, where that is a failure. Exits non-zero when anything fails.
"""

import argparse
import concurrent.futures
import math
import os
import pathlib
import struct
import subprocess
import sys

DEFAULT_GOLDEN = pathlib.Path(__file__).resolve().parents[2] / "shared" / "golden"
# Far beyond the slowest case under emulation; a hang must end as a failure, not stall the run.
TIMEOUT_SECONDS = 900


def run(command, arguments, stdin_text):
    return subprocess.run(
        [*command, *arguments],
        input=stdin_text.encode(),
        capture_output=True,
        timeout=TIMEOUT_SECONDS,
    )


def f32_bits(text):
    return struct.unpack("<I", struct.pack("<f", float(text)))[0]


def is_nan_bits(bits):
    return (bits & 0x7F800000) == 0x7F800000 and (bits & 0x007FFFFF) != 0


def same_coordinate(got_bits, expected_bits):
    return got_bits == expected_bits or (is_nan_bits(got_bits) and is_nan_bits(expected_bits))


def parse_output(stdout):
    """The printed coordinates as (x bits, y bits) per line, or None if a line is not 'x y'."""
    rows = []
    for line in stdout.decode("ascii", "replace").split("\n")[:-1]:
        fields = line.split(" ")
        if len(fields) != 2:
            return None
        try:
            rows.append(tuple(f32_bits(field) for field in fields))
        except ValueError:
            return None
    return rows


def read_case(path):
    """A golden case as (n_nodes, stdin text, extra arguments); lengths keep their text."""
    tokens = iter(path.read_text().split())
    n_nodes, n_edges = int(next(tokens)), int(next(tokens))
    edges = [(next(tokens), next(tokens)) for _ in range(n_edges)]
    assert next(tokens) == "lengths"
    count = next(tokens)
    lengths = None if count == "none" else [next(tokens) for _ in range(int(count))]
    assert next(tokens) == "seed"
    seed = next(tokens)
    if lengths is not None and len(lengths) != n_edges:
        raise ValueError(f"{path.name}: {len(lengths)} lengths for {n_edges} edges")
    lines = [f"{a} {b}" if lengths is None else f"{a} {b} {lengths[i]}" for i, (a, b) in enumerate(edges)]
    arguments = ["--nodes", str(n_nodes)] + ([] if seed == "none" else ["--seed", seed])
    return n_nodes, "".join(line + "\n" for line in lines), arguments


def check_golden_case(command, case_path):
    """None when the program reproduces the case, else what differs."""
    n_nodes, stdin_text, arguments = read_case(case_path)
    kind, _, rest = case_path.with_suffix(".out").read_text().partition(" ")
    result = run(command, arguments, stdin_text)
    stderr = result.stderr.decode("utf-8", "replace")
    if kind == "error":
        text = rest.strip()
        if result.returncode == 0 or text not in stderr or result.stdout:
            return (f"expected exit != 0, error {text!r} and no output; "
                    f"got exit {result.returncode}, stderr {stderr!r}")
        return None
    if result.returncode != 0:
        return f"exit {result.returncode}: {stderr.strip()}"
    count, *expected_lines = rest.splitlines()
    assert int(count) == n_nodes == len(expected_lines)
    rows = parse_output(result.stdout)
    if rows is None or len(rows) != n_nodes:
        return f"expected {n_nodes} lines of 'x y', got {result.stdout[:200]!r}"
    mismatches = []
    for v, (row, line) in enumerate(zip(rows, expected_lines)):
        expected = tuple(int(field, 16) for field in line.split())
        if not all(same_coordinate(g, e) for g, e in zip(row, expected)):
            mismatches.append(f"node {v}: got {row[0]:08x} {row[1]:08x}, expected {line.strip()}")
    if mismatches:
        return f"{len(mismatches)} of {n_nodes} nodes differ; " + "; ".join(mismatches[:3])
    return None


# Inputs the program must refuse: (name, arguments, standard input, exit code, text on stderr).
REFUSED = [
    ("one field", [], "0 1\n2\n", 1, 'line 2: expected "u v" or "u v length", found 1 field'),
    ("four fields", [], "0 1 1.0 2\n", 1, "line 1: expected"),
    ("negative index", [], "0 -1\n", 1, "line 1: node index '-1' is not an integer"),
    ("index 2^32", [], "# c\n4294967296 0\n", 1, "line 2: node index '4294967296'"),
    ("fractional index", [], "0 1.0\n", 1, "node index '1.0'"),
    ("signed index", [], "+1 0\n", 1, "node index '+1'"),
    ("hex index", [], "0x1 0\n", 1, "node index '0x1'"),
    ("length not a number", [], "0 1 abc\n", 1, "line 1: length 'abc' is not a number"),
    ("length with trailing text", [], "0 1 1.5x\n", 1, "length '1.5x'"),
    ("length on a later line only", [], "0 1\n\n1 2 1.0\n", 1, "line 3: has a length, but line 1 has none"),
    ("length missing on a later line", [], "0 1 1.0\n1 2\n", 1, "line 2: has no length, but line 1 has one"),
    ("largest index with no node count", [], "0 4294967295\n", 1, "node 4294967295 needs 4294967296 nodes"),
    ("edge end not below --nodes", ["--nodes", "3"], "0 1\n1 3\n", 1,
     "Edge 1 references node 3, which does not exist."),
    ("repeated edge", [], "0 1\n1 2\n1 0\n", 1,
     "Only undirected graphs are allowed. Edges 0 and 2 have the same start and end nodes."),
    ("repeated self-loop", [], "1 1\n1 1\n", 1, "Edges 0 and 1 have the same start and end nodes."),
    ("unknown option", ["--node", "3"], "", 2, "unknown option '--node'"),
    ("positional argument", ["edges.txt"], "", 2, "unexpected argument 'edges.txt'"),
    ("--nodes without a value", ["--nodes"], "", 2, "--nodes needs a value"),
    ("--nodes negative", ["--nodes", "-1"], "", 2, "--nodes takes an integer from 0 to 4294967295, not '-1'"),
    ("--nodes 2^32", ["--nodes=4294967296"], "", 2, "not '4294967296'"),
    ("--nodes empty", ["--nodes="], "", 2, "--nodes takes an integer"),
    ("--seed 2^64", ["--seed", "18446744073709551616"], "", 2,
     "--seed takes an integer from 0 to 18446744073709551615, not '18446744073709551616'"),
    ("--seed fractional", ["--seed", "1.5"], "", 2, "not '1.5'"),
]

# Pairs of runs that must print the same: (name, (arguments, stdin), (arguments, stdin)).
SAME_OUTPUT = [
    ("node count defaults to the largest index plus one",
     ([], "0 1\n1 4\n"), (["--nodes", "5"], "0 1\n1 4\n")),
    ("seed defaults to 42", ([], "0 1\n1 2\n2 0\n"), (["--seed", "42"], "0 1\n1 2\n2 0\n")),
    ("comments, blank lines, tabs and CRLF are ignored",
     ([], "# a triangle\n\n0\t1 # first\r\n  1 2\r\n2 0\n"),
     (["--nodes=3", "--seed=42"], "0 1\n1 2\n2 0")),
    ("lengths read as strtod reads them", ([], "0 1 1e400\n1 2 0x1p-1\n2 0 NAN\n"),
     ([], "0 1 inf\n1 2 0.5\n2 0 nan\n")),
    ("lengths rounded to f32 once, from the double", ([], "0 1 1.00000005960464477539062500001\n1 2 2\n"),
     ([], "0 1 1\n1 2 2\n")),
    ("isolated nodes after the largest index", (["--nodes", "6"], "0 1\n"), (["--nodes", "6"], "1 0\n")),
]


def check_refused(command, arguments, stdin_text, exit_code, text):
    result = run(command, arguments, stdin_text)
    stderr = result.stderr.decode("utf-8", "replace")
    if result.returncode != exit_code or text not in stderr or result.stdout:
        return (f"expected exit {exit_code}, {text!r} on stderr and no output; got exit "
                f"{result.returncode}, stderr {stderr.strip()!r}, {len(result.stdout)} bytes of output")
    return None


def check_same_output(command, first, second):
    outputs = []
    for arguments, stdin_text in (first, second):
        result = run(command, arguments, stdin_text)
        if result.returncode != 0:
            stderr = result.stderr.decode("utf-8", "replace").strip()
            return f"{arguments}: exit {result.returncode}, {stderr}"
        if parse_output(result.stdout) is None:
            return f"{arguments}: output is not 'x y' lines: {result.stdout[:200]!r}"
        outputs.append(result.stdout)
    if outputs[0] != outputs[1]:
        return f"outputs differ: {outputs[0][:120]!r} and {outputs[1][:120]!r}"
    return None


def check_accepted(command):
    """Inputs whose output is known without a layout."""
    failures = []
    result = run(command, [], "# nothing\n\n")
    if result.returncode != 0 or result.stdout:
        failures.append(("no edges draw no nodes", f"exit {result.returncode}, output {result.stdout!r}"))
    result = run(command, ["--help"], "")
    if result.returncode != 0 or b"usage: quorvane-layout" not in result.stdout:
        failures.append(("--help prints the usage",
                         f"exit {result.returncode}, output {result.stdout[:80]!r}"))
    # Every line ends in a bare "\n" on every platform, and the coordinates are finite here.
    result = run(command, ["--nodes", "3"], "0 1\n")
    rows = parse_output(result.stdout)
    if result.returncode != 0 or b"\r" in result.stdout or rows is None or len(rows) != 3:
        failures.append(("three nodes print three plain lines",
                         f"exit {result.returncode}, output {result.stdout!r}"))
    elif any(math.isnan(struct.unpack("<f", struct.pack("<I", b))[0]) for row in rows for b in row):
        failures.append(("three nodes print three plain lines", f"NaN in {result.stdout!r}"))
    return "; ".join(f"{name}: {problem}" for name, problem in failures) or None


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--golden", type=pathlib.Path, default=DEFAULT_GOLDEN)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    command = options.command

    checks = []  # (name, function, arguments)
    cases_dir = options.golden / "cases"
    case_paths = sorted(cases_dir.glob("*.case")) if cases_dir.is_dir() else []
    if not case_paths:
        if os.environ.get("CI") == "true":
            print(f"CI=true, but {cases_dir} has no golden cases: the bit comparisons cannot run",
                  file=sys.stderr)
            return 1
        print(f"skipped: no golden cases in {cases_dir}")
    for path in case_paths:
        checks.append((f"golden {path.stem}", check_golden_case, (command, path)))
    for name, arguments, stdin_text, exit_code, text in REFUSED:
        checks.append((f"refuses {name}", check_refused, (command, arguments, stdin_text, exit_code, text)))
    for name, first, second in SAME_OUTPUT:
        checks.append((f"same output: {name}", check_same_output, (command, first, second)))

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
        futures = [(name, pool.submit(function, *arguments)) for name, function, arguments in checks]
        futures.append(("accepted inputs", pool.submit(check_accepted, command)))
        results = []
        for name, future in futures:
            try:
                outcome = future.result()
            except Exception as error:  # a timeout or a program that cannot start
                outcome = f"{type(error).__name__}: {error}"
            results.append((name, outcome))
    for name, problem in results:
        if problem is None:
            print(f"ok      {name}")
        else:
            failed += 1
            print(f"FAILED  {name}: {problem}")
    print(f"quorvane-layout: {len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
