#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds, and runs CTest, which
# also runs the browser tests. Ends with CTest's summary; non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

need_packages cmake ninja-build g++ googletest libgtest-dev chromium nodejs npm ca-certificates
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
ctest --test-dir build --output-on-failure -j2
