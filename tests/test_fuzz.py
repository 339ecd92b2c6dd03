"""Random calls against the whole public surface (fixed seeds, bounded).

Each profile runs in a child process (see fuzzing.py): a crash there fails the
test with the call that caused it. The long profile is scripts/fuzz.py.
"""

import pytest

import fuzzing


@pytest.mark.parametrize("seed", [101, 202, 303])
def test_random_calls_return_or_raise(seed, tmp_path):
    log = tmp_path / "calls.log"
    status, output, lines = fuzzing.run_profile(seed, 150, log, timeout=600)
    last = "\n".join(lines[-4:])
    assert status == 0, f"the child ended with {status} after:\n{last}\n{output[-3000:]}"
    assert output == "", f"the calls printed:\n{output[-3000:]}"
    assert lines[-1].startswith("calls "), last
