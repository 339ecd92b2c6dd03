"""The inspection functions' tasks over the threads: where the threads do not
divide the repeats, a repeat's features or levels run in groups, with the
same copies and scores as on one thread."""

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression

from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity


def same(a, b):
    np.testing.assert_array_equal(a.importances, b.importances)
    assert a.baseline_score == b.baseline_score


class Recording(RegressorMixin, BaseEstimator):
    """A linear regressor that keeps a copy of every X it is asked to predict."""

    def fit(self, x, y):
        self.model_ = LinearRegression().fit(x, y)
        self.seen_ = []
        return self

    def predict(self, x):
        self.seen_.append(np.array(x))
        return self.model_.predict(x)


@pytest.mark.parametrize("n_repeats, n_jobs", [(3, 4), (5, 4), (2, 3), (7, 2)])
def test_tasks_over_the_threads_give_the_same_copies_and_scores(diabetes, n_repeats, n_jobs):
    # Fewer repeats than threads, or repeats the threads do not divide: each
    # repeat's features run in groups, a later group reading past the noise
    # of the features before it.
    x, y = diabetes
    runs = {}
    for jobs in (1, n_jobs):
        model = Recording().fit(x, y)
        result = noise_sensitivity(model, x, y, n_repeats=n_repeats, random_state=11, n_jobs=jobs,
                                   scoring=["r2", "neg_mean_squared_error"])
        runs[jobs] = result, sorted(copy.tobytes() for copy in model.seen_)
    (one, one_copies), (many, many_copies) = runs[1], runs[n_jobs]
    assert one_copies == many_copies
    for name in one:
        same(one[name], many[name])


@pytest.mark.parametrize("n_repeats, n_jobs", [(3, 4), (5, 2), (1, 3)])
def test_level_groups_give_the_same_copies_and_scores(diabetes, n_repeats, n_jobs):
    x, y = diabetes
    runs = {}
    for jobs in (1, n_jobs):
        model = Recording().fit(x, y)
        result = noise_robustness(model, x, y, n_repeats=n_repeats, random_state=2, n_jobs=jobs,
                                  scoring=["r2", "neg_mean_absolute_error"], worst_fractions=[0.1, 0.5])
        runs[jobs] = result, sorted(copy.tobytes() for copy in model.seen_)
    (one, one_copies), (many, many_copies) = runs[1], runs[n_jobs]
    assert one_copies == many_copies
    for table in ("scores", "worst_scores"):
        for name, by_scorer in getattr(one, table)["Recording"].items():
            assert by_scorer.tobytes() == getattr(many, table)["Recording"][name].tobytes()


@pytest.mark.parametrize("native", [True, False])
def test_later_groups_read_past_earlier_features_in_every_block(monkeypatch, native):
    # Two blocks of noise streams; one repeat over two threads runs its three
    # features in two groups, the second reading past the first's noise.
    import vemra.diagnoser.inspection as module

    monkeypatch.setattr(module, "_NATIVE_NORMALS", native)
    rng = np.random.default_rng(2)
    x = rng.normal(size=(70_000, 3))
    y = x @ [1.0, -2.0, 0.5]
    seen = {}
    for jobs in (1, 2):
        model = Recording().fit(x, y)
        noise_sensitivity(model, x, y, n_repeats=1, random_state=6, n_jobs=jobs, noise_level=0.5)
        seen[jobs] = sorted(copy.tobytes() for copy in model.seen_)
    assert seen[1] == seen[2]
