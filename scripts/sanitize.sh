#!/usr/bin/env bash
# Builds the modules with AddressSanitizer and UndefinedBehaviorSanitizer, and
# with warnings as errors, into .venv-sanitize (build files in
# build/sanitize), then runs the whole test suite and the demo under them.
# At -O1, as the sanitizers' own guides suggest: with the instrumentation, the
# largest source file compiles in 36 s there against 57 s at -O2.
# Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
PYTHON="${PYTHON:-python3}"
VENV=.venv-sanitize
if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install --quiet --disable-pip-version-check \
    -C cmake.define.VEMRA_SANITIZE=ON \
    -C cmake.define.VEMRA_WERROR=ON \
    -C cmake.build-type=RelWithDebInfo \
    -C "cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
    -C install.strip=false \
    -C "build-dir=build/sanitize/{wheel_tag}" \
    ".[test]"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/reports"
# The interpreter is not built with the sanitizers: their runtime is
# preloaded, with the C++ library whose exceptions it intercepts. Python
# objects go through malloc so that ASan sees them; the interpreter's own
# never-freed allocations are no finding. ASan writes its reports (of child
# processes too) to files; UBSan writes to stderr, which pytest must not
# capture at the descriptor level, or a report dies with the process.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$work/reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export MPLBACKEND=Agg

status=0
"$VENV/bin/python" -m pytest -q -p no:cacheprovider --capture=sys "$@" \
    2> >(tee "$work/reports/stderr-tests" >&2) || status=$?
"$VENV/bin/python" examples/demo.py "$work/demo-output" >/dev/null \
    2> >(tee "$work/reports/stderr-demo" >&2) || status=$?
wait

pattern='runtime error:|ERROR: AddressSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer'
if compgen -G "$work/reports/asan*" >/dev/null ||
    grep -Eq "$pattern" "$work"/reports/stderr-*; then
    echo "sanitizer reports:" >&2
    cat "$work"/reports/asan* 2>/dev/null >&2 || true
    grep -Eh -A3 "$pattern" "$work"/reports/stderr-* >&2 || true
    status=1
fi
if [ "$status" -ne 0 ]; then echo "sanitizer run failed" >&2; fi
exit "$status"
