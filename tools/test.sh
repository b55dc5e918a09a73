#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in an optimised build, once
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the threading tests (label
# tsan) under ThreadSanitizer, each in its own build folder. A sanitizer pass is built beside
# the tests of the pass before it, at the lowest priority.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
source tools/build-config.sh

jobs=$(nproc)
# Most tests wait (on a peer, a server, a time-out) more than they compute: two jobs more than
# the cores keep the cores busy (on two cores the optimised tests took 670 s at -j 2, 455 s at
# -j 4).
test_jobs=$(( jobs + 2 ))
status=0

# Tests labelled "display" need an X server: the run starts its own (tools/lib/xvfb.sh) and stops
# it at the end; only those tests see its DISPLAY.
source tools/lib/xvfb.sh
trap stop_xvfb EXIT
start_xvfb || status=1

# Each pass's steps and their wall times, printed together at the end.
timings=()
step_start=0
begin_step() { step_start=$(date +%s.%N); }
end_step() {  # label, what it did
  local secs
  secs=$(awk -v a="$step_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  timings+=("$(printf '%-24s %6s s  %s' "$1" "$secs" "$2")")
}

# ctest prints "N% tests passed, F tests failed out of T"; T counts the skipped tests too, so
# the count of tests run is T less the tests under "The following tests did not run:".
tests_run() {
  local total skipped
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -n1)
  skipped=$(sed -n '/The following tests did not run:/,/^$/{/^[[:space:]]*[0-9]\+ - /p}' "$1" | wc -l)
  echo "$(( ${total:-0} - skipped ))"
}

# The tests a pass skipped, with the reason each gave (from ctest's JUnit file), printed at
# the end beside the failures: a machine without root, a display or a tool shows here.
skips=()
note_skips() {  # pass name, JUnit file
  local line
  while IFS= read -r line; do skips+=("$line"); done \
    < <(/usr/bin/python3 tools/lib/skipped_tests.py "$1" "$2")
}

# The names ctest lists under "The following tests FAILED:", kept to be printed again at the very
# end, where a reader of a long log looks first.
failures=()
note_failures() {  # pass name, ctest log
  local line
  while IFS= read -r line; do failures+=("$1: $line"); done \
    < <(sed -n '/The following tests FAILED:/,/^$/{/^[[:space:]]*[0-9]\+ - /p}' "$2" | sed 's/^[[:space:]]*//')
  # A test program that cannot list its tests stops ctest before any test runs: name it.
  while IFS= read -r line; do failures+=("$1: cannot list the tests of $line"); done \
    < <(sed -n '/Error running test executable/,/Result:/{s/^[[:space:]]*Path: .\(.*\).$/\1/p}' "$2")
}

# A pass's build: configures build/<name> and builds the target, its output in
# build/<name>.configure.log and build/<name>.build.log, at the niceness given; writes its exit
# status and wall time to build/<name>.build-result. A build started beside the previous pass's
# tests (in the background) runs at the lowest priority: the tests mostly wait, on a peer, a
# server or a time-out, and it fills those waits without taking the cores from them.
build_pass() {  # name, niceness, target, cmake arguments...
  local name=$1 niceness=$2 target=$3; shift 3
  local start rc=0
  start=$(date +%s.%N)
  mkdir -p "build/$name"
  if ! nice -n "$niceness" cmake -S . -B "build/$name" -G Ninja "$@" >"build/$name.configure.log" 2>&1 \
     || ! nice -n "$niceness" cmake --build "build/$name" --target "$target" -j "$jobs" >"build/$name.build.log" 2>&1; then
    rc=1
  fi
  echo "$rc $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')" >"build/$name.build-result"
}

# Waits for a pass's build and reports it: 0 when it built.
finish_build() {  # name, target, pid of a background build (or ""), what ran beside it
  local name=$1 target=$2 pid=$3 beside=$4 rc secs
  if [ -n "$pid" ]; then wait "$pid" || true; fi
  echo "== build ($name)"
  read -r rc secs <"build/$name.build-result" || { rc=1; secs=0; }
  if [ "$rc" != 0 ]; then
    cat "build/$name.configure.log"
    grep -vE '^\[[0-9]+/[0-9]+\] ' "build/$name.build.log" || true
    echo "build ($name) failed"
    timings+=("$(printf '%-24s %6s s  %s' "build ($name)" "$secs" "failed")")
    status=1
    return 1
  fi
  timings+=("$(printf '%-24s %6s s  %s' "build ($name)" "$secs" "target $target$beside")")
}

# A pass's tests: those without a display, then the display tests on the run's Xvfb.
test_pass() {  # name, labels to leave out (regex), label to keep (or ""), when none: error|ignore
  local name=$1 exclude=$2 only=$3 none=$4
  echo "== tests ($name)"
  local select=()
  if [ -n "$only" ]; then select=(-L "$only"); fi
  local log="build/$name.tests.log" count
  begin_step
  if ! env -u DISPLAY ctest --test-dir "build/$name" --output-on-failure -j "$test_jobs" -LE "$exclude|display" \
       "${select[@]}" --no-tests="$none" --output-junit "$PWD/build/$name.tests.xml" 2>&1 | tee "$log"; then
    status=1
  fi
  note_failures "$name" "$log"
  note_skips "$name" "build/$name.tests.xml"
  count=$(tests_run "$log")
  end_step "tests ($name)" "${count:-0} tests run"
  log="build/$name.display-tests.log"
  begin_step
  if ! DISPLAY="$xvfb_display" ctest --test-dir "build/$name" --output-on-failure -j "$jobs" -L display \
       -LE "$exclude" "${select[@]}" --no-tests=ignore --output-junit "$PWD/build/$name.display-tests.xml" \
       2>&1 | tee "$log"; then
    status=1
  fi
  note_failures "$name (display)" "$log"
  note_skips "$name (display)" "build/$name.display-tests.xml"
  count=$(tests_run "$log")
  end_step "display tests ($name)" "${count:-0} tests run"
}

sanitize_args=(-DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON -DQV_SANITIZE=address,undefined)
tsan_args=(-DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON -DQV_SANITIZE=thread)
sanitizers=1
if [ "${QV_SKIP_SANITIZERS:-0}" = 1 ]; then sanitizers=0; fi

all_start=$(date +%s)
# The optimised pass configures exactly as tools/demo.sh does, so that what the demo built is
# not built again.
build_pass release 0 all "${qv_release_args[@]}"
release_built=0
finish_build release all "" "" || release_built=1
# Each sanitizer pass's build runs beside the tests of the pass before it.
sanitize_pid=""
if [ "$sanitizers" = 1 ]; then
  build_pass sanitize 19 qv_sanitize_tests "${sanitize_args[@]}" &
  sanitize_pid=$!
fi
if [ "$release_built" = 0 ]; then test_pass release "no-such-label" "" error; fi
if [ "$sanitizers" = 1 ]; then
  sanitize_built=0
  finish_build sanitize qv_sanitize_tests "$sanitize_pid" ", beside the release tests" || sanitize_built=1
  build_pass tsan 19 qv_tsan_tests "${tsan_args[@]}" &
  tsan_pid=$!
  if [ "$sanitize_built" = 0 ]; then
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 test_pass sanitize "no-sanitize" "" error
  fi
  if finish_build tsan qv_tsan_tests "$tsan_pid" ", beside the sanitizer tests"; then
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 test_pass tsan "no-such-label" tsan ignore
  fi
fi

echo "== wall time of each pass ($(nproc) cores)"
printf '  %s\n' "${timings[@]}"
printf '  %-24s %6s s\n' "all passes" "$(( $(date +%s) - all_start ))"
if [ ${#skips[@]} -gt 0 ]; then
  echo "== tests that were skipped"
  printf '  %s\n' "${skips[@]}"
fi
if [ ${#failures[@]} -gt 0 ]; then
  echo "== tests that failed"
  printf '  %s\n' "${failures[@]}"
fi
if [ "$status" != 0 ]; then echo "== result: FAILED (see above)"; else echo "== result: passed"; fi
exit $status
