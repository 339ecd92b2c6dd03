# Sourced by the scripts that test an installed package: copies the tests,
# the notebook tour, the docs, the README and the pytest settings to a temporary folder, so that
# pytest imports the package from site-packages and never from this checkout.
# Defines run_installed_suite PYTHON [PYTEST ARGS...].
run_installed_suite() {
    local python="$1"
    shift
    local copy status=0
    copy="$(mktemp -d)"
    cp -r tests examples docs README.md pyproject.toml "$copy/"
    (
        cd "$copy"
        "$python" - <<'PY'
import sysconfig
from pathlib import Path

import vemra.diagnoser

where = Path(vemra.diagnoser.__file__).resolve()
site = Path(sysconfig.get_paths()["purelib"]).resolve()
assert site in where.parents, f"vemra.diagnoser imported from {where}, not from {site}"
print(f"testing the installed package at {where.parent}")
PY
        MPLBACKEND=Agg "$python" -m pytest -p no:cacheprovider --rootdir "$copy" "$@"
    ) || status=$?
    rm -rf "$copy"
    return "$status"
}
