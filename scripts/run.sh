#!/usr/bin/env bash
# Builds Parlix and runs the chat server in the foreground. Installs the build
# tools when they are missing, and starts a stand-in for the Varnholt host when
# no Varnholt process runs (the chat server only starts beside its host).
# Extra arguments go to parlix (for example --pause-ms=0).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

need_packages cmake ninja-build g++ libutf8proc-dev
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build parlix Varnholt

port=90
if [ -f build/config.ini ]; then
  # The last PortNum line that holds a number wins, as in the server.
  line=$(tr '\r' '\n' < build/config.ini | grep -i '^portnum=' | sed 's/^[^=]*=//; s/[[:space:]]//g' |
         grep -E '^[+]?[0-9]+$' | tail -n 1 || true)
  [ -n "$line" ] && port=$((10#${line#+}))
fi

if ! host_running; then
  host_port=${VARNHOLT_PORT:-8000}
  ./build/Varnholt --port "$host_port" --include build/include.vhp &
  standin_pid=$!
  # The stand-in goes when this script goes, however it is stopped.
  script_pid=$$
  (while kill -0 "$script_pid" 2>/dev/null; do sleep 1; done; kill "$standin_pid" 2>/dev/null) &
  echo "Started a stand-in Varnholt host: http://localhost:$host_port/ links to the chat room."
fi

echo "Chat room: open http://localhost:$port/ in a browser (port from build/config.ini, default 90)."
# Not exec: the stand-in host is stopped once this script has ended.
./build/parlix "$@"
