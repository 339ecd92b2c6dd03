import traceback

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_diabetes
from sklearn.preprocessing import StandardScaler

from vemra.diagnoser import jostlekit
from vemra.diagnoser.jostlekit import Robustness

ROUNDS = 2
LEVELS = [0.0, 0.1, 0.2, 0.3, 0.4]
NAMES = list(load_diabetes().feature_names)


def frames(exc_info):
    return [f.name for f in traceback.extract_tb(exc_info.value.__traceback__)]


def unbound(name):
    return f"local variable '{name}' referenced before assignment"


@pytest.fixture(scope="module")
def reg_run(diabetes, regressor):
    x, y = diabetes
    run = Robustness(regressor, feature_names=NAMES, round_size=ROUNDS, change_cols=["age"])
    run.fit(x[:80], y[:80])
    return run


@pytest.fixture(scope="module")
def clf_run(cancer, classifier):
    x, y = cancer
    run = Robustness(classifier, round_size=ROUNDS, change_cols=["x0", "x3"], numer_feature_lis=["a", "b"])
    run.fit(x[::6], y[::6])
    return run


def stub(estimator, change_cols=(), numer_feature_lis=None, alpha_step=0.1, rounds=2, std_step=0.1):
    """A Robustness with hand-made results: value = 100 * level + position."""
    run = Robustness(estimator, change_cols=list(change_cols), numer_feature_lis=numer_feature_lis,
                     alpha_step=alpha_step, std_step=std_step, round_size=rounds)
    fractions = [float(np.round(k * alpha_step, 8)) for k in range(1, 11)]
    run.res_index = fractions * rounds
    run.std_resi_dict = {
        np.round(std_step * i, 8): [100.0 * i + j for j in range(10 * rounds)] for i in range(5)
    }
    run.res = pd.DataFrame({"mse": np.arange(5.0 * rounds), "std": np.repeat(LEVELS, rounds)})
    return run


class TestDiagnose:
    def test_columns_as_arrays(self, reg_run):
        out = reg_run.diagnose()
        assert list(out) == ["std", "mse"]
        for key in out:
            assert isinstance(out[key], np.ndarray) and out[key].dtype == np.float64
            np.testing.assert_array_equal(out[key], reg_run.res[key].to_numpy())
        np.testing.assert_array_equal(out["std"], np.repeat(LEVELS, ROUNDS))

    def test_before_fit(self, regressor):
        with pytest.raises(AttributeError, match="'Robustness' object has no attribute 'res'") as exc:
            Robustness(regressor).diagnose()
        assert frames(exc)[-1] == "vemra.diagnoser.jostlekit.Robustness.diagnose"


class TestDiagnosePerf:
    def test_dictionary(self, reg_run):
        out = reg_run.diagnose_perf()
        assert list(out) == ["purpose", "title", "y_label", "data"]
        assert out["purpose"] == "diagnose"
        assert out["title"] == 'Model Performance: Perturb on "age"'
        assert out["y_label"] == "MSE"
        assert out["data"] is reg_run.res

    def test_classifier_label(self, clf_run):
        out = clf_run.diagnose_perf()
        assert out["y_label"] == "AUC"
        assert out["title"] == "Model Performance: Perturb on All Features"

    @pytest.mark.parametrize(
        "change_cols, numer, title",
        [
            (["age"], None, 'Model Performance: Perturb on "age"'),
            (["age"], ["bmi"], 'Model Performance: Perturb on "age"'),
            (["age", "sex", "bmi"], ["s1", "s2", "s3"], "Model Performance: Perturb on All Features"),
            (["age", "sex"], ["s1", "s2", "s3"], "Model Performance: Perturb on Multi Features"),
            ([], [], "Model Performance: Perturb on All Features"),
            ([], ["s1"], "Model Performance: Perturb on Multi Features"),
        ],
    )
    def test_title(self, regressor, change_cols, numer, title):
        assert stub(regressor, change_cols, numer).diagnose_perf()["title"] == title

    def test_several_features_need_numeric_list(self, regressor):
        with pytest.raises(TypeError) as exc:
            stub(regressor, ["age", "sex"]).diagnose_perf()
        with pytest.raises(TypeError) as expected:
            len(None)
        assert str(exc.value) == str(expected.value)
        assert frames(exc)[-1] == "vemra.diagnoser.jostlekit.Robustness.diagnose_perf"

    def test_neither_regressor_nor_classifier(self, regressor):
        run = stub(regressor, ["age"])
        run.estimator = StandardScaler()  # neither regressor nor classifier
        with pytest.raises(UnboundLocalError, match=f"^{unbound('ylabel')}$"):
            run.diagnose_perf()

    def test_before_fit(self, regressor):
        with pytest.raises(AttributeError, match="no attribute 'res'"):
            Robustness(regressor, change_cols=["age"]).diagnose_perf()


class TestDiagnosePerfWorst:
    def test_default_view(self, reg_run):
        out = reg_run.diagnose_perf_worst()
        assert list(out) == ["purpose", "params", "y_label", "title", "data"]
        assert out["purpose"] == "diagnose"
        assert list(out["params"].items()) == [("plot_type", "noise_level"), ("std_", 0.1), ("worst_ratio", 0.1)]
        assert out["y_label"] == "MSE"
        assert out["title"] == "10%-Worst Sample Performance"
        data = out["data"]
        assert list(data.columns) == ["Alpha", "MSE", "noise_level"]
        assert (data.Alpha == 0.1).all()
        assert list(data.index) == list(range(0, 50 * ROUNDS, 10))
        assert list(data.noise_level) == list(np.repeat(LEVELS, ROUNDS))

    def test_rows_follow_results(self, reg_run):
        # Row label r is element r % L of level r // L.
        n = len(reg_run.res_index)
        for xaxis, kw in [("noise_level", {"worst_ratio": 0.3}), ("worst_ratio", {"std_": 0.2})]:
            data = reg_run.diagnose_perf_worst(xaxis=xaxis, **kw)["data"]
            assert len(data) > 0
            for label, row in data.iterrows():
                level = LEVELS[label // n]
                assert row.noise_level == level
                assert row.Alpha == reg_run.res_index[label % n]
                assert row.MSE == reg_run.std_resi_dict[level][label % n]

    def test_ratio_view(self, reg_run):
        out = reg_run.diagnose_perf_worst(std_=0.3, xaxis="worst_ratio")
        data = out["data"]
        assert out["title"] == "Worst Sample Performance"
        assert len(data) == 10 * ROUNDS and (data.noise_level == 0.3).all()
        assert list(data.Alpha) == list(np.round(np.arange(1, 11) * 0.1, 8)) * ROUNDS
        assert list(data.index) == list(range(30 * ROUNDS, 40 * ROUNDS))

    @pytest.mark.parametrize("xaxis, kw", [("worst_ratio", {"std_": 0.25}), ("noise_level", {"worst_ratio": 0.125})])
    def test_empty_selection(self, reg_run, xaxis, kw):
        data = reg_run.diagnose_perf_worst(xaxis=xaxis, **kw)["data"]
        assert data.empty and list(data.columns) == ["Alpha", "MSE", "noise_level"]

    @pytest.mark.parametrize(
        "worst_ratio, text",
        [(0.1, "10"), (0.2, "20"), (0.3, "30"), (0.5, "50"), (1, "100"), (0.125, "12.5"),
         (0.07, "7.000000000000001"), (np.float64(0.25), "25")],
    )
    def test_percentage_title(self, regressor, worst_ratio, text):
        out = stub(regressor).diagnose_perf_worst(worst_ratio=worst_ratio)
        assert out["title"] == f"{text}%-Worst Sample Performance"

    @pytest.mark.parametrize("alpha_step, worst_ratio, text", [(0.125, 0.25, "25"), (0.125, 0.125, "12.5"), (0.07, 0.07, "7.000000000000001")])
    def test_other_fraction_grid(self, regressor, alpha_step, worst_ratio, text):
        data_and_title = stub(regressor, alpha_step=alpha_step).diagnose_perf_worst(worst_ratio=worst_ratio)
        assert data_and_title["title"] == f"{text}%-Worst Sample Performance"
        assert len(data_and_title["data"]) == 5 * 2

    def test_params_unchanged(self, regressor):
        std_, ratio = np.float64(0.2), 0.3
        params = stub(regressor).diagnose_perf_worst(std_, ratio)["params"]
        assert params["std_"] is std_ and params["worst_ratio"] is ratio

    def test_classifier(self, clf_run):
        out = clf_run.diagnose_perf_worst(std_=0.0, xaxis="worst_ratio")
        assert out["y_label"] == "AUC"
        assert list(out["data"].columns) == ["Alpha", "AUC", "noise_level"]
        assert list(clf_run.res.columns) == ["mse", "std"]

    def test_object_unchanged(self, regressor):
        run = stub(regressor)
        before = {k: v for k, v in vars(run).items()}
        run.diagnose_perf_worst(xaxis="worst_ratio")
        assert vars(run) == before

    def test_unknown_xaxis(self, regressor):
        with pytest.raises(UnboundLocalError, match=f"^{unbound('title')}$") as exc:
            stub(regressor).diagnose_perf_worst(xaxis="alpha")
        assert frames(exc)[-1] == "vemra.diagnoser.jostlekit.Robustness.diagnose_perf_worst"

    def test_neither_regressor_nor_classifier(self, regressor):
        run = stub(regressor)
        run.estimator = StandardScaler()  # neither regressor nor classifier
        with pytest.raises(UnboundLocalError, match=f"^{unbound('y_label')}$"):
            run.diagnose_perf_worst()

    def test_short_result_list(self, regressor):
        run = stub(regressor)
        run.std_resi_dict[0.2] = run.std_resi_dict[0.2][:-1]
        with pytest.raises(IndexError, match="list index out of range"):
            run.diagnose_perf_worst()

    def test_before_fit(self, regressor):
        with pytest.raises(AttributeError, match="no attribute 'res_index'"):
            Robustness(regressor).diagnose_perf_worst()

    def test_uses_module_names(self, regressor, monkeypatch):
        monkeypatch.setattr(jostlekit, "is_regressor", lambda est: False)
        monkeypatch.setattr(jostlekit, "is_classifier", lambda est: True)
        assert stub(regressor).diagnose_perf_worst()["y_label"] == "AUC"
        monkeypatch.delattr(jostlekit, "pd")
        with pytest.raises(NameError, match="'pd'"):
            stub(regressor).diagnose_perf_worst()
