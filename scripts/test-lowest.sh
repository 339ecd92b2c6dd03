#!/usr/bin/env bash
# Installs the package with the oldest dependency releases it declares
# (constraints/lowest.txt) into .venv-lowest and runs the whole test suite
# against the installed package. Extra arguments go to pytest. The package is
# built from this checkout, or is the wheel named by PACKAGE (scripts/wheel.sh
# passes its repaired wheel so).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/_suite_copy.sh
PYTHON="${PYTHON:-python3}"
PACKAGE="${PACKAGE:-.}"
venv=.venv-lowest

rm -rf "$venv"
"$PYTHON" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check -c constraints/lowest.txt "$PACKAGE[test]"
# Every pinned release must be the one installed.
"$venv/bin/python" - constraints/lowest.txt <<'PY'
import sys
from importlib.metadata import version

wrong = []
for line in open(sys.argv[1]):
    line = line.split("#", 1)[0].strip()
    if line:
        name, pinned = line.split("==")
        if version(name) != pinned:
            wrong.append(f"{name} {version(name)} (wanted {pinned})")
        print(f"{name}=={version(name)}")
if wrong:
    sys.exit("not the lowest releases: " + ", ".join(wrong))
PY
run_installed_suite "$PWD/$venv/bin/python" "$@"
