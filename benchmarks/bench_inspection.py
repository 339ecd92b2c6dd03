"""Module inspection against the tools its users already run, in one run.

(a) noise_sensitivity over all 10 features of 200,000 x 10 float64, n_repeats=10,
    against sklearn.inspection.permutation_importance with the same n_repeats,
    n_jobs and scorer (r2), for LinearRegression and
    RandomForestRegressor(n_estimators=50), n_jobs 1 and 4: wall time and peak
    memory growth of each. Targets: n_jobs=1 no slower for either model; n_jobs=4
    at least 2x faster for LinearRegression; memory growth no more than the peer's.
(b) noise_robustness, one LinearRegression, all features, 5 levels x 10 repeats,
    200,000 x 10, n_jobs=1, against the reference work timed alone in this run:
    the model's 51 predictions of n rows plus the 50 noisy copies made with numpy
    alone (one standard_normal draw of n x k per repeat, shared by the levels,
    then np.copyto and the scaled add per copy). Target: call <= 0.8 x reference.
(c) noise_robustness at 10,000,000 x 10 float64 (800 MB), LinearRegression,
    n_jobs=4: peak RSS growth <= 5 x |X|.
(d) determinism: bitwise equal results for n_jobs 1, 2 and 8, and numpy's global
    generator untouched.

Every measurement of (a) and (c) runs in a fresh child process, which reports the
wall time of the call and the peak growth of the resident set of its process
tree (itself and any worker processes) over the set just before the call,
sampled every 5 ms, together with its own ru_maxrss growth.

Run:  python benchmarks/bench_inspection.py [--quick] [--parts abcd] [--models LinearRegression,...]
      (--quick shrinks every size tenfold, and (c) a hundredfold, for a check run)
"""

import argparse
import json
import resource
import subprocess
import sys
import threading
import time

import numpy as np

FEATURES = 10
LEVELS = (0.0, 0.1, 0.2, 0.3, 0.4)
REPEATS = 10


def data(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, FEATURES))
    y = x @ np.linspace(1.0, 0.1, FEATURES) + 0.3 * rng.normal(size=n)
    return x, y


def model(name, x, y):
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.linear_model import LinearRegression

    if name == "LinearRegression":
        return LinearRegression().fit(x, y)
    fit_rows = min(len(x), 20_000)
    return RandomForestRegressor(n_estimators=50, random_state=0).fit(x[:fit_rows], y[:fit_rows])


class TreeMemory:
    """Peak resident set of this process and its descendants, sampled in a thread."""

    def __init__(self, interval=0.005):
        import psutil

        self.process = psutil.Process()
        self.interval = interval
        self.peak = self.base = self.rss()
        self.running = True
        self.thread = threading.Thread(target=self.sample, daemon=True)

    def rss(self):
        total = self.process.memory_info().rss
        for child in self.process.children(recursive=True):
            try:
                total += child.memory_info().rss
            except Exception:
                pass
        return total

    def sample(self):
        while self.running:
            self.peak = max(self.peak, self.rss())
            time.sleep(self.interval)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.peak = max(self.peak, self.rss())


def child(args):
    """One measured call; prints its time and memory growth as JSON."""
    from sklearn.inspection import permutation_importance

    from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity

    x, y = data(args.rows)
    estimator = model(args.model, x, y)
    if args.child == "permutation_importance":
        def call():
            return permutation_importance(estimator, x, y, scoring="r2", n_repeats=REPEATS,
                                          n_jobs=args.n_jobs, random_state=0)
    elif args.child == "noise_sensitivity":
        def call():
            return noise_sensitivity(estimator, x, y, scoring="r2", n_repeats=REPEATS,
                                     n_jobs=args.n_jobs, random_state=0)
    else:
        def call():
            return noise_robustness(estimator, x, y, noise_levels=LEVELS, n_repeats=REPEATS,
                                    scoring="r2", n_jobs=args.n_jobs, random_state=0)
    maxrss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    with TreeMemory() as memory:
        start = time.perf_counter()
        call()
        seconds = time.perf_counter() - start
    maxrss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "growth": memory.peak - memory.base,
                      "maxrss_growth": maxrss_after - max(maxrss_before, memory.base),
                      "x_bytes": x.nbytes}))


def measure(tool, model_name, rows, n_jobs):
    out = subprocess.run([sys.executable, __file__, "--child", tool, "--model", model_name,
                          "--rows", str(rows), "--n-jobs", str(n_jobs)],
                         capture_output=True, text=True)
    if out.returncode:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def mb(n):
    return f"{n / 2**20:8.1f} MB"


def part_a(rows, models):
    print(f"(a) noise_sensitivity vs permutation_importance: {rows:,} x {FEATURES} float64, all features, "
          f"n_repeats={REPEATS}, scoring='r2'")
    for model_name in models:
        for n_jobs in (1, 4):
            ours = measure("noise_sensitivity", model_name, rows, n_jobs)
            peer = measure("permutation_importance", model_name, rows, n_jobs)
            print(f"    {model_name:22s} n_jobs={n_jobs}  noise_sensitivity {ours['seconds']:7.2f} s "
                  f"growth {mb(ours['growth'])}   permutation_importance {peer['seconds']:7.2f} s "
                  f"growth {mb(peer['growth'])}   time ratio x{ours['seconds'] / peer['seconds']:5.2f} "
                  f"(peer / ours x{peer['seconds'] / ours['seconds']:5.2f})   memory ratio "
                  f"x{ours['growth'] / max(peer['growth'], 1):5.2f}")


def part_b(rows):
    from sklearn.linear_model import LinearRegression

    from vemra.diagnoser.inspection import noise_robustness

    x, y = data(rows)
    estimator = LinearRegression().fit(x, y)
    std = x.std(axis=0)

    def reference():
        rng = np.random.default_rng(0)
        buffer = np.empty_like(x)
        estimator.predict(x)
        for _ in range(REPEATS):
            draw = rng.standard_normal((rows, FEATURES))
            for level in LEVELS:
                np.copyto(buffer, x)
                buffer += draw * (level * std)
                estimator.predict(buffer)

    def call():
        noise_robustness(estimator, x, y, noise_levels=LEVELS, n_repeats=REPEATS, scoring="r2", n_jobs=1,
                         random_state=0)

    def timed(fn):
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start

    call()  # warm up both
    reference()
    # The two alternate, so that a change in the machine's load reaches both.
    rounds = [(timed(reference), timed(call)) for _ in range(7)]
    ref, ours = min(r for r, _ in rounds), min(c for _, c in rounds)
    print(f"(b) noise_robustness vs the reference work: {rows:,} x {FEATURES}, LinearRegression, all features, "
          f"{len(LEVELS)} levels x {REPEATS} repeats, n_jobs=1 (best of 7, alternating)")
    print(f"    call {ours:6.3f} s   reference (51 predictions + 50 numpy copies) {ref:6.3f} s   "
          f"call / reference x{ours / ref:5.2f}   (target <= 0.80)")


def part_c(rows):
    r = measure("noise_robustness", "LinearRegression", rows, 4)
    print(f"(c) noise_robustness at {rows:,} x {FEATURES} float64 (|X| = {mb(r['x_bytes']).strip()}), "
          f"LinearRegression, n_jobs=4, {len(LEVELS)} levels x {REPEATS} repeats")
    print(f"    {r['seconds']:7.2f} s   peak RSS growth {mb(r['growth'])} = x{r['growth'] / r['x_bytes']:5.2f} |X| "
          f"(ru_maxrss growth x{r['maxrss_growth'] / r['x_bytes']:5.2f} |X|)   (target <= 5)")


def part_d(rows):
    from sklearn.linear_model import LinearRegression

    from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity

    x, y = data(rows)
    estimator = LinearRegression().fit(x, y)
    np.random.seed(12345)
    state = np.random.get_state()
    robust, sensitive = {}, {}
    for n_jobs in (1, 2, 8):
        res = noise_robustness(estimator, x, y, n_repeats=REPEATS, scoring=["r2", "neg_mean_absolute_error"],
                               n_jobs=n_jobs, random_state=0)
        arrays = [table["LinearRegression"][scorer] for table in (res.scores, res.worst_scores)
                  for scorer in ("r2", "neg_mean_absolute_error")]
        robust[n_jobs] = b"".join(np.ascontiguousarray(a).tobytes() for a in arrays)
        sens = noise_sensitivity(estimator, x, y, n_repeats=REPEATS, n_jobs=n_jobs, random_state=0)
        sensitive[n_jobs] = sens.importances.tobytes()
    after = np.random.get_state()
    untouched = all(np.array_equal(a, b) if isinstance(a, np.ndarray) else a == b for a, b in zip(state, after))
    same = all(robust[j] == robust[1] for j in robust) and all(sensitive[j] == sensitive[1] for j in sensitive)
    print(f"(d) determinism at {rows:,} x {FEATURES}: noise_robustness and noise_sensitivity bitwise equal for "
          f"n_jobs 1, 2, 8: {same}; numpy's global generator untouched: {untouched}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--parts", default="abcd", help="the parts to run, in this order")
    parser.add_argument("--models", default="LinearRegression,RandomForestRegressor", help="the models of (a)")
    parser.add_argument("--child", choices=["noise_sensitivity", "permutation_importance", "noise_robustness"])
    parser.add_argument("--model", default="LinearRegression")
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--n-jobs", type=int, default=1)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    rows = 20_000 if args.quick else 200_000
    large = 100_000 if args.quick else 10_000_000
    parts = {"a": lambda: part_a(rows, args.models.split(",")), "b": lambda: part_b(rows),
             "c": lambda: part_c(large), "d": lambda: part_d(rows)}
    for part in args.parts:  # in the order given
        parts[part]()
        sys.stdout.flush()


if __name__ == "__main__":
    main()
