#!/usr/bin/env bash
# Builds and installs the package with the report extra into .venv (only what
# is not current, see _env.sh), then runs the demo; the figures are written to
# demo-output/ (or the folder given as the first argument).
extras=report
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
exec .venv/bin/python examples/demo.py "$@"
