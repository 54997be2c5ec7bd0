"""Lays out a batch of graphs in parallel: in worker processes on this machine, or on a Dask
cluster for more graphs than one machine gets through.

A call of quorvane.layout holds the interpreter lock from start to end, so threads run one layout
at a time; processes run them side by side. A layout depends on its arguments alone, so every
result is the same, bit for bit, as a call in the main process, wherever it ran.

    python examples/batch.py                            # worker processes, then a local Dask cluster
    python examples/batch.py --dask tcp://host:8786     # worker processes, then a running cluster

Without dask the worker processes run alone, and the script says how to get it. It exits non-zero
when any way of running the batch gives other results than the calls one after another.

`quorvane.layout` itself is what the workers run: it pickles by name, so no function of this file
has to reach them.
"""

import argparse
import random
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import quorvane


def layout_with_processes(graphs, workers=None):
    """[(xs, ys)] for a list of (n_nodes, edges, lengths, seed), laid out in worker processes."""
    with ProcessPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(quorvane.layout, *zip(*graphs)))


def layout_with_dask(graphs, client):
    """The same on the Dask cluster that `client` (a dask.distributed.Client) is connected to."""
    return client.gather(client.map(quorvane.layout, *zip(*graphs), pure=False))


def random_graphs(count, largest=2000, seed=1):
    """Sparse random graphs of 100 to `largest` nodes, some with edge lengths, some with a seed."""
    rng = random.Random(seed)
    graphs = []
    for i in range(count):
        n_nodes = rng.randrange(100, largest)
        pairs = {tuple(sorted(rng.sample(range(n_nodes), 2))) for _ in range(2 * n_nodes)}
        edges = sorted(pairs)
        lengths = [rng.uniform(0.5, 2.0) for _ in edges] if i % 2 else None
        graphs.append((n_nodes, edges, lengths, rng.randrange(2**64) if i % 3 else None))
    return graphs


def timed(label, run, expected):
    """Runs `run()`, prints how long it took, and tells whether it gave `expected`."""
    start = time.perf_counter()
    results = run()
    elapsed = time.perf_counter() - start
    if results != expected:
        print(f"{label} {elapsed:.2f} s, different results from the calls one after another")
        return False
    print(f"{label} {elapsed:.2f} s, same results")
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description="Lay out a batch of random graphs in parallel.")
    parser.add_argument("--count", type=int, default=16, help="number of graphs (default: 16)")
    parser.add_argument("--workers", type=int, help="worker processes (default: one per core)")
    parser.add_argument("--dask", metavar="ADDRESS", help="scheduler address (default: a local cluster)")
    args = parser.parse_args(argv)
    graphs = random_graphs(args.count)

    start = time.perf_counter()
    sequential = [quorvane.layout(*graph) for graph in graphs]
    print(f"one after another: {time.perf_counter() - start:.2f} s")

    if not timed("worker processes: ", lambda: layout_with_processes(graphs, args.workers), sequential):
        return 1

    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        print("dask:              not installed; pip install 'dask[distributed]' to run the batch on a cluster")
        # Without a cluster to use, the run did all it could; asked for one, it did not.
        return 1 if args.dask else 0

    if args.dask is None:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None)
        client = Client(cluster)
    else:
        cluster, client = None, Client(args.dask)
    with client:
        same = timed("dask:             ", lambda: layout_with_dask(graphs, client), sequential)
    if cluster is not None:
        cluster.close()
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
