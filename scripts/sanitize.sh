#!/usr/bin/env bash
# Builds the modules with AddressSanitizer and UndefinedBehaviorSanitizer into
# .venv-sanitize (build files in build/sanitize), then runs the whole test
# suite and the demo under them. Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
PYTHON="${PYTHON:-python3}"
VENV=.venv-sanitize
if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install --quiet --disable-pip-version-check \
    -C cmake.define.VEMRA_SANITIZE=ON \
    -C cmake.build-type=RelWithDebInfo \
    -C install.strip=false \
    -C "build-dir=build/sanitize/{wheel_tag}" \
    ".[test]"

reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
# The interpreter is not built with the sanitizers: their runtime is
# preloaded, with the C++ library whose exceptions it intercepts. Python objects go through malloc so that ASan sees them; the
# interpreter's own never-freed allocations are no finding.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export MPLBACKEND=Agg

status=0
"$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@" || status=$?
"$VENV/bin/python" examples/demo.py "$reports/demo-output" >/dev/null || status=$?
rm -rf "$reports/demo-output"

if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:" >&2
    cat "$reports"/* >&2
    status=1
fi
exit "$status"
