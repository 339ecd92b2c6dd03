"""noise_sensitivity against permutation_importance where the threads matter,
in one run, the models' own threads at 1 (OpenMP and BLAS).

(a) wall time at n_jobs=4, the same r2 scorer and repeats for both tools:
    HistGradientBoostingRegressor at 1,000,000 x 10 with 3 repeats and
    RandomForestRegressor(50) at 200,000 x 10 with 5 repeats (fewer repeats
    than threads, or repeats the threads do not divide); target <= 0.8 x.
    LinearRegression at 200,000 x 10: noise_sensitivity's n_jobs=4 against its
    own n_jobs=1; target >= 2 x faster.
(b) LinearRegression at 1,000,000 x 10, n_jobs=1: noise_sensitivity against
    permutation_importance, 10 repeats; target <= 0.5 x.

Every measurement runs in a fresh child process, the two tools alternating
round by round, so that a change in the machine's load reaches both.

Run:  python benchmarks/bench_threads.py [--quick] [--parts ab] [--rounds N]
      (--quick shrinks every size tenfold, for a check run)
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

FEATURES = 10


def data(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, FEATURES))
    y = x @ np.linspace(1.0, 0.1, FEATURES) + np.sin(2 * x[:, 0]) + 0.3 * rng.normal(size=n)
    return x, y


def model(name, x, y):
    from sklearn.ensemble import HistGradientBoostingRegressor, RandomForestRegressor
    from sklearn.linear_model import LinearRegression

    fit_rows = min(len(x), 20_000)
    if name == "LinearRegression":
        return LinearRegression().fit(x, y)
    if name == "HistGradientBoosting":
        return HistGradientBoostingRegressor(max_iter=100, random_state=0).fit(x[:fit_rows], y[:fit_rows])
    return RandomForestRegressor(n_estimators=50, random_state=0, n_jobs=1).fit(x[:fit_rows], y[:fit_rows])


def child(args):
    """One measured call; prints its wall time as JSON."""
    from threadpoolctl import threadpool_limits

    x, y = data(args.rows)
    estimator = model(args.model, x, y)
    kwargs = dict(scoring="r2", n_repeats=args.repeats, n_jobs=args.n_jobs, random_state=0)
    if args.child == "permutation_importance":
        from sklearn.inspection import permutation_importance as call
    else:
        from vemra.diagnoser.inspection import noise_sensitivity as call
    with threadpool_limits(1):
        start = time.perf_counter()
        call(estimator, x, y, **kwargs)
        seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds}))


def measure(tool, model_name, rows, repeats, n_jobs):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child", tool, "--model", model_name, "--rows", str(rows),
                          "--repeats", str(repeats), "--n-jobs", str(n_jobs)],
                         capture_output=True, text=True, env=env)
    if out.returncode:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])["seconds"]


def paired(a, b, rounds):
    """Median seconds of a and b and the median of their ratios, round by round."""
    times_a, times_b = [], []
    for _ in range(rounds):
        times_a.append(a())
        times_b.append(b())
    ratios = [x / y for x, y in zip(times_a, times_b)]
    return np.median(times_a), np.median(times_b), np.median(ratios)


def part_a(scale, rounds):
    print("(a) n_jobs=4, the models' own threads at 1")
    for name, rows, repeats in [("HistGradientBoosting", 1_000_000, 3), ("RandomForest50", 200_000, 5)]:
        rows //= scale
        ours, peer, ratio = paired(lambda: measure("noise_sensitivity", name, rows, repeats, 4),
                                   lambda: measure("permutation_importance", name, rows, repeats, 4), rounds)
        print(f"    {name:22s} {rows:>9,} rows, {repeats} repeats: noise_sensitivity {ours:7.2f} s  "
              f"permutation_importance {peer:7.2f} s  ratio {ratio:.2f} (target <= 0.8)")
    rows = 200_000 // scale
    four, one, ratio = paired(lambda: measure("noise_sensitivity", "LinearRegression", rows, 10, 4),
                              lambda: measure("noise_sensitivity", "LinearRegression", rows, 10, 1), rounds)
    print(f"    LinearRegression       {rows:>9,} rows, 10 repeats: n_jobs=4 {four:7.2f} s  n_jobs=1 {one:7.2f} s  "
          f"speed-up {1 / ratio:.2f} (target >= 2)")


def part_b(scale, rounds):
    rows = 1_000_000 // scale
    ours, peer, ratio = paired(lambda: measure("noise_sensitivity", "LinearRegression", rows, 10, 1),
                               lambda: measure("permutation_importance", "LinearRegression", rows, 10, 1), rounds)
    print(f"(b) LinearRegression {rows:,} rows, 10 repeats, n_jobs=1: noise_sensitivity {ours:.2f} s  "
          f"permutation_importance {peer:.2f} s  ratio {ratio:.2f} (target <= 0.5)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--parts", default="ab")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child", choices=["noise_sensitivity", "permutation_importance"])
    parser.add_argument("--model")
    parser.add_argument("--rows", type=int)
    parser.add_argument("--repeats", type=int)
    parser.add_argument("--n-jobs", type=int)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    scale = 10 if args.quick else 1
    if "a" in args.parts:
        part_a(scale, args.rounds)
    if "b" in args.parts:
        part_b(scale, args.rounds)


if __name__ == "__main__":
    main()
