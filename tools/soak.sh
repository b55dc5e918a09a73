#!/usr/bin/env bash
# Runs tests of a built tree many times over beside a load on the same cores, so that a test
# that passes on a quiet machine and fails on a busy one (a wait on another thread's progress
# it cannot see, a race in the code, a bound in wall time) shows up before it lands.
#
#   bash tools/soak.sh [--build DIR] [--cores LIST] [--load N] [--repeat N] [--jobs N] [-- CTEST ARGS...]
#
#   --build   the built tree (default build/release; a sanitizer tree works too)
#   --cores   the cores the tests and the load share, as taskset takes them (default 0,1)
#   --load    busy loops beside the tests on those cores (default: two a core)
#   --repeat  runs of each test at most, stopping at its first failure (default 3)
#   --jobs    tests at once (default: two more than the cores, as tools/test.sh runs them)
#   CTEST ARGS select the tests, e.g. -L tsan, -R 'Peerwire|Torrent', -LE fuzz (default: all)
#
# The tests that need a display get an Xvfb of the run's own. Ends 0 when every run of every
# selected test passed, and names the tests that failed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
cores=0,1
load=""
repeat=3
jobs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ -d "$build" ] || { echo "soak: no built tree at $build (run tools/test.sh, or name one with --build)"; exit 2; }
ncores=$(taskset -c "$cores" nproc)
load=${load:-$(( 2 * ncores ))}
jobs=${jobs:-$(( ncores + 2 ))}

source tools/lib/xvfb.sh
loaders=()
finish() {
  local pid
  for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait "${loaders[@]}" 2>/dev/null || true
  stop_xvfb
}
trap finish EXIT
start_xvfb || exit 1

# The load: processes that want every cycle of the tests' cores, at the tests' own priority.
for _ in $(seq "$load"); do
  taskset -c "$cores" sh -c 'while :; do :; done' &
  loaders+=($!)
done

echo "== soak: $build on cores $cores ($ncores) beside $load busy loops, each test up to $repeat runs, $jobs at once"
log="$build/soak.log"
start=$(date +%s)
status=0
DISPLAY="$xvfb_display" taskset -c "$cores" ctest --test-dir "$build" -j "$jobs" --output-on-failure \
  --repeat "until-fail:$repeat" "$@" 2>&1 | tee "$log" || status=1
echo "== soak: $(( $(date +%s) - start )) s"
if sed -n '/The following tests FAILED:/,/^$/p' "$log" | grep -q .; then
  echo "== tests that failed under load"
  sed -n '/The following tests FAILED:/,/^$/{/^[[:space:]]*[0-9]\+ - /p}' "$log"
  status=1
fi
exit $status
