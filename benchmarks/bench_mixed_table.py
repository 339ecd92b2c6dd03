"""noise_robustness on a mixed table, against the same work done by hand.

(a) A table of 1,000,000 rows: 6 numeric columns, 3 string or category
    columns of 5 to 50 levels and 1 bool, the model a Pipeline
    (ColumnTransformer: StandardScaler and one-hot encoding) +
    LogisticRegression, n_jobs=1, scoring="accuracy". By hand: for each repeat
    and level, a copy made column by column with numpy and pandas (Gaussian
    noise on the numeric columns, each other cell swapped with probability =
    level to another category drawn from the observed frequencies), one
    predict and one accuracy per copy (the model calls noise_robustness
    makes: its worst fractions are ranked from the same predict), and once
    more with a predict_proba per copy too. Prints the times, the ratios
    (target <= 1.0), and the peak growth of the resident memory during each
    job, each in a fresh process, against the frame's memory
    (df.memory_usage(deep=True).sum(); target <= 3).
(b) Numeric-only data with the default kind: every copy the model gets is,
    byte for byte, the copy regenerated with the README's recipe (which
    gives the landed main's copies), for three seeds and n_jobs 1, 2 and 8.

Run:  python benchmarks/bench_mixed_table.py [--rows N] [--repeats R]
"""

import argparse
import time

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import accuracy_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from vemra.diagnoser.inspection import noise_robustness

LEVELS = (0.0, 0.1, 0.2)
NUMERIC = [f"n{i}" for i in range(6)]
OTHERS = ["city", "plan", "shop", "member"]


def table(n, rng):
    df = pd.DataFrame({name: rng.normal(size=n) * (i + 1) for i, name in enumerate(NUMERIC)})
    df["city"] = pd.Categorical(rng.choice([f"c{i}" for i in range(50)], n))
    df["plan"] = rng.choice([f"p{i}" for i in range(5)], n)
    df["shop"] = pd.Categorical(rng.choice([f"s{i}" for i in range(12)], n))
    df["member"] = rng.random(n) < 0.3
    logit = df["n0"] - 0.5 * df["n1"] + (df["plan"] == "p2") + df["member"] - 0.3 * (df["city"].cat.codes % 3)
    return df, (logit + rng.normal(size=n) > 0).to_numpy()


def model_for(df, y):
    pre = ColumnTransformer([("num", StandardScaler(), NUMERIC),
                             ("cat", OneHotEncoder(handle_unknown="ignore"), OTHERS)])
    return make_pipeline(pre, LogisticRegression(max_iter=200)).fit(df.iloc[:100_000], y[:100_000])


def swapped(values, level, rng):
    """Each cell, with probability = level, another category drawn from the
    observed frequencies (drawn again where it came out as the cell's own)."""
    codes, uniques = pd.factorize(values)
    freq = np.bincount(codes) / len(codes)
    hit = np.flatnonzero(rng.random(len(codes)) < level)
    new = rng.choice(len(uniques), size=len(hit), p=freq)
    same = new == codes[hit]
    while same.any():
        new[same] = rng.choice(len(uniques), size=int(same.sum()), p=freq)
        same = new == codes[hit]
    out = codes.copy()
    out[hit] = new
    return values.array.take(first_rows(codes, len(uniques))[out])


def first_rows(codes, k):
    rows = np.empty(k, np.intp)
    rows[codes[::-1]] = np.arange(len(codes))[::-1]
    return rows


def by_hand(model, df, y, repeats, proba):
    rng = np.random.default_rng(0)
    sd = df[NUMERIC].std(ddof=0)
    scores, losses = [accuracy_score(y, model.predict(df))], []
    if proba:
        model.predict_proba(df)
    for _ in range(repeats):
        for level in LEVELS:
            copy = df.copy()
            for name in NUMERIC:
                copy[name] = df[name].to_numpy() + level * sd[name] * rng.standard_normal(len(df))
            for name in OTHERS:
                copy[name] = swapped(df[name], level, rng)
            scores.append(accuracy_score(y, model.predict(copy)))
            if proba:
                losses.append(log_loss_per_sample(y, model.predict_proba(copy)))
    return scores


def log_loss_per_sample(y, proba):
    """The loss that ranks the worst-served samples, as noise_robustness takes it."""
    p = np.clip(proba[np.arange(len(y)), y.astype(int)], np.finfo(proba.dtype).eps, 1.0)
    return -np.log(p)


def rss():
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["VmHWM"].split()[0]) * 1024


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def timed(fn):
    reset_peak()
    before, _ = rss()
    start = time.perf_counter()
    fn()
    elapsed = time.perf_counter() - start
    return elapsed, rss()[1] - before


def jobs(model, df, y, repeats):
    """The measured jobs by name: ours, the two hand loops and the model alone."""
    return {
        "ours": lambda: noise_robustness(model, df, y, noise_levels=LEVELS, n_repeats=repeats, n_jobs=1,
                                         scoring="accuracy", random_state=0),
        "both": lambda: by_hand(model, df, y, repeats, proba=True),
        "only": lambda: by_hand(model, df, y, repeats, proba=False),
        "model": lambda: (model.predict(df), model.predict_proba(df)),
        "predict": lambda: model.predict(df),
    }


def setup(n):
    df, y = table(n, np.random.default_rng(1))
    return df, y, model_for(df, y)


def peak_of(name, n, repeats):
    """Peak growth of the resident memory (bytes) of one job, in a fresh
    process: a process that ran the other jobs keeps their heap, and its
    peaks would depend on the order of the jobs."""
    df, y, model = setup(n)
    small = setup(1000)
    jobs(small[2], small[0], small[1], 1)[name]()  # warm: imports and the native tables
    return timed(jobs(model, df, y, repeats)[name])[1]


def peaks(n, repeats):
    import concurrent.futures
    import multiprocessing

    context = multiprocessing.get_context("spawn")
    out = {}
    for name in ("ours", "both", "only", "model", "predict"):
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
            out[name] = pool.submit(peak_of, name, n, repeats).result()
    return out


def measure_a(n, repeats):
    df, y, model = setup(n)
    frame_bytes = df.memory_usage(deep=True).sum()
    run = jobs(model, df, y, repeats)
    run["ours"]()  # warm: imports and the native tables
    only_time = timed(run["only"])[0]
    both_time = timed(run["both"])[0]
    our_time = timed(run["ours"])[0]
    peak = {name: value / frame_bytes for name, value in peaks(n, repeats).items()}
    print(f"(a) {n:,} rows: 6 numeric, city (50 levels, category), plan (5, str), shop (12, category), member (bool); "
          f"{repeats} repeats x {len(LEVELS)} levels, n_jobs=1; frame {frame_bytes / 2**20:.0f} MiB "
          f"(df.memory_usage(deep=True).sum())")
    print(f"    noise_robustness {our_time:7.2f} s (one predict per copy, for the accuracy and the worst fractions)")
    print(f"    by hand, the same model calls (predict)  {only_time:7.2f} s   ratio x{our_time / only_time:5.2f} "
          f"(target <= 1.0)")
    print(f"    by hand, predict and predict_proba       {both_time:7.2f} s   ratio x{our_time / both_time:5.2f}")
    print(f"    peak growth of the resident memory against the frame, each job in a fresh process: "
          f"noise_robustness x{peak['ours']:4.2f} (target <= 3), by hand x{peak['only']:4.2f} (same calls), "
          f"x{peak['both']:4.2f} (with predict_proba); the model alone on the clean frame: its predict "
          f"x{peak['predict']:4.2f}, its predict and predict_proba x{peak['model']:4.2f}")


class Keep(RegressorMixin, BaseEstimator):
    def fit(self, x, y):
        self.model_ = LinearRegression().fit(x, y)
        self.seen_ = []
        return self

    def predict(self, x):
        self.seen_.append(np.array(x).tobytes())
        return self.model_.predict(x)


def recipe_copy(x, seed, r, level):
    blocks = []
    for b, start in enumerate(range(0, len(x), 65536)):
        seq = np.random.SeedSequence(seed, spawn_key=(r, b))
        blocks.append(np.random.Generator(np.random.PCG64(seq)).standard_normal((min(65536, len(x) - start), x.shape[1])))
    z = np.concatenate(blocks)
    cols = list(range(x.shape[1]))
    sd = np.nanstd(np.where(np.isinf(x[:, cols]), np.nan, x[:, cols]), axis=0)
    return (x + (0.0 + (level * sd) * z)).tobytes()


def measure_b():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(70_000, 5))
    y = x @ [1.0, -2.0, 0.5, 0.0, 3.0] + rng.normal(size=len(x))
    print("(b) numeric-only, 70,000 rows x 5 (two blocks), 3 repeats x 3 levels: copies equal to the recipe's")
    for seed in (0, 1, 2):
        equal = []
        for n_jobs in (1, 2, 8):
            model = Keep().fit(x, y)
            noise_robustness(model, x, y, noise_levels=LEVELS, n_repeats=3, n_jobs=n_jobs, random_state=seed)
            expected = {recipe_copy(x, seed, r, level) for r in range(3) for level in LEVELS}
            equal.append(set(model.seen_[1:]) == expected)
        print(f"    seed {seed}: n_jobs 1, 2, 8 bitwise equal: {equal}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()
    measure_a(args.rows, args.repeats)
    measure_b()


if __name__ == "__main__":
    main()
