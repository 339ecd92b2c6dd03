#!/usr/bin/env bash
# Installs Debian's chromium and fonts for the browser tests of the HTML report
# (tests/test_report_browser.py). Quick when both are already there; the tests
# drive /usr/bin/chromium with playwright, never a browser build of its own.
set -euo pipefail
packages=(chromium fonts-liberation fonts-dejavu-core)
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ "${#missing[@]}" -eq 0 ] && [ -x /usr/bin/chromium ]; then
    echo "chromium: $(/usr/bin/chromium --version 2>/dev/null || echo installed)"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "browser-deps: installing ${missing[*]:-chromium} needs root (apt-get)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]:-chromium}"
echo "chromium: $(/usr/bin/chromium --version)"
