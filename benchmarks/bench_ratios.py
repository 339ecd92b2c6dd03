"""Every ratio of the thread, cost and response benchmarks, in one run.

Runs bench_threads.py ((a) noise_sensitivity against permutation_importance
at n_jobs=4 and LinearRegression's n_jobs=4 speed-up, (b) LinearRegression at
n_jobs=1), bench_costs.py ((c) noise_robustness's CPU against its 51
predictions, (d) the report against the time inside predict, (e) peak memory
at n_jobs=4) and bench_responses.py ((f) one response call per copy on a
HistGradientBoostingClassifier) one after the other on this machine, the
models' own threads at 1, and prints their lines, then the ratios alone.

Run:  python benchmarks/bench_ratios.py [--quick] [--parts abcdef] [--rounds N]
      (--quick shrinks every size tenfold, for a check run)
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def run(script, *args):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, os.path.join(HERE, script), *args], capture_output=True, text=True, env=env)
    if out.returncode:
        raise SystemExit(out.stderr)
    return out.stdout.splitlines()


def responses_as_f(lines):
    """bench_responses.py names its parts (a)-(c); here they are (f)."""
    return [re.sub(r"^\(([abc])\)", lambda m: f"(f.{'abc'.index(m.group(1)) + 1})", line) for line in lines]


def figures(line):
    """The ratios a line gives: 'ratio X', 'speed-up X', 'X x', 'growth X MB'."""
    found = re.findall(r"(?:ratio|speed-up) (\d+\.\d+)|: (\d+\.\d+) x|growth (\d+) MB", line)
    return [next(v for v in group if v) for group in found]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--parts", default="abcdef")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    quick = ["--quick"] if args.quick else []
    lines = []
    threads = "".join(p for p in "ab" if p in args.parts)
    if threads:
        lines += run("bench_threads.py", "--parts", threads, "--rounds", str(args.rounds), *quick)
    costs = "".join(p for p in "cde" if p in args.parts)
    if costs:
        lines += run("bench_costs.py", "--parts", costs, *quick)
    if "f" in args.parts:
        lines += responses_as_f(run("bench_responses.py", *quick))
    print("\n".join(lines))
    print("\nThe ratios of this run (memory in MB):")
    for line in lines:
        got = figures(line)
        if got:
            print(f"    {line.split(':')[0].strip()[:70]:70s} {' '.join(got)}")


if __name__ == "__main__":
    main()
