#!/usr/bin/env bash
# Builds and installs the package with the test extra into .venv (only what
# is not current, see _env.sh), then runs the whole test suite; arguments go
# to pytest.
extras=test
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
exec .venv/bin/python -m pytest "$@"
