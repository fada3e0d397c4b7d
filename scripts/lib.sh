# Shared by the scripts: where the project is, and how to get what it needs.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# require PACKAGE:PROBE ... — PROBE is a command on PATH or an absolute file path.
# Installs the missing Debian packages when run as root; otherwise names them and fails.
require() {
    local missing=() item pkg probe
    for item in "$@"; do
        pkg=${item%%:*} probe=${item#*:}
        if [[ $probe == /* ]]; then [[ -e $probe ]] && continue
        else command -v "$probe" >/dev/null 2>&1 && continue
        fi
        missing+=("$pkg")
    done
    ((${#missing[@]} == 0)) && return 0
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
        echo "installing: ${missing[*]}" >&2
        DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2 &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 &&
            return 0
    fi
    echo "missing packages: ${missing[*]} (install them with: apt-get install ${missing[*]})" >&2
    exit 1
}

# The packages every build needs.
require_build_tools() {
    require cmake:cmake ninja-build:ninja g++:g++ libgtest-dev:/usr/include/gtest/gtest.h
}

# build PRESET — configures and builds one preset, quietly unless it fails.
build() {
    local log
    log=$(mktemp)
    if ! { cmake --preset "$1" && cmake --build --preset "$1"; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        echo "build of preset $1 failed" >&2
        return 1
    fi
    rm -f "$log"
}
