#!/usr/bin/env bash
# Speed of the engine's formats against the outside tools doing the same work, in one run:
#   unpack: qvp2p unpack against xz -dc --format=lzma on the same 256 MiB packed file
#   sha1:   qvp2p sha1 against sha1sum on the same 1 GiB file
# Each line prints both times and the ratio (our time / theirs; below 1 is faster).
# Usage: bench/formats.sh [build folder]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
qvp2p=$build/bin/qvp2p
[ -x "$qvp2p" ] || { echo "build qvp2p first (cmake --build $build --target qvp2p)" >&2; exit 2; }
for tool in xz sha1sum; do
  command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 2; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-formats.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
best() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 < a + 0) print b; else print a }'; }

# 256 MiB that packs like game data: a quarter incompressible, the rest text.
{
  head -c $((64 << 20)) /dev/urandom
  (seq 1 100000000 || true) | head -c $((192 << 20))
} > "$tmp/content"
"$qvp2p" pack "$tmp/content" "$tmp/content.lzma" --level 1
cat "$tmp/content.lzma" > /dev/null

# qvp2p flushes its target to disk before naming it; xz's output is flushed the same way.
# Each side runs twice, alternately, and keeps its best time: the machine may be shared.
theirs=; ours=
for round in 1 2; do
  t0=$(now); xz -dc --format=lzma "$tmp/content.lzma" > "$tmp/xz.out"; sync "$tmp/xz.out"; t1=$(now)
  "$qvp2p" unpack "$tmp/content.lzma" "$tmp/qv.out"; t2=$(now)
  cmp -s "$tmp/xz.out" "$tmp/qv.out" || { echo "unpack: outputs differ" >&2; exit 1; }
  theirs=$(best "$theirs" "$(seconds "$t0" "$t1")"); ours=$(best "$ours" "$(seconds "$t1" "$t2")")
done
echo "unpack 256 MiB: qvp2p ${ours}s, xz ${theirs}s, ratio $(ratio "$ours" "$theirs")"
rm -f "$tmp/content" "$tmp/content.lzma" "$tmp/xz.out" "$tmp/qv.out"

head -c $((1 << 30)) /dev/urandom > "$tmp/big"
cat "$tmp/big" > /dev/null
theirs=; ours=
for round in 1 2; do
  t0=$(now); a=$(sha1sum "$tmp/big" | cut -d' ' -f1); t1=$(now)
  b=$("$qvp2p" sha1 "$tmp/big" | cut -d' ' -f1); t2=$(now)
  [ "$a" = "$b" ] || { echo "sha1: digests differ" >&2; exit 1; }
  theirs=$(best "$theirs" "$(seconds "$t0" "$t1")"); ours=$(best "$ours" "$(seconds "$t1" "$t2")")
done
echo "sha1 1 GiB: qvp2p ${ours}s, sha1sum ${theirs}s, ratio $(ratio "$ours" "$theirs")"
