# Shared by the scripts: where the project is, how to get what a script needs, what
# a check does without its tools, and the one way a script builds.
# shellcheck shell=bash

# shellcheck disable=SC2034 # used by the scripts that source this file
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# install_packages PACKAGE... — installs Debian packages with apt-get when run as
# root; otherwise, or when that fails, names them and returns 1.
install_packages() {
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
        echo "installing: $*" >&2
        DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2 &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >&2 &&
            return 0
    fi
    echo "missing packages: $* (install them with: apt-get install $*)" >&2
    return 1
}

# have PROBE PACKAGE — true when PROBE is there: a command on PATH, an absolute
# file path, or, when PROBE is empty, the Debian PACKAGE itself installed.
have() {
    if [[ -z $1 ]]; then
        [[ $(dpkg-query -W -f='${Status}' "$2" 2>/dev/null) == "install ok installed" ]]
    elif [[ $1 == /* ]]; then
        [[ -e $1 ]]
    else
        command -v "$1" >/dev/null 2>&1
    fi
}

# get_tools PACKAGE:PROBE ... — installs the packages whose PROBE is missing. Returns
# 1 when some cannot be had, with their names in MISSING.
get_tools() {
    local item pkg probe
    MISSING=()
    for item in "$@"; do
        pkg=${item%%:*} probe=${item#*:}
        have "$probe" "$pkg" || MISSING+=("$pkg")
    done
    ((${#MISSING[@]} == 0)) || install_packages "${MISSING[@]}"
}

# require PACKAGE:PROBE ... — like get_tools, but a tool that cannot be had ends
# the script with status 1.
require() {
    get_tools "$@" || exit 1
}

# unavailable CHECK REASON — ends a check that cannot run here. In CI (CI set) that
# fails the run; elsewhere the check is skipped, and says why.
unavailable() {
    if [[ -n ${CI:-} ]]; then
        echo "$1: FAILED: $2; CI runs every check" >&2
        exit 1
    fi
    echo "$1: skipped: $2" >&2
    exit 0
}

# require_for CHECK PACKAGE:PROBE ... — the tools of one check: installed when
# missing, or the check is unavailable (see above).
require_for() {
    local check=$1
    shift
    get_tools "$@" || unavailable "$check" "cannot install ${MISSING[*]}"
}

# The packages that building the programs needs.
require_build_tools() {
    require cmake:cmake ninja-build:ninja g++:g++
}

# ... and the tests: GoogleTest, and the header through which the fuzz target reads
# its input (the tests replay the fuzzer's seeds).
require_test_tools() {
    require_build_tools
    require libgtest-dev:/usr/include/gtest/gtest.h clang:clang++ libclang-rt-dev:
}

# run_quietly COMMAND... — runs the command with its output kept aside, shown on
# standard error only if it fails; returns the command's status.
run_quietly() {
    local log status=0
    log=$(mktemp)
    "$@" >"$log" 2>&1 || status=$?
    ((status == 0)) || cat "$log" >&2
    rm -f "$log"
    return "$status"
}

# build_preset NAME — configures and builds the preset NAME (configure and build
# presets share the name) into build/NAME, quietly: the log is shown only when a
# step fails, and then the status is 1.
build_preset() {
    local cache=$ROOT/build/$1/CMakeCache.txt fresh=()
    # A tree configured from another source directory (an older layout) starts afresh.
    if [[ -f $cache ]] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$ROOT" "$cache"; then
        fresh=(--fresh)
    fi
    (cd "$ROOT" && run_quietly cmake --preset "$1" "${fresh[@]}" &&
        run_quietly cmake --build --preset "$1") || {
        echo "build of preset $1 failed" >&2
        return 1
    }
}
