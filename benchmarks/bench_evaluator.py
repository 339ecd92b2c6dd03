"""Speed of the worst-sample evaluator against numpy itself, at 20,000 and
2,000,000 rows, the model's predict excluded (it returns stored values).

Prints ratios measured in this one run (best of repeated calls each):
  regressor:  fit_for_robust (the ten worst-k mean squared errors) against one
              np.partition of the losses;                       target <= 1.5
  classifier: fit_for_robust (the ten per-class worst-sample AUCs) against one
              np.argsort of the scores;                         target <= 1.2
  first read of p against one stable np.argsort of the losses;  target <= 1.2

Run:  python benchmarks/bench_evaluator.py [--rows N ...]
"""

import argparse

import numpy as np
from bench_robustness import Given, GivenProba, best_of

from vemra.diagnoser.resilience import ResilienceSingle


def first_read_of_p(evaluator):
    def read():
        evaluator.__dict__.pop("p", None)  # the cached ordering of the last read
        return evaluator.p

    return read


def run(n, rng):
    repeat = 200 if n <= 100_000 else 7
    x = np.zeros((n, 1))
    y = rng.normal(size=n)
    pred = y + rng.normal(size=n)
    loss = (y - pred) ** 2
    labels = rng.integers(0, 2, size=n)
    score = rng.uniform(size=n)
    proba = np.column_stack([1 - score, score])

    regressor = ResilienceSingle(Given(pred))
    classifier = ResilienceSingle(GivenProba(proba))
    rows = [
        ("regressor: ten worst-k MSE", best_of(lambda: regressor.fit_for_robust(x, y), repeat),
         "np.partition", best_of(lambda: np.partition(loss, n // 2), repeat), 1.5),
        ("classifier: ten worst AUC", best_of(lambda: classifier.fit_for_robust(x, labels), repeat),
         "np.argsort", best_of(lambda: np.argsort(score), repeat), 1.2),
    ]
    regressor.fit_for_robust(x, y)
    rows.append(("first read of p", best_of(first_read_of_p(regressor), repeat),
                 "stable np.argsort", best_of(lambda: np.argsort(loss, kind="stable"), repeat), 1.2))
    print(f"n = {n:,}")
    for name, ours, ref_name, ref, target in rows:
        print(f"    {name:28s} {ours * 1e3:9.3f} ms   {ref_name:18s} {ref * 1e3:9.3f} ms   "
              f"ratio {ours / ref:5.2f}  (target <= {target})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, nargs="+", default=[20_000, 2_000_000])
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    for n in args.rows:
        run(n, rng)


if __name__ == "__main__":
    main()
