#!/bin/bash
# fanout/syscalls.sh [N]: the system calls the server makes per message to N
# open boards at --pause-ms=0, counted by `strace -c -f`.
#
# Runs the fan-out client (fanout.c, the same one the side-by-side run with
# the pub/sub server uses; FANOUT_C names it) twice against a fresh server
# under strace: once with 1 message and once with 11. Logins and board opens
# are the same in both, so the difference divided by 10 is the cost of one
# message. Loopback only (port 18440); every process it starts is stopped.
#
#   PARLIX_BIN=build/parlix bench/fanout/syscalls.sh 200
set -u
N=${1:-200}
BIN=${PARLIX_BIN:-build/parlix}
PORT=${PORT:-18440}
source "$(dirname "$0")/../../scripts/lib.sh"
source "$(dirname "$0")/setup.sh"
need_command strace strace
W=$(mktemp -d)
HOSTPID=
cleanup() {
  [ -n "$HOSTPID" ] && kill "$HOSTPID" 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
fanout_setup || exit 1

count() {  # count MESSAGES: prints "syscall calls" lines
  (cd "$W/px" && exec strace -c -f -o "$W/strace.$1" ./parlix --pause-ms=0 >/dev/null 2>&1) &
  local pid=$!
  sleep 0.5
  timeout 120 "$W/fanout" parlix "$PORT" "$N" "$1" >/dev/null
  sleep 0.3
  pkill -TERM -P "$pid" 2>/dev/null   # strace's child: the server
  wait "$pid" 2>/dev/null
  # Columns: % time, seconds, usecs/call, calls, [errors], syscall.
  awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" { print $NF, $4 }' "$W/strace.$1"
}
count 1 > "$W/one"
count 11 > "$W/eleven"
echo "system calls per message to $N boards (11 messages minus 1, over 10):"
join -a 2 -e 0 -o 0,1.2,2.2 <(sort "$W/one") <(sort "$W/eleven") |
  awk '{ d = ($3 - $2) / 10; if (d >= 0.05) printf "  %-16s %8.1f\n", $1, d }' | sort -k2 -n -r
