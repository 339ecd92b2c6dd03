"""The replaying bit generator of the native normal draws, against numpy's
PCG64 through its own bit generator interface (ctypes)."""

import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

NATIVE = Path(__file__).resolve().parent.parent / "native"
DRIVER = Path(__file__).resolve().parent / "native" / "replay_words.cpp"


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    if shutil.which("g++") is None or not NATIVE.is_dir():
        pytest.skip("needs g++ and the native sources")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    path = tmp_path_factory.mktemp("replay") / "replay_words"
    build = subprocess.run(
        ["g++", "-std=c++17", "-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
         "-Wall", "-Wextra", "-Wpedantic", "-Wconversion", "-Werror", f"-I{NATIVE}", f"-isystem{np.get_include()}",
         str(DRIVER), "-o", str(path)],
        capture_output=True, text=True, env=env, timeout=300)
    assert build.returncode == 0, build.stderr
    return path, env


def numpys(bit_generator, plan):
    iface = bit_generator.ctypes
    draw = {"3": iface.next_uint32, "6": iface.next_uint64}
    return [int(draw[call](iface.state)) for call in plan]


@pytest.mark.parametrize("plan", ["3333", "6336", "3636363", "36" * 8 + "3" * 7])
def test_32_bit_draws_are_numpys_halves_of_a_word(driver, plan):
    # numpy's PCG64 gives the low half of a new word, then keeps its high half
    # for the next 32-bit draw; 64-bit draws take whole words past it.
    path, env = driver
    seq = np.random.SeedSequence(20270101, spawn_key=(3, 1))
    words = np.random.PCG64(seq).state["state"]
    mask = (1 << 64) - 1
    args = [f"{words[k] >> 64:x}" if half == 0 else f"{words[k] & mask:x}"
            for k in ("state", "inc") for half in (0, 1)]
    run = subprocess.run([str(path), *args, plan], capture_output=True, text=True, env=env, timeout=60)
    assert (run.returncode, run.stderr) == (0, "")
    assert [int(v) for v in run.stdout.split()] == numpys(np.random.PCG64(seq), plan)
