#!/usr/bin/env bash
# Static file delivery, side by side with nginx (one worker, sendfile on,
# access log off), a new connection per request:
#   - requests/s for a 2 KiB picture,
#   - MB/s for a 100 MiB file,
#   - each server's CPU time per request (utime+stime of its process),
#   - parlix's peak resident memory while it serves a 1 GiB sparse file.
# Rounds alternate between the two servers; medians are reported.
#
#   bench/static_files/run.sh [BUILD_DIR]
#
# Environment: ROUNDS (5), SMALL_REQUESTS (20000), SMALL_CONCURRENCY (8),
# BIG_REQUESTS (40), BIG_CONCURRENCY (2), PARLIX_PORT (18181), NGINX_PORT (18182).
# Installs nginx and ab (apache2-utils) from Debian when they are missing.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$repo/build-bench}
rounds=${ROUNDS:-5}
small_n=${SMALL_REQUESTS:-20000}
small_c=${SMALL_CONCURRENCY:-8}
big_n=${BIG_REQUESTS:-40}
big_c=${BIG_CONCURRENCY:-2}
parlix_port=${PARLIX_PORT:-18181}
nginx_port=${NGINX_PORT:-18182}

need=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v ab >/dev/null || need+=(apache2-utils)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  # No service is started by the package here: nginx runs under this script only.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

echo "== building"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARLIX_TESTS=OFF >/dev/null
ninja -C "$build" -j2 parlix_core >/dev/null
driver=$build/static_files_driver
g++ -std=c++20 -O2 -DNDEBUG -I"$repo/src" "$repo/bench/static_files/driver.cc" \
  "$build/libparlix_core.a" -o "$driver"

work=$(mktemp -d /tmp/parlix_static_bench.XXXXXX)
chmod 755 "$work"  # nginx's worker runs as nobody
parlix_pid=""
nginx_pid=""
cleanup() {
  [ -n "$parlix_pid" ] && kill "$parlix_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

site=$work/site
mkdir -p "$site" "$work/nginx"
head -c 2048 /dev/urandom >"$site/pic.gif"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$site/big.mp3"
truncate -s 1G "$site/huge.wav"  # sparse: no disk used

cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types { image/gif gif; audio/mpeg mp3; audio/wav wav; }
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $site;
  }
}
EOF

(cd "$site" && exec "$driver" "$parlix_port") &
parlix_pid=$!
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}
wait_port "$parlix_port"
wait_port "$nginx_port"
# The process that serves: nginx's single worker, parlix itself.
nginx_worker=""
for _ in $(seq 50); do
  nginx_worker=$(pgrep -P "$nginx_pid" | head -1 || true)
  [ -n "$nginx_worker" ] && break
  sleep 0.1
done
[ -n "$nginx_worker" ] || { echo "no nginx worker" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# One ab run against a server; prints "requests_per_s bytes_per_s cpu_us_per_request".
measure() {  # port pid path n c bytes
  local before after out
  before=$(cpu_ticks "$2")
  out=$(ab -q -n "$4" -c "$5" "http://127.0.0.1:$1$3" 2>&1)
  after=$(cpu_ticks "$2")
  local failed complete seconds
  failed=$(awk '/^Failed requests:/ {print $3}' <<<"$out")
  complete=$(awk '/^Complete requests:/ {print $3}' <<<"$out")
  seconds=$(awk '/^Time taken for tests:/ {print $5}' <<<"$out")
  if [ "$failed" != 0 ] || [ "$complete" != "$4" ] || grep -q '^Non-2xx' <<<"$out"; then
    echo "ab reported failures on port $1$3:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk -v n="$complete" -v s="$seconds" -v b="$6" -v t=$((after - before)) -v hz="$ticks" \
    'BEGIN {printf "%.1f %.1f %.2f\n", n / s, n * b / s, t / hz * 1e6 / n}'
}

# First, before anything else has touched its memory.
echo "== parlix resident memory while serving a 1 GiB sparse file"
hwm_before=$(awk '/^VmHWM:/ {print $2}' "/proc/$parlix_pid/status")
rss_before=$(awk '/^VmRSS:/ {print $2}' "/proc/$parlix_pid/status")
huge=$(measure "$parlix_port" "$parlix_pid" /huge.wav 1 1 $((1024 * 1024 * 1024)))
hwm_after=$(awk '/^VmHWM:/ {print $2}' "/proc/$parlix_pid/status")
growth=$((hwm_after - hwm_before))
echo "RSS before ${rss_before} KiB, peak before ${hwm_before} KiB, peak after ${hwm_after} KiB:" \
  "growth ${growth} KiB (limit 8192 KiB); $(awk '{printf "%.0f MB/s", $2 / 1e6}' <<<"$huge")"
if [ "$growth" -gt 8192 ]; then
  echo "FAIL: resident memory grew by more than 8 MiB" >&2
  exit 1
fi
echo

small_bytes=$(stat -c %s "$site/pic.gif")
big_bytes=$(stat -c %s "$site/big.mp3")
# Warm both servers and the page cache.
warm=$(measure "$parlix_port" "$parlix_pid" /pic.gif 500 4 "$small_bytes")
warm=$(measure "$nginx_port" "$nginx_worker" /pic.gif 500 4 "$small_bytes")
warm=$(measure "$parlix_port" "$parlix_pid" /big.mp3 2 1 "$big_bytes")
warm=$(measure "$nginx_port" "$nginx_worker" /big.mp3 2 1 "$big_bytes")

: >"$work/results"
for r in $(seq "$rounds"); do
  for server in parlix nginx; do
    if [ $server = parlix ]; then port=$parlix_port pid=$parlix_pid; else port=$nginx_port pid=$nginx_worker; fi
    small=$(measure "$port" "$pid" /pic.gif "$small_n" "$small_c" "$small_bytes")
    big=$(measure "$port" "$pid" /big.mp3 "$big_n" "$big_c" "$big_bytes")
    echo "$server small $small" >>"$work/results"
    echo "$server big $big" >>"$work/results"
  done
  echo "round $r of $rounds done"
done

echo
col() { awk -v s="$1" -v k="$2" -v c="$3" '$1 == s && $2 == k {print $c}' "$work/results" | median; }
echo "== medians over $rounds rounds (ab, new connection per request)"
printf "%-34s %14s %14s %8s\n" "" parlix nginx ratio
row() {  # label kind column scale
  local p n
  p=$(col parlix "$2" "$3")
  n=$(col nginx "$2" "$3")
  awk -v l="$1" -v p="$p" -v n="$n" -v k="$4" \
    'BEGIN {printf "%-34s %14.2f %14.2f %8.3f\n", l, p / k, n / k, (n > 0 ? p / n : 0)}'
}
row "2 KiB picture, requests/s (c=$small_c)" small 3 1
row "2 KiB picture, CPU us/request" small 5 1
row "100 MiB file, MB/s (c=$big_c)" big 4 1000000
row "100 MiB file, CPU us/request" big 5 1

