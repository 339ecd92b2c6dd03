"""noise_robustness on Dask arrays, on a LocalCluster of small workers (by
default 4 workers x 1 thread x 1.5 GiB). Prints, measured in this one run:

  scale   n rows x 10 features made on the workers by dask.array.random (persisted
          when --persist), y on the workers too; noise_robustness with its
          defaults (5 levels, 10 repeats, 10 worst fractions, the estimator's
          score) on a LinearRegression. Gives the wall time, the caller's
          resident-set growth during the call (its peak, sampled every 20 ms,
          minus its size before; the LocalCluster's scheduler runs in the
          caller and is counted) against the target of 256 MiB, and with
          --numpy the same call on the same values in memory with n_jobs=4,
          and the ratio of the two times (target <= 1.5). With several
          --rows, each on a fresh cluster, and the time per row against the
          previous size's (1.0 when the time grows linearly).
  check   equality with the numpy path on a small X, for three chunkings (one
          ragged, one with column blocks) and two models (a regressor scored by
          r2, mse and mae, a binary classifier by accuracy and log loss), with
          the copies' states kept and with a budget one byte short of them
          (each threshold bracketed, the copies made once): the largest
          relative difference of any score (target <= 1e-12), and whether the
          noisy copies the models receive are the numpy path's bit for bit.

Run:  python benchmarks/bench_dask_inspection.py scale [--rows N ...] [--chunk-rows C] [--numpy] [--persist]
      (a): scale --persist --numpy      (b): scale --rows 1000000 10000000 100000000
      python benchmarks/bench_dask_inspection.py check
"""

import argparse
import collections
import hashlib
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


def cluster(args):
    import distributed

    warnings.simplefilter("ignore")
    return distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                    memory_limit=args.memory_limit, host="127.0.0.1", dashboard_address=None)


def scale_one(args, n):
    """noise_robustness at n rows: (seconds, caller growth, result, X, y, model)."""
    import dask.array as da
    import distributed
    from sklearn.linear_model import LinearRegression

    from vemra.diagnoser.inspection import noise_robustness

    x = da.random.RandomState(0).normal(size=(n, 10), chunks=(args.chunk_rows, 10))
    y = x[:, :4].sum(axis=1) + 0.5 * da.random.RandomState(1).normal(size=n, chunks=args.chunk_rows)
    if args.persist:
        x, y = x.persist(), y.persist()
        distributed.wait([x, y])
    model = LinearRegression().fit(x[:20_000].compute(), y[:20_000].compute())
    before = rss_bytes()
    start = time.perf_counter()
    with PeakSampler() as sampler:
        result = noise_robustness(model, x, y, random_state=0)
    return time.perf_counter() - start, sampler.peak - before, result, x, y, model


def scale(args):
    import distributed

    from vemra.diagnoser.inspection import noise_robustness

    print(f"(scale) noise_robustness with its defaults on n x 10; LocalCluster {args.workers} workers x 1 thread x "
          f"{args.memory_limit}, blocks of {args.chunk_rows:,} rows, "
          f"X {'persisted' if args.persist else 'made again where needed'}")
    if args.state_bytes is not None:
        from vemra.diagnoser import inspection

        inspection._DASK_STATE_BYTES = args.state_bytes
        print(f"    state budget {args.state_bytes:,} bytes")
    previous = None
    for n in args.rows:
        with cluster(args) as c, distributed.Client(c):
            seconds, growth, result, x, y, model = scale_one(args, n)
            target = 256 if n <= 10_000_000 else 512
            growth_note = f"caller growth {growth / 2**20:7.0f} MiB (target <= {target} MiB)"
            line = f"    n = {n:>11,} ({n * 80 / 2**20:7,.0f} MiB)  Dask {seconds:8.1f} s  {growth_note}"
            if previous:
                # Linear growth: the time per row stays the same.
                line += f"  time per row x{(seconds / n) / (previous[1] / previous[0]):5.2f} of n = {previous[0]:,}'s"
            print(line, flush=True)
            previous = (n, seconds)
            if args.numpy:
                # Block by block: one compute of X would join it on one worker first.
                import dask

                xv = np.concatenate(dask.compute(*x.to_delayed().ravel()))
                yv = np.concatenate(dask.compute(*y.to_delayed().ravel()))
                start = time.perf_counter()
                expected = noise_robustness(model, xv, yv, random_state=0, n_jobs=args.workers)
                numpy_seconds = time.perf_counter() - start
                diff = max(float(np.max(np.abs(getattr(expected, t)["LinearRegression"]["r2"]
                                               - getattr(result, t)["LinearRegression"]["r2"])))
                           for t in ("scores", "worst_scores"))
                print(f"        numpy {numpy_seconds:8.1f} s with n_jobs={args.workers}   Dask / numpy "
                      f"x{seconds / numpy_seconds:5.2f} (target <= 1.5)   largest score difference {diff:.1e}",
                      flush=True)


def check(args):
    import dask
    import dask.array as da
    import distributed
    from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor

    from vemra.diagnoser import inspection
    from vemra.diagnoser.inspection import noise_robustness

    n = 70_000
    rng = np.random.default_rng(5)
    x = rng.normal(size=(n, 5)) * [1.0, 3.0, 0.5, 2.0, 1.0]
    y = x[:, 0] - 0.3 * x[:, 1] + rng.normal(size=n)
    labels = (y > 0.2).astype(int)
    cases = {
        "GradientBoostingRegressor (r2, mse, mae)":
            (GradientBoostingRegressor(n_estimators=10, max_depth=3, random_state=0).fit(x[:5000], y[:5000]), y,
             ["r2", "neg_mean_squared_error", "neg_mean_absolute_error"]),
        "GradientBoostingClassifier (accuracy, log loss)":
            (GradientBoostingClassifier(n_estimators=10, max_depth=3, random_state=0).fit(x[:5000], labels[:5000]),
             labels, ["accuracy", "neg_log_loss"]),
    }
    chunkings = {"even 17,500": (17_500, 5), "ragged 30,001": (30_001, 5), "column blocks": (40_000, 2)}
    # The states kept (they fit), or one byte short of them: each threshold
    # bracketed, the copies made once (three fractions, whose candidates fit).
    paths = {"states kept": {}, "thresholds bracketed": dict(worst_fractions=(0.05, 0.3, 1.0))}
    print(f"(check) n = {n:,} x 5 (past one 65,536-row noise block), n_repeats=3, defaults otherwise")
    with cluster(args) as c, distributed.Client(c):
        for name, (model, target, scoring) in cases.items():
            model_name = type(model).__name__
            for path, settings in paths.items():
                expected = noise_robustness(model, x, target, scoring=scoring, n_repeats=3, random_state=1, **settings)
                row_bytes = 24 if "Classifier" in model_name else 8
                inspection._DASK_STATE_BYTES = None if not settings else 3 * 5 * n * row_bytes - 1
                for label, chunks in chunkings.items():
                    with distributed.get_task_stream() as stream:
                        got = noise_robustness(model, da.from_array(x, chunks=chunks), target, scoring=scoring,
                                               n_repeats=3, random_state=1, **settings)
                    bracketed = any("_dask_block_bracket" in str(r["key"]) for r in stream.data)
                    worst = 0.0
                    for s in scoring:
                        for table in ("scores", "worst_scores"):
                            a, b = getattr(expected, table)[model_name][s], getattr(got, table)[model_name][s]
                            worst = max(worst, float(np.nanmax(np.abs(a - b) / np.maximum(np.abs(a), 1e-300))))
                    print(f"    {name:48s} {label:14s} {path} (bracket tasks: {bracketed}): "
                          f"largest relative difference {worst:.1e}")
        inspection._DASK_STATE_BYTES = None
    # The copies, recorded where the model runs (the local synchronous scheduler).
    from sklearn.base import BaseEstimator, RegressorMixin

    class Copies(RegressorMixin, BaseEstimator):
        seen = []

        def fit(self, a, b):
            self.fitted_ = True
            return self

        def predict(self, a):
            self.seen.append(hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest() + str(len(a)))
            return np.asarray(a[:, 0], dtype=np.float64)

    model = Copies().fit(x, y)
    for label, chunks in chunkings.items():
        Copies.seen = []
        noise_robustness(model, x, y, n_repeats=2, random_state=2, scoring="r2")
        whole = list(Copies.seen)
        starts = np.cumsum((0,) + da.from_array(x, chunks=chunks).chunks[0])
        Copies.seen = []
        with dask.config.set(scheduler="sync"):
            noise_robustness(model, da.from_array(x, chunks=chunks), y, n_repeats=2, random_state=2, scoring="r2")
        got = collections.Counter(Copies.seen)
        # Record the numpy path's copies again, cut at the chunks.
        cut = []

        class Cut(Copies):
            def predict(self, a):
                for lo, hi in zip(starts[:-1], starts[1:]):
                    cut.append(hashlib.sha256(np.ascontiguousarray(a[lo:hi]).tobytes()).hexdigest() + str(hi - lo))
                return np.asarray(a[:, 0], dtype=np.float64)

        noise_robustness(Cut().fit(x, y), x, y, n_repeats=2, random_state=2, scoring="r2")
        print(f"    copies, {label:14s}: {len(whole)} numpy copies, {sum(got.values())} Dask blocks, "
              f"bit for bit equal: {got == collections.Counter(cut)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("scale", "check"))
    parser.add_argument("--rows", type=int, nargs="+", default=[10_000_000])
    parser.add_argument("--chunk-rows", type=int, default=400_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--memory-limit", default="1.5GiB")
    parser.add_argument("--numpy", action="store_true")
    parser.add_argument("--persist", action="store_true")
    parser.add_argument("--state-bytes", type=int, default=None,
                        help="the workers' budget for kept states (default: the module's own)")
    args = parser.parse_args()
    (scale if args.mode == "scale" else check)(args)


if __name__ == "__main__":
    main()
