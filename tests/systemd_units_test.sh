#!/usr/bin/env bash
# The systemd units as installed: installs the build into a temporary prefix, checks that
# systemd-analyze verifies both units without a word (the daemon they start exists, and the manual
# page they name is found on MANPATH), and that the service's sandbox leaves an exposure of at most
# 2.5 by systemd-analyze security. Status 77 (skipped) without systemd-analyze or man.
# Usage: systemd_units_test.sh BUILD_DIR CMAKE_COMMAND
set -euo pipefail
build=$1 cmake=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
# verify looks up the units' Documentation=man: pages with man.
command -v man >/dev/null || { echo "man not found: skipped"; exit 77; }

# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
units=$prefix/lib/systemd/system
[[ -f $units/tulkand.socket && -f $units/tulkand.service ]] || fail "the units are not installed"

# verify reports what it finds on standard error and still exits with status 0 for some of it, so
# any output at all fails.
status=0
said=$(MANPATH=$prefix/share/man systemd-analyze verify "$units/tulkand.socket" \
  "$units/tulkand.service" 2>&1) || status=$?
[[ $status == 0 && -z $said ]] || fail "systemd-analyze verify (status $status): $said"

# --offline reads the unit file alone; the exposure is printed as "Overall exposure level for
# tulkand.service: 0.9 SAFE", and --threshold (in tenths) makes the status say the same.
status=0
report=$(systemd-analyze security --offline=true --threshold=25 --no-pager \
  "$units/tulkand.service" 2>&1) || status=$?
exposure=$(sed -n 's/.*Overall exposure level for tulkand\.service: \([0-9.]*\) .*/\1/p' <<<"$report")
[[ -n $exposure ]] || fail "no exposure level in: $report"
[[ $status == 0 ]] || fail "exposure $exposure is above 2.5:"$'\n'"$(grep '✗' <<<"$report")"
echo "both units verify; tulkand.service exposure $exposure"
