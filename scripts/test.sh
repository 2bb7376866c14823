#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds, and runs CTest, which
# also runs the browser tests. Ends with CTest's summary; non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

need_packages cmake ninja-build g++ libutf8proc-dev googletest libgtest-dev chromium firefox-esr ca-certificates
# proxy.nginx runs the chat behind nginx over HTTPS, with a certificate made by openssl.
need_packages nginx openssl
need_command node nodejs
need_command npm npm
# puppeteer-core drives the two Debian browsers and never downloads one.
if [ ! -d tests/browser/node_modules/puppeteer-core ] || [ ! -d tests/browser/node_modules/axe-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

# The unit, socket and process tests again, built by clang with
# AddressSanitizer and UndefinedBehaviorSanitizer, plus a replay of each fuzz
# target's committed corpus (fuzz/). Any sanitizer report ends its test with
# a failure: UBSan does not recover, and leaks are reported at exit.
# libclang-rt-14-dev holds the sanitizer and libFuzzer runtimes (clang's
# packages only recommend it); llvm-14 brings llvm-symbolizer for the reports.
need_packages clang libclang-rt-14-dev llvm-14
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPARLIX_SANITIZE=ON -DPARLIX_FUZZ=ON -DPARLIX_BROWSER_TESTS=OFF >/dev/null
ninja -C build-asan
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer \
  ctest --test-dir build-asan --output-on-failure -j2

# The Debian package and its checks, CTest's package.* tests in the build
# below: dpkg-shlibdeps computes the dependencies, lintian judges the
# package, systemd-analyze verifies the unit, groff and man render the
# manual page. Each of those tests is skipped when its tool is missing.
# cpack runs `file` on everything it packs.
# package.lifecycle installs, upgrades, removes and purges the package here
# (skipped where parlix is already installed).
need_packages dpkg-dev file lintian systemd groff-base man-db
# promtool (in Debian's prometheus) checks the /metrics text and the example
# alert rules; their tests are skipped without it.
need_packages prometheus

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLIX_PACKAGE_LIFECYCLE_TEST=ON >/dev/null
ninja -C build
ctest --test-dir build --output-on-failure -j2
