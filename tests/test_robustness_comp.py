import inspect
import traceback
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.preprocessing import StandardScaler

from reference import with_module_level_defs
from vemra.diagnoser import jostlekit
from vemra.diagnoser.jostlekit import Robustness, RobustnessComp

ROUNDS = 2
LEVELS = [0.0, 0.1, 0.2, 0.3, 0.4]
OFFSETS = {
    1: [-0.125],
    2: [-0.125, 0.125],
    3: [-0.125, 0.0, 0.125],
    4: [-0.125, 0.0, 0.125, 0.125],
}
MODULE = "vemra.diagnoser.jostlekit.RobustnessComp"


def frames(exc_info):
    return [f.name for f in traceback.extract_tb(exc_info.value.__traceback__)]


def unbound(name):
    return f"^local variable '{name}' referenced before assignment$"


def error_of(call):
    try:
        call()
    except Exception as exc:  # the reference error to compare with
        return type(exc), str(exc)
    raise AssertionError("no error")


@pytest.fixture(scope="module")
def small(diabetes):
    x, y = diabetes
    return x[:60, :3], y[:60]


@pytest.fixture(scope="module")
def models(small):
    x, y = small
    return {name: Ridge(alpha=a).fit(x, y) for name, a in [("d", 0.01), ("c", 0.1), ("b", 1.0), ("a", 10.0)]}


@pytest.fixture(scope="module")
def four(models, small):
    """Four regressors compared on shared data; tests copy its results."""
    comp = RobustnessComp(models, round_size=ROUNDS, change_cols=["x1"])
    comp.fit(*small)
    return comp


def comp_of(source, names, **settings):
    """A fitted comparison of the named models, with copies of source's tables."""
    settings.setdefault("change_cols", ["x1"])
    comp = RobustnessComp({n: source.estimator[n] for n in names}, round_size=ROUNDS, **settings)
    comp.res_dict = {n: source.res_dict[n].copy() for n in names}
    comp.std_resi_dict = {n: source.std_resi_dict[n] for n in names}
    comp.res_index = source.res_index
    return comp


def handmade(estimators, alpha_step=0.1, rounds=2):
    """A comparison with hand-made worst-sample results on the fraction grid of alpha_step."""
    comp = RobustnessComp(estimators, alpha_step=alpha_step, round_size=rounds)
    comp.res_index = [float(np.round(k * alpha_step, 8)) for k in range(1, 11)] * rounds
    comp.std_resi_dict = {
        name: {np.round(0.1 * i, 8): [1000.0 * m + 100.0 * i + j for j in range(10 * rounds)] for i in range(5)}
        for m, name in enumerate(estimators)
    }
    return comp


class Name:
    """A model name whose == raises; containers compare it by identity only."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        raise LookupError("compared")

    def __lt__(self, other):
        return self.text < other.text

    def __rmul__(self, other):
        return self


def plain_median_lines(table, by, column, order):
    """The median table's steps in plain Python: the grouped medians, then the row function."""
    ind = table.groupby(by)[column].median().index
    val = table.groupby(by)[column].median().values
    ind = [list(entry) for entry in ind]
    mx = pd.DataFrame(np.concatenate([np.array(ind), np.array(val).reshape(-1, 1)], 1),
                      columns=["_std", "Model Name", "mse"])
    uni = mx._std.unique()
    uni_ind = np.arange(mx._std.unique().shape[0])
    mx_dict = {}
    for i in uni_ind:
        mx_dict[uni[i]] = i

    def cal(row):
        if order.shape[0] == 2:
            if row.loc["Model Name"] == order[0]:
                return mx_dict[row._std] - 0.125
            return mx_dict[row._std] + 0.125
        if row.loc["Model Name"] == order[0]:
            return mx_dict[row._std] - 0.125
        if row.loc["Model Name"] == order[1]:
            return mx_dict[row._std]
        return mx_dict[row._std] + 0.125

    mx._std = mx.apply(lambda row: cal(row), 1)
    return mx


def plain_diagnose_perf(res_dict):
    """The comparison's steps up to its median table, in plain Python."""
    for model_name in res_dict.keys():
        table = res_dict[model_name]
        table.loc[:, "Model Name"] = np.ones(table.shape[0], dtype=object) * model_name
    res = pd.concat(list(res_dict.values()), axis=0).reset_index(drop=True)
    order = res.loc[:, "Model Name"].unique()
    return plain_median_lines(res, ["std", "Model Name"], "mse", order)


def plain_diagnose_perf_worst(comp, std_=0.1):
    """The worst-sample comparison's steps up to its median table (the ratio view)."""
    rows = []
    for model_name in comp.estimator.keys():
        for j in range(5):
            for i in range(len(comp.res_index)):
                level = np.round(comp.std_step * j, 8)
                rows.append([model_name, comp.res_index[i], comp.std_resi_dict[model_name][level][i], level])
    model_res = pd.DataFrame(rows, columns=["Model Name", "Alpha", "MSE", "noise_level"])
    order = model_res.loc[:, "Model Name"].unique()
    selected = model_res[model_res.noise_level == std_]
    return plain_median_lines(selected, ["Alpha", "Model Name"], "MSE", order)


def plain_frames(steps, arg, method, lambda_name):
    """The frames the native method must show where the plain steps(arg) raise.

    The plain steps raise where the installed numpy and pandas make them
    raise; each of their frames maps to the native frame of the same step.
    """
    try:
        steps(arg)
    except LookupError as exc:
        names = [f.name for f in traceback.extract_tb(exc.__traceback__) if f.filename == __file__]
    else:
        raise AssertionError("the plain steps did not raise")
    shown = {"<lambda>": f"{MODULE}.{method}.{lambda_name}", "cal": f"{MODULE}.{method}.cal"}
    return [f"{MODULE}.{method}"] + [shown[n] for n in names if n in shown]


@with_module_level_defs
class Reference:
    """Module-level defs with the same names and signatures, for CPython's argument errors."""

    def __init__(self, estimator, feature_names=None, round_size=10, std_step=0.1,
                 alpha_step=0.1, change_cols=[], numer_feature_lis=None):
        pass

    def fit(self, x, y):
        pass

    def diagnose_perf(self):
        pass

    def diagnose_perf_worst(self, std_=0.1, worst_ratio=0.1, xaxis="noise_level"):
        pass


class TestConstruction:
    def test_signature_and_defaults(self):
        assert inspect.signature(RobustnessComp.__init__) == inspect.signature(Robustness.__init__)
        assert RobustnessComp.__init__.__defaults__ == (None, 10, 0.1, 0.1, [], None)
        assert RobustnessComp.diagnose_perf_worst.__defaults__ == (0.1, 0.1, "noise_level")
        methods = [k for k, v in vars(RobustnessComp).items() if callable(v)]
        assert methods == ["__init__", "fit", "diagnose", "diagnose_perf", "diagnose_perf_worst"]
        for name in methods:
            method = getattr(RobustnessComp, name)
            assert method.__qualname__ == f"RobustnessComp.{name}"
            assert method.__module__ == "vemra.diagnoser.jostlekit"
        assert RobustnessComp.__bases__ == (object,)

    def test_shared_default_list(self):
        a, b = RobustnessComp({}), RobustnessComp({})
        assert a.change_cols is b.change_cols is RobustnessComp.__init__.__defaults__[4]
        assert a.change_cols is not Robustness({}).change_cols

    def test_stores_settings(self):
        models = {"m": LinearRegression()}
        comp = RobustnessComp(models, ["p", "q"], 3, 0.2, 0.05, ["p"], ["p", "q"])
        assert comp.estimator is models
        assert isinstance(comp.feature_names, np.ndarray) and comp.feature_names.tolist() == ["p", "q"]
        assert (comp.round_size, comp.std_step, comp.alpha_step) == (3, 0.2, 0.05)
        assert comp.change_cols == ["p"] and comp.numer_feature_lis == ["p", "q"]
        names = ("p", "q")
        assert RobustnessComp(models, feature_names=names).feature_names is names

    def test_argument_errors(self):
        ours, ref = RobustnessComp({}), Reference({})
        calls = [
            lambda c: type(c)(),
            lambda c: type(c)(1, 2, 3, 4, 5, 6, 7, 8),
            lambda c: type(c)({}, colour=1),
            lambda c: type(c)({}, None, estimator={}),
            lambda c: c.fit(1),
            lambda c: c.fit(1, 2, z=3),
            lambda c: c.diagnose_perf(1),
            lambda c: c.diagnose_perf_worst(1, 2, 3, 4),
            lambda c: c.diagnose_perf_worst(ratio=0.1),
        ]
        for call in calls:
            assert error_of(lambda: call(ours)) == error_of(lambda: call(ref))


class TestFit:
    def test_each_model_as_its_own_run(self, four, small, models):
        assert list(four.res_dict) == list(four.std_resi_dict) == ["d", "c", "b", "a"]
        for name, estimator in models.items():
            run = Robustness(estimator, round_size=ROUNDS, change_cols=["x1"])
            run.fit(*small)
            assert_frame_equal(four.res_dict[name], run.res)
            assert four.std_resi_dict[name] == run.std_resi_dict
        assert four.res_index == run.res_index

    def test_generated_names(self, small):
        comp = RobustnessComp({"m": LinearRegression().fit(*small)}, round_size=ROUNDS)
        assert comp.fit(*small) is None
        assert comp.feature_names.tolist() == ["x0", "x1", "x2"]
        assert comp.change_cols == ["x0", "x1", "x2"]
        assert RobustnessComp.__init__.__defaults__[4] == []
        assert len(comp.res_dict["m"]) == 5 * ROUNDS

    def test_alpha_step_reaches_runs(self, small):
        comp = RobustnessComp({"m": LinearRegression().fit(*small)}, round_size=ROUNDS, alpha_step=0.05)
        comp.fit(*small)
        assert comp.res_index[:10] == list(np.round(np.arange(1, 11) * 0.05, 8))

    def test_per_model_data(self, small, cancer, classifier):
        xr, yr = small
        xc, yc = cancer[0][::6], cancer[1][::6]
        reg = LinearRegression().fit(xr, yr)
        comp = RobustnessComp({"reg": reg, "clf": classifier}, round_size=ROUNDS)
        comp.fit({"reg": xr, "clf": xc}, {"reg": yr, "clf": yc})
        # Names come from the first model's data only.
        assert comp.change_cols == ["x0", "x1", "x2"]
        run = Robustness(classifier, feature_names=comp.feature_names, round_size=ROUNDS, change_cols=["x0", "x1", "x2"])
        run.fit(xc, yc)
        assert_frame_equal(comp.res_dict["clf"], run.res)
        assert comp.std_resi_dict["clf"] == run.std_resi_dict
        comp.numer_feature_lis = ["x0", "x1", "x2"]
        assert comp.diagnose_perf()["y_label"] == "AUC"
        assert comp.diagnose_perf_worst()["y_label"] == "AUC"

    @pytest.fixture
    def recorder(self, monkeypatch):
        calls = []

        class Recorder:
            def __init__(self, **settings):
                calls.append(settings)
                self.estimator = settings["estimator"]

            def fit(self, x, y):
                calls.append(("fit", x, y))
                self.res, self.std_resi_dict, self.res_index = object(), object(), [self.estimator]

        monkeypatch.setattr(jostlekit, "Robustness", Recorder)
        return calls

    def test_settings_by_keyword(self, recorder):
        x, y = np.zeros((4, 2)), np.zeros(4)
        cols, numer = ["x1"], ["x0", "x1"]
        comp = RobustnessComp({"a": 1, "b": 2}, None, 3, 0.2, 0.3, cols, numer)
        comp.fit(x, y)
        init = recorder[0]
        assert list(init) == ["estimator", "feature_names", "round_size", "std_step", "alpha_step",
                              "change_cols", "numer_feature_lis"]
        assert init["estimator"] == 1 and init["feature_names"] is comp.feature_names
        assert (init["round_size"], init["std_step"], init["alpha_step"]) == (3, 0.2, 0.3)
        assert init["change_cols"] is cols and init["numer_feature_lis"] is numer
        assert recorder[1][1] is x and recorder[1][2] is y and recorder[3][1] is x
        assert comp.res_index == [2]

    def test_dict_subclass_is_shared_data(self, recorder):
        x, y = OrderedDict(a=1), OrderedDict(a=2)
        comp = RobustnessComp({"a": 1}, feature_names=np.array(["p"]))
        comp.fit(x, y)
        assert recorder[1][1] is x and recorder[1][2] is y

    def test_no_models(self):
        comp = RobustnessComp({})
        assert comp.fit(np.zeros((3, 2)), np.zeros(3)) is None
        assert comp.res_dict == {} and comp.std_resi_dict == {}
        assert not hasattr(comp, "res_index")
        assert comp.feature_names is None and comp.change_cols is RobustnessComp.__init__.__defaults__[4]

    def test_none_mapping_resets_results(self, four):
        comp = comp_of(four, ["a"])
        comp.estimator = None
        with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'items'$") as exc:
            comp.fit(None, None)
        assert comp.res_dict == {} and comp.std_resi_dict == {}
        assert frames(exc)[-1] == f"{MODULE}.fit"

    def test_failing_model_keeps_earlier_ones(self, small):
        first = LinearRegression().fit(*small)
        comp = RobustnessComp({"ok": first, "bad": StandardScaler().fit(small[0])}, round_size=ROUNDS)
        with pytest.raises(AttributeError, match="'Robustness' object has no attribute 'score'") as exc:
            comp.fit(*small)
        assert list(comp.res_dict) == list(comp.std_resi_dict) == ["ok"]
        assert len(comp.res_index) == 10 * ROUNDS
        assert frames(exc)[-2:] == [f"{MODULE}.fit", "vemra.diagnoser.jostlekit.Robustness.fit"]

    def test_names_without_tolist(self, small):
        comp = RobustnessComp({"m": LinearRegression()}, feature_names=("x0", "x1", "x2"))
        with pytest.raises(AttributeError, match="'tuple' object has no attribute 'tolist'"):
            comp.fit(*small)
        assert comp.res_dict == {}

    def test_missing_model_data(self, small):
        comp = RobustnessComp({"m": LinearRegression()}, change_cols=["x0"])
        with pytest.raises(KeyError, match="'m'"):
            comp.fit({"other": small[0]}, {"m": small[1]})

    def test_second_fit_starts_afresh(self, small):
        x, y = small
        comp = RobustnessComp({"m": LinearRegression().fit(x, y)}, round_size=ROUNDS)
        comp.fit(x, y)
        names, cols, first = comp.feature_names, comp.change_cols, comp.res_dict
        wider = np.hstack([x, x[:, :1]])
        comp.estimator = {"n": LinearRegression().fit(wider, y)}
        comp.fit(wider, y)
        assert comp.feature_names is names and comp.change_cols is cols
        assert list(comp.res_dict) == ["n"] and list(first) == ["m"]


class TestDiagnose:
    def test_all_models_in_mapping_order(self, four):
        comp = comp_of(four, ["b", "d"])
        out = comp.diagnose()
        assert list(out) == ["std", "mse"]
        for key in out:
            expected = np.concatenate([four.res_dict["b"][key], four.res_dict["d"][key]])
            np.testing.assert_array_equal(out[key], expected)
        comp.numer_feature_lis = []
        comp.diagnose_perf()  # adds "Model Name"; the result stays the same
        np.testing.assert_array_equal(comp.diagnose()["mse"], out["mse"])

    def test_before_fit(self):
        with pytest.raises(AttributeError, match="'RobustnessComp' object has no attribute 'res_dict'") as exc:
            RobustnessComp({}).diagnose()
        assert frames(exc)[-1] == f"{MODULE}.diagnose"


def expected_line(names, medians, positions):
    """Rows sorted by x value then name; x position shifted by each model's offset."""
    offset = dict(zip(names, OFFSETS[len(names)]))
    rows = [(p + offset[n], n, medians(n, x)) for p, x in enumerate(positions) for n in sorted(names)]
    return pd.DataFrame(rows, columns=["_std", "Model Name", "mse"])


def check_line(line, expected):
    assert list(line.columns) == ["_std", "Model Name", "mse"]
    assert line["_std"].dtype == np.float64 and line["mse"].dtype == np.float64
    assert line["_std"].tolist() == expected["_std"].tolist()
    assert line["Model Name"].tolist() == expected["Model Name"].tolist()
    np.testing.assert_allclose(line["mse"], expected["mse"], rtol=1e-12)


NAME_ORDERS = [["a"], ["a", "b"], ["b", "a"], ["c", "a", "b"], ["d", "c", "b", "a"], ["a", "b", "c", "d"]]


class TestDiagnosePerf:
    @pytest.mark.parametrize("names", NAME_ORDERS)
    def test_line_and_order(self, four, names):
        comp = comp_of(four, names)
        out = comp.diagnose_perf()
        assert list(out) == ["purpose", "title", "y_label", "order", "line", "data"]
        assert out["purpose"] == "compare" and out["y_label"] == "MSE"
        assert isinstance(out["order"], np.ndarray) and out["order"].dtype == object
        assert out["order"].tolist() == names

        def median(name, level):
            table = four.res_dict[name]
            return np.median(table.mse[table["std"] == level])

        check_line(out["line"], expected_line(names, median, LEVELS))

    def test_data_and_tables(self, four):
        comp = comp_of(four, ["b", "a"])
        data = comp.diagnose_perf()["data"]
        n = 5 * ROUNDS
        assert list(data.columns) == ["mse", "std", "Model Name"]
        assert data.index.tolist() == list(range(2 * n))
        assert data["Model Name"].dtype == object
        assert data["Model Name"].tolist() == ["b"] * n + ["a"] * n
        np.testing.assert_array_equal(data.mse, np.concatenate([four.res_dict["b"].mse, four.res_dict["a"].mse]))
        for name, table in comp.res_dict.items():
            assert table["Model Name"].dtype == object and (table["Model Name"] == name).all()

    def test_repeated_call(self, four):
        comp = comp_of(four, ["c", "a", "b"])
        first, second = comp.diagnose_perf(), comp.diagnose_perf()
        assert first["order"].tolist() == second["order"].tolist()
        for key in ("line", "data"):
            assert_frame_equal(first[key], second[key])

    @pytest.mark.parametrize(
        "change_cols, numer, title",
        [
            (["x1"], None, 'Model Performance: Perturb on "x1"'),
            (["x1"], ["s"], 'Model Performance: Perturb on "x1"'),
            (["x0", "x1", "x2"], ["p", "q", "r"], "Model Performance: Perturb on All Features"),
            (["x0", "x1"], ["p", "q", "r"], "Model Performance: Perturb on Multi Features"),
        ],
    )
    def test_title(self, four, change_cols, numer, title):
        comp = comp_of(four, ["a", "b"], change_cols=change_cols, numer_feature_lis=numer)
        assert comp.diagnose_perf()["title"] == title

    @pytest.mark.parametrize("kinds, label", [(("reg", "reg"), "MSE"), (("reg", "clf"), "AUC"), (("clf", "reg"), "MSE")])
    def test_last_model_decides_label(self, four, classifier, kinds, label):
        comp = comp_of(four, ["a", "b"])
        comp.estimator = {n: classifier if k == "clf" else four.estimator[n] for n, k in zip(["a", "b"], kinds)}
        assert comp.diagnose_perf()["y_label"] == label

    def test_row_function(self, four, monkeypatch):
        seen = []
        apply = pd.DataFrame.apply

        def spy(frame, func, *args, **kwargs):
            seen.append((func.__name__, func.__qualname__, func.__module__))
            return apply(frame, func, *args, **kwargs)

        monkeypatch.setattr(pd.DataFrame, "apply", spy)
        comp_of(four, ["a", "b"]).diagnose_perf()
        assert seen == [("<lambda>", "RobustnessComp.diagnose_perf.<locals>.<lambda>", "vemra.diagnoser.jostlekit")]

    def test_row_function_frames(self, four):
        comp = comp_of(four, ["a", "b"])
        comp.res_dict = {Name(n): t for n, t in comp.res_dict.items()}
        comp.estimator = {}
        plain = {name: table.copy() for name, table in comp.res_dict.items()}
        expected = plain_frames(plain_diagnose_perf, plain, "diagnose_perf", "lambda1")
        with pytest.raises(LookupError) as exc:
            comp.diagnose_perf()
        tb = traceback.extract_tb(exc.value.__traceback__)
        ours = [f.name for f in tb if f.filename == "vemra/diagnoser/jostlekit"]
        assert ours == expected

    def test_before_fit(self):
        with pytest.raises(AttributeError, match="no attribute 'res_dict'"):
            RobustnessComp({}).diagnose_perf()

    def test_no_models(self):
        comp = RobustnessComp({})
        comp.res_dict = {}
        with pytest.raises(Exception) as exc:
            comp.diagnose_perf()
        assert (exc.type, str(exc.value)) == error_of(lambda: pd.concat([], axis=0))
        assert frames(exc)[1] == f"{MODULE}.diagnose_perf"

    def test_several_features_need_numeric_list(self, four):
        comp = comp_of(four, ["a", "b"], change_cols=["x0", "x1"])
        with pytest.raises(TypeError) as exc:
            comp.diagnose_perf()
        assert (exc.type, str(exc.value)) == error_of(lambda: len(None))
        assert all("Model Name" in t for t in comp.res_dict.values())

    def test_model_missing_from_mapping(self, four):
        comp = comp_of(four, ["a", "b"])
        comp.estimator = {"a": four.estimator["a"]}
        with pytest.raises(KeyError, match="'b'"):
            comp.diagnose_perf()

    def test_neither_regressor_nor_classifier(self, four):
        comp = comp_of(four, ["a", "b"])
        comp.estimator = {"a": four.estimator["a"], "b": StandardScaler()}
        with pytest.raises(UnboundLocalError, match=unbound("ylabel")) as exc:
            comp.diagnose_perf()
        assert frames(exc)[-1] == f"{MODULE}.diagnose_perf"
        assert all("Model Name" in t for t in comp.res_dict.values())


@pytest.mark.parametrize("keys, worst_dtype", [
    (["m0", "m1"], object),         # text stays Python objects, also where pandas has a text dtype
    ([0, 1], np.int64),             # other names keep the dtype pandas gives them
    ([0.5, 1.5], np.float64),
])
def test_model_names_keep_their_kind(handmade_pair, keys, worst_dtype):
    comp = handmade_pair(keys)
    worst = comp.diagnose_perf_worst()
    assert worst["order"].dtype == worst_dtype and worst["order"].tolist() == keys
    assert worst["data"]["Model Name"].dtype == worst_dtype
    assert worst["line"]["Model Name"].tolist() == [k for _ in range(5) for k in sorted(keys)]
    # the names column added to the result tables is an object column for every kind of name
    perf = comp.diagnose_perf()
    assert perf["order"].dtype == object and perf["order"].tolist() == keys
    assert perf["data"]["Model Name"].dtype == object
    assert [type(v) for v in perf["order"]] == [type(k) for k in keys]
    assert perf["order"].tolist() == worst["order"].tolist()


@pytest.fixture
def handmade_pair():
    def make(keys):
        comp = handmade({k: LinearRegression() for k in keys})
        comp.change_cols = ["x1"]
        comp.res_dict = {
            k: pd.DataFrame(np.array([[float(m + i), np.round(0.1 * i, 8)] for i in range(5) for _ in range(2)]),
                            columns=["mse", "std"])
            for m, k in enumerate(keys)
        }
        return comp
    return make


class TestDiagnosePerfWorst:
    def test_default_view(self, four):
        comp = comp_of(four, ["b", "a"])
        out = comp.diagnose_perf_worst()
        assert list(out) == ["purpose", "params", "y_label", "title", "order", "line", "data"]
        assert out["purpose"] == "compare"
        assert list(out["params"].items()) == [("plot_type", "noise_level"), ("std_", 0.1), ("worst_ratio", 0.1)]
        assert out["y_label"] == "MSE" and out["title"] == "10%-Worst Sample Performance"
        assert isinstance(out["order"], np.ndarray) and out["order"].tolist() == ["b", "a"]
        data = out["data"]
        per_model = 50 * ROUNDS
        assert list(data.columns) == ["Model Name", "Alpha", "MSE", "noise_level"]
        assert data["Model Name"].dtype == object
        assert data.index.tolist() == list(range(0, 2 * per_model, 10))
        assert (data.Alpha == 0.1).all()
        assert data["Model Name"].tolist() == ["b"] * (5 * ROUNDS) + ["a"] * (5 * ROUNDS)
        assert all("Model Name" not in t for t in comp.res_dict.values())

    @pytest.mark.parametrize("names", NAME_ORDERS)
    def test_size_view_line(self, four, names):
        comp = comp_of(four, names)
        out = comp.diagnose_perf_worst(worst_ratio=0.3)
        assert out["order"].tolist() == names

        def median(name, level):
            values = four.std_resi_dict[name][level]
            return np.median([v for v, a in zip(values, four.res_index) if a == 0.3])

        check_line(out["line"], expected_line(names, median, LEVELS))

    def test_ratio_view(self, four):
        comp = comp_of(four, ["b", "a"])
        out = comp.diagnose_perf_worst(std_=0.2, xaxis="worst_ratio")
        assert out["title"] == "Worst Sample Performance"
        data = out["data"]
        assert len(data) == 2 * 10 * ROUNDS and (data.noise_level == 0.2).all()
        ratios = sorted(set(four.res_index))

        def median(name, ratio):
            values = four.std_resi_dict[name][0.2]
            return np.median([v for v, a in zip(values, four.res_index) if a == ratio])

        check_line(out["line"], expected_line(["b", "a"], median, ratios))

    def test_rows_follow_results(self, four):
        names = ["c", "a"]
        data = comp_of(four, names).diagnose_perf_worst(std_=0.3, xaxis="worst_ratio")["data"]
        n = len(four.res_index)
        for label, row in data.iterrows():
            name, level, i = names[label // (5 * n)], LEVELS[label % (5 * n) // n], label % n
            assert (row["Model Name"], row.noise_level, row.Alpha) == (name, level, four.res_index[i])
            assert row.MSE == four.std_resi_dict[name][level][i]

    @pytest.mark.parametrize("alpha_step, worst_ratio, text", [
        (0.1, 0.1, "10"), (0.125, 0.25, "25"), (0.125, 0.125, "12.5"), (0.07, 0.07, "7.000000000000001")])
    def test_percentage_title(self, regressor, alpha_step, worst_ratio, text):
        comp = handmade({"a": regressor, "b": regressor}, alpha_step=alpha_step)
        out = comp.diagnose_perf_worst(worst_ratio=worst_ratio)
        assert out["title"] == f"{text}%-Worst Sample Performance"
        assert len(out["data"]) == 2 * 5 * 2 and len(out["line"]) == 10

    def test_params_unchanged(self, regressor):
        std_, ratio = np.float64(0.2), 0.3
        params = handmade({"a": regressor}).diagnose_perf_worst(std_, ratio, "noise_level")["params"]
        assert params["std_"] is std_ and params["worst_ratio"] is ratio

    def test_classifier(self, classifier):
        out = handmade({"a": classifier, "b": classifier}).diagnose_perf_worst()
        assert out["y_label"] == "AUC"
        assert list(out["data"].columns) == ["Model Name", "Alpha", "AUC", "noise_level"]
        assert list(out["line"].columns) == ["_std", "Model Name", "mse"]
        assert out["line"].mse.tolist() == [5.0, 1005.0, 105.0, 1105.0, 205.0, 1205.0, 305.0, 1305.0, 405.0, 1405.0]

    @pytest.mark.parametrize("kw", [{"worst_ratio": 0.25}, {"std_": 0.15, "xaxis": "worst_ratio"}])
    def test_empty_view(self, regressor, kw):
        with pytest.raises(ValueError) as exc:
            handmade({"a": regressor}).diagnose_perf_worst(**kw)
        reference = error_of(lambda: np.concatenate([np.array([]), np.array([]).reshape(-1, 1)], 1))
        assert (exc.type, str(exc.value)) == reference
        assert f"{MODULE}.diagnose_perf_worst" in frames(exc)

    def test_unknown_xaxis(self, regressor):
        with pytest.raises(UnboundLocalError, match=unbound("title")) as exc:
            handmade({"a": regressor}).diagnose_perf_worst(xaxis="alpha")
        assert frames(exc)[-1] == f"{MODULE}.diagnose_perf_worst"

    def test_no_models(self):
        comp = handmade({})
        with pytest.raises(UnboundLocalError, match=unbound("model_name")):
            comp.diagnose_perf_worst()

    def test_none_mapping(self, regressor):
        comp = handmade({"a": regressor})
        comp.estimator = None
        with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'keys'$"):
            comp.diagnose_perf_worst()

    def test_model_without_results(self, regressor):
        comp = handmade({"a": regressor})
        comp.estimator = {"a": regressor, "z": regressor}
        with pytest.raises(KeyError, match="'z'"):
            comp.diagnose_perf_worst()

    def test_neither_regressor_nor_classifier(self, regressor):
        comp = handmade({"a": regressor, "b": StandardScaler()})
        with pytest.raises(UnboundLocalError, match=unbound("y_label")):
            comp.diagnose_perf_worst()

    def test_before_fit(self, regressor):
        with pytest.raises(AttributeError, match="no attribute 'res_index'"):
            RobustnessComp({"a": regressor}).diagnose_perf_worst()

    def test_row_function_frames(self, regressor):
        comp = handmade({"a": regressor, "b": regressor})
        names = {n: Name(n) for n in ("a", "b")}
        comp.estimator = {names[n]: e for n, e in comp.estimator.items()}
        comp.std_resi_dict = {names[n]: r for n, r in comp.std_resi_dict.items()}
        expected = plain_frames(plain_diagnose_perf_worst, comp, "diagnose_perf_worst", "lambda2")
        with pytest.raises(LookupError) as exc:
            comp.diagnose_perf_worst(xaxis="worst_ratio")
        ours = [f.name for f in traceback.extract_tb(exc.value.__traceback__)
                if f.filename == "vemra/diagnoser/jostlekit"]
        assert ours == expected
