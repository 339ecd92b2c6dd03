"""noise_robustness and noise_sensitivity: inputs as users have them, the
noise streams, the engine's calls and the tidy table."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.compose import ColumnTransformer
from sklearn.datasets import load_iris
from sklearn.ensemble import RandomForestClassifier
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.metrics import get_scorer
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from sklearn.utils._param_validation import InvalidParameterError

from vemra.diagnoser.inspection import RobustnessResult, noise_robustness, noise_sensitivity

BLOCK_ROWS = 65536


def regenerate_noise(seed, repeat, n_rows, n_features):
    """Repeat `repeat`'s standard normal draw, as the README describes it."""
    blocks = []
    for b, start in enumerate(range(0, n_rows, BLOCK_ROWS)):
        rows = min(BLOCK_ROWS, n_rows - start)
        seq = np.random.SeedSequence(seed, spawn_key=(repeat, b))
        blocks.append(np.random.Generator(np.random.PCG64(seq)).standard_normal((rows, n_features)))
    return np.concatenate(blocks)


def regenerate_feature_noise(seed, repeat, n_rows, n_features):
    """noise_sensitivity's noise of repeat `repeat`, one row per perturbed feature,
    as the README describes it: each block's stream read feature by feature."""
    blocks = []
    for b, start in enumerate(range(0, n_rows, BLOCK_ROWS)):
        rows = min(BLOCK_ROWS, n_rows - start)
        seq = np.random.SeedSequence(seed, spawn_key=(repeat, b))
        blocks.append(np.random.Generator(np.random.PCG64(seq)).standard_normal((n_features, rows)))
    return np.concatenate(blocks, axis=1)


def column_deviations(values):
    """Each column's deviation over its finite cells, as the README takes it:
    column by column, each one contiguous float64 array."""
    finite = np.where(np.isinf(values), np.nan, values)
    return np.array([np.nanstd(finite[:, j].astype(np.float64)) for j in range(finite.shape[1])])


def regenerate_copy(x, result, level, repeat, columns):
    z = regenerate_noise(result.random_state, repeat, x.shape[0], len(columns))
    copy = np.array(x, dtype=np.float64)
    sd = column_deviations(copy[:, columns])
    copy[:, columns] = copy[:, columns] + (0.0 + (level * sd) * z)
    return copy


class CountingRegressor(RegressorMixin, BaseEstimator):
    """Counts the rows and calls of predict."""

    def fit(self, x, y):
        self.model_ = LinearRegression().fit(x, y)
        self.calls_ = []
        return self

    def predict(self, x):
        self.calls_.append(np.array(x, copy=True))
        return self.model_.predict(x)


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(3)
    n = 120
    df = pd.DataFrame({
        "age": rng.integers(20, 70, n).astype(np.int32),
        "income": rng.normal(50.0, 10.0, n),
        "height": rng.normal(1.7, 0.1, n).astype(np.float32),
        "city": pd.Categorical(rng.choice(["a", "b", "c"], n)),
        "note": rng.choice(["x", "y"], n).astype(object),
    })
    df.loc[[3, 10], "income"] = np.nan
    y = 0.1 * df["age"] + 0.05 * df["income"].fillna(50.0) + (df["city"] == "b") + rng.normal(0, 0.1, n)
    return df, y


def test_regenerated_copies_give_the_scores_and_every_copy_is_predicted_once(diabetes):
    x, y = diabetes
    model = CountingRegressor().fit(x, y)
    levels = (0.0, 0.2, 0.5)
    result = noise_robustness(model, x, y, noise_levels=levels, n_repeats=3, random_state=7,
                              scoring="neg_mean_squared_error")
    assert len(model.calls_) == 1 + len(levels) * 3
    assert all(c.shape == x.shape for c in model.calls_)
    np.testing.assert_array_equal(model.calls_[0], x)
    scorer = get_scorer("neg_mean_squared_error")
    for l, level in enumerate(levels):
        for r in range(3):
            copy = regenerate_copy(x, result, level, r, list(range(x.shape[1])))
            assert any(np.array_equal(copy, c) for c in model.calls_)
            assert result.scores["CountingRegressor"]["neg_mean_squared_error"][l, r] == pytest.approx(
                scorer(model.model_, copy, y), rel=1e-12)


def test_results_are_bitwise_equal_for_any_n_jobs_and_leave_the_global_generator(diabetes):
    x, y = diabetes
    models = {"ols": LinearRegression().fit(x, y), "ridge": Ridge().fit(x, y)}
    np.random.seed(11)
    before = np.random.get_state()
    runs = [noise_robustness(models, x, y, n_repeats=4, n_jobs=j, random_state=5, scoring=["r2", "explained_variance"])
            for j in (1, 2, 8)]
    after = np.random.get_state()
    assert before[0] == after[0] and np.array_equal(before[1], after[1]) and before[2:] == after[2:]
    for other in runs[1:]:
        for m in models:
            for s in ("r2", "explained_variance"):
                assert runs[0].scores[m][s].tobytes() == other.scores[m][s].tobytes()
                assert runs[0].worst_scores[m][s].tobytes() == other.worst_scores[m][s].tobytes()
    # Common random numbers: with equal models both rows are the same.
    same = noise_robustness({"a": models["ols"], "b": models["ols"]}, x, y, n_repeats=2, random_state=5)
    assert same.scores["a"]["r2"].tobytes() == same.scores["b"]["r2"].tobytes()
    # The seed given back repeats the run; None draws a fresh one.
    fresh = noise_robustness(models["ols"], x, y, n_repeats=2)
    again = noise_robustness(models["ols"], x, y, n_repeats=2, random_state=fresh.random_state)
    assert fresh.scores["LinearRegression"]["r2"].tobytes() == again.scores["LinearRegression"]["r2"].tobytes()
    gen = noise_robustness(models["ols"], x, y, n_repeats=2, random_state=np.random.default_rng(0))
    assert isinstance(gen.random_state, int)


def test_the_result_holds_its_arrays_and_to_frame_is_tidy(diabetes):
    x, y = diabetes
    result = noise_robustness({"m": LinearRegression().fit(x, y)}, x, y, noise_levels=[0.0, 0.3], n_repeats=2,
                              worst_fractions=[0.25, 0.5], scoring={"r2": "r2", "mae": "neg_mean_absolute_error"},
                              random_state=0)
    assert isinstance(result, RobustnessResult)
    assert result.model_names == ["m"] and result.scorer_names == ["r2", "mae"]
    assert result.feature_names == [f"x{i}" for i in range(10)]
    assert result.noise_levels.dtype == np.float64 and result.worst_fractions.tolist() == [0.25, 0.5]
    assert result.n_repeats == 2 and result.n_samples == len(y)
    assert result.scores["m"]["r2"].shape == (2, 2) and result.worst_scores["m"]["mae"].shape == (2, 2, 2)
    assert (result.scores["m"]["mae"] < 0).all()
    # The worse a fraction, the worse its score.
    assert (result.worst_scores["m"]["mae"][:, 0] <= result.worst_scores["m"]["mae"][:, 1]).all()
    frame = result.to_frame()
    assert list(frame.columns) == ["model", "scorer", "noise_level", "repeat", "score"]
    assert frame["repeat"].dtype == np.int64 and frame["score"].dtype == np.float64
    assert frame["noise_level"].dtype == np.float64 and len(frame) == 2 * 2 * 2
    # The obvious groupby gives the mean score on all samples.
    means = frame[frame.scorer == "r2"].groupby("noise_level")["score"].mean()
    np.testing.assert_array_equal(means.to_numpy(), result.scores["m"]["r2"].mean(axis=1))
    for name in result.scorer_names:
        rows = frame[frame.scorer == name]
        np.testing.assert_array_equal(rows.score, result.scores["m"][name].ravel())
        np.testing.assert_array_equal(rows.noise_level, np.repeat(result.noise_levels, 2))
        np.testing.assert_array_equal(rows.repeat, np.tile([0, 1], 2))
    worst = result.to_frame(kind="worst")
    assert list(worst.columns) == ["model", "scorer", "noise_level", "worst_fraction", "repeat", "score"]
    assert worst["worst_fraction"].dtype == np.float64 and len(worst) == 2 * 2 * 2 * 2
    for name in result.scorer_names:
        rows = worst[worst.scorer == name].set_index(["noise_level", "worst_fraction", "repeat"]).score
        np.testing.assert_array_equal(rows.to_numpy(), result.worst_scores["m"][name].ravel())
        assert rows[(0.3, 0.5, 1)] == result.worst_scores["m"][name][1, 1, 1]
    with pytest.raises(InvalidParameterError,
                       match=r"The 'kind' parameter of RobustnessResult.to_frame must be a str among .*Got 'worst_fraction'"):
        result.to_frame(kind="worst_fraction")
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        result.to_frame("all")


def filled(frame):
    # NaN cells of the numeric columns as 0 (a categorical column takes no new value).
    return frame.fillna({c: 0.0 for c in frame.select_dtypes("number").columns})


def test_dataframes_keep_their_other_columns_and_models_warn_nothing(frame):
    df, y = frame
    original = df.copy(deep=True)
    pre = ColumnTransformer([("num", StandardScaler(), ["age", "income", "height"]),
                             ("cat", OneHotEncoder(), ["city"])])
    pipe = make_pipeline(pre, Ridge()).fit(filled(df), y)
    plain = LinearRegression().fit(filled(df[["age", "income"]]).to_numpy(), y)
    seen = []

    class Spy(RegressorMixin, BaseEstimator):
        def fit(self, x, y):
            self.model_ = pipe
            self.feature_names_in_ = np.asarray(df.columns, dtype=object)
            return self

        def predict(self, x):
            seen.append(x)
            return self.model_.predict(filled(x))

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = noise_robustness({"pipe": Spy().fit(df, y)}, df, y, features=["age", "income", "height"],
                                  n_repeats=2, random_state=1)
        noise_robustness(pipe, filled(df), y, n_repeats=2, random_state=1)
        noise_sensitivity(plain, filled(df[["age", "income"]]), y, n_repeats=2)
    pd.testing.assert_frame_equal(df, original)
    assert result.feature_names == ["age", "income", "height"]
    noisy = seen[-1]
    assert list(noisy.columns) == list(df.columns)
    assert noisy["city"].dtype == df["city"].dtype and noisy["note"].dtype == df["note"].dtype
    assert (noisy["city"] == df["city"]).all() and (noisy["note"] == df["note"]).all()
    assert noisy["income"].isna().tolist() == df["income"].isna().tolist()
    assert not np.allclose(noisy["age"], df["age"])
    assert np.isfinite(result.scores["pipe"]["r2"]).all()
    # Every column by default, numeric ones with Gaussian noise, the others swapped;
    # one kind for all takes the columns it applies to.
    assert noise_robustness({"pipe": Spy().fit(df, y)}, df, y, n_repeats=1).feature_names == list(df.columns)
    assert noise_robustness({"pipe": Spy().fit(df, y)}, df, y, n_repeats=1,
                            noise_kind="gaussian").feature_names == ["age", "income", "height"]


def test_a_model_fitted_on_names_gets_them_back_from_an_array(frame):
    df, y = frame
    x = df[["age", "income"]].fillna(0.0)
    model = LinearRegression().fit(x, y)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = noise_robustness(model, x.to_numpy(), y, features=["income"], n_repeats=2, random_state=0)
    assert result.feature_names == ["income"]
    assert result.scores["LinearRegression"]["r2"][0, 0] == pytest.approx(model.score(x, y), rel=1e-12)


def test_nan_cells_stay_nan_and_do_not_make_the_deviation_nan():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(80, 3))
    x[5, 1] = np.nan

    class NanModel(RegressorMixin, BaseEstimator):
        def fit(self, x, y):
            self.n_features_in_ = x.shape[1]
            self.seen_ = []
            return self

        def predict(self, x):
            self.seen_.append(np.array(x))
            return np.nan_to_num(x).sum(axis=1)

    y = np.nan_to_num(x).sum(axis=1)
    model = NanModel().fit(x, y)
    result = noise_robustness(model, x, y, n_repeats=1, noise_levels=[0.5], random_state=0)
    copy = model.seen_[-1]
    assert np.isnan(copy[5, 1]) and np.isfinite(np.delete(copy, 5, axis=0)).all()
    assert not np.allclose(copy[:, 1][np.isfinite(copy[:, 1])], x[:, 1][np.isfinite(x[:, 1])])
    assert np.isfinite(result.scores["NanModel"]["r2"]).all()


def test_multiclass_labels_roc_auc_ovr_log_loss_and_sample_weight():
    x, y = load_iris(return_X_y=True)
    labels = np.array(["setosa", "versicolor", "virginica"], dtype=object)[y]
    model = LogisticRegression(max_iter=1000).fit(x, labels)
    w = np.linspace(0.5, 2.0, len(y))
    scoring = ["roc_auc_ovr", "neg_log_loss", "accuracy"]
    result = noise_robustness(model, x, list(labels), scoring=scoring, n_repeats=2, random_state=3,
                              sample_weight=w, worst_fractions=[0.5, 1.0])
    for name in scoring:
        base = get_scorer(name)(model, x, labels, sample_weight=w)
        assert result.baseline_scores["LogisticRegression"][name] == pytest.approx(base, rel=1e-12)
        for r in range(2):
            copy = regenerate_copy(x, result, 0.1, r, [0, 1, 2, 3])
            assert result.scores["LogisticRegression"][name][1, r] == pytest.approx(
                get_scorer(name)(model, copy, labels, sample_weight=w), rel=1e-12)
    np.testing.assert_allclose(result.worst_scores["LogisticRegression"]["accuracy"][:, 1],
                               result.scores["LogisticRegression"]["accuracy"], rtol=1e-12)
    unweighted = noise_robustness(model, x, labels, scoring="neg_log_loss", n_repeats=2, random_state=3)
    assert not np.array_equal(unweighted.scores["LogisticRegression"]["neg_log_loss"],
                              result.scores["LogisticRegression"]["neg_log_loss"])


def test_an_undefined_score_on_a_worst_fraction_is_nan_with_one_warning(cancer, classifier):
    x, y = cancer
    model = classifier
    with pytest.warns(UndefinedMetricWarning) as record:
        result = noise_robustness(model, x, y, scoring="roc_auc", worst_fractions=[0.001, 0.5], n_repeats=2,
                                  random_state=0)
    texts = [str(w.message) for w in record if issubclass(w.category, UndefinedMetricWarning)]
    assert len(texts) == 1 and "0.001" in texts[0] and "roc_auc" in texts[0]
    assert [w.filename for w in record] == [__file__]
    assert np.isnan(result.worst_scores["Pipeline(LogisticRegression)"]["roc_auc"][:, 0]).all()
    assert np.isfinite(result.worst_scores["Pipeline(LogisticRegression)"]["roc_auc"][:, 1]).all()


def test_sample_loss_ranks_the_samples(diabetes):
    x, y = diabetes
    model = LinearRegression().fit(x, y)
    seen = []

    def loss(y_true, y_pred):
        seen.append(len(y_pred))
        return -np.abs(y_true - y_pred)  # the best-served first

    worst = noise_robustness(model, x, y, scoring="neg_mean_absolute_error", n_repeats=1, random_state=0,
                             worst_fractions=[0.1])
    best = noise_robustness(model, x, y, scoring="neg_mean_absolute_error", n_repeats=1, random_state=0,
                            worst_fractions=[0.1], sample_loss=loss)
    assert seen == [len(y)] * 5
    name = "LinearRegression"
    assert (best.worst_scores[name]["neg_mean_absolute_error"] > worst.worst_scores[name]["neg_mean_absolute_error"]).all()


def test_noise_sensitivity_has_permutation_importances_shape(diabetes):
    x, y = diabetes
    model = CountingRegressor().fit(x, y)
    result = noise_sensitivity(model, x, y, n_repeats=3, random_state=0, features=[2, 8, 0])
    assert len(model.calls_) == 1 + 3 * 3
    assert result.importances.shape == (3, 3) and result.feature_names == ["x2", "x8", "x0"]
    np.testing.assert_array_equal(result.importances_mean, result.importances.mean(axis=1))
    np.testing.assert_array_equal(result.importances_std, result.importances.std(axis=1))
    assert result.baseline_score == pytest.approx(model.score(x, y), rel=1e-12)
    assert result.noise_level == 0.2
    # Feature x2 (bmi) matters more than x0 (age).
    assert result.importances_mean[0] > result.importances_mean[2]
    # The copy of feature q at repeat r: row q of repeat r's feature noise.
    z = regenerate_feature_noise(0, 1, x.shape[0], 3)
    copy = x.copy()
    copy[:, 8] = x[:, 8] + (0.0 + (0.2 * np.std(x[:, 8])) * z[1])
    assert result.importances[1, 1] == pytest.approx(model.score(x, y) - model.score(copy, y), rel=1e-12)
    several = noise_sensitivity(model.model_, x, y, scoring=["r2", "neg_mean_squared_error"], n_repeats=2,
                                random_state=0, n_jobs=2)
    assert set(several) == {"r2", "neg_mean_squared_error"}
    assert several["r2"].importances.shape == (10, 2)
    again = noise_sensitivity(model.model_, x, y, scoring="r2", n_repeats=2, random_state=0)
    assert again.importances.tobytes() == several["r2"].importances.tobytes()


def test_noise_sensitivity_copies_across_blocks_read_each_block_feature_by_feature():
    # More rows than one block.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(BLOCK_ROWS + 5000, 3)) * [1.0, 10.0, 0.1]
    x[::97, 1] = np.nan
    y = np.nan_to_num(x) @ [1.0, 0.5, 2.0]

    class Recording(RegressorMixin, BaseEstimator):
        def fit(self, x, y):
            self.model_ = LinearRegression().fit(np.nan_to_num(x), y)
            self.seen_ = []
            return self

        def predict(self, x):
            self.seen_.append(np.array(x))
            return self.model_.predict(np.nan_to_num(x))

    model = Recording().fit(x, y)
    noise_sensitivity(model, x, y, n_repeats=2, random_state=4, noise_level=0.3)
    sd = column_deviations(x[:, [0, 1, 2]])  # as regenerate_copy takes it
    copies = iter(model.seen_[1:])
    for r in range(2):
        z = regenerate_feature_noise(4, r, len(x), 3)
        for q in range(3):
            expected = x.copy()
            expected[:, q] = x[:, q] + (0.0 + (0.3 * sd[q]) * z[q])
            assert next(copies).tobytes() == expected.tobytes()


def test_a_random_forest_classifier_and_a_pipeline_run_through(cancer):
    x, y = cancer
    x, y = x[:150], y[:150]
    forest = RandomForestClassifier(n_estimators=5, random_state=0).fit(x, y)
    pipe = make_pipeline(StandardScaler(), LogisticRegression(max_iter=500)).fit(x, y)
    result = noise_robustness({"forest": forest, "pipe": pipe}, x, y, n_repeats=2, random_state=0,
                              scoring=["accuracy", "roc_auc", "neg_log_loss", "f1"])
    for m in ("forest", "pipe"):
        for s in ("accuracy", "roc_auc", "neg_log_loss", "f1"):
            assert result.baseline_scores[m][s] == pytest.approx(
                get_scorer(s)({"forest": forest, "pipe": pipe}[m], x, y), rel=1e-12)


def test_progress_goes_through_the_progress_module(diabetes, monkeypatch, capfd):
    tqdm_auto = pytest.importorskip("tqdm.auto")
    import tqdm.std

    from vemra.diagnoser.progress import progress

    opened = []

    class Recording(tqdm.std.tqdm):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            opened.append(self)

    x, y = diabetes
    model = LinearRegression().fit(x, y)
    noise_robustness(model, x, y, n_repeats=2)
    assert capfd.readouterr() == ("", "")
    monkeypatch.setattr(tqdm_auto, "tqdm", Recording)
    with progress():
        noise_robustness(model, x, y, n_repeats=3, n_jobs=2)
        noise_sensitivity(model, x, y, n_repeats=2)
    # Both count their copies: one a repeat and level, or a repeat and feature.
    copies = 2 * x.shape[1]
    assert [(b.desc, b.total, b.n) for b in opened] == [("noise_robustness", 15, 15), ("noise_sensitivity", copies, copies)]


def test_draws_made_again_block_by_block_give_the_same_copies(monkeypatch):
    import vemra.diagnoser.inspection as module

    rng = np.random.default_rng(8)
    x = rng.normal(size=(BLOCK_ROWS + 1000, 2)).astype(np.float32)
    y = x.astype(np.float64) @ np.array([1.0, -2.0])
    model = CountingRegressor().fit(x, y)
    kept = noise_robustness(model, x, y, noise_levels=[0.3, 0.6], n_repeats=2, random_state=2,
                            worst_fractions=[0.2, 1.0])
    copies = model.calls_[1:]
    model.calls_ = []
    monkeypatch.setattr(module, "_KEEP_DRAW_BYTES", 0)
    again = noise_robustness(model, x, y, noise_levels=[0.3, 0.6], n_repeats=2, random_state=2,
                             worst_fractions=[0.2, 1.0], n_jobs=2)
    name = "CountingRegressor"
    assert kept.scores[name]["r2"].tobytes() == again.scores[name]["r2"].tobytes()
    assert kept.worst_scores[name]["r2"].tobytes() == again.worst_scores[name]["r2"].tobytes()
    assert all(c.dtype == np.float32 for c in copies)
    z = regenerate_noise(kept.random_state, 1, len(x), 2)
    noise = 0.0 + (0.6 * column_deviations(x)) * z
    expected = (x.astype(np.float64) + noise).astype(np.float32)
    assert any(np.array_equal(c, expected) for c in copies)


def test_a_model_that_keeps_its_inputs_keeps_every_copy_intact(diabetes):
    x, y = diabetes

    class Keeping(RegressorMixin, BaseEstimator):
        def fit(self, x, y):
            self.model_ = LinearRegression().fit(x, y)
            self.kept_ = []
            return self

        def predict(self, x):
            self.kept_.append(x)  # no copy
            return self.model_.predict(x)

    model = Keeping().fit(x, y)
    result = noise_robustness(model, x, y, noise_levels=[0.1, 0.2, 0.3], n_repeats=2, random_state=9)
    kept = model.kept_[1:]
    assert len({id(c) for c in kept}) == 6
    for level in (0.1, 0.2, 0.3):
        for r in range(2):
            copy = regenerate_copy(x, result, level, r, list(range(x.shape[1])))
            assert any(np.array_equal(copy, c) for c in kept)


@pytest.mark.parametrize("features", [[np.int64(2), 8, np.int32(0)], np.array([2, 8, 0]), (2, 8, -10)])
def test_positions_may_be_numpy_integers(diabetes, features):
    x, y = diabetes
    model = LinearRegression().fit(x, y)
    given = noise_robustness(model, x, y, features=features, n_repeats=2, random_state=1)
    plain = noise_robustness(model, x, y, features=[2, 8, 0], n_repeats=2, random_state=1)
    assert given.feature_names == ["x2", "x8", "x0"]
    assert given.scores["LinearRegression"]["r2"].tobytes() == plain.scores["LinearRegression"]["r2"].tobytes()


def test_native_draws_are_numpys_numbers_tails_included(monkeypatch):
    import sys

    import vemra.diagnoser._state as state
    import vemra.diagnoser.inspection as module

    # 200,000 values over four blocks: about 1,400 of them beyond the
    # sampler's fast path and 50 in its tails.
    rng = np.random.default_rng(12)
    x = rng.normal(size=(200_000, 1))
    y = x[:, 0] * 2.0
    model = CountingRegressor().fit(x, y)
    native = noise_robustness(model, x, y, noise_levels=[1.0], n_repeats=1, random_state=3)
    if sys.platform.startswith("linux"):
        assert state.native_normals() is True
    expected = regenerate_copy(x, native, 1.0, 0, [0])
    assert model.calls_[1].tobytes() == expected.tobytes()
    sensitive = noise_sensitivity(model, x, y, noise_level=1.0, n_repeats=1, random_state=3)

    monkeypatch.setattr(module, "_NATIVE_NORMALS", False)
    model.calls_ = []
    numpys = noise_robustness(model, x, y, noise_levels=[1.0], n_repeats=1, random_state=3)
    assert model.calls_[1].tobytes() == expected.tobytes()
    assert native.worst_scores["CountingRegressor"]["r2"].tobytes() == \
        numpys.worst_scores["CountingRegressor"]["r2"].tobytes()
    again = noise_sensitivity(model, x, y, noise_level=1.0, n_repeats=1, random_state=3)
    assert sensitive.importances.tobytes() == again.importances.tobytes()


def readme_recipes():
    """The two Python blocks of the README's section on regenerating a copy."""
    from pathlib import Path

    text = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    section = text.split("## Regenerating a copy's noise", 1)[1]
    return [block.split("```", 1)[0] for block in section.split("```python\n")[1:3]]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_the_readme_recipe_regenerates_copies_bit_for_bit(dtype):
    # Columns of unlike scales: np.nanstd(axis=0) of a C-ordered array of them
    # differs from the per-column deviations in the last bits; float32 copies
    # are made in float64 and rounded back.
    x = (np.random.default_rng(0).normal(size=(300, 3)) * [1, 10, 100]).astype(dtype)
    robustness, sensitivity = readme_recipes()

    class Keep(RegressorMixin, BaseEstimator):
        def fit(self, v, t):
            self.seen_ = []
            return self

        def predict(self, v):
            self.seen_.append(np.array(v))
            return np.zeros(len(v))

    def run(r, q=None):
        env = dict(np=np, X=x, seed=5, level=0.7, features=[0, 1, 2], k=3, n=len(x), r=r)
        exec(robustness, env)  # the sensitivity recipe takes sd from this one
        if q is not None:
            env["q"] = q
            exec(sensitivity, env)
        return env["copy"].tobytes()

    model = Keep().fit(x, x[:, 0])
    noise_robustness(model, x, x[:, 0], noise_levels=[0.7], n_repeats=2, random_state=5)
    assert [c.tobytes() for c in model.seen_[1:]] == [run(r) for r in range(2)]

    model = Keep().fit(x, x[:, 0])
    noise_sensitivity(model, x, x[:, 0], noise_level=0.7, n_repeats=1, random_state=5)
    assert [c.tobytes() for c in model.seen_[1:]] == [run(0, q) for q in range(3)]
