#!/usr/bin/env bash
# Builds and installs the package into .venv, then runs the whole test suite.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
exec .venv/bin/python -m pytest "$@"
