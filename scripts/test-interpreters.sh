#!/usr/bin/env bash
# Runs the whole test suite on every other CPython at hand (3.11 is the one of
# the README's test command): builds and installs the package into
# .venv-py3XX for each and tests the installed package. Prints a line for
# each interpreter it cannot find. Versions may be given as arguments.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/_suite_copy.sh
source scripts/_python.sh
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.10 3.12 3.13)

ran=() skipped=()
for v in "${versions[@]}"; do
    if ! python="$(find_python "$v")"; then
        echo "skipped: Python $v (no python$v on this machine)"
        skipped+=("$v")
        continue
    fi
    venv=".venv-py${v/./}"
    echo "Python $v: $python"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check ".[test]"
    run_installed_suite "$PWD/$venv/bin/python" -q
    ran+=("$v")
done
echo "interpreters tested: ${ran[*]:-none}; skipped: ${skipped[*]:-none}"
