#!/usr/bin/env bash
# Delta application: `qvdelta apply` against `xdelta3 -d` on the same 256 MiB source and
# a delta (xdelta3 -e -n -S none -A) of a target with about 5% of its bytes changed.
# Prints wall time and peak memory of both and the ratios ours/theirs (below 1: we win).
#
#   bash bench/vcdiff.sh [BIN_DIR]     (default build/release/bin; built when missing)
#
# Environment: QV_BENCH_MIB (source size, default 256), QV_BENCH_ROUNDS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-build/release/bin}
if [ ! -x "$bin/qvdelta" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/release --target qvdelta >/dev/null
  bin=build/release/bin
fi
qvdelta=$(realpath "$bin/qvdelta")
for tool in xdelta3 /usr/bin/time /usr/bin/python3 sha1sum; do
  command -v "$tool" >/dev/null || { echo "missing $tool (run tools/setup.sh)"; exit 1; }
done

mib=${QV_BENCH_MIB:-256}
rounds=${QV_BENCH_ROUNDS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-vcdiff-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== vcdiff: making a ${mib} MiB source and a target with ~5% changed"
/usr/bin/python3 - "$work" "$mib" <<'EOF'
import random, sys
work, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261214)
size = mib << 20
source = bytearray()
while len(source) < size:
    source += rng.randbytes(min(16 << 20, size - len(source)))
with open(f"{work}/source", "wb") as f:
    f.write(source)
target = source
changed = 0
# Overwritten regions of 1 byte to 16 KiB at random places, and a few inserted or removed
# ones so that later data moves, as in a patched game file.
while changed < size * 5 // 100:
    n = rng.randint(1, 16384)
    at = rng.randrange(0, len(target) - n)
    target[at:at + n] = rng.randbytes(n)
    changed += n
for _ in range(40):
    n = rng.randint(1, 65536)
    at = rng.randrange(0, len(target) - n)
    if rng.random() < 0.5:
        target[at:at] = rng.randbytes(n)
    else:
        del target[at:at + n]
with open(f"{work}/target", "wb") as f:
    f.write(target)
EOF
xdelta3 -e -f -A -n -S none -s "$work/source" "$work/target" "$work/delta"
echo "   delta: $(stat -c %s "$work/delta") bytes"
want=$(sha1sum < "$work/target" | cut -d' ' -f1)
cat "$work/source" "$work/delta" >/dev/null  # both start from a warm page cache

# Runs one decoder under /usr/bin/time -v; prints "seconds kbytes".
measure() {
  local out=$1; shift
  rm -f "$out"
  sync -f "$work"  # no writeback of the previous run's output during this one
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  local got
  got=$(sha1sum < "$out" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "wrong output from $1" >&2; exit 1; }
  rm -f "$out"
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
    /Maximum resident set size/ { kb = $2 }
    END { printf "%.3f %d\n", s, kb }' "$work/time.txt"
}

# One uncounted run of each first: the first write of 256 MiB of output pays for the page
# cache filling up, whoever comes first.
measure "$work/out-qv" "$qvdelta" apply "$work/source" "$work/delta" "$work/out-qv" >/dev/null
measure "$work/out-xd" xdelta3 -d -f -s "$work/source" "$work/delta" "$work/out-xd" >/dev/null

ours_t=(); theirs_t=(); ours_m=0; theirs_m=0
for ((r = 1; r <= rounds; r++)); do
  read -r t m < <(measure "$work/out-qv" "$qvdelta" apply "$work/source" "$work/delta" "$work/out-qv")
  ours_t+=("$t"); ours_m=$m
  read -r t m < <(measure "$work/out-xd" xdelta3 -d -f -s "$work/source" "$work/delta" "$work/out-xd")
  theirs_t+=("$t"); theirs_m=$m
  echo "   round $r: qvdelta ${ours_t[-1]} s, xdelta3 -d ${theirs_t[-1]} s"
done

# The best of the rounds for each: the least disturbed by the rest of the machine.
best() { printf '%s\n' "$@" | sort -g | head -1; }
ot=$(best "${ours_t[@]}"); tt=$(best "${theirs_t[@]}")
awk -v ot="$ot" -v tt="$tt" -v om="$ours_m" -v tm="$theirs_m" 'BEGIN {
  printf "vcdiff apply: qvdelta %.3f s, %d KiB peak; xdelta3 -d %.3f s, %d KiB peak\n", ot, om, tt, tm
  printf "ratio (qvdelta / xdelta3): time %.2f, peak memory %.2f\n", (tt > 0 ? ot / tt : 0), (tm > 0 ? om / tm : 0)
}'
