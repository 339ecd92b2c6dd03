#!/usr/bin/env bash
# Builds and installs the package into .venv, then runs the demo; the figures
# are written to demo-output/ (or the folder given as the first argument).
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
exec .venv/bin/python examples/demo.py "$@"
