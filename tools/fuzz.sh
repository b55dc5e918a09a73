#!/usr/bin/env bash
# Fuzzes the readers of outside input with libFuzzer (docs/fuzz.md).
#
#   bash tools/fuzz.sh list                 the targets and their seed corpora
#   bash tools/fuzz.sh NAME [SECONDS]       fuzzes one target (600 s unless told)
#   bash tools/fuzz.sh all [SECONDS]        fuzzes every target, QV_FUZZ_JOBS at once (the cores)
#
# The targets are built with clang under AddressSanitizer and UndefinedBehaviorSanitizer in
# build/fuzz. What a run finds stays outside the tree, in $QV_FUZZ_DIR (~/.cache/qv-fuzz):
# NAME/corpus (the inputs libFuzzer found new coverage with), NAME/findings (inputs that
# crashed, leaked or hung) and NAME/log. The seed corpus in the tree is read, never written.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-}
seconds=${2:-600}
if [ -z "$what" ]; then sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 2; fi
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a number" >&2; exit 2 ;; esac

# clang and its run-times (libFuzzer and the sanitizers) besides what the project needs.
bash tools/setup.sh clang libclang-rt-14-dev

build=build/fuzz
mkdir -p build  # a fresh clone has none: the logs below go beside the build folder
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
       -DQV_SANITIZE=address,undefined -DQV_FUZZ=ON -DQV_WERROR=OFF >"$build.configure.log" 2>&1; then
  cat "$build.configure.log"; exit 1
fi
targets=$(cut -d' ' -f1 "$build/fuzz-targets.txt")
if [ "$what" = list ]; then cat "$build/fuzz-targets.txt"; exit 0; fi
if [ "$what" != all ] && ! grep -qx "$what" <<<"$targets"; then
  echo "fuzz.sh: no target $what; the targets:" $targets >&2; exit 2
fi
build_target=qv_fuzz_targets
if [ "$what" != all ]; then build_target=fuzz_$what; fi
if ! cmake --build "$build" --target "$build_target" -j "$(nproc)" >"$build.build.log" 2>&1; then
  grep -vE '^\[[0-9]+/[0-9]+\] ' "$build.build.log"; exit 1
fi

out=${QV_FUZZ_DIR:-$HOME/.cache/qv-fuzz}
export out seconds build
# Targets whose reader takes a path write each input to a temporary folder; the programs sync
# what they write, which on a disk holds such a target to a few dozen inputs a second.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
fuzz_one() {  # target: fuzzes it, then prints its line of the summary
  local name=$1 seed timeout max_len dir
  seed=$(awk -v n="$name" '$1 == n { print $2 }' "$build/fuzz-targets.txt")
  timeout=$(awk -v n="$name" '$1 == n { print $3 }' "$build/fuzz-targets.txt")
  max_len=$(awk -v n="$name" '$1 == n { print $4 }' "$build/fuzz-targets.txt")
  local length=()
  if [ -n "$max_len" ] && [ "$max_len" != 0 ]; then length=(-max_len="$max_len"); fi
  dir=$out/$name
  mkdir -p "$dir/corpus" "$dir/findings"
  # -timeout: an input that takes longer than the target's time-out (25 s, or a second or two
  # for a reader a player waits on) is a hang; -rss_limit_mb: a reader that holds 2 GB for one
  # input has lost its bound. Both become findings.
  "$build/fuzz-bin/$name" -max_total_time="$seconds" -print_final_stats=1 -timeout="${timeout:-25}" "${length[@]}" \
    -rss_limit_mb=2048 -artifact_prefix="$dir/findings/" "$dir/corpus" "$seed" >"$dir/log" 2>&1 || true
  local execs cov findings
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n1)
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -n1 | cut -d' ' -f2)
  findings=$(find "$dir/findings" -type f | wc -l)
  printf '%-24s %12s execs  cov %6s  findings %3s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "$findings" "$dir"
}
export -f fuzz_one

echo "fuzzing ${what} for ${seconds} s; corpora and findings under $out"
if [ "$what" = all ]; then
  printf '%s\n' $targets | xargs -P "${QV_FUZZ_JOBS:-$(nproc)}" -I{} bash -c 'fuzz_one {}'
else
  fuzz_one "$what"
fi
