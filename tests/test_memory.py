"""Memory stays flat over repeated calls, failing ones included.

Each loop runs in a fresh child process (memory_loop.py); the long version
is scripts/memory.py.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

LOOP = Path(__file__).with_name("memory_loop.py")
# Under AddressSanitizer freed memory waits in quarantine and Python objects
# bypass the interpreter's allocator: only the object count is meaningful.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
KEYS = ("objects",) if SANITIZED else ("rss", "blocks", "objects")


@pytest.mark.parametrize("workload, warmup, rounds", [("calls", 10, 60), ("figures", 25, 20)])
def test_memory_is_flat_after_warm_up(workload, warmup, rounds):
    proc = subprocess.run([sys.executable, str(LOOP), workload, str(warmup), str(rounds)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    # The floors of the two halves: a single reading after the warm-up may
    # sit anywhere in the swing of the plotting libraries' caches.
    _, first, last = json.loads(proc.stdout)
    for key in KEYS:
        assert last[key] <= first[key] * 1.05, (key, first, last)
