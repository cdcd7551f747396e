#!/usr/bin/env bash
# tulkand and a listening socket handed over at start (LISTEN_PID, LISTEN_FDS, descriptor 3): the
# variables are honoured only when meant for the daemon's own process, a descriptor that is not a
# listening socket is refused, and under systemd-socket-activate the daemon serves on the socket
# it was given and leaves its file in place when it ends. The last part is skipped (status 77)
# without systemd-socket-activate.
# Usage: socket_activation_test.sh BIN_DIR
set -euo pipefail
bin=$1

# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"
: >"$work/plain-file"

# Variables meant for another process: the daemon listens on its own socket as usual and, as its
# owner, removes it when it ends.
own=$work/own.sock
pid=$(LISTEN_PID=1 LISTEN_FDS=1 "$bin/tulkand" --socket "$own" --daemonize 3<"$work/plain-file")
pids+=("$pid")
[[ $(TULKAN_SERVICE_MANAGER=$own "$bin/tulkan" list) == "Found 0 services:" ]] ||
  fail "no daemon on its own socket when LISTEN_PID names another process"
kill "$pid"
timeout 10 tail --pid="$pid" -s 0.01 -f /dev/null || fail "the daemon did not end on SIGTERM"
[[ ! -e $own ]] || fail "the daemon left its own socket behind"

# Variables meant for the daemon (bash -c execs it under its own process id) that hand over
# something else than one listening Unix stream socket.
refused() {
  local count=$1 message=$2 status=0
  LISTEN_FDS=$count timeout 10 bash -c 'LISTEN_PID=$$ exec "$@"' tulkand "$bin/tulkand" \
    --socket "$work/unused.sock" 2>"$work/err" >/dev/null || status=$?
  [[ $status == 1 ]] || fail "LISTEN_FDS=$count: status $status, expected 1"
  grep -qF "$message" "$work/err" || fail "LISTEN_FDS=$count: says $(<"$work/err")"
  [[ ! -e $work/unused.sock ]] || fail "LISTEN_FDS=$count: listened on --socket"
}
refused 1 "not a listening Unix stream socket" 3<"$work/plain-file"
refused 2 "exactly one socket" 3<"$work/plain-file" 4<"$work/plain-file"
refused "" "exactly one socket"

command -v systemd-socket-activate >/dev/null ||
  { echo "systemd-socket-activate not found: skipped"; exit 77; }

# The activator says on standard error when it listens, then runs the daemon in its own process
# on the first connection. The daemon is told the same path, as under the system's units where both
# are the default: it must neither listen there itself nor remove the file.
activated=$work/activated.sock
mkfifo "$work/activator-log"
systemd-socket-activate -l "$activated" "$bin/tulkand" --socket "$activated" \
  2>"$work/activator-log" &
activator=$!
pids+=("$activator")
exec {log}<"$work/activator-log"
read -r -t 10 -u "$log" said || fail "systemd-socket-activate did not start"
[[ $said == "Listening on $activated as 3." ]] || fail "systemd-socket-activate says: $said"

export TULKAN_SERVICE_MANAGER=$activated
pids+=("$("$bin/tulkan-echo" --daemonize activated.echo)")
listing=$("$bin/tulkan" list)
[[ $listing == $'Found 1 services:\n0\tactivated.echo: [tulkan.IEcho]' ]] ||
  fail "listing through the handed-over socket: $listing"

kill "$activator"
status=0
wait "$activator" || status=$?
[[ $status == 0 ]] || fail "the activated daemon ended with status $status"
[[ -S $activated ]] || fail "the activated daemon removed a socket it does not own"
echo "socket activation works"
