#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in an optimised build, once
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the threading tests (label
# tsan) under ThreadSanitizer, each in its own build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

jobs=$(nproc)
status=0

# Tests labelled "display" need an X server: the run starts its own Xvfb (on a display number
# it picks itself) and stops it at the end; only those tests see its DISPLAY. -noreset: an X
# server otherwise resets when its last client leaves, and a test whose program connects in
# that moment finds no display.
xvfb_pid=""
xvfb_display=""
start_xvfb() {
  local numfile
  numfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$numfile" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$numfile" ] && break; sleep 0.1; done
  if [ -s "$numfile" ]; then xvfb_display=":$(head -n1 "$numfile")"; fi
  rm -f "$numfile"
  if [ -z "$xvfb_display" ]; then echo "Xvfb did not start"; status=1; fi
}
stop_xvfb() { if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi; }
trap stop_xvfb EXIT
start_xvfb

run_suite() {  # name, labels to leave out (regex), label to keep (or ""), when none: error|ignore, cmake arguments...
  local name=$1 exclude=$2 only=$3 none=$4; shift 4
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
  local select=()
  if [ -n "$only" ]; then select=(-L "$only"); fi
  if ! env -u DISPLAY ctest --test-dir "build/$name" --output-on-failure -j "$jobs" -LE "$exclude|display" \
       "${select[@]}" --no-tests="$none"; then
    status=1
  fi
  if ! DISPLAY="$xvfb_display" ctest --test-dir "build/$name" --output-on-failure -j "$jobs" -L display \
       -LE "$exclude" "${select[@]}" --no-tests=ignore; then
    status=1
  fi
}

run_suite release "no-such-label" "" error -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${QV_SKIP_SANITIZERS:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite sanitize "no-sanitize" "" error \
      -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address,undefined
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite tsan "no-such-label" tsan ignore -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread
fi
exit $status
