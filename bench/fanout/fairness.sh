#!/bin/bash
# fanout/fairness.sh [N] [MESSAGES]: how long `GET /` waits while the server
# (--pause-ms=0) pushes messages to N open boards.
#
# The fan-out client (fanout.c, FANOUT_C names it) opens N boards and posts
# MESSAGES messages, one every ~200 ms; once the first message has reached
# every board, a prober asks for the login page every 2 ms until the last
# one has, each request on a new connection from its own loopback address,
# and prints the latency quantiles of the answers (whole answer read, close
# seen). A broadcast to 5000 boards lasts about a third of each cycle, so
# the upper quantiles are those of requests that arrived during one.
# Loopback only (port 18442); every process it starts is stopped.
#
#   PARLIX_BIN=build/parlix bench/fanout/fairness.sh 5000 40
set -u
N=${1:-5000}
MESSAGES=${2:-40}
BIN=${PARLIX_BIN:-build/parlix}
source "$(dirname "$0")/setup.sh"
PORT=${PORT:-18442}
W=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$W"
}
trap cleanup EXIT
fanout_setup || exit 1
PIDS+=("$HOSTPID")
(cd "$W/px" && exec ./parlix --pause-ms=0 >/dev/null 2>&1) &
SERVER=$!
PIDS+=("$SERVER")
sleep 0.5
mkfifo "$W/client_out"
# Line-buffered, so the prober sees each message's line as it is printed.
timeout 600 stdbuf -oL "$W/fanout" parlix "$PORT" "$N" "$MESSAGES" > "$W/client_out" &
PIDS+=($!)
python3 - "$PORT" "$W/client_out" <<'PY'
import socket, statistics, sys, threading, time
port, client_out = int(sys.argv[1]), sys.argv[2]
started, finished = threading.Event(), threading.Event()
def follow():
    with open(client_out) as f:
        for line in f:
            if line.startswith("rep "):
                started.set()
            if line.startswith("KEY"):  # the last message is done
                break
    finished.set()
threading.Thread(target=follow, daemon=True).start()
started.wait(600)
lat, failures, k = [], 0, 0
while not finished.is_set():
    k += 1
    s = socket.socket()
    s.bind((f"127.0.2.{k % 250 + 1}", 0))
    s.settimeout(5)
    t0 = time.perf_counter()
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        got = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            got += d
        if got.startswith(b"HTTP/1.0 200"):
            lat.append((time.perf_counter() - t0) * 1000)
        else:
            failures += 1
    except OSError:
        failures += 1
    s.close()
    time.sleep(0.002)
lat.sort()
q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))]
print(f"GET / during the messages: {len(lat)} answered, {failures} failed; "
      f"p50 {q(0.5):.2f} ms, p99 {q(0.99):.2f} ms, max {lat[-1]:.2f} ms")
PY
