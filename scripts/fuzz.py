"""Long fuzzing profile: random calls against the whole public surface.

    python scripts/fuzz.py [CALLS] [PROCESSES]

Runs at least CALLS (default 100000) random calls in child processes of
2000 calls each, PROCESSES (default: the cores this process may run on) at a time, each
child with its own seed. A call passes when it returns or raises and the
valid calls made after it still give their known results; a child that
crashes, prints, hangs or fails that check counts its last call as failed,
and the call is shown. Ends with the line "N passed, M failed".
"""

import os
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import fuzzing  # noqa: E402

CHUNK = 2000


def chunk(seed, folder):
    log = os.path.join(folder, f"fuzz-{seed}.log")
    status, output, lines = fuzzing.run_profile(seed, CHUNK, log, timeout=1800)
    calls = [line for line in lines if line[:1].isdigit() and not line.endswith(" check")]
    done = sum(1 for _ in {line.split(" ", 1)[0] for line in calls})
    if status == 0 and output == "" and lines and lines[-1].startswith("calls "):
        return int(lines[-1].split()[1]), 0, None
    last = calls[-1] if calls else "(before the first call)"
    marks = ("runtime error", "ERROR:", "Fatal Python error", "Error", "assert")
    found = [line for line in output.splitlines() if any(m in line for m in marks)]
    detail = "\n".join(found[:5]) or output[-2000:]
    return max(done - 1, 0), 1, f"seed {seed}: status {status}, last call: {last}\n{detail}"


def main():
    target = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    processes = int(sys.argv[2]) if len(sys.argv) > 2 else len(os.sched_getaffinity(0))
    passed = failed = 0
    seed = 0
    with tempfile.TemporaryDirectory() as folder, ThreadPoolExecutor(processes) as pool:
        while passed + failed < target:
            batch = max(1, min(processes, -(-(target - passed - failed) // CHUNK)))
            for ok, bad, report in pool.map(lambda s: chunk(s, folder),
                                             range(seed, seed + batch)):
                passed += ok
                failed += bad
                if report:
                    print(report, flush=True)
            seed += batch
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
