"""State that is one per process, whichever module uses it."""

import threading

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression

from vemra.diagnoser.jostlekit import Robustness
from vemra.diagnoser.resilience import ResilienceSingle


def test_one_dask_pool_for_every_module():
    """The worker threads of every module compute on one shared pool."""
    da = pytest.importorskip("dask.array")
    from vemra.diagnoser.scale import DaskEstimator

    x = np.random.default_rng(0).normal(size=(60, 3))
    y = x @ np.array([1.0, -2.0, 0.5])
    model = DaskEstimator(LinearRegression().fit(x, y))
    names = ["a", "b", "c"]
    dx = da.from_array(x, chunks=(20, 3))
    calls = [
        # scored by jostlekit, and by resilience in the fit's workers
        lambda: Robustness(model, feature_names=names, round_size=1, change_cols=["a"]).fit(dx, y),
        lambda: ResilienceSingle(estimator=model, feature_names=names).fit_for_robust(dx, y),
    ]
    for call in calls:
        thread = threading.Thread(target=call)
        thread.start()
        thread.join()
    first_threads = [t.name for t in threading.enumerate() if t.name.startswith("dask-shared")
                     and t.name.endswith("_0")]
    assert first_threads == ["dask-shared_0"]
