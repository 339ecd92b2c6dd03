"""Every column of a table perturbed with its kind of noise: swaps,
missing values, resampling and the caller's function beside Gaussian noise;
their streams, rates, dtypes and errors."""

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from sklearn.utils._param_validation import InvalidParameterError

from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity

from test_inspection_robustness import column_deviations

BLOCK_ROWS = 65536
CODES = {"swap": 1, "missing": 2, "resample": 3, "callable": 4}


# The README's recipe for a copy, kind by kind.
def gaussian_noise(seed, r, n, k):
    blocks = []
    for b, start in enumerate(range(0, n, BLOCK_ROWS)):
        seq = np.random.SeedSequence(seed, spawn_key=(r, b))
        blocks.append(np.random.Generator(np.random.PCG64(seq)).standard_normal((min(BLOCK_ROWS, n - start), k)))
    return np.concatenate(blocks)


def kind_stream(seed, r, c, kind):
    return np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(r, c, CODES[kind])))


def kind_values(values, kind, seed, r, c, p):
    """Column c's values (a Series, or a 1-D array) in copy (p, r); a callable
    kind gets a fresh stream of its own at each level."""
    n = len(values)
    if callable(kind):
        return kind(values.copy(), p, kind_stream(seed, r, c, "callable"))
    g = kind_stream(seed, r, c, kind)
    u = g.random(n)
    if kind == "missing":
        if isinstance(values, np.ndarray):
            out = values.copy()
            out[u < p] = np.nan
            return out
        if isinstance(values.dtype, np.dtype) and values.dtype.kind in "iu":
            values = values.astype(np.float64)
        if isinstance(values.dtype, np.dtype) and values.dtype.kind == "b":
            values = values.astype(object)
        return values.mask(u < p).array
    codes, uniques = pd.factorize(values)
    known = codes >= 0
    if kind == "resample":
        observed = np.flatnonzero(known)
        rows = observed[g.integers(0, len(observed), size=n)]
    else:  # swap
        code = np.where(known, codes, 0)
        counts = np.bincount(codes[known], minlength=len(uniques))
        cum = np.cumsum(counts)
        own = counts[code]
        t = g.integers(0, np.where(known, known.sum() - own, 1))
        t = t + np.where(t >= (cum - counts)[code], own, 0)
        rep = np.empty(len(uniques), np.intp)
        rep[codes[known]] = np.flatnonzero(known)
        rows = np.where(known, rep[np.minimum(np.searchsorted(cum, t, side="right"), len(uniques) - 1)], np.arange(n))
    taken = np.where(u < p, rows, np.arange(n))
    return values.take(taken) if isinstance(values, np.ndarray) else values.array.take(taken)


def regenerate_frame(df, kinds, seed, r, level):
    """Copy (level, r) of a frame whose perturbed columns have `kinds` (name -> kind)."""
    copy = df.copy()
    gaussian = [name for name, kind in kinds.items() if kind == "gaussian"]
    if gaussian:
        z = gaussian_noise(seed, r, len(df), len(gaussian))
        base = df[gaussian].to_numpy(dtype=np.float64)
        finite = np.where(np.isinf(base), np.nan, base)
        noisy = base + (0.0 + (level * column_deviations(finite)) * z)
        for q, name in enumerate(gaussian):
            copy[name] = noisy[:, q]
    for name, kind in kinds.items():
        if callable(kind) or kind != "gaussian":
            c = list(df.columns).index(name)
            copy[name] = kind_values(df[name], kind, seed, r, c, level)
    return copy


class Recording(RegressorMixin, BaseEstimator):
    """Keeps a copy of every input; predicts from the numeric columns."""

    def fit(self, x, y):
        self.seen_ = []
        self.feature_names_in_ = np.asarray(x.columns, dtype=object)
        return self

    def predict(self, x):
        self.seen_.append(x.copy())
        return np.zeros(len(x))


def rounding(values, level, rng):
    return np.round(values + level * rng.standard_normal(len(values)), 1)


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(5)
    n = 400
    df = pd.DataFrame({
        "income": rng.normal(50.0, 10.0, n),
        "age": rng.integers(18, 90, n),
        "city": pd.Categorical(rng.choice(["oslo", "rome", "lima"], n, p=[0.6, 0.3, 0.1]),
                               categories=["lima", "oslo", "rome", "unseen"], ordered=True),
        "plan": rng.choice(["basic", "plus", "pro", "max"], n).astype(object),
        "member": rng.random(n) < 0.4,
        "score": rng.normal(0.0, 1.0, n),
    })
    df.loc[[4, 9], "plan"] = None
    y = df["income"] * 0.1 + (df["city"] == "rome") + df["member"] + rng.normal(0, 0.1, n)
    return df, y


KINDS = {"income": "gaussian", "age": "missing", "city": "swap", "plan": "resample", "member": "swap",
         "score": rounding}


def test_a_regenerated_copy_of_each_kind_is_the_copy_the_model_got(table):
    df, y = table
    original = df.copy(deep=True)
    model = Recording().fit(df, y)
    levels = [0.0, 0.25, 0.5]
    result = noise_robustness(model, df, y, noise_kind=KINDS, noise_levels=levels, n_repeats=2, random_state=3)
    pd.testing.assert_frame_equal(df, original)
    assert result.feature_names == list(df.columns)
    seen = iter(model.seen_[1:])
    for r in range(2):
        for level in levels:
            expected = regenerate_frame(df, KINDS, result.random_state, r, level)
            pd.testing.assert_frame_equal(next(seen), expected, check_exact=True)


def test_kinds_keep_dtypes_categories_and_never_show_an_unseen_category(table):
    df, y = table
    model = Recording().fit(df, y)
    noise_robustness(model, df, y, noise_kind=KINDS, noise_levels=[0.6], n_repeats=1, random_state=0)
    copy = model.seen_[-1]
    assert copy["city"].dtype == df["city"].dtype and copy["city"].cat.ordered
    assert list(copy["city"].cat.categories) == ["lima", "oslo", "rome", "unseen"]
    assert not (copy["city"] == "unseen").any()
    assert copy["member"].dtype == bool and copy["plan"].dtype == df["plan"].dtype
    assert copy["age"].dtype == np.float64 and copy["age"].isna().any()
    assert set(copy["plan"].dropna()) <= set(df["plan"].dropna())
    # The default: numeric columns Gaussian, the others swapped; bool becomes object when made missing.
    default = noise_sensitivity(model, df, y, n_repeats=1, random_state=0, scoring="r2")
    assert default.noise_kinds == ["gaussian", "gaussian", "swap", "swap", "swap", "gaussian"]
    noise_robustness(model, df, y, noise_kind={"member": "missing"}, features=["member"], noise_levels=[0.5],
                     n_repeats=1, random_state=0)
    assert model.seen_[-1]["member"].dtype == object and model.seen_[-1]["member"].isna().any()


def numeric_layouts(n=300):
    """The same numeric columns held as pandas holds them after different
    constructions: one block from a 2-D array (rows contiguous), one block
    from a dict (columns contiguous), that block's columns in reverse order,
    and a block per column."""
    rng = np.random.default_rng(11)
    values = rng.normal(size=(n, 3)) * [1.0, 10.0, 100.0]
    names = ["a", "b", "c"]
    from_array = pd.DataFrame(values, columns=names, copy=False)
    from_dict = pd.DataFrame({name: values[:, q] for q, name in enumerate(names)})
    reversed_block = from_dict[["c", "b", "a"]].copy()[names[::-1]].iloc[:, ::-1]
    apart = pd.DataFrame({name: values[:, q].copy() for q, name in enumerate(names)})
    for name in names:
        apart[name] = apart[name].to_numpy().copy()
    # A column of 300 categories (codes wider than a byte) with missing cells.
    shop = pd.Series(rng.choice([f"s{i}" for i in range(300)], n), dtype=object)
    shop[[3, 7]] = None
    return {layout: frame.assign(shop=shop.to_numpy()) for layout, frame in
            [("from_array", from_array), ("from_dict", from_dict), ("reversed_block", reversed_block),
             ("apart", apart)]}


def copies_of(df, kinds, levels):
    model = Recording().fit(df, np.zeros(len(df)))
    result = noise_robustness(model, df, np.zeros(len(df)), noise_kind=kinds, noise_levels=levels, n_repeats=2,
                              random_state=4, scoring="r2")
    return model.seen_[1:], result.random_state


@pytest.mark.parametrize("shop_kind", ["swap", "resample", "missing"])
def test_copies_are_the_same_whatever_the_frame_s_layout(shop_kind):
    # The columns each in a block of their own are read through a copy; the
    # other layouts through a view of the frame's memory.
    frames = numeric_layouts()
    kinds = {"a": "gaussian", "b": "gaussian", "c": "gaussian", "shop": shop_kind}
    levels = [0.0, 0.3, 0.6]
    expected, seed = copies_of(frames["apart"], kinds, levels)
    for r in range(2):
        for i, level in enumerate(levels):
            pd.testing.assert_frame_equal(expected[r * len(levels) + i],
                                          regenerate_frame(frames["apart"], kinds, seed, r, level), check_exact=True)
    for layout, df in frames.items():
        original = df.copy(deep=True)
        got, _ = copies_of(df, kinds, levels)
        pd.testing.assert_frame_equal(df, original, check_exact=True)
        for a, b in zip(got, expected, strict=True):
            pd.testing.assert_frame_equal(a, b, check_exact=True)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_numeric_data_with_the_default_kind_gets_the_gaussian_copies_for_any_n_jobs(diabetes, seed):
    x, y = diabetes
    seen = {}
    for n_jobs in (1, 2, 8):
        class Keep(RegressorMixin, BaseEstimator):
            def fit(self, x, y):
                self.model_ = LinearRegression().fit(x, y)
                return self

            def predict(self, v):
                seen.setdefault(n_jobs, []).append(np.array(v))
                return self.model_.predict(v)

        result = noise_robustness(Keep().fit(x, y), x, y, noise_levels=[0.0, 0.3], n_repeats=3, n_jobs=n_jobs,
                                  random_state=seed)
        copies = {c.tobytes() for c in seen[n_jobs][1:]}
        for r in range(3):
            z = gaussian_noise(seed, r, len(x), x.shape[1])
            cols = list(range(x.shape[1]))
            sd = column_deviations(x[:, cols])
            for level in (0.0, 0.3):
                assert (x + (0.0 + (level * sd) * z)).tobytes() in copies


def test_results_of_every_kind_are_equal_for_any_n_jobs(table):
    df, y = table
    pre = ColumnTransformer([("num", StandardScaler(), ["income", "age", "score"]),
                             ("cat", OneHotEncoder(handle_unknown="ignore"), ["city", "plan", "member"])])
    model = make_pipeline(pre, LogisticRegression(max_iter=500)).fit(df.fillna({"plan": "basic"}), y > y.median())
    data = df.fillna({"plan": "basic"})
    labels = y > y.median()
    runs = [noise_robustness(model, data, labels, noise_kind={"age": "resample", "score": rounding}, n_repeats=4,
                             n_jobs=j, random_state=8, scoring="accuracy") for j in (1, 2, 8)]
    for other in runs[1:]:
        assert runs[0].scores["Pipeline(LogisticRegression)"]["accuracy"].tobytes() == other.scores["Pipeline(LogisticRegression)"]["accuracy"].tobytes()
    # Every column ranked, each with its kind.
    ranked = noise_sensitivity(model, data, labels, n_repeats=3, random_state=8, noise_level=0.4, n_jobs=2)
    assert ranked.feature_names == list(data.columns) and ranked.importances.shape == (6, 3)
    assert ranked.noise_kinds == ["gaussian", "gaussian", "swap", "swap", "swap", "gaussian"]
    assert ranked.importances_mean[list(data.columns).index("member")] > 0


def test_swap_missing_and_resample_rates_are_binomial_and_swaps_follow_the_frequencies():
    rng = np.random.default_rng(0)
    n, level = 20000, 0.3
    p = {"a": 0.5, "b": 0.3, "c": 0.15, "d": 0.05}
    df = pd.DataFrame({"cat": rng.choice(list(p), n, p=list(p.values())), "num": rng.normal(size=n)})
    model = Recording().fit(df, np.zeros(n))
    kinds = {"cat": "swap", "num": "missing"}
    noise_robustness(model, df, np.zeros(n), noise_kind=kinds, noise_levels=[level], n_repeats=1, random_state=11)
    copy = model.seen_[-1]
    changed = copy["cat"] != df["cat"]
    for hits in (changed.sum(), copy["num"].isna().sum()):
        assert stats.binomtest(int(hits), n, level).pvalue > 1e-3
    # Cells of "a" swapped go to b, c, d in proportion to their counts.
    went = copy["cat"][changed & (df["cat"] == "a")].value_counts()
    counts = df["cat"].value_counts()[["b", "c", "d"]]
    observed = went.reindex(["b", "c", "d"], fill_value=0).to_numpy()
    assert stats.chisquare(observed, counts.to_numpy() / counts.sum() * observed.sum()).pvalue > 1e-3
    # Resampling: at level 1 every cell is drawn from the observed values, so the values' shares hold.
    noise_robustness(model, df, np.zeros(n), noise_kind="resample", noise_levels=[1.0], n_repeats=1, random_state=11)
    drawn = model.seen_[-1]["cat"].value_counts().reindex(list(p)).to_numpy()
    shares = df["cat"].value_counts().reindex(list(p)).to_numpy() / n
    assert stats.chisquare(drawn, shares * n).pvalue > 1e-3
    assert stats.binomtest(int((model.seen_[-1]["num"] != df["num"]).sum()), n, 1 - 1 / n).pvalue > 1e-3


def test_arrays_take_every_kind(diabetes):
    x, y = diabetes
    seen = []

    class Keep(LinearRegression):
        def predict(self, v):
            seen.append(np.array(v))
            return super().predict(np.nan_to_num(v))

    model = Keep().fit(x, y)
    result = noise_robustness(model, x, y, features=[0, 2, 3], noise_kind={0: "missing", 2: "resample"},
                              noise_levels=[0.5], n_repeats=1, random_state=1)
    copy = seen[-1]
    np.testing.assert_array_equal(copy[:, 0], kind_values(x[:, 0], "missing", result.random_state, 0, 0, 0.5))
    np.testing.assert_array_equal(copy[:, 2], kind_values(x[:, 2], "resample", result.random_state, 0, 2, 0.5))
    z = gaussian_noise(result.random_state, 0, len(x), 1)[:, 0]
    np.testing.assert_array_equal(copy[:, 3], x[:, 3] + (0.0 + (0.5 * np.nanstd(x[:, 3])) * z))


def wrong_shape(values, level, rng):
    return values[:-1]


def wrong_dtype(values, level, rng):
    return values.astype(np.float32)


def failing(values, level, rng):
    raise KeyError("no such unit")


@pytest.mark.parametrize("kwargs, error, match", [
    ({"noise_kind": "shuffle"}, InvalidParameterError, r"'noise_kind' parameter of noise_robustness must be"),
    ({"noise_kind": {"city": "shuffle"}}, InvalidParameterError, r"Got 'shuffle' for feature 'city'"),
    ({"noise_kind": "gaussian", "features": ["city"]}, ValueError, r"Feature 'city' is not numeric \(dtype category\)"),
    ({"features": ["one"]}, ValueError, r"Feature 'one' has a single category"),
    ({"noise_kind": {"score": wrong_shape}}, ValueError, r"feature 'score' must return 400 values of dtype float64.*\(399,\)"),
    ({"noise_kind": {"score": wrong_dtype}}, ValueError, r"feature 'score' must return .*dtype float32"),
    ({"noise_kind": {"score": failing}}, ValueError, r"noise function of feature 'score' raised 'KeyError'"),
    ({"noise_kind": {"city": "swap"}, "noise_levels": [0.0, 1.5]}, InvalidParameterError,
     r"'noise_levels' parameter of noise_robustness must be in the range \[0, 1\] .*'city' has kind 'swap'"),
    ({"noise_kind": {"nowhere": "swap"}}, ValueError, r"Unknown feature 'nowhere'"),
    ({"noise_kind": {"city": "swap"}, "features": ["income"]}, ValueError, r"names feature 'city', which is not among"),
])
def test_bad_kinds_are_refused_naming_the_column_and_change_nothing(table, kwargs, error, match):
    df, y = table
    data = df.assign(one="same") if kwargs.get("features") == ["one"] else df
    original = data.copy(deep=True)
    model = Recording().fit(data, y)
    with pytest.raises(error, match=match):
        noise_robustness(model, data, y, n_repeats=1, random_state=0, **kwargs)
    pd.testing.assert_frame_equal(data, original)
    assert len(model.seen_) <= 1  # nothing predicted beyond the clean copy


def test_noise_sensitivity_refuses_a_probability_above_one_and_takes_gaussian_levels(table):
    df, y = table
    model = Recording().fit(df, y)
    with pytest.raises(InvalidParameterError, match=r"'noise_level' parameter of noise_sensitivity must be in the range"):
        noise_sensitivity(model, df, y, noise_level=2.0, n_repeats=1)
    assert noise_sensitivity(model, df, y, noise_level=2.0, n_repeats=1, noise_kind="gaussian").noise_kinds == [
        "gaussian"] * 3


def test_noise_sensitivity_perturbs_each_feature_alone_with_the_streams_of_the_recipe(table):
    df, y = table
    model = Recording().fit(df, y)
    kinds = dict(KINDS, income="gaussian", score="gaussian")
    result = noise_sensitivity(model, df, y, noise_kind=kinds, noise_level=0.4, n_repeats=2, random_state=6,
                               scoring="r2")
    assert result.noise_kinds == ["gaussian", "missing", "swap", "resample", "swap", "gaussian"]
    seen = iter(model.seen_[1:])
    for r in range(2):
        # The Gaussian features read each block's stream feature by feature.
        seq = np.random.SeedSequence(6, spawn_key=(r, 0))
        z = np.random.Generator(np.random.PCG64(seq)).standard_normal((2, len(df)))
        g = 0
        for c, (name, kind) in enumerate(kinds.items()):
            expected = df.copy()
            if kind == "gaussian":
                expected[name] = df[name] + (0.0 + (0.4 * np.nanstd(df[name].to_numpy(np.float64))) * z[g])
                g += 1
            else:
                expected[name] = kind_values(df[name], kind, 6, r, c, 0.4)
            pd.testing.assert_frame_equal(next(seen), expected, check_exact=True)


class Held(RegressorMixin, BaseEstimator):
    """Notes, at each predict, the bytes the caller holds (numpy and Python
    allocations, as tracemalloc counts them) above `start`."""

    def fit(self, x, y):
        self.held_, self.start = [], 0
        self.feature_names_in_ = np.asarray(x.columns, dtype=object)  # so that it is given the frame
        return self

    def predict(self, x):
        import tracemalloc

        self.held_.append(tracemalloc.get_traced_memory()[0] - self.start)
        return np.zeros(len(x))


def test_a_frame_s_copy_is_all_the_call_holds_while_the_model_predicts():
    # Beside the copy, nothing of the size of the frame: no float64 copy of
    # its numeric columns, no kept draw, no wide codes of its categories.
    import tracemalloc

    rng = np.random.default_rng(0)
    n = 100_000
    df = pd.DataFrame({f"n{i}": rng.normal(size=n) for i in range(4)})
    df["city"] = pd.Categorical(rng.choice([f"c{i}" for i in range(40)], n))
    df["plan"] = rng.choice(["a", "b", "c"], n).astype(object)
    df["member"] = rng.random(n) < 0.3
    frame_bytes = df.memory_usage(deep=True).sum()
    model = Held().fit(df, None)
    tracemalloc.start()
    try:
        model.start = tracemalloc.get_traced_memory()[0]
        noise_robustness(model, df, np.zeros(n), noise_levels=[0.0, 0.1], n_repeats=2, random_state=0, scoring="r2")
    finally:
        tracemalloc.stop()
    assert len(model.held_) == 5
    assert max(model.held_) < 1.5 * frame_bytes, [h / frame_bytes for h in model.held_]
