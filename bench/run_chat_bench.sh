#!/usr/bin/env bash
# Chat benchmarks and load runs over loopback (figures, not tests).
#
#   bench/run_chat_bench.sh [deliver|capacity|hostile|chatload|room|siege|horde|all]...
#
#   deliver   message delivery at the default pause for 10, 50 and 200 boards
#             (time to the last board against N x 100 ms, with and without the
#             keep-alive ticks inside it), then 1000 boards at --pause-ms=0;
#             resident memory per open board.
#   capacity  --pause-ms=0: 9900 boards of registered users + 100 idle
#             connections = 10000; all accepted, a keep-alive tick reaches
#             every board, memory per board, one more connection is refused.
#   hostile   one server at the default pause, in turn: 2000 one-byte-a-second
#             requests while normal requests are timed, requests past the
#             pending cap, garbage/NUL/100 KB requests, resets in the middle of
#             a 256 MiB file, resets during a broadcast, a board that never
#             reads, one fragment bigger than the output cap sent to boards that
#             read, requests whose handling grows with their length squared;
#             then the safety limits: 10000 idle connections, 400 held 64 KiB
#             requests, half-closed clients that never read, a 60 KB and a
#             1 MB message of apostrophes, 20 boards of one id, names past 50
#             characters, 10001 boardless logins, and (at --pause-ms=0) 400
#             boards that never read against the output budget, each followed
#             by a visitor who must see its own line on its board.
#             After each: process up, login page served, registry consistent.
#   chatload  --pause-ms=0: 200 boards, 20 users posting every 300 ms for 60 s,
#             boards closed and reopened at random, resets mid-delivery.
#   room      the room at the default pause for 100, 1000 and 5000 boards
#             (ROOM_SIZES), each user from an address of its own and every
#             board read: one message (time to the first and the last board),
#             five users at once (until the last board has all five), one
#             message a second for 60 s (ROOM_SECONDS; p50 and p99 to the last
#             board), GET / every 100 ms throughout (p50, p99), server CPU per
#             message. Not part of "all".
#   idle      a full room that says nothing, at the default pause: 10000 users
#             (IDLE_USERS) log in, each from an address of its own, then their
#             boards open 256 at a time and are held, read, for 5 s; boards
#             opened and how fast, users gone before their board, boards the
#             server closed, memory per open board, GET / while held. Not part
#             of "all".
#   crowd     the room at the default pause keeping up with a crowd: CROWD_USERS
#             (1000) people join one after the other as fast as the client
#             goes, each logging in and opening its board (all admitted? the
#             last arrival on every board, ms after its login), five post at
#             once (until the last board has all five), then 100 of them
#             (CROWD_POSTERS) post one message a second each for 60 s
#             (CROWD_SECONDS): lines missing, p50/p99 to the last board, posts
#             told the room is busy. Not part of "all".
#   siege     every attack above at once from 60 addresses for 2 minutes, at
#             the default pause (40 boards that never read) and at
#             --pause-ms=0 (320), with 40 users behind one address, login
#             churn from 16 and a user who leaves and logs in again to post,
#             while a visitor from another address logs in and posts every
#             5 s; a summary block per pause with each goal met or missed
#             (the server's memory flat among them). Not part of "all"; about
#             6 minutes.
#   horde     thousands of addresses logging in without ever opening a board,
#             as fast as the load client goes, at the default config.ini and
#             pause: 2000 and 20000 IPv4 addresses (HORDE_ADDRESSES), then the
#             65536 /64s of one IPv6 /48 named by a trusted proxy's
#             X-Forwarded-For; beside them a visitor from another address logs
#             in, opens its board and posts every 2 s. Each run first lets in
#             500 logins from /24s of their own (the server's CPU per accepted
#             login). Last, 2000 addresses with the bounds per prefix off, so
#             that only the room's own rule keeps it open. Figures: visits admitted, the visitor's line to its own
#             board (p99), the server's memory and its CPU per refused login.
#             HORDE_SECONDS (30), REPS_HORDE (3), HORDE_ARGS (e.g.
#             "--idle-per-address=2 --noread-boards=200"). Not part of "all".
#
# Each run starts its own stand-in Varnholt and its own server in a temporary
# directory, asks the server for its status (SIGUSR1) at the end and stops
# everything it started. Medians over the repetitions are printed at the end.
#
# Environment: BUILD_DIR (default build-bench), REPS (3, deliver), REPS_CAPACITY
# (2), REPS_CHAT (2), PORT_BASE (a free port from 24000 on is chosen), LOG_DIR,
# SIEGE_SECONDS (120), SIEGE_PAUSES (the pauses to besiege: "50 0"), SIEGE_ARGS
# (more siege options, e.g. "--churners=0 --crowd-users=20"),
# CLIENT_NICE (a niceness for the load client, so that on a shared machine it
# yields to the server it measures; unset: none), SERVER_BINARY (another
# parlix to run instead of the one built here, e.g. an older tree's, against
# the same load client).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-bench}
reps=${REPS:-3}
reps_capacity=${REPS_CAPACITY:-2}
reps_chat=${REPS_CHAT:-2}
log_dir=${LOG_DIR:-$(mktemp -d /tmp/parlix_chat_bench.XXXXXX)}
mkdir -p "$log_dir"
results=$log_dir/results.txt
: >"$results"
exec > >(tee -a "$log_dir/run.log") 2>&1

sections=("$@")
[ ${#sections[@]} -eq 0 ] && sections=(all)
[ "${sections[0]}" = all ] && sections=(deliver capacity hostile chatload)

. "$repo/bench/chat_common.sh"
build_chat_tools

standin_pid=""
server_pid=""
work=""
port=""

stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    local rc=0
    wait "$server_pid" 2>/dev/null || rc=$?
    echo "server stopped (exit status $rc)"
    server_pid=""
  fi
  if [ -n "$work" ]; then
    cp "$work/stderr.txt" "$log_dir/server-stderr-$(date +%H%M%S)-$RANDOM.txt" 2>/dev/null || true
    rm -rf "$work"
    work=""
  fi
}
cleanup() {
  stop_server
  if [ -n "$standin_pid" ]; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

start_standin

# Runs that post faster than a person (one user posting many messages in a
# row, or every 300 ms) turn the per-user post pace off, so that they measure
# delivery rather than the pace's refusals. The siege keeps it: the pace is
# one of the defences it is run against. Runs that log in hundreds of users
# from loopback turn the per-client login pace off for the same reason.
no_login_limit='printf "LoginRate=0\r\n" >>config.ini'
no_post_limit="printf 'PostRate=0\r\n' >>config.ini; $no_login_limit"

# start_server PAUSE_MS [FILE_SETUP_COMMAND]
start_server() {
  local next=""
  # A port free when looked at may be taken before the server binds it, and
  # a connect there would then reach someone else's listener: the server's
  # own line naming the port is what says it is ours.
  for _ in 1 2 3 4 5; do
    work=$(mktemp -d /tmp/parlix_chat_run.XXXXXX)
    port=$(free_port $next)
    cp "${SERVER_BINARY:-$build/parlix}" "$work/parlix"
    printf 'PortNum=%s\r\n' "$port" >"$work/config.ini"
    if [ -n "${2:-}" ]; then (cd "$work" && eval "$2"); fi
    (cd "$work" && exec ./parlix --pause-ms="$1") >"$work/stdout.txt" 2>"$work/stderr.txt" &
    server_pid=$!
    for _ in $(seq 1 100); do
      if grep -q "listening on port $port " "$work/stderr.txt" 2>/dev/null; then break; fi
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null && grep -q "listening on port $port " "$work/stderr.txt"; then
      echo "server pid $server_pid on port $port, --pause-ms=$1, in $work"
      return 0
    fi
    echo "server did not start on port $port:"
    head -3 "$work/stderr.txt"
    stop_server
    next=$((port + 1))
  done
  echo "no server started" >&2
  exit 1
}

# Asks the running server for its status and prints the report.
server_status() {
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "SERVER IS NOT RUNNING"
    return 1
  fi
  local before after
  before=$(grep -c '^<6>parlix status report$' "$work/stderr.txt" || true)
  kill -USR1 "$server_pid"
  for _ in $(seq 1 100); do
    after=$(grep -c '^<6>parlix_registry_consistent ' "$work/stderr.txt" || true)
    [ "$after" -gt "$before" ] && break
    sleep 0.1
  done
  awk -v n="$after" '/^<6>parlix status report$/{k++} k==n' "$work/stderr.txt"
  if awk -v n="$after" '/^<6>parlix status report$/{k++} k==n' "$work/stderr.txt" |
    grep -q '^<6>parlix_registry_consistent 1$'; then
    echo "final status: registry consistent"
  else
    echo "final status: REGISTRY NOT CONSISTENT (or no report)"
  fi
}

# run_client SECTION REP COMMAND ARGS... : runs the client against the
# current server and files its RESULT lines under SECTION.
run_client() {
  local section=$1 rep=$2
  shift 2
  local max=600
  echo "-- $section (rep $rep): chat_load $*"
  local rc=0
  local nice_cmd=()
  [ -n "${CLIENT_NICE:-}" ] && nice_cmd=(nice -n "$CLIENT_NICE")
  timeout --signal=KILL $((max + 30)) "${nice_cmd[@]}" "$client" "$@" --port="$port" --pid="$server_pid" \
    --status-file="$work/stderr.txt" --max-seconds="$max" >"$log_dir/client.out" || rc=$?
  cat "$log_dir/client.out"
  awk -v s="$section" -v r="$rep" '$1 == "RESULT" { print s, r, $2, $3 }' \
    "$log_dir/client.out" >>"$results"
  [ "$rc" -eq 0 ] || echo "client exit status $rc"
  server_status
}

for section in "${sections[@]}"; do
  case $section in
    deliver)
      for rep in $(seq 1 "$reps"); do
        for n in 10 50 200; do
          start_server 50
          run_client "deliver_n$n" "$rep" deliver --users="$n" --pause-ms=50 --tag="d${rep}n$n"
          stop_server
        done
        start_server 0
        # The machine's own price for the system calls of one such delivery.
        run_client sendfloor "$rep" sendfloor --conns=1000
        run_client deliver_n1000_pause0 "$rep" deliver --users=1000 --pause-ms=0 --posts=20 \
          --tag="z$rep"
        stop_server
      done
      ;;
    room)
      # The room at the default pause, at each size in ROOM_SIZES, with the
      # pace and every limit as operators keep them.
      for n in ${ROOM_SIZES:-100 1000 5000}; do
        for rep in $(seq 1 "${REPS_ROOM:-1}"); do
          start_server 50
          run_client "room_n$n" "$rep" room --users="$n" --steady-seconds="${ROOM_SECONDS:-60}" \
            --tag="r${rep}n$n"
          stop_server
        done
      done
      ;;
    idle)
      for rep in $(seq 1 "${REPS_IDLE:-1}"); do
        start_server 50
        run_client idle "$rep" idleboards --users="${IDLE_USERS:-10000}" --width=256 \
          --hold-seconds=5
        stop_server
      done
      ;;
    crowd)
      # With the pace and every limit as operators keep them.
      for rep in $(seq 1 "${REPS_ROOM:-1}"); do
        start_server 50
        run_client crowd "$rep" crowd --users="${CROWD_USERS:-1000}" \
          --posters="${CROWD_POSTERS:-100}" --seconds="${CROWD_SECONDS:-60}"
        stop_server
      done
      ;;
    capacity)
      for rep in $(seq 1 "$reps_capacity"); do
        start_server 0 "$no_login_limit"
        run_client capacity "$rep" capacity --boards=9900 --idle=100
        stop_server
      done
      ;;
    hostile)
      # A 256 MiB sparse file: no disk used, long enough to reset inside.
      start_server 50 "truncate -s 256M big.mp3; $no_post_limit"
      run_client slowloris 1 slowloris --conns=2000 --seconds=20
      run_client pendingcap 1 pendingcap
      run_client garbage 1 garbage
      run_client resetfile 1 resetfile --count=100
      run_client resetbroadcast 1 resetbroadcast --boards=20 --resets=5 --pause-ms=50
      run_client noreader 1 noreader --msg-kib=60 --max-posts=200
      run_client bigfragment 1 bigfragment --boards=10
      run_client stall 1 stall --chars=1000000
      # The safety limits, each followed by a visitor from another address.
      run_client idleflood 1 idleflood --conns=10000 --addresses=50
      run_client heldrequests 1 heldrequests --conns=400
      run_client halfclose 1 halfclose --conns=4
      run_client bigmessage 1 bigmessage --boards=5
      run_client boards 1 boards --boards=20
      run_client longnames 1 longnames
      run_client fillroom 1 fillroom --users=10001
      stop_server
      # 400 boards would take 40 s a message at the default pause.
      start_server 0 "$no_post_limit"
      run_client outputbudget 1 outputbudget --boards=400 --posts=16
      stop_server
      ;;
    chatload)
      for rep in $(seq 1 "$reps_chat"); do
        start_server 0 "$no_post_limit"
        run_client chatload "$rep" chatload --boards=200 --posters=20 --interval-ms=300 \
          --seconds=60 --seed="$rep"
        stop_server
      done
      ;;
    horde)
      for rep in $(seq 1 "${REPS_HORDE:-3}"); do
        for n in ${HORDE_ADDRESSES:-2000 20000}; do
          start_server 50
          # shellcheck disable=SC2086 # HORDE_ARGS is a list of options
          run_client "horde_v4_$n" "$rep" horde --addresses="$n" \
            --seconds="${HORDE_SECONDS:-30}" ${HORDE_ARGS:-}
          stop_server
        done
        start_server 50 'printf "TrustedProxies=127.0.0.1\r\n" >>config.ini'
        # shellcheck disable=SC2086
        run_client horde_v6_65536 "$rep" horde --addresses=65536 --ipv6=1 \
          --seconds="${HORDE_SECONDS:-30}" ${HORDE_ARGS:-}
        stop_server
        # The bounds per prefix off: the room alone must still let the
        # visitor in, taking the slot of a user who never opened a board.
        start_server 50 'printf "MaxNewUsersPerPrefix=0\r\nPrefixLoginRate=0\r\n" >>config.ini'
        # shellcheck disable=SC2086
        run_client horde_v4_2000_no_prefix_bounds "$rep" horde --addresses=2000 \
          --seconds="${HORDE_SECONDS:-30}" ${HORDE_ARGS:-}
        stop_server
      done
      ;;
    siege)
      for pause in ${SIEGE_PAUSES:-50 0}; do
        # At the default pause a message takes 100 ms per open board: 320
        # boards that never read would make one message take half a minute.
        noread=320
        [ "$pause" -gt 0 ] && noread=40
        # The picture that is asked for and never read: 2 MiB, sparse.
        start_server "$pause" 'truncate -s 2M siege.gif'
        # shellcheck disable=SC2086 # SIEGE_ARGS is a list of options
        run_client "siege_pause$pause" 1 siege --pause-ms="$pause" \
          --seconds="${SIEGE_SECONDS:-120}" --noread-boards="$noread" ${SIEGE_ARGS:-}
        cp "$log_dir/client.out" "$log_dir/siege-pause$pause.out"
        stop_server
      done
      echo
      echo "== siege summaries (logs in $log_dir)"
      for pause in ${SIEGE_PAUSES:-50 0}; do
        sed -n '/^== siege summary/,/^== end of siege summary/p' "$log_dir/siege-pause$pause.out"
      done
      ;;
    *)
      echo "unknown section $section" >&2
      exit 2
      ;;
  esac
done

echo
echo "== medians over repetitions (section key: median [values])"
sort -k1,1 -k3,3 -s "$results" | awk '
  function flush() {
    if (key == "") return
    n = split(vals, v, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    med = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    printf "%-28s %-40s %12.3f  [%s]\n", sec, k, med, vals
  }
  { if ($1 " " $3 != key) { flush(); key = $1 " " $3; sec = $1; k = $3; vals = "" }
    vals = vals (vals == "" ? "" : " ") $4 }
  END { flush() }'
echo "logs in $log_dir"
