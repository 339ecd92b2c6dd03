"""Threads, interrupts and interpreter exit during fits.

Interrupts and exits run in child processes: a crash, an abort at exit or a
hang there fails the test with the child's output instead of taking the suite
down.
"""

import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression

from vemra.diagnoser.jostlekit import Robustness, RobustnessComp

# Shared by the child scripts: a regressor whose predict sleeps (releasing the
# GIL) and tells when a pool thread calls it, and a timer that sends SIGINT
# to the process once the pool runs.
PRELUDE = """
import json, os, signal, sys, threading, time
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.datasets import load_diabetes
from sklearn.linear_model import LinearRegression
from vemra.diagnoser.jostlekit import Robustness, RobustnessComp

# As in a terminal, even when the parent was started with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
x, y = load_diabetes(return_X_y=True)
model = LinearRegression().fit(x, y)
in_pool = threading.Event()

class SlowRegressor(RegressorMixin, BaseEstimator):
    def __init__(self, delay=0.02):
        self.delay = delay
    def fit(self, x, y):
        return self
    def predict(self, x):
        if threading.current_thread() is not threading.main_thread():
            in_pool.set()
        time.sleep(self.delay)
        return np.asarray(x).sum(axis=1)

sent = []
def interrupt_in_pool():
    in_pool.wait()
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

def long_fit(kind):
    if kind == "Robustness":
        Robustness(SlowRegressor(), change_cols=["x0", "x2"], round_size=500).fit(x, y)
    else:
        models = {"a": SlowRegressor(), "b": SlowRegressor()}
        RobustnessComp(models, change_cols=["x0"], round_size=500).fit(x, y)

def tables():
    r = Robustness(model, change_cols=["x2", "x8"], round_size=3)
    r.fit(x, y)
    worst = {str(k): [float(v) for v in vals] for k, vals in r.std_resi_dict.items()}
    return {"res": r.res.values.tolist(), "worst": worst, "after": float(np.random.random())}
"""


def run_child(body, timeout=120):
    code = PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout)
    return proc


def assert_clean(proc):
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout


@pytest.fixture(scope="module")
def fresh_tables():
    proc = run_child("print(json.dumps(tables()))")
    assert_clean(proc)
    return proc.stdout


@pytest.mark.parametrize("run", range(3))
def test_exit_while_a_daemon_thread_fits(run):
    proc = run_child("""
        t = threading.Thread(target=long_fit, args=("Robustness",), daemon=True)
        t.start()
        in_pool.wait()
    """)
    assert_clean(proc)


@pytest.mark.parametrize("run", range(3))
def test_interrupted_fit_then_a_fit_then_exit(run, fresh_tables):
    # The second fit must draw exactly what it draws in a fresh process: the
    # abandoned workers of the first neither draw nor reseed in between.
    proc = run_child("""
        threading.Thread(target=interrupt_in_pool, daemon=True).start()
        try:
            long_fit("Robustness")
        except KeyboardInterrupt:
            pass
        else:
            sys.exit("no KeyboardInterrupt")
        print(json.dumps(tables()))
    """)
    assert_clean(proc)
    assert proc.stdout == fresh_tables


@pytest.mark.parametrize("kind", ["Robustness", "RobustnessComp"])
def test_interrupt_reaches_the_caller_and_stops_the_workers(kind):
    proc = run_child(f"""
        threading.Thread(target=interrupt_in_pool, daemon=True).start()
        try:
            long_fit({kind!r})
        except KeyboardInterrupt:
            latency = time.monotonic() - sent[0]
        # Without stopping, the workers would run for 500 repetitions more.
        deadline = time.monotonic() + 10
        for t in threading.enumerate():
            if t is not threading.current_thread():
                t.join(max(0.0, deadline - time.monotonic()))
        alive = [t.name for t in threading.enumerate() if t.is_alive()]
        print(json.dumps({{"latency": latency, "alive": alive}}))
        # The draw lock is free: a new object fits.
        tables()
    """)
    assert_clean(proc)
    out = __import__("json").loads(proc.stdout)
    assert out["alive"] == ["MainThread"]
    assert out["latency"] < 5, out


class GilFreeRegressor(RegressorMixin, BaseEstimator):
    """A linear model whose predict sleeps first, releasing the GIL."""

    def __init__(self, model=None):
        self.model = model

    def fit(self, x, y):
        return self

    def predict(self, x):
        time.sleep(0.001)
        return self.model.predict(x)


def test_concurrent_fits_each_match_a_fit_alone(diabetes):
    x, y = diabetes
    model = GilFreeRegressor(LinearRegression().fit(x, y))
    settings = [dict(change_cols=[c], round_size=3, std_step=s)
                for c, s in [("x0", 0.1), ("x2", 0.3), ("x8", 0.2), ("x3", 0.5)]]

    def fit(kw):
        r = Robustness(model, **kw)
        r.fit(x, y)
        return r

    alone = [fit(kw) for kw in settings]
    together = [Robustness(model, **kw) for kw in settings]
    threads = [threading.Thread(target=r.fit, args=(x, y), daemon=True) for r in together]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
        assert not t.is_alive(), "a fit did not finish"
    for a, b in zip(alone, together):
        pd.testing.assert_frame_equal(a.res, b.res)
        assert a.std_resi_dict.keys() == b.std_resi_dict.keys()
        for key in a.std_resi_dict:
            np.testing.assert_array_equal(a.std_resi_dict[key], b.std_resi_dict[key])


@pytest.mark.parametrize("kind", ["Robustness", "RobustnessComp"])
def test_predict_failing_in_a_worker_propagates(kind):
    proc = run_child(f"""
        def failing_model(error):
            class FailsInPool(SlowRegressor):
                def predict(self, x):
                    if threading.current_thread() is not threading.main_thread():
                        raise error("predict failed in a worker")
                    return super().predict(x)
            return FailsInPool(0.0)

        for error in [RuntimeError, KeyboardInterrupt, SystemExit, RuntimeError]:
            try:
                if {kind!r} == "Robustness":
                    Robustness(failing_model(error), change_cols=["x0"], round_size=5).fit(x, y)
                else:
                    RobustnessComp({{"m": failing_model(error)}}, change_cols=["x0"],
                                   round_size=5).fit(x, y)
            except error as e:
                assert type(e) is error and str(e) == "predict failed in a worker", repr(e)
            else:
                sys.exit("no error")
        print(json.dumps(tables()))
    """, timeout=60)
    assert_clean(proc)
