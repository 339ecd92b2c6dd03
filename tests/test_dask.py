"""Dask arrays on a real cluster of two worker processes: the same results as numpy."""

import hashlib

import numpy as np
import pytest
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
pytest.importorskip("distributed.diagnostics.plugin")

from vemra.diagnoser.gaplens import ResidualPlot
from vemra.diagnoser.jostlekit import Robustness, RobustnessComp
from vemra.diagnoser.scale import DaskEstimator, to_dask

NAMES = [f"f{i}" for i in range(6)]
CHANGED = ["f0", "f2", "f5"]
N = 700
CHUNK = 190  # uneven blocks: 190, 190, 190, 130


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=None,
    ) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(N, len(NAMES))) * [1.0, 2.0, 0.5, 3.0, 1.0, 10.0]
    y = x[:, 0] - 0.5 * x[:, 2] + 0.1 * x[:, 5] + rng.normal(size=N)
    return x, y, (y > np.median(y)).astype(int)


@pytest.fixture(scope="module")
def models(data):
    # Tree ensembles predict each row on its own, so block-wise predictions are
    # bit-for-bit those of one call on all rows.
    x, y, labels = data
    return {
        "regressor": (GradientBoostingRegressor(n_estimators=15, max_depth=2, random_state=0).fit(x, y), y),
        "classifier": (GradientBoostingClassifier(n_estimators=15, max_depth=2, random_state=0).fit(x, labels),
                       labels),
    }


def robustness(model, **kw):
    return Robustness(model, feature_names=NAMES, change_cols=CHANGED, round_size=2,
                      numer_feature_lis=NAMES, **kw)


# On Dask the deviations are Dask's reduction of the column blocks, as np.std
# of a Dask array is: they may differ from numpy's in the last bit, and the
# scores with them.
RTOL = 1e-12


def assert_same_run(numpy_run, dask_run):
    assert list(numpy_run.res) == list(dask_run.res)
    np.testing.assert_allclose(dask_run.res.to_numpy(), numpy_run.res.to_numpy(), rtol=RTOL)
    assert list(numpy_run.std_resi_dict) == list(dask_run.std_resi_dict)
    for level, values in numpy_run.std_resi_dict.items():
        np.testing.assert_allclose(dask_run.std_resi_dict[level], values, rtol=RTOL)
        np.testing.assert_allclose(dask_run.std_resi_p[level], numpy_run.std_resi_p[level], rtol=RTOL)
    assert dask_run.res_index == numpy_run.res_index
    assert dask_run.base == numpy_run.base


def assert_close_result(expected, got):
    assert list(expected) == list(got)
    for key, value in expected.items():
        if hasattr(value, "equals"):
            assert list(value) == list(got[key]) and value.index.equals(got[key].index), key
            for column in value:
                if value[column].dtype.kind == "f":
                    np.testing.assert_allclose(got[key][column], value[column], rtol=RTOL, err_msg=key)
                else:
                    assert value[column].equals(got[key][column]), key
        elif isinstance(value, np.ndarray) and value.dtype.kind == "f":
            np.testing.assert_allclose(got[key], value, rtol=RTOL)
        elif isinstance(value, np.ndarray):
            np.testing.assert_array_equal(got[key], value)
        else:
            assert got[key] == value, key


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("dask_y", [False, True], ids=["numpy y", "dask y"])
def test_robustness_on_the_cluster_equals_the_numpy_run(client, data, models, kind, dask_y):
    x = data[0]
    model, y = models[kind]
    expected = robustness(model)
    expected.fit(x, y)

    run = robustness(DaskEstimator(model))
    run.fit(to_dask(x, CHUNK), to_dask(y, CHUNK) if dask_y else y)

    assert_same_run(expected, run)
    assert_close_result(expected.diagnose_perf(), run.diagnose_perf())
    assert_close_result(expected.diagnose_perf_worst(0.2, 0.3), run.diagnose_perf_worst(0.2, 0.3))
    assert_close_result(expected.diagnose_perf_worst(0.2, 0.3, "worst_ratio"),
                       run.diagnose_perf_worst(0.2, 0.3, "worst_ratio"))


class LargestResult(distributed.diagnostics.plugin.SchedulerPlugin):
    """A scheduler plugin: the largest result any task of the cluster held."""

    name = "largest-result"

    def __init__(self, scheduler):
        self.scheduler, self.largest = scheduler, {}

    def transition(self, key, start, finish, *args, **kwargs):
        task = self.scheduler.tasks.get(key)
        if finish == "memory" and task is not None:
            self.largest[task.prefix.name] = max(self.largest.get(task.prefix.name, 0), task.nbytes)


def test_no_task_joins_the_perturbed_columns(client, data, models):
    # The deviations are reduced block by block: no task holds the perturbed
    # columns of all rows (they were once joined into one block, then sent to
    # the caller).
    x = data[0]
    model, y = models["regressor"]
    scheduler = client.cluster.scheduler
    plugin = LargestResult(scheduler)
    scheduler.add_plugin(plugin, name=plugin.name)
    try:
        robustness(DaskEstimator(model)).fit(to_dask(x, CHUNK), y)
    finally:
        scheduler.remove_plugin(name=plugin.name)
    columns = N * len(CHANGED) * x.itemsize
    assert plugin.largest and max(plugin.largest.values()) < columns, plugin.largest


def test_comparison_on_the_cluster_equals_the_numpy_run(client, data, models):
    x, y, _ = data
    second = GradientBoostingRegressor(n_estimators=5, max_depth=3, random_state=1).fit(x, y)
    settings = dict(feature_names=NAMES, change_cols=CHANGED, round_size=2, numer_feature_lis=NAMES)
    first = models["regressor"][0]
    expected = RobustnessComp({"gb15": first, "gb5": second}, **settings)
    expected.fit(x, y)
    comp = RobustnessComp({"gb15": DaskEstimator(first), "gb5": DaskEstimator(second)}, **settings)
    comp.fit(to_dask(x, CHUNK), y)

    for name in ("gb15", "gb5"):
        np.testing.assert_allclose(comp.res_dict[name].to_numpy(), expected.res_dict[name].to_numpy(), rtol=RTOL)
        for level, values in expected.std_resi_dict[name].items():
            np.testing.assert_allclose(comp.std_resi_dict[name][level], values, rtol=RTOL)
    assert comp.res_index == expected.res_index
    assert_close_result(expected.diagnose_perf(), comp.diagnose_perf())
    assert_close_result(expected.diagnose_perf_worst(), comp.diagnose_perf_worst())


def test_residuals_on_the_cluster_are_concrete_and_equal(client, data, models):
    x = data[0]
    model, labels = models["classifier"]
    expected = ResidualPlot(model, feature_names=NAMES, target_name="label")
    expected.fit(x, labels)
    plot = ResidualPlot(DaskEstimator(model), feature_names=NAMES, target_name="label")
    plot.fit(to_dask(x, CHUNK), to_dask(labels, CHUNK))
    for name in ("f2", "label", "predict"):
        got, want = plot.diagnose_residual(name), expected.diagnose_residual(name)
        for key in ("x", "residual"):
            assert type(got["data"][key]) is np.ndarray
            np.testing.assert_array_equal(got["data"][key], want["data"][key])


class Failing(Exception):
    """Raised inside a worker process by SecondBlockFails."""


class SecondBlockFails(GradientBoostingRegressor):
    def predict(self, x):
        if len(x) == CHUNK and x[0, 1] == self.marker:
            raise Failing(f"no prediction for the block starting with {x[0, 1]!r}")
        return super().predict(x)


def test_failures_in_worker_processes_reach_the_caller_unchanged(client, data):
    x, y, _ = data
    x = x.copy()
    x[CHUNK + 1, 3] = np.nan  # in the second block: only a worker sees it
    model = GradientBoostingRegressor(n_estimators=5, random_state=0).fit(data[0], y)
    with pytest.raises(ValueError) as local:
        robustness(model).fit(x, y)
    with pytest.raises(ValueError) as remote:
        robustness(DaskEstimator(model)).fit(to_dask(x, CHUNK), y)
    assert str(remote.value) == str(local.value)
    assert "NaN" in str(remote.value)

    own = SecondBlockFails(n_estimators=5, random_state=0).fit(data[0], y)
    own.marker = data[0][CHUNK, 1]
    pid = client.run(lambda: __import__("os").getpid())
    with pytest.raises(Failing, match=r"^no prediction for the block starting with") as caught:
        robustness(DaskEstimator(own)).fit(to_dask(data[0], CHUNK), y)
    assert caught.type is Failing
    assert __import__("os").getpid() not in pid.values()


def test_the_wrapper_travels_to_workers_and_predicts_there(client, data, models):
    x = data[0]
    model, _ = models["classifier"]
    wrapper = DaskEstimator(model)
    future = client.submit(lambda w, a: (type(w).__module__, w.predict_proba(a)), wrapper, x)
    module, proba = future.result()
    assert module == "vemra.diagnoser.scale"
    np.testing.assert_array_equal(proba, model.predict_proba(x))
    blocks = wrapper.predict_proba(to_dask(x, CHUNK))
    np.testing.assert_array_equal(blocks.compute(), proba)


class Recording(DaskEstimator):
    """Keeps every array of x's shape that it predicts on (in `seen`)."""

    def predict(self, a):
        if a.shape[0] == N:
            self.seen.append(a)
        return super().predict(a)


def noisy_copies(model, x, y, column):
    recorder = Recording(model)
    recorder.seen = []
    Robustness(recorder, feature_names=NAMES, change_cols=[column], round_size=2).fit(x, y)
    return recorder.seen[1:]  # the first is x itself, for the base score


def test_fits_perturbing_other_columns_never_share_keys(client, data, models):
    # Two columns with the same values: equal deviations, so equal noise scales.
    x = data[0].copy()
    x[:, 4] = x[:, 1]
    model, y = models["regressor"]
    blocks = to_dask(x, CHUNK)
    lazy = [noisy_copies(model, blocks, y, column) for column in ("f1", "f4")]
    eager = [noisy_copies(model, x, y, column) for column in ("f1", "f4")]
    assert [len(c) for c in lazy + eager] == [10] * 4
    assert len({c.name for c in lazy[0] + lazy[1]}) == 20

    # In one graph, on the cluster, each copy keeps its own values.
    both = da.concatenate(lazy[0] + lazy[1]).persist()
    got = np.split(both.compute(), 20)
    for values, expected in zip((got[:10], got[10:]), eager):
        assert sorted(map(digest, values)) == sorted(map(digest, expected))


def digest(values):
    return hashlib.sha256(values.tobytes()).hexdigest()
