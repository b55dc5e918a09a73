#!/usr/bin/env bash
# A small swarm on loopback: python3-libtorrent seeds with its upload capped (3 MiB/s by
# default); our leecher (qvp2p get, told only of the seeder) and a libtorrent leecher (which
# connects to our leecher, then to the seeder) start together. Prints each leecher's time
# from the common start, ours against libtorrent's, and the share of our bytes that came
# from the other leecher (the bytes it uploaded, as it counts them: it uploads to nobody
# else).
# Usage: bench/swarm.sh [build folder] [MiB] [seeder cap bytes/s]   (defaults build/release, 64, 3145728)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
peer_programs "${1:-}"
mib=${2:-64}
cap=${3:-3145728}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-swarm.XXXXXX")
pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/seed/content" "$tmp/lt"
head -c $((mib << 20)) /dev/urandom > "$tmp/seed/content/data.bin"
/usr/bin/python3 "$lt" make "$tmp/content.torrent" "$tmp/seed/content" 262144

seed_port=$(port); our_port=$(port); lt_port=$(port)
mkfifo "$tmp/seed.hold" "$tmp/lt.hold"
/usr/bin/python3 "$lt" seed "$tmp/content.torrent" "$tmp/seed" "$seed_port" "$cap" < "$tmp/seed.hold" > "$tmp/seed.log" &
pids+=($!)
exec 3> "$tmp/seed.hold"
until grep -q ready "$tmp/seed.log"; do sleep 0.05; done

start=$(now)
"$qvp2p" get "$tmp/content.torrent" "$tmp/ours" --peer "127.0.0.1:$seed_port" --port "$our_port" > "$tmp/get.log" 2>&1 &
ours_pid=$!
/usr/bin/python3 "$lt" relay "$tmp/content.torrent" "$tmp/lt" "$lt_port" "127.0.0.1:$our_port" \
  "127.0.0.1:$seed_port" < "$tmp/lt.hold" > "$tmp/lt.log" &
pids+=($!)
exec 4> "$tmp/lt.hold"
ours_time="" lt_time=""
while [ -z "$ours_time" ] || [ -z "$lt_time" ]; do
  if [ -z "$ours_time" ] && ! kill -0 "$ours_pid" 2>/dev/null; then
    wait "$ours_pid" || { cat "$tmp/get.log" >&2; exit 1; }
    ours_time=$(seconds "$start" "$(now)")
  fi
  if [ -z "$lt_time" ] && grep -q '^complete' "$tmp/lt.log"; then lt_time=$(seconds "$start" "$(now)"); fi
  grep -q '^incomplete' "$tmp/lt.log" && { echo "libtorrent leecher did not finish" >&2; exit 1; }
  sleep 0.02
done
exec 4>&-
until grep -q '^uploaded' "$tmp/lt.log"; do sleep 0.05; done
from_lt=$(awk '/^uploaded/ { print $2 }' "$tmp/lt.log")
cmp "$tmp/seed/content/data.bin" "$tmp/ours/content/data.bin"
cmp "$tmp/seed/content/data.bin" "$tmp/lt/content/data.bin"

echo "swarm $mib MiB loopback, 256 KiB pieces, seeder capped at $cap bytes/s:"
printf '  %-22s %8s s\n' "our leecher" "$ours_time" "libtorrent leecher" "$lt_time"
awk -v a="$ours_time" -v b="$lt_time" 'BEGIN { printf "  ours / libtorrent      %8.2f\n", a / b }'
awk -v a="$from_lt" -v t="$((mib << 20))" 'BEGIN { printf "  our bytes from the libtorrent leecher: %.0f%%\n", 100 * a / t }'
