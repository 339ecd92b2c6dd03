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


@pytest.mark.parametrize("n_jobs", [1, 4])
def test_sensitivity_scores_the_clean_rows_once_and_first_on_one_thread(diabetes, n_jobs):
    # The clean rows are scored by a task of their own beside the copies:
    # predicted once (first on one thread), and their score is the one every
    # importance is taken from.
    x, y = diabetes
    model = Recording().fit(x, y)
    result = noise_sensitivity(model, x, y, n_repeats=3, random_state=4, n_jobs=n_jobs)
    clean = [i for i, seen in enumerate(model.seen_) if np.array_equal(seen, x)]
    assert len(model.seen_) == 1 + 3 * x.shape[1]
    assert clean == [0] or (n_jobs > 1 and len(clean) == 1)
    assert result.baseline_score == model.score(x, y)


class NanOnClean(Recording):
    """Predicts NaN for the clean rows alone."""

    def predict(self, x):
        out = super().predict(x)
        return np.full_like(out, np.nan) if np.array_equal(x, self.clean_) else out


@pytest.mark.parametrize("n_jobs", [1, 4])
def test_a_fault_on_the_clean_rows_is_raised_on_any_thread(diabetes, n_jobs):
    x, y = diabetes
    model = NanOnClean().fit(x, y)
    model.clean_ = x
    with pytest.raises(ValueError, match="NaN"):
        noise_sensitivity(model, x, y, n_repeats=2, random_state=0, n_jobs=n_jobs)


@pytest.mark.parametrize("keep, n_jobs", [("none", 2), ("one", 1), ("one", 2), ("all", 3)])
def test_draws_kept_or_made_again_give_the_same_copies(monkeypatch, keep, n_jobs):
    # The repeats' draws are kept while the threads' draws fit the budget
    # together (one thread's: kept on one thread, made again on two), else
    # made again block by block for every copy; a copy without noise draws
    # none and still turns -0.0 into 0.0 as x + (0.0 + 0 * z) does.
    import vemra.diagnoser.inspection as module

    rng = np.random.default_rng(3)
    x = rng.normal(size=(70_000, 2))
    x[:5, 0] = -0.0
    y = x @ [1.0, -2.0]
    draw_bytes = x.shape[0] * x.shape[1] * 8
    budget = {"none": 0, "one": draw_bytes, "all": 8 * draw_bytes}[keep]
    runs = {}
    for name, jobs, limit in [("reference", 1, 8 * draw_bytes), ("run", n_jobs, budget)]:
        monkeypatch.setattr(module, "_KEEP_DRAW_BYTES", limit)
        model = Recording().fit(x, y)
        result = noise_robustness(model, x, y, noise_levels=[0.0, 0.5], n_repeats=3, random_state=5, n_jobs=jobs,
                                  worst_fractions=[0.3, 1.0])
        runs[name] = result, sorted(copy.tobytes() for copy in model.seen_[1:])
    (ref, ref_copies), (run, run_copies) = runs["reference"], runs["run"]
    assert ref_copies == run_copies
    assert ref.scores["Recording"]["r2"].tobytes() == run.scores["Recording"]["r2"].tobytes()
    assert ref.worst_scores["Recording"]["r2"].tobytes() == run.worst_scores["Recording"]["r2"].tobytes()
    silent = (x + 0.0).tobytes()
    assert run_copies.count(silent) == 3 and not np.signbit((x + 0.0)[:5, 0]).any()


class Keeping(Recording):
    """Keeps every X it is given as it is (no copy), beside a copy of it."""

    def fit(self, x, y):
        self.kept_ = []
        return super().fit(x, y)

    def predict(self, x):
        self.kept_.append((x, np.array(x)))  # one append: safe on any thread
        return super().predict(x)


@pytest.mark.parametrize("n_repeats, n_jobs", [(3, 1), (3, 4), (5, 2)])
def test_working_copies_taken_up_by_later_tasks_never_reach_a_kept_input(diabetes, n_repeats, n_jobs):
    # A later task takes up an earlier one's working copy (its noisy feature
    # put back as it perturbs its first); a copy the model kept is never
    # written again, and the copies are those of fresh working copies.
    x, y = diabetes
    model = Keeping().fit(x, y)
    kept = noise_sensitivity(model, x, y, n_repeats=n_repeats, random_state=9, n_jobs=n_jobs)
    assert all(np.array_equal(a, b) for a, b in model.kept_)
    fresh = Recording().fit(x, y)
    plain = noise_sensitivity(fresh, x, y, n_repeats=n_repeats, random_state=9, n_jobs=1)
    assert sorted(c.tobytes() for c in model.seen_) == sorted(c.tobytes() for c in fresh.seen_)
    same(kept, plain)
