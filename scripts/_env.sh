# Sourced by the scripts: a virtual environment in .venv (made with $PYTHON,
# python3 unless set) holding the package built from this checkout and the
# requirements of the extras named in $extras (set by the sourcing script).
# Installs only what is not current, so a second run starts at once:
# - the requirements, when pyproject.toml or constraints/ changed since they
#   were installed for these extras (a stamp in .venv per set of extras);
# - the package, when a source file changed since it was built (a stamp keyed
#   on a hash of native/, src/, CMakeLists.txt and pyproject.toml). The build
#   folder build/{wheel_tag} keeps the compiled objects, so a rebuild compiles
#   only what changed; the build tools are installed into .venv for it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
PYTHON="${PYTHON:-python3}"
: "${extras:?}"
if [ ! -x .venv/bin/python ]; then
    "$PYTHON" -m venv .venv
fi
pip=(.venv/bin/python -m pip --quiet --disable-pip-version-check)
requirements_key="$(cat pyproject.toml constraints/*.txt | sha256sum | cut -c1-32)"
sources_key="$(find CMakeLists.txt pyproject.toml native src -type f ! -name '*.pyc' -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-32)"
requirements_stamp=".venv/.vemra-requirements-${extras//[^a-z,]/_}"
sources_stamp=.venv/.vemra-sources
if [ "$(cat "$requirements_stamp" 2>/dev/null)" != "$requirements_key" ]; then
    # The build requirements of pyproject.toml, then what scikit-build-core
    # asks for on this machine (cmake or ninja where none fits).
    build_requires="$(sed -n 's/^requires = \[\(.*\)\]$/\1/p' pyproject.toml | tr -d '",')"
    # shellcheck disable=SC2086
    "${pip[@]}" install $build_requires
    .venv/bin/python -c 'from scikit_build_core.build import get_requires_for_build_wheel as r
print("\n".join(r()))' >.venv/.vemra-build-tools
    if [ -s .venv/.vemra-build-tools ]; then
        "${pip[@]}" install -r .venv/.vemra-build-tools
    fi
    "${pip[@]}" install --no-build-isolation ".[$extras]"
    echo "$sources_key" >"$sources_stamp"
    echo "$requirements_key" >"$requirements_stamp"
elif [ "$(cat "$sources_stamp" 2>/dev/null)" != "$sources_key" ]; then
    "${pip[@]}" install --no-build-isolation --no-deps .
    echo "$sources_key" >"$sources_stamp"
fi
export MPLBACKEND=Agg
