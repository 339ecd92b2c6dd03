"""One evaluation per copy and model, measured in one run.

A HistGradientBoostingClassifier on 200,000 x 10 float64 (binary), its own
threads at 1, scoring="roc_auc", n_jobs=1:

(a) noise_robustness, 5 levels x 10 repeats, all features, against a hand loop
    that makes the same 51 copies with numpy and calls the scorer's response
    method (decision_function) once per copy, scoring it with roc_auc_score.
    Target: <= 1.1 x the hand loop.
(b) noise_sensitivity, 5 repeats, against permutation_importance with the same
    repeats and scorer. Target: <= 1.0 x.
(c) the response calls counted on a wrapper: exactly one per copy for each of
    "roc_auc", "accuracy" and "neg_log_loss".

Every ratio is of wall times measured in this run, on this machine.

Run:  python benchmarks/bench_responses.py [--quick]
      (--quick shrinks the rows tenfold, for a check run)
"""

import argparse
import os
import time
from collections import Counter

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

FEATURES = 10
LEVELS = (0.0, 0.1, 0.2, 0.3, 0.4)


def data(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, FEATURES))
    y = (x @ np.linspace(1.0, 0.1, FEATURES) + 0.8 * rng.normal(size=n) > 0).astype(int)
    return x, y


def classifier(x, y):
    from sklearn.ensemble import HistGradientBoostingClassifier

    rows = min(len(x), 50_000)
    return HistGradientBoostingClassifier(max_iter=100, random_state=0).fit(x[:rows], y[:rows])


def timed(call):
    start = time.perf_counter()
    out = call()
    return time.perf_counter() - start, out


def hand_loop(model, x, y, repeats, seed):
    """The same copies made with numpy, one decision_function call each."""
    from sklearn.metrics import roc_auc_score

    sd = np.nanstd(x, axis=0)
    scores = [roc_auc_score(y, model.decision_function(x))]
    for r in range(repeats):
        z = np.random.default_rng([seed, r]).standard_normal(x.shape)
        for level in LEVELS:
            scores.append(roc_auc_score(y, model.decision_function(x + (level * sd) * z)))
    return scores


def counted_calls(x, y):
    from sklearn.base import BaseEstimator, ClassifierMixin
    from sklearn.linear_model import LogisticRegression

    from vemra.diagnoser.inspection import noise_robustness

    class Counting(ClassifierMixin, BaseEstimator):
        def fit(self, x, y):
            self.model_ = LogisticRegression().fit(x, y)
            self.classes_ = self.model_.classes_
            self.calls_ = Counter()
            return self

        def predict(self, x):
            self.calls_["predict"] += 1
            return self.model_.predict(x)

        def predict_proba(self, x):
            self.calls_["predict_proba"] += 1
            return self.model_.predict_proba(x)

        def decision_function(self, x):
            self.calls_["decision_function"] += 1
            return self.model_.decision_function(x)

    rows = {}
    for scoring in ("roc_auc", "accuracy", "neg_log_loss"):
        model = Counting().fit(x, y)
        noise_robustness(model, x, y, scoring=scoring, noise_levels=LEVELS, n_repeats=10, random_state=0)
        rows[scoring] = dict(model.calls_)
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n = 20_000 if args.quick else 200_000
    x, y = data(n)
    model = classifier(x, y)

    from sklearn.inspection import permutation_importance

    from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity

    print(f"HistGradientBoostingClassifier, {n} x {FEATURES}, roc_auc, n_jobs=1")
    ours, _ = timed(lambda: noise_robustness(model, x, y, scoring="roc_auc", noise_levels=LEVELS, n_repeats=10,
                                             random_state=0, n_jobs=1))
    hand, _ = timed(lambda: hand_loop(model, x, y, 10, 0))
    print(f"(a) noise_robustness {ours:.2f} s, hand loop {hand:.2f} s: {ours / hand:.2f} x (target <= 1.1)")
    ours, _ = timed(lambda: noise_sensitivity(model, x, y, scoring="roc_auc", n_repeats=5, random_state=0, n_jobs=1))
    peer, _ = timed(lambda: permutation_importance(model, x, y, scoring="roc_auc", n_repeats=5, random_state=0,
                                                   n_jobs=1))
    print(f"(b) noise_sensitivity {ours:.2f} s, permutation_importance {peer:.2f} s: {ours / peer:.2f} x "
          f"(target <= 1.0)")
    copies = 1 + len(LEVELS) * 10
    for scoring, calls in counted_calls(x[:5000], y[:5000]).items():
        print(f"(c) {scoring}: {calls} for {copies} copies")


if __name__ == "__main__":
    main()
