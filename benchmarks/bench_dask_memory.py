"""Peak memory of the caller: Robustness.fit on numpy arrays against the same
run on Dask arrays, three perturbed columns of ten, round_size 10.

Each run happens in a fresh child process, which reports its peak resident set
(ru_maxrss) and its resident set just before fit; the growth between the two is
what fit needed. Prints, measured in this one run:
  (a) at n rows: the Dask path's growth against the numpy path's (target <= 0.25),
      with the local threaded scheduler (the blocks are computed in the caller)
      and with a LocalCluster of two worker processes (the caller holds the
      perturbed columns once, the graphs it sends and the results); each with
      glibc's default malloc settings and with a fixed mmap threshold;
  (b) the Dask path at 4 x n rows, where the numpy path would need about 4 times
      its growth at n.

Run:  python benchmarks/bench_dask_memory.py [--rows N] [--chunk-rows C]
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

PAGE = 4096


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def child(path, n, chunk_rows):
    import warnings

    from sklearn.linear_model import LinearRegression

    from vemra.diagnoser.jostlekit import Robustness
    from vemra.diagnoser.scale import DaskEstimator, to_dask

    rng = np.random.default_rng(0)
    x = np.empty((n, 10))
    for start in range(0, n, 100_000):  # no large temporaries before fit
        x[start:start + 100_000] = rng.normal(size=x[start:start + 100_000].shape)
    y = x[:, :4].sum(axis=1)
    model = LinearRegression().fit(x[:10_000], y[:10_000])
    names = [f"f{i}" for i in range(10)]
    client = None
    if path == "numpy":
        data, estimator = x, model
    else:
        if path == "dask-cluster":
            import distributed

            warnings.simplefilter("ignore")
            cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                               host="127.0.0.1", dashboard_address=None)
            client = distributed.Client(cluster)
        data, estimator = to_dask(x, chunk_rows), DaskEstimator(model)
    run = Robustness(estimator, feature_names=names, change_cols=["f0", "f3", "f7"])
    before = rss_bytes()
    start = time.perf_counter()
    run.fit(data, y)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"before": before, "peak": peak, "seconds": seconds,
                      "mse": float(run.res["mse"].mean())}))
    if client is not None:
        client.close()
        cluster.close()


# glibc's default raises its mmap threshold as large blocks are freed, and then
# keeps freed memory in its per-thread arenas; a fixed threshold returns it.
FIXED_THRESHOLD = {"MALLOC_MMAP_THRESHOLD_": "131072"}


def measure(path, n, chunk_rows, env=None):
    out = subprocess.run([sys.executable, __file__, "--child", path, "--rows", str(n),
                          "--chunk-rows", str(chunk_rows)], check=True, capture_output=True, text=True,
                         env={**os.environ, **(env or {})})
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["growth"] = result["peak"] - result["before"]
    return result


def show(label, r, reference=None):
    line = (f"    {label:38s} peak {r['peak'] / 2**20:7.0f} MiB   growth in fit {r['growth'] / 2**20:7.0f} MiB"
            f"   {r['seconds']:6.1f} s")
    if reference is not None:
        line += f"   growth ratio {r['growth'] / reference['growth']:.3f}"
    print(line)


DASK_PATHS = (("dask", "Dask, local threads"), ("dask-cluster", "Dask, LocalCluster (2 workers)"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=400_000)
    parser.add_argument("--chunk-rows", type=int, default=50_000)
    parser.add_argument("--cluster-at-4n", action="store_true", help="also run (b) on the LocalCluster (slow)")
    parser.add_argument("--child", choices=["numpy", "dask", "dask-cluster"])
    args = parser.parse_args()
    if args.child:
        child(args.child, args.rows, args.chunk_rows)
        return
    n = args.rows
    x_mib = n * 10 * 8 / 2**20
    print(f"(a) n = {n:,} rows x 10 float64 columns ({x_mib:.0f} MiB), 3 perturbed, round_size 10, "
          f"Dask blocks of {args.chunk_rows:,} rows; growth ratio: to the numpy path "
          f"(target <= 0.25, floor 0.15)")
    reference = {}
    for allocator, env in (("default allocator", None), ("fixed mmap threshold", FIXED_THRESHOLD)):
        print(f"  glibc malloc, {allocator}:")
        reference[allocator] = numpy_run = measure("numpy", n, args.chunk_rows, env)
        show("numpy path", numpy_run)
        for path, label in DASK_PATHS:
            show(label, measure(path, n, args.chunk_rows, env), numpy_run)
    numpy_run = reference["fixed mmap threshold"]
    print(f"(b) n = {4 * n:,} rows ({4 * x_mib:.0f} MiB), fixed mmap threshold; the numpy path would grow by "
          f"about {4 * numpy_run['growth'] / 2**30:.1f} GiB; growth ratio: to the numpy path at n")
    for path, label in DASK_PATHS[: 2 if args.cluster_at_4n else 1]:
        show(label, measure(path, 4 * n, args.chunk_rows, FIXED_THRESHOLD), numpy_run)


if __name__ == "__main__":
    main()
