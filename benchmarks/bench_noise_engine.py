"""Memory and speed of the noise engine of Robustness.fit: ten float64
columns, three perturbed, round_size R = 10, LinearRegression unless said.

Prints, measured in this one run, each figure next to its target:
  (a) numpy path, n rows: the growth of the resident set's high-water mark
      during fit against 5R|x| + 5R*n*8 (the noisy copies and the prediction
      of their stacked rows);                                  target <= 1.10
  (b) the same fit's wall time against the model's own 5R + 1 predictions on
      n rows plus one on the 5R*n stacked rows, timed alone in the same
      process;                                                 target <= 1.6
  (c) a plain Python fit, written here step by step, against Robustness.fit:
      the same res, bit for bit (asserted), and the speed ratio for
      LinearRegression (target >= 3) and GradientBoostingRegressor (the model
      dominates; no target);
  (d) Dask path on local threads, x generated lazily block by block (never
      whole in the caller), glibc's default malloc settings: the growth of
      the caller's high-water mark during fit at 4,000,000 rows; target <= 1.5 GiB
  (e) 10,000,000 rows on a LocalCluster of 4 worker processes: wall time and
      the caller's peak resident set (it must finish; no target).
  (f) numpy path on Fortran-ordered x (as DataFrame.to_numpy() gives it):
      the fit's wall time against the same values in C order (target <= 1.2),
      and its high-water growth against the plain Python fit's on the same
      Fortran-ordered x (target <= 1.0).
Each measurement runs in a fresh child process; MALLOC_* settings of the
environment are not passed on.

Run:  python benchmarks/bench_noise_engine.py [--only a,b,c,d,e,f] [--rows N]
          [--dask-rows N] [--cluster-rows N] [--chunk-rows C] [--quick]
--quick runs every part at a small n (a check that the script works).
"""

import argparse
import contextlib
import json
import os
import resource
import subprocess
import sys
import threading
import time
from copy import deepcopy

import numpy as np

PAGE = os.sysconf("SC_PAGE_SIZE")
GIB = 2**30
MIB = 2**20
ROUNDS = 10
LEVELS = 5
COLUMNS = 10
NAMES = [f"f{c}" for c in range(COLUMNS)]
CHANGE = ["f0", "f3", "f7"]
BLOCK = 100_000


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


# ---------------------------------------------------------------- data, models

def numpy_data(n):
    """x and y made block by block, so that no large temporary raises the
    high-water mark before fit."""
    rng = np.random.default_rng(0)
    x = np.empty((n, COLUMNS))
    y = np.empty(n)
    for start in range(0, n, BLOCK):
        block = x[start:start + BLOCK]
        block[...] = rng.normal(size=block.shape)
        y[start:start + BLOCK] = block[:, :4].sum(axis=1) + 0.5 * rng.normal(size=len(block))
    return x, y


def fitted(kind, x, y):
    from sklearn.ensemble import GradientBoostingRegressor
    from sklearn.linear_model import LinearRegression

    rows = slice(0, 20_000)
    if kind == "linear":
        return LinearRegression().fit(x[rows], y[rows])
    return GradientBoostingRegressor(n_estimators=50, random_state=0).fit(x[rows], y[rows])


MODEL_NAMES = {"linear": "LinearRegression", "boosting": "GradientBoostingRegressor"}


# ------------------------------------------------- plain Python implementation

class LiteralRobustness:
    """Robustness construction and fit as plain Python, step by step."""

    def __init__(self, estimator, feature_names=None, round_size=10, std_step=0.1, alpha_step=0.1,
                 change_cols=[], numer_feature_lis=None):
        self.estimator = estimator
        self.round_size = round_size
        self.change_cols = change_cols
        self.std_step = std_step
        if type(feature_names) is list:
            feature_names = np.array(feature_names)
        self.feature_names = feature_names
        self.alpha_step = alpha_step
        self.numer_feature_lis = numer_feature_lis

    def fit(self, x, y):
        from joblib import Parallel, delayed
        import pandas as pd
        from sklearn.base import is_classifier, is_regressor
        from sklearn.metrics import mean_squared_error, roc_auc_score

        from vemra.diagnoser.resilience import ResilienceSingle

        if self.feature_names is None:
            self.feature_names = np.array(["x" + str(c) for c in range(x.shape[1])])
        if is_regressor(self.estimator):
            pred = self.estimator.predict(x).ravel()
            self.score = mean_squared_error
        elif is_classifier(self.estimator):
            pred = self.estimator.predict_proba(x)[:, -1]
            self.score = roc_auc_score
        self.base = self.score(y, pred)
        pos = [np.where(self.feature_names == name)[0][0] for name in self.change_cols]
        self.std_resi_dict = {}
        self.std_resi_p = {}
        test_new_lis = []
        box_ = []
        draw = threading.Lock()

        def cal_robust(i, round_size, std_step, change_col, x, y, estimator, feature_names, alpha_step):
            res_list = []
            res_index = []
            test_tmp = []
            for j in range(round_size):
                # The copy and the deviation touch no generator: only the seed
                # and the draw are held under the lock.
                test_new = deepcopy(x)
                scale = std_step * i * np.std(test_new[:, pos], 0)
                k = len(change_col)
                with draw:
                    np.random.seed(j)
                    perturb_x = np.random.normal(loc=0, scale=scale, size=(x.shape[0], k))
                test_new[:, pos] = x[:, pos] + perturb_x.reshape(-1, k)
                test_tmp.append(test_new)
                resi = ResilienceSingle(estimator=estimator, feature_names=feature_names)
                res_list.extend(resi.fit_for_robust(test_new, y))
                for s in range(1, 11):
                    res_index.append(np.round(s * alpha_step, 8))
            return test_tmp, res_list, resi.p, res_index

        result = Parallel(n_jobs=-1, backend="threading")(
            delayed(cal_robust)(i, self.round_size, self.std_step, self.change_cols, x, y, self.estimator,
                                self.feature_names, self.alpha_step) for i in range(5))
        for i in range(5):
            test_new_lis.extend(result[i][0])
            self.std_resi_dict[np.round(self.std_step * i, 8)] = result[i][1]
            self.std_resi_p[np.round(self.std_step * i, 8)] = result[i][2]
        self.res_index = result[0][3]
        test_new = np.concatenate(test_new_lis, 0)
        if is_regressor(self.estimator):
            pred_new = self.estimator.predict(test_new).ravel()
        elif is_classifier(self.estimator):
            pred_new = self.estimator.predict_proba(test_new)[:, -1]
        m = y.shape[0]
        for i in range(5):
            for j in range(self.round_size):
                b = i * self.round_size + j
                box_.append([self.score(y, pred_new[b * m:(b + 1) * m]), np.round(self.std_step * i, 8)])
        self.res = pd.DataFrame(np.array(box_), columns=["mse", "std"])


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        np.ascontiguousarray(a).view(np.uint8), np.ascontiguousarray(b).view(np.uint8))


def same_state(a, b):
    return a[0] == b[0] and np.array_equal(a[1], b[1]) and a[2:] == b[2:]


def differences(product, literal, state_product, state_literal):
    """What differs between the two fits, besides res."""
    found = []
    if list(product.std_resi_dict) != list(literal.std_resi_dict) or not all(
            same_bits(product.std_resi_dict[key], literal.std_resi_dict[key]) for key in literal.std_resi_dict):
        found.append("std_resi_dict")
    if list(product.std_resi_p) != list(literal.std_resi_p) or not all(
            same_bits(product.std_resi_p[key], literal.std_resi_p[key]) for key in literal.std_resi_p):
        found.append("std_resi_p")
    if not same_bits(product.res_index, literal.res_index):
        found.append("res_index")
    if not same_bits(product.base, literal.base):
        found.append("base")
    if not same_state(state_product, state_literal):
        found.append("generator state")
    return found


# -------------------------------------------------------------- child processes

def child_numpy(n, repeat):
    """(a) and (b): one fit, its high-water growth and wall time, then the
    predict floor timed alone; with repeat > 1, the best of that many fits
    and floors."""
    from vemra.diagnoser.jostlekit import Robustness

    x, y = numpy_data(n)
    model = fitted("linear", x, y)
    # A first fit on a few rows, so that imports and the thread pool are ready.
    Robustness(model, feature_names=NAMES, round_size=ROUNDS, change_cols=CHANGE).fit(x[:1000], y[:1000])
    run = Robustness(model, feature_names=NAMES, round_size=ROUNDS, change_cols=CHANGE)
    before = rss_bytes()
    start = time.perf_counter()
    run.fit(x, y)
    seconds = time.perf_counter() - start
    peak = peak_bytes()
    del run
    for _ in range(repeat - 1):
        run = Robustness(model, feature_names=NAMES, round_size=ROUNDS, change_cols=CHANGE)
        start = time.perf_counter()
        run.fit(x, y)
        seconds = min(seconds, time.perf_counter() - start)
        del run

    # The evaluators predict on 5R distinct copies: here the blocks of the
    # stacked array, so that the cache holds no more than in fit.
    copies = LEVELS * ROUNDS
    stacked = np.empty((copies * n, COLUMNS))
    for b in range(copies):
        stacked[b * n:(b + 1) * n] = x
    model.predict(x[:1000])
    on_n = on_stacked = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        model.predict(x)
        for b in range(copies):
            model.predict(stacked[b * n:(b + 1) * n])
        on_n = min(on_n, time.perf_counter() - start)
        start = time.perf_counter()
        model.predict(stacked)
        on_stacked = min(on_stacked, time.perf_counter() - start)
    return {"before": before, "peak": peak, "seconds": seconds, "x_bytes": x.nbytes,
            "predict_n": on_n, "predict_stacked": on_stacked}


def child_literal(n, kind, repeat):
    """(c): Robustness.fit against LiteralRobustness.fit on the same data."""
    import pandas as pd

    from vemra.diagnoser.jostlekit import Robustness

    x, y = numpy_data(n)
    model = fitted(kind, x, y)
    # A first small fit of each, so that imports and thread pools are ready.
    for cls in (Robustness, LiteralRobustness):
        cls(model, feature_names=NAMES, round_size=ROUNDS, change_cols=CHANGE).fit(x[:2000], y[:2000])
    times = {"product": [], "literal": []}
    for _ in range(repeat):
        fits = {}
        for name, cls in (("product", Robustness), ("literal", LiteralRobustness)):
            run = cls(model, feature_names=NAMES, round_size=ROUNDS, change_cols=CHANGE)
            np.random.seed(12345)
            start = time.perf_counter()
            run.fit(x, y)
            times[name].append(time.perf_counter() - start)
            fits[name] = run, np.random.get_state()
        product, state_product = fits["product"]
        literal, state_literal = fits["literal"]
        assert isinstance(product.res, pd.DataFrame)
        assert list(product.res.columns) == list(literal.res.columns)
        assert product.res.index.equals(literal.res.index)
        assert list(product.res.dtypes) == list(literal.res.dtypes)
        assert same_bits(product.res.to_numpy(), literal.res.to_numpy()), "res differs from the plain Python fit"
        other = differences(product, literal, state_product, state_literal)
        del fits, product, literal, run
    return {"product": min(times["product"]), "literal": min(times["literal"]), "differences": other}


def lazy_data(n, chunk_rows):
    """A Dask x whose blocks are generated where they are computed, and its
    target, computed block by block."""
    import dask.array as da
    from sklearn.linear_model import LinearRegression

    x = da.random.default_rng(0).standard_normal((n, COLUMNS), chunks=(chunk_rows, COLUMNS))
    noise = da.random.default_rng(1).standard_normal(n, chunks=chunk_rows)
    y = (x[:, :4].sum(axis=1) + 0.5 * noise).compute()
    rows = min(n, 20_000)
    head = x[:rows].compute()
    return x, y, LinearRegression().fit(head, y[:rows])


def child_dask(n, chunk_rows, workers, threads):
    """(d) with workers 0 (local threads), (e) with a LocalCluster."""
    import warnings

    import dask

    from vemra.diagnoser.jostlekit import Robustness
    from vemra.diagnoser.scale import DaskEstimator

    cluster = client = None
    if workers:
        import distributed

        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                                           host="127.0.0.1", dashboard_address=None)
        client = distributed.Client(cluster)
        context = contextlib.nullcontext()
    else:
        context = dask.config.set(scheduler="threads")
    with context:
        x, y, model = lazy_data(n, chunk_rows)
        run = Robustness(DaskEstimator(model), feature_names=NAMES, round_size=ROUNDS, change_cols=CHANGE)
        before = rss_bytes()
        start = time.perf_counter()
        run.fit(x, y)
        seconds = time.perf_counter() - start
        peak = peak_bytes()
    if client is not None:
        client.close()
        cluster.close()
    return {"before": before, "peak": peak, "seconds": seconds}


def child_order(n, order, literal, repeat):
    """(f): one fit on x in `order`, by Robustness.fit or the plain Python fit:
    high-water growth of the first, best wall time of `repeat`."""
    from vemra.diagnoser.jostlekit import Robustness

    x, y = numpy_data(n)
    if order == "F":
        x = np.asfortranarray(x)
    model = fitted("linear", x, y)
    cls = LiteralRobustness if literal else Robustness
    cls(model, feature_names=NAMES, round_size=ROUNDS, change_cols=CHANGE).fit(x[:1000], y[:1000])
    seconds = float("inf")
    before = rss_bytes()
    peak = None
    for _ in range(repeat):
        run = cls(model, feature_names=NAMES, round_size=ROUNDS, change_cols=CHANGE)
        start = time.perf_counter()
        run.fit(x, y)
        seconds = min(seconds, time.perf_counter() - start)
        peak = peak_bytes() if peak is None else peak
        del run
    return {"before": before, "peak": peak, "seconds": seconds}


CHILDREN = {"numpy": child_numpy, "literal": child_literal, "dask": child_dask, "order": child_order}


def measure(name, **kwargs):
    env = {key: value for key, value in os.environ.items() if not key.startswith("MALLOC_")}
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps([name, kwargs])],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        tail = "\n".join(out.stderr.strip().splitlines()[-15:])
        raise RuntimeError(f"child {name} {kwargs} failed (exit {out.returncode}):\n{tail}")
    return json.loads(out.stdout.strip().splitlines()[-1])


# ----------------------------------------------------------------------- parts

def part_ab(n, parts, repeat):
    r = measure("numpy", n=n, repeat=repeat)
    copies = LEVELS * ROUNDS
    if "a" in parts:
        bound = copies * r["x_bytes"] + copies * n * 8
        growth = r["peak"] - r["before"]
        print(f"(a) numpy path, n = {n:,} x {COLUMNS} float64 (|x| = {r['x_bytes'] / MIB:.1f} MiB), R = {ROUNDS}, "
              f"{len(CHANGE)} perturbed, LinearRegression")
        print(f"    high-water growth in fit {growth / MIB:8.1f} MiB / (5R|x| + 5R*n*8 = {bound / MIB:.1f} MiB)"
              f" = {growth / bound:5.2f}   target <= 1.10")
    if "b" in parts:
        floor = r["predict_n"] + r["predict_stacked"]
        best = f", best of {repeat}" if repeat > 1 else ""
        print(f"(b) same run{best}: fit {r['seconds']:7.3f} s; predict floor {floor:7.3f} s = {copies + 1} x "
              f"predict on n rows {r['predict_n']:.3f} s + predict on {copies}n rows {r['predict_stacked']:.3f} s")
        print(f"    fit / predict floor = {r['seconds'] / floor:5.2f}   target <= 1.6")


def part_c(n, repeat):
    print(f"(c) plain Python fit against Robustness.fit, n = {n:,} x {COLUMNS}, R = {ROUNDS}, {len(CHANGE)} perturbed"
          f" (best of {repeat})")
    for kind, target in (("linear", "target >= 3"), ("boosting", "no target: the model dominates")):
        r = measure("literal", n=n, kind=kind, repeat=repeat)
        others = ", ".join(r["differences"]) if r["differences"] else "none"
        print(f"    {MODEL_NAMES[kind]:26s} res bitwise equal; plain Python {r['literal']:7.3f} s, "
              f"Robustness.fit {r['product']:7.3f} s")
        print(f"    {'':26s} speed ratio x{r['literal'] / r['product']:5.2f}   {target}"
              f"   (other attributes or generator state that differ: {others})")


def part_d(n, chunk_rows):
    r = measure("dask", n=n, chunk_rows=chunk_rows, workers=0, threads=0)
    growth = r["peak"] - r["before"]
    print(f"(d) Dask path, local threads, lazy x of {n:,} x {COLUMNS} float64 ({n * COLUMNS * 8 / GIB:.2f} GiB) in "
          f"blocks of {chunk_rows:,} rows, default malloc")
    print(f"    caller growth in fit {growth / GIB:6.3f} GiB (peak {r['peak'] / GIB:.3f} GiB)   "
          f"{r['seconds']:7.1f} s   target <= 1.5 GiB")


def part_e(n, chunk_rows, workers, threads):
    r = measure("dask", n=n, chunk_rows=chunk_rows, workers=workers, threads=threads)
    print(f"(e) Dask path, LocalCluster of {workers} worker processes x {threads} thread(s), lazy x of {n:,} x "
          f"{COLUMNS} float64 ({n * COLUMNS * 8 / GIB:.2f} GiB) in blocks of {chunk_rows:,} rows")
    print(f"    finished: wall time {r['seconds']:7.1f} s, caller peak {r['peak'] / GIB:6.3f} GiB "
          f"(growth in fit {(r['peak'] - r['before']) / GIB:.3f} GiB)   no target")


def part_f(n, repeat):
    c = measure("order", n=n, order="C", literal=False, repeat=repeat)
    f = measure("order", n=n, order="F", literal=False, repeat=repeat)
    plain = measure("order", n=n, order="F", literal=True, repeat=1)
    growth, plain_growth = f["peak"] - f["before"], plain["peak"] - plain["before"]
    print(f"(f) numpy path, Fortran-ordered x of {n:,} x {COLUMNS} float64, R = {ROUNDS}, {len(CHANGE)} perturbed, "
          f"LinearRegression (best of {repeat})")
    print(f"    fit on Fortran order {f['seconds']:7.3f} s / on C order {c['seconds']:7.3f} s = "
          f"{f['seconds'] / c['seconds']:5.2f}   target <= 1.2")
    print(f"    high-water growth {growth / MIB:8.1f} MiB / plain Python fit's {plain_growth / MIB:8.1f} MiB = "
          f"{growth / plain_growth:5.2f}   target <= 1.0")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", default="a,b,c,d,e,f", help="comma-separated parts to run (default all)")
    parser.add_argument("--rows", type=int, help="n of (a), (b), (c), (f) (default 200,000)")
    parser.add_argument("--dask-rows", type=int, help="n of (d) (default 4,000,000)")
    parser.add_argument("--cluster-rows", type=int, help="n of (e) (default 10,000,000)")
    parser.add_argument("--chunk-rows", type=int, help="rows per Dask block (default 250,000)")
    parser.add_argument("--workers", type=int, default=4, help="worker processes of (e)")
    parser.add_argument("--threads-per-worker", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=1,
                        help="timed fits and floors in (b), fits per implementation in (c); best taken")
    parser.add_argument("--quick", action="store_true", help="small n everywhere, to check the script")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        name, kwargs = json.loads(args.child)
        print(json.dumps(CHILDREN[name](**kwargs)))
        return
    small = args.quick
    rows = args.rows or (20_000 if small else 200_000)
    dask_rows = args.dask_rows or (100_000 if small else 4_000_000)
    cluster_rows = args.cluster_rows or (100_000 if small else 10_000_000)
    chunk_rows = args.chunk_rows or (25_000 if small else 250_000)
    parts = {p.strip() for p in args.only.split(",") if p.strip()}
    unknown = parts - set("abcdef")
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")
    failed = []
    steps = (("ab", lambda: part_ab(rows, parts, args.repeat)), ("c", lambda: part_c(rows, args.repeat)),
             ("d", lambda: part_d(dask_rows, chunk_rows)),
             ("e", lambda: part_e(cluster_rows, chunk_rows, args.workers, args.threads_per_worker)),
             ("f", lambda: part_f(rows, args.repeat)))
    for names, step in steps:
        if parts & set(names):
            try:
                step()
            except RuntimeError as error:
                failed.append(names)
                print(f"({names}) FAILED: {error}")
            sys.stdout.flush()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
