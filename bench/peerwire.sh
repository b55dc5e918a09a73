#!/usr/bin/env bash
# Peer-wire throughput on loopback against python3-libtorrent, in one run: a 512 MiB
# torrent (256 KiB pieces) from one seeder to one leecher, ours to ours (qvp2p seed and
# qvp2p get --peer) and python3-libtorrent to python3-libtorrent. Prints both times and
# the ratio (our time / theirs; below 1 is faster). The engine runs with limits of
# 1 GiB/s so its bandwidth budget is not what is measured.
# Usage: bench/peerwire.sh [build folder]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
qvp2p=$build/bin/qvp2p
lt=$root/p2p/tests/peerwire_lt.py
[ -x "$qvp2p" ] || { echo "build qvp2p first (cmake --build $build --target qvp2p)" >&2; exit 2; }
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "python3-libtorrent missing" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-peerwire.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$tmp/seed/content"
head -c $((512 << 20)) /dev/urandom > "$tmp/seed/content/data.bin"
/usr/bin/python3 "$lt" make "$tmp/content.torrent" "$tmp/seed/content" 262144
cat "$tmp/seed/content/data.bin" > /dev/null

# ours to ours
p=$(port)
"$qvp2p" seed "$tmp/content.torrent" "$tmp/seed" --port "$p" --upload-limit 1G > "$tmp/seed.log" 2>&1 &
pids+=($!)
until grep -q "seeding on port" "$tmp/seed.log"; do sleep 0.1; done
start=$(now)
"$qvp2p" get "$tmp/content.torrent" "$tmp/ours" --peer "127.0.0.1:$p" --download-limit 1G > "$tmp/get.log"
ours=$(seconds "$start" "$(now)")
cmp "$tmp/seed/content/data.bin" "$tmp/ours/content/data.bin"
kill "${pids[0]}"

# libtorrent to libtorrent
p=$(port)
mkfifo "$tmp/hold"
/usr/bin/python3 "$lt" seed "$tmp/content.torrent" "$tmp/seed" "$p" < "$tmp/hold" > "$tmp/ltseed.log" &
pids+=($!)
exec 3> "$tmp/hold"
until grep -q ready "$tmp/ltseed.log"; do sleep 0.1; done
theirs=$(/usr/bin/python3 "$lt" get "$tmp/content.torrent" "$tmp/theirs" "$(port)" "127.0.0.1:$p" 600 | awk '/^done/ { print $2 }')
exec 3>&-
[ -n "$theirs" ] || { echo "libtorrent download failed" >&2; exit 1; }
cmp "$tmp/seed/content/data.bin" "$tmp/theirs/content/data.bin"

echo "peer wire 512 MiB loopback: ours ${ours}s, libtorrent ${theirs}s, ratio $(ratio "$ours" "$theirs")"
