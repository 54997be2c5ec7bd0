#!/usr/bin/env python3
"""Times two or more builds of the module against each other, alternating them run by run.

On a shared machine the speed drifts by several percent within minutes, so timing one build and
then the other measures the drift as much as the change. This script runs the builds in turn,
round after round, each run in a fresh child process that imports one build's module, and
reports the thread CPU time of the `quorvane.layout` call alone: a busy machine disturbs it far
less than wall time. The table shows each build's median and minimum, and each build's speed-up
over the first one (ratio of medians). Nothing is asserted.

    cmake -S . -B build-old -DQUORVANE_BUILD_PYTHON=ON -DQUORVANE_BUILD_TESTS=OFF  # at the old commit
    taskset -c 1 python3 benchmarks/alternate.py old=../old/build-old new=build-bench-py \\
        --families geometric,grid --sizes 2e4,1e5 --rounds 3

Pin it to one core (`taskset`), as above: the children inherit the affinity.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  the seeded graph families and their files


def child(path, module_dir):
    sys.path.insert(0, module_dir)
    import quorvane

    n_nodes, flat = run.read_graph(path)
    edges = list(zip(flat[0::2], flat[1::2]))
    del flat
    started = time.thread_time()
    quorvane.layout(n_nodes, edges)
    seconds = time.thread_time() - started
    print(json.dumps({"seconds": seconds, "module": quorvane.__file__}))


def timed_run(path, module_dir):
    completed = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", path, module_dir], capture_output=True, text=True
    )
    if completed.returncode != 0:
        raise RuntimeError(f"run of {module_dir} on {path} failed:\n{completed.stderr}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


def parse_build(text):
    label, _, folder = text.partition("=") if "=" in text else ("", "", text)
    folder = os.path.abspath(folder)
    if not os.path.isdir(folder):
        raise argparse.ArgumentTypeError(f"not a folder: {folder}")
    return label or os.path.basename(folder), folder


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="*", type=parse_build, help="[LABEL=]FOLDER holding a built module, two or more")
    parser.add_argument("--families", default="geometric", help="comma-separated, from: " + ", ".join(run.FAMILIES))
    parser.add_argument("--sizes", default="1e4", help="comma-separated node counts, e.g. 2e4,1e5")
    parser.add_argument("--rounds", type=int, default=5, help="runs of each build per case, alternated")
    parser.add_argument("--seed", type=int, default=1, help="seed of the graph generators")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "quorvane-bench"), help="folder for generated graphs")
    parser.add_argument("--child", nargs=2, metavar=("GRAPH", "MODULE_DIR"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        return child(*args.child)
    if len(args.builds) < 2:
        parser.error("give two or more builds to compare")
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    families = [family.strip() for family in args.families.split(",") if family.strip()]
    unknown = [family for family in families if family not in run.FAMILIES]
    if unknown:
        parser.error("unknown families: " + ", ".join(unknown))
    sizes = [run.parse_size(size) for size in args.sizes.split(",") if size.strip()]

    os.makedirs(args.cache, exist_ok=True)
    probe = run.graph_file(args.cache, "isolated", 1, 0)
    for label, folder in args.builds:
        print(f"{label}: {timed_run(probe, folder)['module']}")
    print(f"python {sys.version.split()[0]}, thread CPU seconds of the call, {args.rounds} rounds alternated")
    print()

    header = ["family", "nodes"]
    for index, (label, _) in enumerate(args.builds):
        header += [f"{label} median", f"{label} min"] + ([] if index == 0 else [f"{label} speed-up"])
    rows = []
    for family in families:
        for size in sizes:
            path = run.graph_file(args.cache, family, size, args.seed)
            seconds = {label: [] for label, _ in args.builds}
            for _ in range(args.rounds):
                for label, folder in args.builds:
                    seconds[label].append(timed_run(path, folder)["seconds"])
            n_nodes, _ = run.read_graph(path)
            first = statistics.median(seconds[args.builds[0][0]])
            row = [family, n_nodes]
            for index, (label, _) in enumerate(args.builds):
                median = statistics.median(seconds[label])
                row += [f"{median:.3f}", f"{min(seconds[label]):.3f}"]
                if index:
                    row.append(f"{first / median:.2f}×")
            rows.append(row)
            print(f"  done {family} {n_nodes}", file=sys.stderr)
    print(run.markdown_table(header, rows))


if __name__ == "__main__":
    sys.exit(main())
