"""Memory stays flat over repeated calls, failing ones included.

Each loop runs in a fresh child process (memory_loop.py); the long version
is scripts/memory.py.
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest

LOOP = Path(__file__).with_name("memory_loop.py")


@pytest.mark.parametrize("workload, warmup, rounds", [("calls", 10, 60), ("figures", 25, 20)])
def test_memory_is_flat_after_warm_up(workload, warmup, rounds):
    proc = subprocess.run([sys.executable, str(LOOP), workload, str(warmup), str(rounds)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    first, _, last = json.loads(proc.stdout)
    for key in ("rss", "blocks", "objects"):
        assert last[key] <= first[key] * 1.05, (key, first, last)
