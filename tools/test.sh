#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in an optimised build and
# once under AddressSanitizer and UndefinedBehaviorSanitizer (their own build folders).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

jobs=$(nproc)
status=0

run_suite() {  # name, ctest label filter, cmake arguments...
  local name=$1 filter=$2; shift 2
  echo "== build ($name)"
  cmake -S . -B "build/$name" -G Ninja -DQV_WERROR=ON "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "build ($name) failed"; status=1; return; }
  echo "== tests ($name)"
  if ! ctest --test-dir "build/$name" --output-on-failure -j "$jobs" $filter; then
    status=1
  fi
}

run_suite release "--no-tests=error" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${QV_SKIP_SANITIZERS:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite sanitize "-LE no-sanitize --no-tests=error" -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address,undefined
fi
exit $status
