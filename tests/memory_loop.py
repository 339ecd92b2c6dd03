"""Repeated calls and the memory they leave behind.

    python tests/memory_loop.py WORKLOAD WARMUP ROUNDS

runs one workload WARMUP times, then ROUNDS times in two halves, and prints
one JSON line: the resident set size, the interpreter's allocated blocks
and the number of objects the garbage collector tracks, after the warm-up,
and the least of each over about twenty readings in the first and in the
second half.
"""

import gc
import json
import os
import sys
import warnings

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def snapshot():
    gc.collect()
    return {"rss": rss_bytes(), "blocks": sys.getallocatedblocks(),
            "objects": len(gc.get_objects())}


def workloads():
    import matplotlib.pyplot as plt
    from sklearn.datasets import load_breast_cancer, load_diabetes
    from sklearn.linear_model import LinearRegression, LogisticRegression

    from vemra.diagnoser.gaplens import ResidualGraph, ResidualPlot
    from vemra.diagnoser.inspection import (RobustnessDisplay, SensitivityDisplay, noise_robustness,
                                            noise_sensitivity)
    from vemra.diagnoser.jostlekit import Robustness, RobustnessComp, RobustnessGraph
    from vemra.diagnoser.resilience import ResilienceSingle

    xr, yr = load_diabetes(return_X_y=True)
    xc, yc = load_breast_cancer(return_X_y=True)
    xr, yr, xc, yc = xr[:40, :4], yr[:40], xc[:40, :4], yc[:40]
    reg = LinearRegression().fit(xr, yr)
    cls = LogisticRegression(max_iter=500).fit(xc, yc)
    names = ["a", "b", "c", "d"]

    def expect_error(fn, *args, **kwargs):
        try:
            fn(*args, **kwargs)
        except Exception:
            return
        raise AssertionError(f"{fn} did not fail")

    def calls():
        r = Robustness(reg, feature_names=names, change_cols=["b", "c"], round_size=1,
                       numer_feature_lis=names)
        r.fit(xr, yr)
        r.diagnose(), r.diagnose_perf(), r.diagnose_perf_worst()
        c = RobustnessComp({"m": reg}, change_cols=["x1"], round_size=1)
        c.fit(xr, yr)
        c.diagnose_perf(), c.diagnose_perf_worst()
        for model, x, y in [(reg, xr, yr), (cls, xc, yc)]:
            p = ResidualPlot(model, feature_names=names)
            p.fit(x, y)
            p.diagnose_residual("b")
            s = ResilienceSingle(model)
            s.fit_for_robust(x, y)
            s.p
        # Failures in binding and in the bodies.
        expect_error(r.fit, xr)
        expect_error(Robustness, reg, unexpected=1)
        expect_error(r.diagnose_perf_worst, 0.1, 0.1, "noise_level", None)
        expect_error(Robustness(reg, change_cols=["zz"]).fit, xr, yr)
        expect_error(ResilienceSingle(reg).fit_for_robust, xr, yr[:-1])
        expect_error(ResilienceSingle(object()).fit_for_robust, xr, yr)
        expect_error(ResidualPlot(reg).diagnose_residual, "a")
        expect_error(RobustnessGraph.plot_perf, {})
        # The scikit-learn-style functions, natively scored and through scorers.
        noise_robustness({"a": reg, "b": reg}, xr, yr, n_repeats=2, random_state=0,
                         scoring=["r2", "neg_mean_absolute_error"])
        noise_robustness(reg, xr, yr, noise_levels=[0.1], n_repeats=1, worst_fractions=[0.5],
                         scoring="explained_variance")
        noise_robustness(cls, xc, yc, n_repeats=2, random_state=1, scoring=["roc_auc", "neg_log_loss"],
                         sample_weight=np.ones(len(yc)))
        noise_sensitivity(reg, xr, yr, n_repeats=2, random_state=2, n_jobs=2)
        expect_error(noise_robustness, reg, xr, yr, n_repeats="2")
        expect_error(noise_sensitivity, reg, xr, yr, features=["nope"])

    r = Robustness(reg, feature_names=names, change_cols=["b"], round_size=1)
    r.fit(xr, yr)
    perf, worst = r.diagnose_perf(), r.diagnose_perf_worst()
    p = ResidualPlot(cls, feature_names=names)
    p.fit(xc, yc)
    residual = p.diagnose_residual("b")

    robust = noise_robustness(reg, xr, yr, n_repeats=2, random_state=0)
    sensitive = noise_sensitivity(reg, xr, yr, n_repeats=2, random_state=0)

    def figures():
        RobustnessDisplay(robust, kind="worst").plot()
        SensitivityDisplay.from_result(sensitive)
        RobustnessGraph.plot_perf({"value": perf})
        RobustnessGraph.plot_perf_worst({"value": worst})
        ResidualGraph.plot_residual({"value": residual})
        plt.close("all")

    return {"calls": calls, "figures": figures}


def main():
    name, warmup, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    warnings.simplefilter("ignore")
    work = workloads()[name]
    for _ in range(warmup):
        work()
    marks = [snapshot()]
    half_rounds = rounds // 2
    every = max(1, half_rounds // 20)
    for half in range(2):
        seen = []
        for k in range(half_rounds):
            work()
            if (k + 1) % every == 0:
                seen.append(snapshot())
        # The least of each half: caches of the plotting libraries that fill
        # and evict make single readings swing; a leak raises the floor too.
        marks.append({key: min(s[key] for s in seen) for key in seen[0]})
    print(json.dumps(marks))


if __name__ == "__main__":
    main()
