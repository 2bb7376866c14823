# Sourced by the chat benchmark drivers (run_chat_bench.sh, faults.sh): the
# build, the stand-in host, free ports. The caller sets `repo` and `build`.

# Builds parlix and Varnholt into $build (Release, when it configures it)
# and the load client into $build/chat_load, which it names in `client`.
build_chat_tools() {
  echo "== building into $build"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  ninja -C "$build" -j2 parlix Varnholt >/dev/null
  client=$build/chat_load
  # Built again only when a source is newer: on a busy machine it takes minutes.
  if [ ! -x "$client" ] ||
    [ -n "$(find "$repo/bench/chat_load" \( -name '*.cc' -o -name '*.h' \) -newer "$client")" ]; then
    g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$client" "$repo"/bench/chat_load/*.cc
  fi
}

# The chat server runs only while a process named Varnholt runs.
start_standin() {
  "$build/Varnholt" &
  standin_pid=$!
}

# free_port [FROM]: the first port from FROM (PORT_BASE, 24000) nobody uses.
free_port() {
  local p=${1:-${PORT_BASE:-24000}}
  while ss -Htan "sport = :$p" 2>/dev/null | grep -q .; do p=$((p + 1)); done
  echo "$p"
}

# wait_port PORT: true once something accepts on it, within 10 s.
wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
