#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in an optimised build, once
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the threading tests (label
# tsan) under ThreadSanitizer, each in its own build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

jobs=$(nproc)
status=0

run_suite() {  # name, ctest arguments (one word list), cmake arguments...
  local name=$1 ctest_args=$2; shift 2
  echo "== build ($name)"
  mkdir -p "build/$name"
  if ! cmake -S . -B "build/$name" -G Ninja -DQV_WERROR=ON "$@" >"build/$name.configure.log" 2>&1 \
     || ! cmake --build "build/$name" -j "$jobs" >"build/$name.build.log" 2>&1; then
    cat "build/$name.configure.log"
    grep -vE '^\[[0-9]+/[0-9]+\] ' "build/$name.build.log" || true
    echo "build ($name) failed"
    status=1
    return
  fi
  echo "== tests ($name)"
  # shellcheck disable=SC2086
  if ! ctest --test-dir "build/$name" --output-on-failure -j "$jobs" $ctest_args; then
    status=1
  fi
}

run_suite release "--no-tests=error" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${QV_SKIP_SANITIZERS:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite sanitize "-LE no-sanitize --no-tests=error" \
      -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address,undefined
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite tsan "-L tsan --no-tests=ignore" -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread
fi
exit $status
