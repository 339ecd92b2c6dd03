"""Speed and memory of the worst-sample evaluator and of the robustness run.

Prints ratios measured in this one run:
  (a) ResilienceSingle.fit_for_robust against the same ten values computed with
      scikit-learn's metrics in Python (the predict call they share excluded);
  (b) Robustness.fit wall time against the time spent in the model's own
      predict calls during that fit;
  (c) the peak memory of Robustness.fit against the size of x.

Run:  python benchmarks/bench_robustness.py [--rows N]
"""

import argparse
import threading
import time
import tracemalloc

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.ensemble import GradientBoostingRegressor
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import mean_squared_error, roc_auc_score

from vemra.diagnoser import jostlekit
from vemra.diagnoser.jostlekit import Robustness
from vemra.diagnoser.resilience import ResilienceSingle


class Given(RegressorMixin, BaseEstimator):
    def __init__(self, values=None):
        self.values = values

    def predict(self, x):
        return self.values


class GivenProba(ClassifierMixin, BaseEstimator):
    def __init__(self, proba=None):
        self.proba = proba

    def predict_proba(self, x):
        return self.proba


class Timed:
    """Adds up the time spent in the wrapped model's predict calls."""

    def __init__(self, model):
        self.model = model
        self.seconds = 0.0
        self.calls = 0
        self._lock = threading.Lock()

    def _timed(self, method, x):
        return self._timed_call(getattr(self.model, method), x)

    def _timed_call(self, func, *args):
        start = time.perf_counter()
        out = func(*args)
        elapsed = time.perf_counter() - start
        with self._lock:
            self.seconds += elapsed
            self.calls += 1
        return out


class TimedRegressor(RegressorMixin, BaseEstimator):
    def __init__(self, timer=None):
        self.timer = timer

    def predict(self, x):
        return self.timer._timed("predict", x)


class TimedClassifier(ClassifierMixin, BaseEstimator):
    def __init__(self, timer=None):
        self.timer = timer

    def predict_proba(self, x):
        return self.timer._timed("predict_proba", x)


def python_worst_mse(y, pred):
    loss = (y - pred) ** 2
    order = np.argsort(-loss, kind="stable")
    n = len(y)
    return [mean_squared_error(y[order[: (s * n + 9) // 10]], pred[order[: (s * n + 9) // 10]]) for s in range(1, 11)]


def python_worst_auc(y, score):
    positive = y == 1
    loss = np.where(positive, 1 - score, score)
    groups = []
    for cls in (True, False):
        members = np.flatnonzero(positive == cls)
        groups.append(members[np.argsort(-loss[members], kind="stable")])
    out = []
    for s in range(1, 11):
        idx = np.concatenate([g[: (s * len(g) + 9) // 10] for g in groups])
        out.append(roc_auc_score(y[idx], score[idx]))
    return out


def best_of(func, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - start)
    return best


def evaluator_speed(n, rng):
    x = np.zeros((n, 1))
    y = rng.normal(size=n)
    pred = y + rng.normal(size=n)
    labels = rng.integers(0, 2, size=n)
    proba = rng.uniform(size=n)
    proba2 = np.column_stack([1 - proba, proba])
    rows = []
    for name, model, target, python in (
        ("regression (MSE)", Given(pred), y, lambda: python_worst_mse(y, pred)),
        ("classification (AUC)", GivenProba(proba2), labels, lambda: python_worst_auc(labels, proba)),
    ):
        native = best_of(lambda: ResilienceSingle(model).fit_for_robust(x, target), 20)
        reference = best_of(python, 5)
        rows.append((name, native, reference))
    print(f"(a) fit_for_robust on {n} rows, best of repeated calls")
    for name, native, reference in rows:
        print(f"    {name:22s} native {native * 1e3:8.3f} ms   scikit-learn {reference * 1e3:8.3f} ms   "
              f"speed-up x{reference / native:6.1f}")


def fit_overhead(n, rng):
    print(f"(b) Robustness.fit on {n} rows x 10 features, 3 perturbed, round_size 10")
    x = rng.normal(size=(n, 10))
    y_reg = x[:, :4].sum(axis=1) + 0.5 * rng.normal(size=n)
    y_clf = (x[:, :3].sum(axis=1) + rng.normal(size=n) > 0).astype(int)
    names = [f"f{i}" for i in range(10)]
    cases = (
        ("GradientBoostingRegressor", GradientBoostingRegressor(n_estimators=50, random_state=0).fit(x, y_reg),
         TimedRegressor, y_reg),
        ("LogisticRegression", LogisticRegression().fit(x, y_clf), TimedClassifier, y_clf),
    )
    for name, model, wrapper, y in cases:
        timer = Timed(model)
        metrics = Timed(jostlekit)
        saved = jostlekit.mean_squared_error, jostlekit.roc_auc_score
        # The per-copy metric is looked up by module-level name: time it too.
        jostlekit.mean_squared_error = lambda a, b: metrics._timed_call(saved[0], a, b)
        jostlekit.roc_auc_score = lambda a, b: metrics._timed_call(saved[1], a, b)
        try:
            obj = Robustness(wrapper(timer), feature_names=names, change_cols=["f0", "f1", "f2"])
            start = time.perf_counter()
            obj.fit(x, y)
            wall = time.perf_counter() - start
        finally:
            jostlekit.mean_squared_error, jostlekit.roc_auc_score = saved
        print(f"    {name:26s} fit {wall:6.3f} s | in predict {timer.seconds:6.3f} s ({timer.calls} calls), "
              f"in the metric {metrics.seconds:6.3f} s ({metrics.calls} calls)")
        print(f"    {'':26s} fit / predict x{wall / timer.seconds:5.2f}   "
              f"fit / (predict + metric) x{wall / (timer.seconds + metrics.seconds):5.2f}")


def fit_memory(n, rng):
    x = rng.normal(size=(n, 10))
    y = x.sum(axis=1)
    class Sum(RegressorMixin, BaseEstimator):
        def predict(self, a):
            return a.sum(axis=1)

    obj = Robustness(Sum(), feature_names=[f"f{i}" for i in range(10)], change_cols=["f0"])
    tracemalloc.start()
    obj.fit(x, y)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(f"(c) peak memory of Robustness.fit: {peak / 2**20:8.1f} MiB for x of {x.nbytes / 2**20:.1f} MiB: "
          f"x{peak / x.nbytes:6.1f} the size of x (its 50 noisy copies alone: x50)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=20000)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    evaluator_speed(args.rows, rng)
    fit_overhead(args.rows, rng)
    fit_memory(args.rows, rng)


if __name__ == "__main__":
    main()
