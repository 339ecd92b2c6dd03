"""Cost of a report against the inspection calls it makes, and its file size.

Two models (LinearRegression and GradientBoostingRegressor) at 100,000 x 10.
The inspection calls are those report() makes: noise_robustness of both
models, then noise_sensitivity of each at the largest noise level, all with one
seed. report() is timed with save_html included. Both are timed in this run,
alternately, and the best of the rounds is kept. Target: ratio <= 1.15.

Run:  python benchmarks/bench_report.py [--rows N] [--repeats R] [--rounds K]
"""

import argparse
import os
import tempfile
import time

import numpy as np
from sklearn.datasets import make_regression
from sklearn.ensemble import GradientBoostingRegressor
from sklearn.linear_model import LinearRegression

from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity
from vemra.diagnoser.report import report

LEVELS = (0.0, 0.1, 0.2, 0.3, 0.4)


def inspection_calls(models, X, y, repeats, seed):
    noise_robustness(models, X, y, noise_levels=LEVELS, n_repeats=repeats, random_state=seed)
    for model in models.values():
        noise_sensitivity(model, X, y, noise_level=max(LEVELS), n_repeats=repeats, random_state=seed)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()

    X, y = make_regression(n_samples=args.rows, n_features=10, n_informative=6, noise=10.0, random_state=0)
    models = {
        "LinearRegression": LinearRegression().fit(X, y),
        "GradientBoostingRegressor": GradientBoostingRegressor(n_estimators=50, random_state=0).fit(X, y),
    }
    seed = 12345
    inspection, full = [], []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "report.html")
        for _ in range(args.rounds):
            start = time.perf_counter()
            inspection_calls(models, X, y, args.repeats, seed)
            inspection.append(time.perf_counter() - start)

            start = time.perf_counter()
            rep = report(models, X, y, noise_levels=LEVELS, n_repeats=args.repeats, random_state=seed)
            rep.save_html(path)
            full.append(time.perf_counter() - start)
        size = os.path.getsize(path)

    t_inspection, t_report = min(inspection), min(full)
    print(f"data: {args.rows} x 10, models: {', '.join(models)}, {args.repeats} repeats, {len(LEVELS)} levels")
    print(f"inspection calls: {t_inspection:.2f} s (rounds: {', '.join(f'{t:.2f}' for t in inspection)})")
    print(f"report + save_html: {t_report:.2f} s (rounds: {', '.join(f'{t:.2f}' for t in full)})")
    print(f"ratio report / inspection: {t_report / t_inspection:.3f} (target <= 1.15)")
    print(f"file size: {size / 1e6:.2f} MB ({size} bytes; plotly.js inline is most of it)")


if __name__ == "__main__":
    main()
