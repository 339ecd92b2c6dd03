"""What the noise analysis costs beyond the model calls it cannot avoid, in
one run, the models' own threads at 1 (OpenMP and BLAS).

(c) noise_robustness at 1,000,000 x 10, LinearRegression, 5 levels x 10
    repeats, n_jobs=1: its CPU time against that of its 51 predictions (the
    same model predicting X 51 times); target <= 3.5 x.
(d) report() + save_html at 100,000 x 10, HistGradientBoostingRegressor,
    n_jobs=1: the wall time against the time spent inside the model's
    predict (counted by a subclass that times each call); target <= 1.15 x
    and <= 45 s.
(e) Peak memory growth at n_jobs=4 and 1,000,000 x 10 (LinearRegression):
    the peak resident size during noise_robustness and noise_sensitivity
    minus the resident size before the call; target <= 358 MB.

Every measurement runs in a fresh child process.

Run:  python benchmarks/bench_costs.py [--quick] [--parts cde]
      (--quick shrinks every size tenfold, for a check run)
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

FEATURES = 10


def data(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, FEATURES))
    y = x @ np.linspace(1.0, 0.1, FEATURES) + np.sin(2 * x[:, 0]) + 0.3 * rng.normal(size=n)
    return x, y


def timed_hgb():
    from sklearn.ensemble import HistGradientBoostingRegressor

    class TimedHGB(HistGradientBoostingRegressor):
        """Counts the calls to predict, their rows and the time inside them."""

        def predict(self, X):
            start = time.perf_counter()
            out = super().predict(X)
            TimedHGB.seconds += time.perf_counter() - start
            TimedHGB.calls += 1
            TimedHGB.rows += len(X)
            return out

    TimedHGB.seconds, TimedHGB.calls, TimedHGB.rows = 0.0, 0, 0
    return TimedHGB


def child_c(rows):
    from sklearn.linear_model import LinearRegression

    from vemra.diagnoser.inspection import noise_robustness

    x, y = data(rows)
    model = LinearRegression().fit(x, y)
    start = time.process_time()
    for _ in range(51):
        model.predict(x)
    predictions = time.process_time() - start
    start = time.process_time()
    noise_robustness(model, x, y, n_repeats=10, scoring="r2", n_jobs=1, random_state=0)
    ours = time.process_time() - start
    return {"ours": ours, "predictions": predictions}


def child_d(rows):
    from vemra.diagnoser.report import report

    x, y = data(rows)
    cls = timed_hgb()
    model = cls(max_iter=100, random_state=0).fit(x[:20_000], y[:20_000])
    cls.seconds, cls.calls, cls.rows = 0.0, 0, 0
    with tempfile.TemporaryDirectory() as tmp:
        start = time.perf_counter()
        report(model, x, y, n_jobs=1, random_state=0).save_html(os.path.join(tmp, "report.html"))
        wall = time.perf_counter() - start
    return {"wall": wall, "predict": cls.seconds, "calls": cls.calls, "rows": cls.rows}


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child_e(rows, tool):
    from sklearn.linear_model import LinearRegression

    from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity

    x, y = data(rows)
    model = LinearRegression().fit(x[:20_000], y[:20_000])  # no fit's peak before the call
    call = noise_robustness if tool == "noise_robustness" else noise_sensitivity
    before = rss_bytes()
    call(model, x, y, n_repeats=4, scoring="r2", n_jobs=4, random_state=0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return {"growth_mb": (peak - before) / 2**20}


def run_child(*args):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child", *map(str, args)], capture_output=True, text=True, env=env)
    if out.returncode:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--parts", default="cde")
    parser.add_argument("--child", nargs="+")
    args = parser.parse_args()
    if args.child:
        from threadpoolctl import threadpool_limits

        part, rows, *rest = args.child
        with threadpool_limits(1):
            got = {"c": child_c, "d": child_d, "e": child_e}[part](int(rows), *rest)
        print(json.dumps(got))
        return
    scale = 10 if args.quick else 1
    if "c" in args.parts:
        rows = 1_000_000 // scale
        got = run_child("c", rows)
        print(f"(c) noise_robustness {rows:,} x {FEATURES}, LR, n_jobs=1: CPU {got['ours']:.2f} s, its 51 predictions "
              f"{got['predictions']:.2f} s, ratio {got['ours'] / got['predictions']:.2f} (target <= 3.5)")
    if "d" in args.parts:
        rows = 100_000 // scale
        got = run_child("d", rows)
        print(f"(d) report()+save_html {rows:,} x {FEATURES}, HGB, n_jobs=1: {got['wall']:.1f} s, inside predict "
              f"{got['predict']:.1f} s ({got['calls']} calls, {got['rows']:,} rows), ratio "
              f"{got['wall'] / got['predict']:.2f} (target <= 1.15 and <= 45 s)")
    if "e" in args.parts:
        rows = 1_000_000 // scale
        for tool in ("noise_robustness", "noise_sensitivity"):
            got = run_child("e", rows, tool)
            print(f"(e) {tool} {rows:,} x {FEATURES}, LR, n_jobs=4: peak memory growth {got['growth_mb']:.0f} MB "
                  f"(target <= 358)")


if __name__ == "__main__":
    main()
