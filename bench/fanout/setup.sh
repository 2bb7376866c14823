# Sourced by the fan-out runs. fanout_setup builds the fan-out client into
# $W/fanout, puts a copy of the server ($BIN) on $PORT in $W/px, and starts
# a stand-in host, whose pid it leaves in HOSTPID. The caller sets BIN,
# FANOUT_C and PORT, makes the work folder W, and stops and removes both.
FANOUT_C=${FANOUT_C:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/shared/bench/fanout.c}

fanout_setup() {
  gcc -O2 -o "$W/fanout" "$FANOUT_C" || return 1
  mkdir -p "$W/px"
  cp "$BIN" "$W/px/parlix"
  # One user posts every message, faster than the per-user pace allows.
  printf 'PortNum=%s\r\nPostRate=0\r\nLoginRate=0\r\n' "$PORT" > "$W/px/config.ini"
  # The server serves only beside a process named Varnholt.
  cp /bin/sleep "$W/Varnholt"
  "$W/Varnholt" 100000 &
  HOSTPID=$!
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
}
