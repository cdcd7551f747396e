#!/usr/bin/env bash
# Builds the programs, starts a service manager and a few echo services of its own in a temporary
# folder, runs each tulkan command once, and stops what it started, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/prerequisites.sh
# The build's progress goes to standard error, the demo itself to standard output.
echo "Building in build/ (about a minute the first time) ..." >&2
tulkan_build default >&2

bin=$PWD/build/bin
folder=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$folder"
}
trap cleanup EXIT

export TULKAN_SERVICE_MANAGER=$folder/service-manager.sock
pids+=("$("$bin/tulkand" --socket "$TULKAN_SERVICE_MANAGER" --daemonize)")
pids+=("$("$bin/tulkan-echo" --daemonize demo.clock=demo.IClock demo.settings=demo.ISettings echo)")

show() {
  echo "\$ tulkan $*"
  "$bin/tulkan" "$@" || echo "(exit status $?)"
  echo
}
show list
show check demo.clock
show check demo.missing
show call echo 1 i32 42 s16 hello null
