#!/usr/bin/env bash
# The machine's faults, one at a time, each against a fresh server, and what
# each cost: one row per fault (figures, not a test; it passes nothing).
#
#   bench/faults.sh [FAULT]...      (default: all, in this order)
#
#   config    /Config under a file size limit and in a read-only folder
#   include   include.vhp at a start that cannot write it (file size limit,
#             read-only folder) and at a start that finds the port taken
#   memory    ulimit -v: 200 boards that never read from one address, long
#             lines at --pause-ms=0, reading boards from other addresses
#   stderr    standard error a pipe nobody reads, then read again
#   accept    accept4 failing once with ENETUNREACH, then with ENOMEM for 3 s
#             (an LD_PRELOAD shim, bench/faults/accept_shim.c)
#   fds       ulimit -n 64 against 100 clients holding a picture's download
#   reload    SIGHUP with config.ini missing, emptied, cut short, a dangling link
#   stop      SIGSTOP for 40 s with a board request waiting, then SIGCONT
#   term      SIGTERM while a line goes to 30 boards at the default pause
#   held      SIGTERM 0.1 s after warnings of one kind were held back
#   early     SIGHUP and SIGUSR1 a few ms after the start, ten times each
#   stall     a board that never reads two long lines, beside one that reads
#             (about 70 s: the progress deadline)
#   logdisk   standard error a file on a full file system (a 64 KiB tmpfs,
#             root only): warnings written while it is full, then room again
#   folder    the working folder (pictures, sounds) removed while serving,
#             then restored from a copy
#
# Columns: users lost (reading users the server removed), lines lost (lines
# a board that read should have had and lacked; for the file faults, lines
# of the file changed), log lines (the server's lines about the fault, by
# priority), recovered (without anyone's help), time to recover.
#
# Every visitor comes from a loopback address of its own (the client binds
# before it connects; curl gets --interface), but where one address is the
# point: the never-reading boards (127.2.0.1) and the connections past the
# per-address limit (127.0.0.1). The runs turn the login and
# post paces off in their config.ini, so that what is measured is the fault,
# not the paces' refusals. Run as root, the read-only folders hold the server
# or the dialog as the user nobody (root writes through any mode).
#
# Environment: BUILD_DIR (default build-bench), LOG_DIR, PORT_BASE,
# STOP_SECONDS (40).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# Away from the other drivers' 24000, which they may be using right now.
PORT_BASE=${PORT_BASE:-$((27000 + RANDOM % 2000))}
build=${BUILD_DIR:-$repo/build-bench}
log_dir=${LOG_DIR:-$(mktemp -d /tmp/parlix_faults.XXXXXX)}
mkdir -p "$log_dir"
table=$log_dir/table.txt
: >"$table"
exec > >(tee -a "$log_dir/run.log") 2>&1

. "$repo/bench/chat_common.sh"
. "$repo/scripts/lib.sh"
need_command curl curl
build_chat_tools
shim=$log_dir/accept_shim.so
cc -shared -fPIC -O2 -Wall -o "$shim" "$repo/bench/faults/accept_shim.c" -ldl

faults=("$@")
[ ${#faults[@]} -eq 0 ] && faults=(config include memory stderr accept fds reload stop term held early stall logdisk folder)

standin_pid=""
server_pid=""
work=""
port=""
drain_pid=""

# As nobody when run as root, so that a folder's mode binds.
user_prefix=""
[ "$(id -u)" -eq 0 ] && user_prefix="setpriv --reuid=65534 --regid=65534 --clear-groups"
as_user() { $user_prefix "$@"; }

new_work() {
  work=$(mktemp -d /tmp/parlix_fault.XXXXXX)
  chmod 755 "$work"
  port=$(free_port)
  cp "$build/parlix" "$work/"
  printf 'PortNum=%s\r\nLoginRate=0\r\nPostRate=0\r\nMaxNewUsersPerAddress=0\r\n' "$port" \
    >"$work/config.ini"
}

# launch PAUSE [WRAP [STDERR [PREFIX]]]: the server in $work, WRAP (shell
# text: a ulimit, an export) run first in its subshell, PREFIX (a command)
# before the program; standard error to STDERR (default $work/stderr.txt).
launch() {
  local pause=$1 wrap=${2:-:} err=${3:-$work/stderr.txt} prefix=${4:-}
  (cd "$work" && eval "$wrap" && exec $prefix ./parlix --pause-ms="$pause") \
    >"$work/stdout.txt" 2>"$err" </dev/null &
  server_pid=$!
}

# Stops the server and returns its exit status; its folder stays.
halt_server() {
  local rc=0
  if [ -n "$server_pid" ]; then
    kill -CONT "$server_pid" 2>/dev/null || true
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || rc=$?
    server_pid=""
  fi
  return "$rc"
}

# stop_server NAME: stops the server, keeps its log as NAME, removes its folder.
stop_server() {
  local rc=0
  halt_server || rc=$?
  if [ -n "$drain_pid" ]; then
    kill "$drain_pid" 2>/dev/null || true
    wait "$drain_pid" 2>/dev/null || true
    drain_pid=""
  fi
  if [ -n "$work" ]; then
    cp "$work/stderr.txt" "$log_dir/server-stderr-$1.txt" 2>/dev/null || true
    chmod -R u+w "$work" 2>/dev/null || true
    rm -rf "$work"
    work=""
  fi
  return "$rc"
}
cleanup() {
  stop_server last || true
  if [ -n "$standin_pid" ]; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
start_standin

# The client's RESULT value KEY from FILE, or "?".
res() { awk -v k="$2" '$1 == "RESULT" && $2 == k { v = $3 } END { print (v == "" ? "?" : v + 0) }' "$1"; }

# chat_load COMMAND ARGS...: against the current server; output in $log_dir/NAME.out.
run_client() {
  local name=$1
  shift
  echo "-- chat_load $*"
  timeout --signal=KILL 300 "$build/chat_load" "$@" --port="$port" --pid="$server_pid" \
    --status-file="$work/stderr.txt" --max-seconds=280 >"$log_dir/$name.out" || true
  show "$log_dir/$name.out" '^(RESULT|#)'
}

# show FILE REGEX: the matching lines, indented (none is no failure).
show() { grep -E "$2" "$1" 2>/dev/null | cut -c1-200 | sed 's/^/   /' || true; }

# count FILE REGEX: lines of FILE that match.
count() { grep -cE "$2" "$1" 2>/dev/null || true; }

# told FILE REGEX: the events the matching lines tell of, those a line held
# back ("(12 more suppressed)") included.
told() {
  local lines held
  lines=$(count "$1" "$2")
  held=$(grep -E "$2" "$1" 2>/dev/null | grep -oE '\([0-9]+ more suppressed\)' | tr -dc '0-9\n' |
    awk '{ s += $1 } END { print s + 0 }' || true)
  echo $((lines + held))
}

ms_now() { echo $(($(date +%s%N) / 1000000)); }

# Poll until REGEX is in FILE (up to SECONDS, default 10); prints the ms it took.
wait_line() {
  local file=$1 regex=$2 limit=$((${3:-10} * 1000)) t0
  t0=$(ms_now)
  while ! grep -qE "$regex" "$file" 2>/dev/null; do
    [ $(($(ms_now) - t0)) -gt "$limit" ] && { echo -1; return 1; }
    sleep 0.02
  done
  echo $(($(ms_now) - t0))
}

# GET PATH from a source address of its own (127.3.0.N); prints "status ms".
source_n=0
get() {
  source_n=$((source_n + 1))
  curl -s -o /dev/null --max-time "${2:-15}" --interface "127.3.$((source_n / 250)).$((source_n % 250 + 1))" \
    -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$port$1" | awk '{ printf "%s %.1f\n", $1, $2 * 1000 }' || true
}

row() {
  printf '%-34s | %-10s | %-10s | %-44s | %-9s | %s\n' "$@" | tee -a "$table"
}

fault_config() {
  local how
  for how in fsize readonly; do
    new_work
    printf 'PostBurst=7\r\n# kept\r\n' >>"$work/config.ini"
    cp "$work/config.ini" "$log_dir/config.before"
    local rc=0 out=$log_dir/config-$how.out
    if [ "$how" = fsize ]; then
      # Its words go through a pipe: the limit would stop them in a file.
      (cd "$work" && echo 8081 | (ulimit -f 0 && exec ./parlix /Config 2>&1) | cat) >"$out" || rc=$?
    else
      chmod 555 "$work"
      (cd "$work" && echo 8081 | as_user ./parlix /Config) >"$out" 2>&1 || rc=$?
      chmod 755 "$work"
    fi
    local changed
    changed=$(diff <(tr -d '\r' <"$log_dir/config.before") <(tr -d '\r' <"$work/config.ini") | grep -c '^[<>]' || true)
    echo "   /Config ($how): exit $rc; config.ini lines changed: $changed; it said: $(tr -d '\r' <"$out" | grep -iE 'not|cannot|could|fail' | tail -n 2 | tr '\n' ' ')"
    # Mended: the same dialog saves, keeping the other lines.
    local rc2=0 t0 t1
    t0=$(ms_now)
    (cd "$work" && echo 8081 | ./parlix /Config) >"$out.after" 2>&1 || rc2=$?
    t1=$(ms_now)
    local saved=no
    if [ "$rc2" -eq 0 ] && grep -q 'PortNum=8081' "$work/config.ini" && grep -q 'PostBurst=7' "$work/config.ini"; then saved=yes; fi
    local said=no
    grep -qiE 'not saved|cannot|could not|failed' "$out" && said=yes
    row "/Config, $how" "-" "$changed" "dialog said so: $said, exit $rc" "$saved" "next save $((t1 - t0)) ms"
    stop_server "config-$how" || true
  done
}

# A start that cannot write include.vhp: its old bytes stay, a <4> line.
fault_include() {
  local how
  for how in fsize readonly; do
    new_work
    printf 'old include\r\n' >"$work/include.vhp"
    chmod 644 "$work/include.vhp"
    if [ "$how" = fsize ]; then
      # Its log goes through a pipe, which the limit does not bind.
      launch 50 "ulimit -f 0" >(cat >"$work/stderr.txt")
    else
      chmod 555 "$work"
      launch 50 : "$work/stderr.txt" "$user_prefix"
    fi
    wait_port "$port" || echo "   the server did not listen"
    sleep 0.3
    local kept=no up=no
    [ "$(cat "$work/include.vhp")" = "$(printf 'old include\r\n')" ] && kept=yes
    kill -0 "$server_pid" 2>/dev/null && up=yes
    local warn
    warn=$(count "$work/stderr.txt" '^<4>.*include')
    show "$work/stderr.txt" '^<[34]>'
    # Mended: the next start in the same folder writes it.
    halt_server || true
    chmod 755 "$work"
    mv "$work/stderr.txt" "$work/stderr-1.txt"
    local t0 t1 written=no
    t0=$(ms_now)
    launch 50
    wait_port "$port" || true
    for _ in $(seq 1 100); do
      grep -q 'old include' "$work/include.vhp" || { written=yes; break; }
      sleep 0.05
    done
    t1=$(ms_now)
    row "include.vhp at start, $how" "-" "$([ $kept = yes ] && echo 0 || echo 1)" "<4>x$warn include.vhp; server up: $up" \
      "$written" "next start wrote it in $((t1 - t0)) ms"
    cat "$work/stderr-1.txt" "$work/stderr.txt" >"$work/both.txt" && mv "$work/both.txt" "$work/stderr.txt"
    stop_server "include-$how" >/dev/null || true
  done
  # A second start on the port the first one holds.
  new_work
  launch 50
  wait_port "$port" || true
  sleep 0.3
  local before after rc=0
  before=$(stat -c '%i %Y' "$work/include.vhp"; md5sum <"$work/include.vhp")
  (cd "$work" && timeout 20 ./parlix --pause-ms=50) >"$work/second.out" 2>"$work/second.err" </dev/null || rc=$?
  after=$(stat -c '%i %Y' "$work/include.vhp"; md5sum <"$work/include.vhp")
  show "$work/second.err" '^<[34]>'
  local up=no
  kill -0 "$server_pid" 2>/dev/null && [ "$(get / | cut -d' ' -f1)" = 200 ] && up=yes
  row "include.vhp, port taken" "-" "$([ "$before" = "$after" ] && echo 0 || echo 1)" \
    "second: exit $rc, <3>x$(count "$work/second.err" '^<3>')" "$up" "first server went on"
  stop_server include-port || true
}

fault_memory() {
  new_work
  launch 0 "ulimit -v 200000"
  if ! wait_port "$port"; then
    row "memory, ulimit -v 200000" "?" "?" "did not start: $(tail -n 1 "$work/stderr.txt")" "no" "-"
    stop_server memory || true
    return
  fi
  show "$work/stderr.txt" '^<6>memory'
  run_client memory watch --users=10 --posters=4 --lines=200 --line-chars=3900 --noread=200 \
    --noread-mss=1460 --post-width=4
  local out=$log_dir/memory.out up=no
  kill -0 "$server_pid" 2>/dev/null && [ "$(get / | cut -d' ' -f1)" = 200 ] && up=yes
  # Cuts past the first in a second are told at most 1.5 s later.
  wait_line "$work/stderr.txt" 'output waiting on all.*more suppressed' 3 >/dev/null || true
  grep -E '^<[34]>' "$work/stderr.txt" | sort | uniq -c | sort -rn | head -n 8 | sed 's/^/   /' || true
  row "memory, ulimit -v 200000" "$(res "$out" users_lost)" "$(res "$out" lines_lost)" \
    "<6>x$(count "$work/stderr.txt" '^<6>memory:.*budget') budgets, <4>x$(count "$work/stderr.txt" '^<4>.*output') told $(told "$work/stderr.txt" '^<4>.*output') cuts, <3>x$(count "$work/stderr.txt" '^<3>')" \
    "$up" "no outage; $((210 - $(res "$out" after_streams))) of 200 mute boards cut"
  stop_server memory || true
}

fault_stderr() {
  new_work
  mkfifo "$work/err.fifo"
  # Held open for reading and writing, and never read: the pipe fills.
  exec 7<>"$work/err.fifo"
  launch 50 : "$work/err.fifo"
  wait_port "$port" || true
  local i
  for i in $(seq 1 150); do
    kill -USR1 "$server_pid"
    sleep 0.02
  done
  local g
  g=$(get /)
  echo "   GET / while standard error is stuck: $g"
  # The room works meanwhile (no status report can be read back now).
  echo "-- chat_load watch --users=4 --lines=5"
  timeout --signal=KILL 120 "$build/chat_load" watch --users=4 --posters=2 --lines=5 \
    --port="$port" --max-seconds=100 >"$log_dir/stderr.out" || true
  show "$log_dir/stderr.out" '^(RESULT|#)'
  # Read again: the buffer drains, and a line tells what was dropped.
  cat <&7 >"$work/stderr.txt" &
  drain_pid=$!
  local took
  took=$(wait_line "$work/stderr.txt" 'log lines were dropped' 10) || true
  show "$work/stderr.txt" 'log lines were dropped'
  local dropped
  dropped=$(grep -oE '[0-9]+ log lines were dropped' "$work/stderr.txt" | awk '{ s += $1 } END { print s + 0 }')
  row "stderr, a pipe nobody reads" "$(res "$log_dir/stderr.out" users_lost)" "$(res "$log_dir/stderr.out" lines_lost)" \
    "GET / $(echo "$g" | cut -d' ' -f1) in $(echo "$g" | cut -d' ' -f2) ms; <4>x$(count "$work/stderr.txt" '^<4>.*log lines were dropped') counts $dropped dropped" \
    "$([ "$took" -ge 0 ] && echo yes || echo no)" "$took ms after it was read"
  stop_server stderr || true
  exec 7>&-
}

listener_inode() { ss -Hltne "sport = :$port" | grep -oE 'ino:[0-9]+' | head -n 1; }

fault_accept() {
  new_work
  launch 50 "export PARLIX_FAULT_ACCEPT=$work/accept.trigger LD_PRELOAD=$shim"
  wait_port "$port" || true
  sleep 0.3
  local ino0 a b t0 t1
  ino0=$(listener_inode)
  # Once: the client it takes is dropped, the next one is served.
  echo "1 ENETUNREACH once" >"$work/accept.trigger"
  a=$(get / 5)
  b=$(get /)
  echo "   ENETUNREACH once: the client it took: $a; the next: $b"
  # ENOMEM for 3 s: a client waits in the queue, served once it is over.
  echo "2 ENOMEM 3000" >"$work/accept.trigger"
  t0=$(ms_now)
  a=$(get / 20)
  t1=$(ms_now)
  echo "   ENOMEM for 3 s: a client connected then: $a"
  run_client accept watch --users=4 --posters=2 --lines=5
  local ino1 reopen
  ino1=$(listener_inode)
  reopen=$(count "$work/stderr.txt" 'listening again|closing it|open(ed)? again')
  show "$work/stderr.txt" '^<[34]>'
  row "accept4 ENETUNREACH once" "0" "-" \
    "<4>x$(count "$work/stderr.txt" '^<4>accepting a client failed') accept failed" \
    "$([ "$(echo "$b" | cut -d' ' -f1)" = 200 ] && echo yes || echo no)" "next client in $(echo "$b" | cut -d' ' -f2) ms"
  row "accept4 ENOMEM for 3 s" "$(res "$log_dir/accept.out" users_lost)" "$(res "$log_dir/accept.out" lines_lost)" \
    "<4>x$(count "$work/stderr.txt" '^<4>cannot accept a new client') paused in 3 s; reopened x$reopen; same listener: $([ "$ino0" = "$ino1" ] && echo yes || echo no)" \
    "$([ "$(echo "$a" | cut -d' ' -f1)" = 200 ] && echo yes || echo no)" "queued client served $((t1 - t0 - 3000)) ms after the 3 s (curl: $(echo "$a" | cut -d' ' -f2) ms)"
  stop_server accept || true
}

fault_fds() {
  new_work
  # Large enough that a download never read holds the file open; sparse.
  truncate -s 4M "$work/pic.gif"
  launch 50 "ulimit -n 64"
  wait_port "$port" || true
  show "$work/stderr.txt" '^<4>'
  local start_warn
  start_warn=$(count "$work/stderr.txt" '^<4>.*open-files|^<4>.*descriptors')
  run_client fds squeeze --idle=100 --path=/pic.gif
  local out=$log_dir/fds.out
  grep -E '^<[34]>' "$work/stderr.txt" | cut -c1-120 | sort | uniq -c | sed 's/^/   /' || true
  row "descriptors, ulimit -n 64" "-" "-" \
    "<4>x$start_warn at start, <4>x$(count "$work/stderr.txt" '^<4>(no descriptor free|cannot accept)') shed/paused, <4>x$(count "$work/stderr.txt" '^<4>cannot open a requested file') 503; answers 503 x$(res "$out" answered_503), 404 x$(res "$out" answered_404 | sed "s|?|0|"), 200 x$(res "$out" answered_200)" \
    "$([ "$(res "$out" login_page_again)" = 1 ] && echo yes || echo no)" "$(res "$out" login_page_again_ms) ms after the clients went"
  stop_server fds || true
}

# The status report's limits lines, as one text.
limits_in_use() {
  local before n
  before=$(count "$work/stderr.txt" '^<6>parlix status report$')
  kill -USR1 "$server_pid"
  for _ in $(seq 1 200); do
    n=$(count "$work/stderr.txt" '^<6>parlix_registry_consistent ')
    [ "$n" -gt "$before" ] && break
    sleep 0.02
  done
  awk -v n="$n" '/^<6>parlix status report$/ { k++ } k == n && /limits in use|pause/' "$work/stderr.txt" | head -n 2
}

fault_reload() {
  local how
  for how in missing emptied cut dangling; do
    new_work
    printf 'PostBurst=7\r\nMaxConnPerAddress=100\r\n' >>"$work/config.ini"
    launch 50
    wait_port "$port" || true
    local before after bytes
    before=$(limits_in_use)
    bytes=$(wc -c <"$work/config.ini")
    case $how in
      missing) rm "$work/config.ini" ;;
      emptied) : >"$work/config.ini" ;;
      cut) head -c $((bytes / 2)) "$work/config.ini" >"$work/cut" && mv "$work/cut" "$work/config.ini" ;;
      dangling) mv "$work/config.ini" "$work/real.ini" && ln -s "$work/gone.ini" "$work/config.ini" ;;
    esac
    local warns0
    warns0=$(count "$work/stderr.txt" '^<4>')
    kill -HUP "$server_pid"
    local took
    took=$(wait_line "$work/stderr.txt" '^<4>.*config' 5) || true
    sleep 0.2
    after=$(limits_in_use)
    echo "   before: $before"
    echo "   after:  $after"
    awk -v n="$warns0" '/^<4>/ { k++; if (k > n) print "   " $0 }' "$work/stderr.txt"
    # Mended: a whole file with a new value is taken at the next SIGHUP.
    rm -f "$work/config.ini"
    printf 'PortNum=%s\r\nLoginRate=0\r\nPostRate=0\r\nMaxNewUsersPerAddress=0\r\nPostBurst=8\r\nMaxConnPerAddress=100\r\n' "$port" >"$work/config.ini"
    local t0 t1 taken=no
    t0=$(ms_now)
    kill -HUP "$server_pid"
    wait_line "$work/stderr.txt" 'PostBurst is now 8' 5 >/dev/null && taken=yes
    t1=$(ms_now)
    row "SIGHUP, config.ini $how" "-" "$([ "$before" = "$after" ] && echo 0 || echo "settings changed")" \
      "<4>x$(($(count "$work/stderr.txt" '^<4>') - warns0)) (first after $took ms)" "$taken" "mended file taken in $((t1 - t0)) ms"
    stop_server "reload-$how" || true
  done
}

fault_stop() {
  new_work
  launch 50
  wait_port "$port" || true
  run_client stop watch --users=5 --posters=5 --lines=5 --stop-seconds="${STOP_SECONDS:-40}"
  local out=$log_dir/stop.out
  show "$work/stderr.txt" '^<[34]>'
  row "SIGSTOP ${STOP_SECONDS:-40} s, board request waiting" "$(res "$out" users_lost)" "$(res "$out" lines_lost)" \
    "<4>x$(count "$work/stderr.txt" '^<4>') <3>x$(count "$work/stderr.txt" '^<3>')" \
    "$([ "$(res "$out" late_board_page)" = 1 ] && echo yes || echo no)" "late board page $(res "$out" late_board_after_cont_ms) ms after SIGCONT"
  stop_server stop || true
}

fault_term() {
  new_work
  launch 50
  wait_port "$port" || true
  run_client term watch --users=30 --posters=1 --lines=1 --term
  local rc=0
  wait "$server_pid" || rc=$?
  server_pid=""
  local out=$log_dir/term.out
  show "$work/stderr.txt" '^<[346]>.*(SIGTERM|stop|cut)'
  row "SIGTERM during a line to 30 boards" "-" "$(res "$out" lines_lost)" \
    "<6>x$(count "$work/stderr.txt" '^<6>SIGTERM') SIGTERM, <4>x$(count "$work/stderr.txt" '^<4>.*cut')  cut" \
    "exit $rc" "-"
  stop_server term || true
}

# Warnings held back (past the first of a kind in a second) and a SIGTERM
# right after: are they told before the server ends?
fault_held() {
  new_work
  printf 'MaxConnPerAddress=2\r\n' >>"$work/config.ini"
  launch 50
  wait_port "$port" || true
  sleep 0.5
  # Ten connections from one address (127.0.0.1) that send nothing: eight
  # are refused, each a warning of the same kind.
  local fds=() fd i regex='connections per client address at their limit'
  for i in $(seq 1 10); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$port"
    fds+=("$fd")
  done
  wait_line "$work/stderr.txt" "$regex" 5 >/dev/null || true
  sleep 0.1
  # What the limit did, from the server's own count (a report comes at once).
  kill -USR1 "$server_pid"
  wait_line "$work/stderr.txt" '^<6>parlix_registry_consistent' 5 >/dev/null || true
  local refused_n
  refused_n=$(grep -oE 'limit="conn-per-address"\} [0-9]+' "$work/stderr.txt" | tail -n 1 | awk '{ print $2 }')
  local rc=0
  kill -TERM "$server_pid"
  wait "$server_pid" || rc=$?
  server_pid=""
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  show "$work/stderr.txt" "$regex|SIGTERM"
  local refused
  refused=$(told "$work/stderr.txt" "$regex")
  row "SIGTERM just after held warnings" "-" "-" \
    "<4>x$(count "$work/stderr.txt" "$regex") telling $refused of ${refused_n:-?} refusals" \
    "exit $rc" "-"
  stop_server held || true
}

fault_early() {
  local sig k survived=0 tries=0
  for sig in HUP USR1; do
    for k in $(seq 1 10); do
      new_work
      launch 50
      # From the moment the program runs (not the shell before it): its
      # first milliseconds are the ones under test.
      for _ in $(seq 1 2000); do
        [ "$(cat "/proc/$server_pid/comm" 2>/dev/null)" = parlix ] && break
      done
      [ "$k" -gt 1 ] && sleep "0.00$((k - 1))"
      kill -"$sig" "$server_pid" 2>/dev/null || true
      tries=$((tries + 1))
      if wait_port "$port" && kill -0 "$server_pid" 2>/dev/null && [ "$(get / | cut -d' ' -f1)" = 200 ]; then
        survived=$((survived + 1))
      else
        echo "   SIG$sig about $((k - 1)) ms after the start: the server did not survive; its log:"
        sed 's/^/     /' "$work/stderr.txt"
      fi
      stop_server "early-$sig-$k" >/dev/null || true
    done
  done
  row "SIGHUP/SIGUSR1 in the first ms" "-" "-" "-" "$survived/$tries" "-"
}

fault_stall() {
  new_work
  launch 50
  wait_port "$port" || true
  run_client stall watch --users=1 --posters=1 --lines=2 --line-chars=3900 --noread=1 --wait-departures=100
  local out=$log_dir/stall.out
  show "$work/stderr.txt" '^<[34]>'
  row "board stalled in the kernel" "$(res "$out" users_lost)" "$(res "$out" lines_lost)" \
    "<4>x$(count "$work/stderr.txt" '^<4>output not taken') stalled output" \
    "$([ "$(res "$out" noread_departed_all)" = 1 ] && echo yes || echo no)" "mute user left $(res "$out" noread_departure_s) s after the posts"
  stop_server stall || true
}

fault_logdisk() {
  new_work
  if [ "$(id -u)" -ne 0 ]; then
    row "log on a full disk" "-" "-" "skipped: needs root to mount a tmpfs" "-" "-"
    stop_server logdisk || true
    return
  fi
  local disk=$work/disk
  mkdir "$disk"
  mount -t tmpfs -o size=64k tmpfs "$disk"
  # Thirty unknown keys: thirty warnings at every SIGHUP.
  local i
  for i in $(seq 1 30); do printf 'Unknown%02d=x\r\n' "$i"; done >>"$work/config.ini"
  launch 0 : "$disk/stderr.txt"
  wait_port "$port" || true
  dd if=/dev/zero of="$disk/fill" bs=1k 2>/dev/null || true
  for i in 1 2 3; do
    kill -HUP "$server_pid"
    sleep 0.7
  done
  rm -f "$disk/fill"
  kill -HUP "$server_pid"
  sleep 1.5
  local g up=no
  g=$(get /)
  [ "${g%% *}" = 200 ] && up=yes
  cp "$disk/stderr.txt" "$work/stderr.txt"
  halt_server || true
  umount "$disk" || true
  show "$work/stderr.txt" 'were lost'
  # A line that does not start with a priority was glued to a cut one.
  local glued
  glued=$(grep -cvE '^<[0-9]>' "$work/stderr.txt" || true)
  row "log on a full disk" "-" "-" \
    "<4>x$(count "$work/stderr.txt" 'were lost') lost told ($(grep -oE '^<4>[0-9]+ log lines were lost' "$work/stderr.txt" | grep -oE '[0-9]+ log' | tr -dc '0-9\n' | awk '{ s += $1 } END { print s + 0 }') lines), $glued glued" \
    "$up" "told at the first write after room came back"
  stop_server logdisk || true
}

fault_folder() {
  new_work
  printf 'GIF89a' >"$work/a.gif"
  # Beside the folder, which goes away for a while.
  local err=$log_dir/folder-stderr.txt
  launch 0 : "$err"
  wait_port "$port" || true
  local before during after
  before=$(get /a.gif)
  # Removed, as a deploy that replaces the folder does, and then restored
  # from a copy: a new folder at the old path.
  cp -a "$work" "$work.copy"
  rm -rf "$work"
  during=$(get /a.gif)
  sleep 0.2
  during="$during, $(get /a.gif)"
  mv "$work.copy" "$work"
  after=$(get /a.gif)
  echo "   /a.gif: before $before; gone $during; back $after"
  show "$err" 'folder of the pictures'
  row "working folder removed, restored" "-" "-" \
    "<4>x$(count "$err" '^<4>the folder of the pictures.*is gone') gone, <6>x$(count "$err" '^<6>the folder of the pictures.*is back') back" \
    "$([ "${after%% *}" = 200 ] && echo yes || echo no)" "at the first request once it is back"
  stop_server folder || true
}

for f in "${faults[@]}"; do
  echo
  echo "== fault: $f"
  "fault_$f"
done

echo
echo "== faults, $(date -u '+%Y-%m-%d %H:%M UTC') (logs in $log_dir)"
printf '%-34s | %-10s | %-10s | %-44s | %-9s | %s\n' fault "users lost" "lines lost" "log lines" recovered "time to recover"
cat "$table"
