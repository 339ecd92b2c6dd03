"""report() and roc_auc on Dask input, on a LocalCluster of small workers.
Prints, measured in this one run:

  report  report() with its defaults (5 levels, 10 repeats) on n rows x 10
          features made on the workers by dask.array.random, y on the workers
          too, a DecisionTreeRegressor: the wall time and the caller's
          resident-set growth during the call (its peak, sampled every 20 ms,
          minus its size before; the scheduler runs in the caller and is
          counted), for each n given, and the growth per million rows between
          the first and the last n (near 0 when the caller's memory does not
          grow with n).
  auc     roc_auc on Dask input against scikit-learn's roc_auc_score on the
          gathered clean predictions and against the numpy path (every score,
          worst fractions included), for a shallow tree (few distinct, tied
          scores) and a logistic regression, at three chunkings (one ragged),
          one range of scores and ranges of 5,000: the largest relative
          difference (target <= 1e-12).

Run:  python benchmarks/bench_dask_report.py report [--rows 1000000 4000000]
      python benchmarks/bench_dask_report.py auc
"""

import argparse
import time
import warnings

import numpy as np

from bench_dask_inspection import PeakSampler, rss_bytes


def cluster(args):
    import distributed

    warnings.simplefilter("ignore")
    return distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                    memory_limit=args.memory_limit, host="127.0.0.1", dashboard_address=None)


def report_growth(args):
    import dask.array as da
    import distributed
    from sklearn.tree import DecisionTreeRegressor

    from vemra.diagnoser.report import report

    growth = {}
    with cluster(args) as c, distributed.Client(c):
        for n in args.rows:
            x = da.random.RandomState(0).normal(size=(n, 10), chunks=(args.chunk_rows, 10))
            y = x[:, :4].sum(axis=1) + 0.5 * da.random.RandomState(1).normal(size=n, chunks=args.chunk_rows)
            model = DecisionTreeRegressor(max_depth=6, random_state=0).fit(x[:20_000].compute(), y[:20_000].compute())
            before = rss_bytes()
            start = time.perf_counter()
            with PeakSampler() as sampler:
                made = report(model, x, y, random_state=0)
            seconds = time.perf_counter() - start
            growth[n] = sampler.peak - before
            print(f"(report) n = {n:,} x 10 ({n * 80 / 2**20:,.0f} MiB), defaults; {args.workers} workers x 1 thread "
                  f"x {args.memory_limit}: {seconds:7.1f} s, caller growth {growth[n] / 2**20:6.0f} MiB, "
                  f"residual rows {made.to_dict()['settings']['residual_rows']:,}")
    first, last = min(growth), max(growth)
    if last > first:
        per = (growth[last] - growth[first]) / ((last - first) / 1e6) / 2**20
        print(f"    caller growth per million more rows: {per:+.1f} MiB")


def auc(args):
    import dask.array as da
    import distributed
    from sklearn.linear_model import LogisticRegression
    from sklearn.metrics import roc_auc_score
    from sklearn.tree import DecisionTreeClassifier

    from vemra.diagnoser import inspection
    from vemra.diagnoser.inspection import noise_robustness

    n = 70_000
    rng = np.random.default_rng(7)
    x = rng.normal(size=(n, 4))
    y = (x[:, 0] + 0.5 * x[:, 1] + rng.normal(size=n) > 0.3).astype(int)
    models = {"shallow tree": DecisionTreeClassifier(max_depth=3, random_state=0).fit(x[:2000], y[:2000]),
              "logistic": LogisticRegression().fit(x[:2000], y[:2000])}
    chunkings = {"even 17,500": (17_500, 4), "ragged 30,001": (30_001, 4), "column blocks": (40_000, 2)}
    settings = dict(scoring="roc_auc", n_repeats=3, random_state=1)
    print(f"(auc) n = {n:,} x 4, n_repeats=3, defaults otherwise")
    with cluster(args) as c, distributed.Client(c):
        for name, model in models.items():
            scores = model.predict_proba(x)[:, 1]
            reference = roc_auc_score(y, scores)
            expected = noise_robustness(model, x, y, **settings)
            key = type(model).__name__
            for range_rows in (1 << 20, 5_000):
                inspection._DASK_AUC_RANGE_ROWS = range_rows
                for label, chunks in chunkings.items():
                    got = noise_robustness(model, da.from_array(x, chunks=chunks), y, **settings)
                    base = abs(got.baseline_scores[key]["roc_auc"] - reference) / reference
                    worst = 0.0
                    for table in ("scores", "worst_scores"):
                        a, b = getattr(expected, table)[key]["roc_auc"], getattr(got, table)[key]["roc_auc"]
                        worst = max(worst, float(np.nanmax(np.abs(a - b) / np.maximum(np.abs(a), 1e-300))))
                    print(f"    {name:12s} {len(np.unique(scores)):6d} distinct scores, ranges of {range_rows:>9,}, "
                          f"{label:14s}: against roc_auc_score {base:.1e}, against numpy {worst:.1e}")
            inspection._DASK_AUC_RANGE_ROWS = 1 << 20


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("report", "auc"))
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 4_000_000])
    parser.add_argument("--chunk-rows", type=int, default=250_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory-limit", default="1.5GiB")
    args = parser.parse_args()
    (report_growth if args.mode == "report" else auc)(args)


if __name__ == "__main__":
    main()
