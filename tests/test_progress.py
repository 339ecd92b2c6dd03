"""Progress bars: off unless asked for, one per call, counted to their totals,
closed on every way out of the call."""

import json
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin

from vemra.diagnoser.gaplens import ResidualPlot
from vemra.diagnoser.jostlekit import Robustness, RobustnessComp

tqdm_auto = pytest.importorskip("tqdm.auto")
import tqdm.std  # noqa: E402

from vemra.diagnoser import progress as progress_module  # noqa: E402
from vemra.diagnoser.progress import disable, enable, progress  # noqa: E402

ROUNDS = 3


class WatchedRegressor(RegressorMixin, BaseEstimator):
    """Sums the features; `fail(x, calls)` may raise instead, and the bars'
    counts are noted at each prediction of the stacked noisy copies."""

    def __init__(self, fail=None):
        self.fail = fail

    def fit(self, x, y):
        return self

    def predict(self, x):
        self.calls_ = getattr(self, "calls_", 0) + 1
        if self.fail is not None:
            self.fail(x, self.calls_)
        counts = [bar.n for bar in OPENED]
        self.seen_ = getattr(self, "seen_", []) + [(len(x), counts)]
        if len(x) > ROWS:
            self.counts_at_batch_ = counts
            time.sleep(1e-5 * len(x))  # as long as the rows it predicts
        return np.asarray(x).sum(axis=1)


ROWS = 60
OPENED = []


class RecordingBar(tqdm.std.tqdm):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        OPENED.append(self)


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(ROWS, 4))
    return x, x @ np.array([1.0, 2.0, 0.5, -1.0])


@pytest.fixture
def bars(monkeypatch):
    """The bars opened during the test, in order; the switch is off after it."""
    OPENED.clear()
    monkeypatch.setattr(tqdm_auto, "tqdm", RecordingBar)
    yield OPENED
    disable()
    assert not progress_module._enabled()
    OPENED.clear()


def robustness_fit(model, x, y, rounds=ROUNDS):
    Robustness(model, change_cols=["x0", "x2"], round_size=rounds).fit(x, y)


def comp_fit(model, x, y):
    RobustnessComp({"first": model, "second": model}, change_cols=["x1"], round_size=ROUNDS).fit(x, y)


def multi_plot(model, x, y):
    plot = ResidualPlot(model)
    plot.fit(x, y)
    plot.multi_plot()


def units(rounds):
    """Copies of x scored: the base, each repetition, each copy in the batch."""
    return 1 + 5 * rounds + 5 * rounds


STEPS = units(ROUNDS)
CALLS = {
    "Robustness": (robustness_fit, [("Robustness.fit", STEPS)]),
    "RobustnessComp": (comp_fit, [("RobustnessComp.fit", 2 * STEPS),
                                  ("RobustnessComp.fit (first)", STEPS),
                                  ("RobustnessComp.fit (second)", STEPS)]),
    "multi_plot": (multi_plot, [("ResidualPlot.multi_plot", 4)]),
}


def no_bar_open():
    return len(tqdm.std.tqdm._instances) == 0


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("switch", ["block", "enable()", "off"])
def test_bars_on_stderr_only_when_asked(call, switch, data, capfd):
    run, expected = CALLS[call]
    try:
        if switch == "block":
            with progress():
                run(WatchedRegressor(), *data)
        else:
            if switch == "enable()":
                enable()
            run(WatchedRegressor(), *data)
    finally:
        disable()
    out, err = capfd.readouterr()
    assert out == ""
    if switch == "off":
        assert err == ""
    else:
        for desc, total in expected:
            assert f"{desc}: 100%" in err and f"{total}/{total}" in err
    assert no_bar_open()


@pytest.mark.parametrize("call", CALLS)
def test_each_call_counts_its_bar_to_the_total(call, data, bars):
    run, expected = CALLS[call]
    with progress():
        run(WatchedRegressor(), *data)
    assert [(bar.desc, bar.total, bar.n) for bar in bars] == [(d, t, t) for d, t in expected]
    assert no_bar_open()


def test_repetitions_are_counted_before_the_batch_prediction(data, bars):
    model = WatchedRegressor()
    with progress():
        robustness_fit(model, *data)
    assert model.counts_at_batch_ == [1 + 5 * ROUNDS]
    assert bars[0].n == STEPS


def test_the_share_shown_is_the_share_of_rows_predicted(data, bars):
    # Each prediction takes as long as its rows: the bar's share at each call
    # is the share of the rows predicted before it, the repetitions of the
    # five levels running at once only lagging by those under way.
    model = WatchedRegressor()
    fitted = Robustness(model, change_cols=["x0", "x2"], round_size=ROUNDS)
    done_when_full = []

    class Watching(RecordingBar):
        def update(self, n=1):
            super().update(n)
            if self.n == self.total:
                done_when_full.append(hasattr(fitted, "res"))

    with pytest.MonkeyPatch.context() as m:
        m.setattr(tqdm_auto, "tqdm", Watching)
        with progress():
            fitted.fit(*data)
    all_rows = ROWS * STEPS
    before = 0
    for rows, (count,) in model.seen_:
        share, rows_share = count / STEPS, before / all_rows
        if rows == ROWS and before > 0:  # a repetition
            assert rows_share - 5 / STEPS < share <= rows_share
        else:  # the base, then the batch
            assert share == rows_share
        before += rows
    assert before == all_rows and [b.unit for b in bars] == ["copies"]
    # 100 % once, when the fit has written its last result.
    assert bars[0].n == STEPS and done_when_full == [True]


def test_overall_bar_counts_every_models_copies(data, bars):
    model = WatchedRegressor()
    with progress():
        comp_fit(model, *data)
    overall = bars[0]
    for rows, counts in model.seen_:
        done_models = len(counts) - 2  # the overall bar, the finished models, the current one
        assert counts[0] == done_models * STEPS + counts[-1]
    assert [(b.n, b.total) for b in bars] == [(2 * STEPS, 2 * STEPS), (STEPS, STEPS), (STEPS, STEPS)]
    assert overall.unit == "copies"


def test_tqdm_options_reach_the_bars(data, bars):
    with pytest.raises(TypeError, match="'total'"):
        progress(total=3)
    outer = progress(leave=False, unit_scale=True)
    with outer:
        with progress(desc="inner block", colour="green"):
            multi_plot(WatchedRegressor(), *data)
        robustness_fit(WatchedRegressor(), *data)
    inner, fit = bars
    assert (inner.desc, inner.colour, inner.leave, inner.unit) == ("inner block", "green", True, "plots")
    assert (fit.desc, fit.leave, fit.unit_scale, fit.unit) == ("Robustness.fit", False, True, "copies")
    assert progress_module._blocks == [] and no_bar_open()


def fail_in_a_repetition(error):
    def fail(x, calls):
        if calls == 3:  # the first is the fit's prediction on x itself
            raise error("predict failed")
    return fail


def fail_at_the_batch(error):
    def fail(x, calls):
        if len(x) > ROWS:
            raise error("predict failed")
    return fail


@pytest.mark.parametrize("error", [KeyboardInterrupt, ValueError])
@pytest.mark.parametrize("call, fail", [
    ("Robustness", fail_in_a_repetition),
    ("Robustness", fail_at_the_batch),
    ("RobustnessComp", fail_in_a_repetition),
    ("multi_plot", fail_in_a_repetition),
])
def test_failing_call_closes_its_bar(call, fail, error, data, bars):
    run, expected = CALLS[call]
    with pytest.raises(error, match="predict failed"):
        with progress():
            run(WatchedRegressor(fail(error)), *data)
    assert bars and no_bar_open()
    assert bars[0].desc == expected[0][0] and bars[0].n < bars[0].total
    # A later fit is named as its own, not after the failed one.
    with progress():
        robustness_fit(WatchedRegressor(), *data)
    assert bars[-1].desc == "Robustness.fit" and no_bar_open()


def test_concurrent_fits_each_have_their_own_bar(data, bars):
    rounds = [2, 3, 4, 5, 6, 7]
    errors = []

    def fit(n):
        try:
            robustness_fit(WatchedRegressor(), *data, rounds=n)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    # A block open in this thread turns the bars on for the others too.
    with progress():
        threads = [threading.Thread(target=fit, args=(n,)) for n in rounds]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors == []
    assert sorted((bar.total, bar.n) for bar in bars) == [(units(n), units(n)) for n in rounds]
    assert no_bar_open()


# Steps on two progress() instances a and b and on the enable() switch, and
# whether a fit then shows a bar.
@pytest.mark.parametrize("steps, shown", [
    ([], False),
    (["enter a"], True),
    (["enter a", "exit a"], False),
    (["enter a", "enter b", "exit b"], True),
    (["enter a", "enter a", "exit a"], True),
    (["enter a", "enter a", "exit a", "exit a"], False),
    (["enter b", "exit a"], True),
    (["enable"], True),
    (["enable", "disable"], False),
    (["enable", "enable", "disable"], False),
    (["enter a", "disable"], True),
    (["enable", "enter a", "exit a"], True),
    (["enter a", "enable", "exit a", "disable"], False),
])
def test_switch(steps, shown, data, bars):
    blocks = {"a": progress(), "b": progress()}
    entered = []
    try:
        for step in steps:
            action, _, name = step.partition(" ")
            if action == "enter":
                assert blocks[name].__enter__() is blocks[name]
                entered.append(name)
            elif action == "exit":
                assert blocks[name].__exit__(None, None, None) is None
                if name in entered:
                    entered.remove(name)
            else:
                {"enable": enable, "disable": disable}[action]()
        robustness_fit(WatchedRegressor(), *data, rounds=1)
    finally:
        for name in entered:
            blocks[name].__exit__(None, None, None)
    assert len(bars) == (1 if shown else 0)


def test_error_in_the_block_goes_on_and_turns_bars_off(data, bars):
    with pytest.raises(LookupError):
        with progress():
            raise LookupError
    robustness_fit(WatchedRegressor(), *data, rounds=1)
    assert bars == []


def test_failing_close_is_reported_and_the_fit_completes(data, bars, monkeypatch):
    class FailingClose(RecordingBar):
        def close(self):
            super().close()
            raise RuntimeError("close failed")

    reported = []
    monkeypatch.setattr(tqdm_auto, "tqdm", FailingClose)
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    fitted = Robustness(WatchedRegressor(), change_cols=["x0"], round_size=1)
    with progress():
        fitted.fit(*data)
    assert fitted.res.shape == (5, 2)
    assert [str(r.exc_value) for r in reported] == ["close failed"]


@pytest.mark.parametrize("turn_on", [enable, lambda: progress().__enter__()])
def test_without_tqdm_turning_on_names_the_extra(turn_on, data, bars, monkeypatch):
    with monkeypatch.context() as m:
        m.setitem(sys.modules, "tqdm.auto", None)
        with pytest.raises(ModuleNotFoundError, match=r"pip install \"vemra-diagnoser\[progress\]\""):
            turn_on()
    robustness_fit(WatchedRegressor(), *data, rounds=1)
    assert bars == []


def test_functions_are_plain_and_check_their_arguments():
    assert (enable.__module__, enable.__qualname__) == ("vemra.diagnoser.progress", "enable")
    assert progress.__bases__ == (object,)
    with pytest.raises(TypeError, match=r"^enable\(\) takes 0 positional arguments but 1 was given$"):
        enable(True)
    with pytest.raises(TypeError, match=r"^disable\(\) got an unexpected keyword argument 'now'$"):
        disable(now=True)


# Fresh interpreters: what a user who never asks for bars imports and sees.
CHILD = """
import json, sys
import numpy as np
from sklearn.linear_model import LinearRegression
from vemra.diagnoser.gaplens import ResidualPlot
from vemra.diagnoser.jostlekit import Robustness, RobustnessComp

x = np.random.default_rng(0).normal(size=(50, 3))
y = x.sum(axis=1)
model = LinearRegression().fit(x, y)

def calls():
    Robustness(model, change_cols=["x0"], round_size=2).fit(x, y)
    RobustnessComp({"m": model}, change_cols=["x1"], round_size=2).fit(x, y)
    plot = ResidualPlot(model)
    plot.fit(x, y)
    plot.multi_plot()

def ours(names):
    return sorted(n for n in names if n.split(".")[0] == "tqdm" or n == "vemra.diagnoser.progress")
"""


def run_child(body):
    code = CHILD + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_without_asking_nothing_is_imported_or_printed():
    proc = run_child("""
        calls()
        loaded = ours(sys.modules)
        before = set(sys.modules)
        calls()
        again = sorted(set(sys.modules) - before)
        import vemra.diagnoser.progress
        calls()
        with_module = sorted(set(sys.modules) - before)
        print(json.dumps([loaded, again, with_module]))
    """)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout
    assert json.loads(proc.stdout) == [[], [], ["vemra.diagnoser.progress"]]


def test_ctrl_c_during_a_fit_closes_its_bar():
    proc = run_child("""
        import os, signal, threading, time
        import tqdm
        from sklearn.base import BaseEstimator, RegressorMixin
        from vemra.diagnoser.progress import progress

        # As in a terminal, even when the parent was started with SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        in_pool = threading.Event()

        class Slow(RegressorMixin, BaseEstimator):
            def fit(self, x, y):
                return self
            def predict(self, x):
                if threading.current_thread() is not threading.main_thread():
                    in_pool.set()
                time.sleep(0.02)
                return np.asarray(x).sum(axis=1)

        def interrupt():
            in_pool.wait()
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt, daemon=True).start()
        try:
            with progress():
                Robustness(Slow(), change_cols=["x0"], round_size=500).fit(x, y)
        except KeyboardInterrupt:
            print(json.dumps(len(tqdm.tqdm._instances)))
    """)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == 0
    assert "Robustness.fit:" in proc.stderr and "/5001 [" in proc.stderr


# ---- on a Dask scheduler: a step counts once its work is computed --------------

SEEN_ON_WORKERS = []


class CountingRegressor(RegressorMixin, BaseEstimator):
    """Notes the bars' counts at each block it predicts, where it is computed."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        if len(x) > 1:  # not the one-row probe of the wrapper
            SEEN_ON_WORKERS.append([bar.n for bar in OPENED])
        time.sleep(0.002)
        return np.asarray(x).sum(axis=1)


def test_on_a_dask_scheduler_each_copy_counts_once_computed(data, bars):
    distributed = pytest.importorskip("distributed")
    from vemra.diagnoser.scale import DaskEstimator, to_dask

    blocks = 3
    SEEN_ON_WORKERS.clear()
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster):
        x = to_dask(data[0], ROWS // blocks)
        with progress():
            robustness_fit(DaskEstimator(CountingRegressor()), x, data[1])
    seen = [counts[0] for counts in SEEN_ON_WORKERS]
    reps = 5 * ROUNDS
    assert len(seen) == blocks * (1 + 2 * reps)
    base, repetitions, batch = seen[:blocks], seen[blocks:blocks * (1 + reps)], seen[blocks * (1 + reps):]
    assert base == [0] * blocks
    assert all(1 <= n <= reps for n in repetitions)
    # The batch prediction is computed copy by copy, each counted when scored.
    assert batch == [1 + reps + b for b in range(reps) for _ in range(blocks)]
    assert (bars[0].n, bars[0].total) == (STEPS, STEPS)


class UpdateRecordingBar(RecordingBar):
    def __init__(self, *args, **kwargs):
        self.steps = []
        super().__init__(*args, **kwargs)

    def update(self, n=1):
        self.steps.append(n)
        return super().update(n)


@pytest.mark.parametrize("call, passes", [
    # every repeat's states fit at once: one pass over the blocks
    ("noise_robustness", lambda repeats, levels: 1),
    # states of one level at a time: a pass per level and repeat, each over every block
    ("noise_robustness one level a pass", lambda repeats, levels: repeats * levels),
    ("noise_sensitivity", lambda repeats, levels: repeats),
], ids=["robustness", "robustness one level a pass", "sensitivity"])
def test_on_dask_input_the_bar_counts_each_block_computed(call, passes, data, bars, monkeypatch):
    # Workers in their own processes: the caller counts each block's state
    # once the cluster has computed it, one at a time.
    distributed = pytest.importorskip("distributed")
    da = pytest.importorskip("dask.array")
    from sklearn.linear_model import LinearRegression

    from vemra.diagnoser import inspection

    monkeypatch.setattr(tqdm_auto, "tqdm", UpdateRecordingBar)
    if "one level" in call:
        monkeypatch.setattr(inspection, "_DASK_STATE_BYTES", 1)
    x, y = data
    blocks, repeats, levels = 3, 2, 5
    model = LinearRegression().fit(x, y)
    run = inspection.noise_sensitivity if call == "noise_sensitivity" else inspection.noise_robustness
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        with progress():
            run(model, da.from_array(x, chunks=(-(-len(x) // blocks), 4)), y, n_repeats=repeats, random_state=0)
    total = passes(repeats, levels) * blocks
    (bar,) = bars
    assert (bar.total, bar.n, bar.unit) == (total, total, "blocks")
    # One step per block computed (the last one shown when the call returns).
    assert bar.steps == [1] * total


def test_on_dask_input_with_thresholds_bracketed_the_bar_counts_the_pilot_and_each_block_task(bars, monkeypatch):
    distributed = pytest.importorskip("distributed")
    da = pytest.importorskip("dask.array")
    from sklearn.linear_model import LinearRegression

    from vemra.diagnoser import inspection

    monkeypatch.setattr(tqdm_auto, "tqdm", UpdateRecordingBar)
    rows, blocks, repeats, levels = 6_000, 3, 2, 5
    x = np.random.default_rng(1).normal(size=(rows, 4))
    y = x @ np.array([1.0, 2.0, 0.5, -1.0]) + np.random.default_rng(2).normal(size=rows)
    # One byte short of every level's states (8 bytes a row): the pilot's
    # block, then each block's copies in a task per repeat (2 workers, few blocks).
    monkeypatch.setattr(inspection, "_DASK_STATE_BYTES", repeats * levels * rows * 8 - 1)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        with progress():
            inspection.noise_robustness(LinearRegression().fit(x, y), da.from_array(x, chunks=(rows // blocks, 4)), y,
                                        n_repeats=repeats, worst_fractions=(0.5,), random_state=0)
    total = 1 + blocks * repeats
    (bar,) = bars
    assert (bar.total, bar.n, bar.unit) == (total, total, "blocks")
    assert bar.steps == [1] * total
