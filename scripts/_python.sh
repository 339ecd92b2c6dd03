# Sourced by the scripts that pick an interpreter by version: find_python
# VERSION prints the path of a CPython VERSION that can make virtual
# environments (from PATH, pyenv or /usr/bin), or fails.
find_python() {
    local v="$1" candidate
    for candidate in "python$v" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/"python$v" /usr/bin/"python$v"; do
        if "$candidate" -c 'import sys, venv' >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}
