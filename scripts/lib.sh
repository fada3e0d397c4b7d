# shellcheck shell=bash
# Shared by the scripts: where the project is, how to get what a script needs (from
# the one list, debian/control's Build-Depends), and the one way a script builds.

# shellcheck disable=SC2034 # used by the scripts that source this file
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Under this build profile debian/control's Build-Depends also names the tools of every
# further check (lint, fuzz, memcheck, the benchmark's peers, the package's checks);
# under nocheck, what building alone needs.
# shellcheck disable=SC2034 # used by the scripts that source this file
CHECKS_PROFILE=pkg.unix-upcase.checks

# The one line that installs Build-Depends for this project. Its packages are marked as
# installed automatically; scripts/remove-tools takes them away again. (apt-get
# autoremove alone keeps many on a stock Debian, where a package that another one
# recommends or suggests counts as needed.)
# shellcheck disable=SC2034 # used by the scripts that source this file
APT_BUILD_DEP="apt-get -o APT::Get::Build-Dep-Automatic=true build-dep"

# install_dependencies [PROFILE...] — installs what Build-Depends names under these
# profiles, if anything is missing, with apt-get build-dep as root; apt's output is
# shown only if it fails. Otherwise, or when that fails, names what is missing (also in
# MISSING) and returns 1.
install_dependencies() {
    local profiles command
    profiles=$(IFS=,; echo "$*")
    command="$APT_BUILD_DEP${profiles:+ -P $profiles} ./"
    dependencies_met "$profiles" && return 0
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
        echo "installing $MISSING, with what they need ($command)" >&2
        run_quietly apt_build_dep "$profiles" && dependencies_met "$profiles" && return 0
    fi
    echo "missing packages: $MISSING (as root: $command)" >&2
    return 1
}

# apt_build_dep PROFILES — refreshes apt's lists, then installs Build-Depends for the
# comma-separated build PROFILES. It reads no input: its questions would be unseen in
# the kept output, and the script's input (the demo's lines) is not apt's.
apt_build_dep() {
    record_packages_before &&
        DEBIAN_FRONTEND=noninteractive apt-get update </dev/null &&
        DEBIAN_FRONTEND=noninteractive $APT_BUILD_DEP -y --no-install-recommends \
            ${1:+-P "$1"} "$ROOT/" </dev/null
}

# dependencies_met PROFILES — true when Build-Depends, for the comma-separated build
# PROFILES, is met; otherwise sets MISSING to what is not (apt's report, if it named
# nothing).
dependencies_met() {
    local report
    MISSING=
    report=$(simulated_build_dep "$1") && return 0
    MISSING=$(unmet_build_depends <<<"$report" | paste -sd ' ')
    MISSING=${MISSING:-$report}
    return 1
}

# simulated_build_dep PROFILES [APT_OPTION...] — apt-get build-dep of this tree for the
# comma-separated build PROFILES, simulated on the installed packages alone (no package
# lists); its report on standard output, its status 0 when nothing is missing. apt
# reads Build-Depends itself, profiles and build-essential included, for any user and
# without dpkg-dev (dpkg-checkbuilddeps), which a bare root lacks. Without lists it
# names each entry that is not met, rather than all that it would install, and stale
# or missing lists cannot change its answer. APT_OPTIONs (-o NAME=VALUE) go before
# build-dep.
simulated_build_dep() {
    local profiles=$1 lists status=0
    shift
    lists=$(mktemp -d) || return
    # No cache either: one built from no lists must not replace apt's own.
    LC_ALL=C apt-get -s -o Dir::State::Lists="$lists" -o Dir::Cache::pkgcache= \
        -o Dir::Cache::srcpkgcache= "$@" build-dep ${profiles:+-P "$profiles"} "$ROOT/" \
        2>&1 || status=$?
    rmdir "$lists"
    return "$status"
}

# unmet_build_depends — what simulated_build_dep's report (standard input) gives as
# unmet, one a line, a version asked for kept ("cmake (>= 3.25)"): the entries of its
# pseudo-packages builddeps:..., each line "PACKAGE : Depends: ENTRY but ..." or a
# further "Depends: ENTRY but ..." below it.
unmet_build_depends() {
    awk '/^ [^ ]+ : / { ours = ($1 ~ /^builddeps:/) }
         ours && match($0, /Depends: [^ ]+( \([^)]*\))?/) {
             print substr($0, RSTART + 9, RLENGTH - 9) }'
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

# build_preset NAME — runs the workflow preset NAME (configure and build, into
# build/NAME) quietly: the log is shown only when a step fails, and then the status is 1.
build_preset() {
    (cd "$ROOT" && run_quietly cmake --workflow --preset "$1") || {
        echo "build of preset $1 failed" >&2
        return 1
    }
}

# skipped_cases PRESET... — names each test case that the test presets skipped, with
# its reason, once, from the JUnit file that each preset's ctest writes in its tree.
# GoogleTest gives the reason between its "Skipped" line and its "[  SKIPPED ]" line.
skipped_cases() {
    (cd "$ROOT/build" && python3 - "$@") <<'PYTHON'
import re, sys, xml.etree.ElementTree as ET
trees = {}
for preset in sys.argv[1:]:
    for case in ET.parse(f"{preset}/junit.xml").iter("testcase"):
        if case.find("skipped") is None:
            continue
        found = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", case.findtext("system-out") or "", re.S)
        reason = " ".join(found.group(1).split()) if found else "no reason given"
        name = case.get("name").split("  # GetParam() = ")[0]
        trees.setdefault((name, reason), []).append(preset)
if trees:
    print(f"== skipped here, each with its reason (in CI they fail): {len(trees)}")
for (name, reason), presets in trees.items():
    print(f"{name} ({', '.join(presets)}): {reason}")
PYTHON
}

# Why package-check's autopkgtest is for root alone.
# shellcheck disable=SC2034 # used by the scripts that source this file
AUTOPKGTEST_NEEDS_ROOT="autopkgtest installs the package on this machine, which needs root"

# root_only_checks NAME — true as root. Otherwise NAME says, before anything runs, that
# the checks that need root will be skipped, and returns 1; in CI, where every check
# must run, it ends the script instead.
root_only_checks() {
    [[ $(id -u) -eq 0 ]] && return 0
    if [[ -n ${CI:-} ]]; then
        echo "$1: CI runs every check, and $AUTOPKGTEST_NEEDS_ROOT" >&2
        exit 1
    fi
    echo "$1: autopkgtest will be skipped: $AUTOPKGTEST_NEEDS_ROOT"
    return 1
}

# Where the scripts write down, at their first install, the packages that were
# installed before it, for scripts/remove-tools. UPCASE_PACKAGES_BEFORE puts it
# elsewhere (for that script's check).
PACKAGES_BEFORE=${UPCASE_PACKAGES_BEFORE:-/var/lib/unix-upcase-scripts/packages-before}

# record_packages_before — writes PACKAGES_BEFORE, the names of the packages installed
# now, unless it is there already: then it still holds what was there before the first
# install. It is written whole or not at all, since a short list would let
# scripts/remove-tools take packages that were there before. Returns 1 when it cannot.
record_packages_before() {
    [[ -e $PACKAGES_BEFORE ]] && return 0
    if mkdir -p "$(dirname "$PACKAGES_BEFORE")" &&
        installed_packages >"$PACKAGES_BEFORE.new" &&
        [[ -s $PACKAGES_BEFORE.new ]] &&
        mv "$PACKAGES_BEFORE.new" "$PACKAGES_BEFORE"; then
        return 0
    fi
    rm -f "$PACKAGES_BEFORE.new"
    echo "cannot write down the packages installed now in $PACKAGES_BEFORE" >&2
    return 1
}

# installed_packages — the names of the packages that dpkg has installed, one a line,
# without their architecture, sorted bytewise (as scripts/remove-tools compares them).
installed_packages() {
    local listing
    listing=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n') || return 1
    sed -n 's/^installed //p' <<<"$listing" | LC_ALL=C sort -u
}
