"""Long memory check: 1000 rounds of small fits, diagnoses, residual results
and failing calls, and of figures drawn and closed, each in a fresh process.
Prints the growth from the first half of the rounds after the warm-up to the
second (the least reading of each) of the resident set size, of the
interpreter's allocated blocks and of the objects the garbage collector
tracks, and fails when one grows by more than 5 %.

    python scripts/memory.py [ROUNDS]
"""

import json
import subprocess
import sys
from pathlib import Path

LOOP = Path(__file__).resolve().parent.parent / "tests" / "memory_loop.py"


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    worst = 0.0
    # The two loops run side by side, each in its own process.
    loops = {workload: subprocess.Popen([sys.executable, str(LOOP), workload, str(warmup), str(rounds)],
                                        stdout=subprocess.PIPE, text=True)
             for workload, warmup in [("calls", 50), ("figures", 50)]}
    for workload, loop in loops.items():
        out, _ = loop.communicate()
        if loop.returncode:
            raise subprocess.CalledProcessError(loop.returncode, loop.args, out)
        marks = json.loads(out)
        # Growth from the first half's floor to the second's: a single reading
        # after the warm-up may sit anywhere in the swing of the caches.
        warm, half, last = marks
        for key in ("rss", "blocks", "objects"):
            growth = last[key] / half[key] - 1
            worst = max(worst, growth)
            print(f"{workload:8s} {key:8s} after warm-up {warm[key]:>12,d}  "
                  f"first {rounds // 2:>5d} {half[key]:>12,d}  next {rounds // 2:>5d} "
                  f"{last[key]:>12,d}  growth {growth:+.2%}")
    print(f"largest growth {worst:+.2%} (limit +5.00%)")
    return 0 if worst <= 0.05 else 1


if __name__ == "__main__":
    sys.exit(main())
