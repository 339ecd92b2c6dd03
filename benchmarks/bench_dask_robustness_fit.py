"""Robustness.fit on a Dask array larger than any one worker's memory: n rows x
10 features, all 10 perturbed, round_size 10, on a LocalCluster of small
workers (by default 4 workers x 1 thread x 1.5 GiB). X and y are made on the
workers by dask.array.random and persisted there; the model is a
LinearRegression wrapped in DaskEstimator.

Prints, measured in this one run: whether the fit completed, its wall time,
the caller's resident-set growth during fit (its peak, sampled every 20 ms,
minus its size just before fit; the LocalCluster's scheduler runs in the
caller and is counted), that growth in units of |X| and of n float64 values,
and the part of it the results keep (std_resi_p: the five levels' worst-first
orders, 5 x n indices).

Run:  python benchmarks/bench_dask_robustness_fit.py [--rows N] [--chunk-rows C]
          [--workers W] [--memory-limit 1.5GiB] [--y numpy|dask]
"""

import argparse
import threading
import time
import warnings

import numpy as np

PAGE = 4096


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class PeakSampler:
    """The largest resident set seen while it runs."""

    def __init__(self, every=0.02):
        self.every, self.peak, self._stop = every, rss_bytes(), threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(self.every):
            self.peak = max(self.peak, rss_bytes())

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_bytes())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--chunk-rows", type=int, default=400_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--memory-limit", default="1.5GiB")
    parser.add_argument("--y", choices=("numpy", "dask"), default="dask")
    args = parser.parse_args()
    import dask.array as da
    import distributed
    from sklearn.linear_model import LinearRegression

    from vemra.diagnoser.jostlekit import Robustness
    from vemra.diagnoser.scale import DaskEstimator

    n = args.rows
    names = [f"f{i}" for i in range(10)]
    warnings.simplefilter("ignore")
    with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                  memory_limit=args.memory_limit, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        x = da.random.RandomState(0).normal(size=(n, 10), chunks=(args.chunk_rows, 10)).persist()
        y = (x[:, :4].sum(axis=1) + 0.5 * da.random.RandomState(1).normal(size=n, chunks=args.chunk_rows)).persist()
        distributed.wait([x, y])
        sample = x[:20_000].compute()
        model = LinearRegression().fit(sample, y[:20_000].compute())
        if args.y == "numpy":
            y = y.compute()
        run = Robustness(DaskEstimator(model), feature_names=names, change_cols=names)
        before = rss_bytes()
        start = time.perf_counter()
        with PeakSampler() as sampler:
            run.fit(x, y)
        seconds = time.perf_counter() - start
        growth = sampler.peak - before
        kept = sum(np.asarray(p).nbytes for p in run.std_resi_p.values())
        x_bytes = n * 10 * 8
        print(f"(d) Robustness.fit, n = {n:,} x 10 (|X| = {x_bytes / 2**20:,.0f} MiB), all 10 perturbed, "
              f"round_size 10, y {args.y}; LocalCluster {args.workers} workers x 1 thread x {args.memory_limit}, "
              f"blocks of {args.chunk_rows:,} rows")
        print(f"    completed in {seconds:7.1f} s; {len(run.res)} scores, mean mse {run.res['mse'].mean():.6f}")
        print(f"    caller growth {growth / 2**20:8.0f} MiB = {growth / x_bytes:5.2f} x |X| = "
              f"{growth / (8 * n):5.1f} x n float64; of it kept in std_resi_p {kept / 2**20:6.0f} MiB")


if __name__ == "__main__":
    main()
