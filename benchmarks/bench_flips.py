"""The cost of the flip levels: noise_robustness counting, for every sample
and noise level, the repeats that change its predicted label, against the
same call with the counting switched off (the module's _COUNT_FLIPS).

Prints, measured in this one run on the same data and seed:
  (c) wall time with the flip levels / without them (target <= 1.05), for a
      classifier (LogisticRegression, accuracy) and a regressor (Ridge, r2),
      n_jobs=1, the models' own threads at 1.

Each timing is one call in a fresh process (the data made and the model fitted
there first, the same in both), the two kinds taken in turns and the best of
--rounds kept: within one process a call runs faster or slower depending on
the large arrays the call before it freed (the allocator then serves the next
ones from memory it has already mapped or not), which would time the order of
the calls rather than the counting.

Run:  python benchmarks/bench_flips.py [--rows N] [--repeats R] [--rounds K]
"""

import argparse
import os
import subprocess
import sys
import time

# The models' own threads at 1 in every BLAS the process loads, before any
# of them starts its threads.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

MODELS = ("LogisticRegression", "Ridge")


def data(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 10))
    w = rng.normal(size=10)
    score = x @ w
    labels = (score + rng.normal(scale=1.0, size=rows) > 0).astype(np.int64)
    target = score + rng.normal(scale=0.5, size=rows)
    return x, labels, target


def child(model_name, counts, rows, repeats):
    """One timed call in this process: prints its seconds and the share of
    samples that flip at some level."""
    from sklearn.linear_model import LogisticRegression, Ridge

    import vemra.diagnoser.inspection as inspection

    x, labels, target = data(rows)
    y = labels if model_name == "LogisticRegression" else target
    model = (LogisticRegression() if model_name == "LogisticRegression" else Ridge()).fit(x, y)
    inspection._COUNT_FLIPS = counts
    start = time.perf_counter()
    result = inspection.noise_robustness(model, x, y, n_repeats=repeats, n_jobs=1, random_state=0)
    elapsed = time.perf_counter() - start
    levels = result.flip_levels[model_name] if counts else np.array([np.nan])
    print(f"{elapsed!r} {float(np.isfinite(levels).mean())!r}")


def timed(model_name, counts, args):
    out = subprocess.run([sys.executable, __file__, "--child", model_name, str(int(counts)), "--rows", str(args.rows),
                          "--repeats", str(args.repeats)], check=True, capture_output=True, text=True).stdout
    seconds, flipping = out.split()
    return float(seconds), float(flipping)


def measure(model_name, args):
    best = {True: np.inf, False: np.inf}
    for _ in range(args.rounds):
        for counts in (False, True):
            seconds, flipping = timed(model_name, counts, args)
            best[counts] = min(best[counts], seconds)
            share = flipping if counts else None
    ratio = best[True] / best[False]
    print(f"(c) {model_name}: with flip levels {best[True]:.3f} s, without {best[False]:.3f} s, "
          f"ratio {ratio:.3f} (target <= 1.05); samples that flip at some level: {share:.3f}", flush=True)
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=10)  # noise_robustness's own default
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child", nargs=2, metavar=("MODEL", "COUNTS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1] == "1", args.rows, args.repeats)
        return
    print(f"{args.rows} rows x 10, 5 noise levels x {args.repeats} repeats, n_jobs=1, models' own threads at 1, "
          f"best of {args.rounds} fresh processes each", flush=True)
    for model_name in MODELS:
        measure(model_name, args)


if __name__ == "__main__":
    main()
