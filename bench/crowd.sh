#!/usr/bin/env bash
# An honest crowd past the cap, on loopback: COUNT python3-libtorrent clients, each from an
# address of its own (127.0.1.1 on), arriving evenly over SPREAD seconds at one seeder with
# its upload capped, first our `qvp2p seed`, then python3-libtorrent as the seeder under
# the same cap, in the same run. Prints, for each seeder, when the last client was done
# (seconds from the first's start), how many were done within the limit, and the slowest
# client's own time.
# Usage: bench/crowd.sh [build folder] [count] [spread s] [MiB] [upload cap bytes/s] [limit s]
#        (defaults build/release, 120, 30, 8, 8388608, 300)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
peer_programs "${1:-}"
count=${2:-120}
spread=${3:-30}
mib=${4:-8}
cap=${5:-8388608}
limit=${6:-300}
ulimit -n "$(ulimit -Hn)"
bench_folder crowd

mkdir -p "$tmp/seed"
head -c $((mib << 20)) /dev/urandom > "$tmp/seed/data.bin"
/usr/bin/python3 "$lt" make "$tmp/data.torrent" "$tmp/seed/data.bin" 262144

# The crowd against the seeder at port: "last done, done of count, slowest".
crowd() {  # name port
  local name=$1 target=$2 k start pids_here=()
  start=$(now)
  for ((k = 0; k < count; k++)); do
    mkdir -p "$tmp/$name/$k"
    /usr/bin/python3 "$lt" get "$tmp/data.torrent" "$tmp/$name/$k" "$(port)" "127.0.0.1:$target" "$limit" \
      "127.0.$((1 + k / 250)).$((1 + k % 250))" > "$tmp/$name/$k.log" 2>&1 &
    pids_here+=($!)
    sleep "$(echo "$spread / $count" | bc -l)"
  done
  wait "${pids_here[@]}" 2>/dev/null || true
  local end done=0 slowest=0 t
  end=$(now)
  for ((k = 0; k < count; k++)); do
    if grep -q '^done' "$tmp/$name/$k.log" && cmp -s "$tmp/seed/data.bin" "$tmp/$name/$k/data.bin"; then
      done=$((done + 1))
      t=$(awk '/^done/ { print $2 }' "$tmp/$name/$k.log")
      slowest=$(echo "if ($t > $slowest) $t else $slowest" | bc -l)
    fi
  done
  echo "$(seconds "$start" "$end") s, $done of $count done byte-exact, the slowest ${slowest} s"
}

start_qvp2p_seeder "$tmp/seed.log" "$tmp/data.torrent" "$tmp/seed" --upload-limit "$cap"
ours=$(crowd ours "$seed_port")
kill "$seeder" 2>/dev/null || true

lt_port=$(port)
mkfifo "$tmp/lt.hold"
/usr/bin/python3 "$lt" seed "$tmp/data.torrent" "$tmp/seed" "$lt_port" "$cap" < "$tmp/lt.hold" > "$tmp/lt.log" 2>&1 &
pids+=($!)
exec 3> "$tmp/lt.hold"
until grep -q ready "$tmp/lt.log"; do sleep 0.05; done
theirs=$(crowd theirs "$lt_port")
exec 3>&-

echo "crowd of $count python3-libtorrent clients over ${spread} s, ${mib} MiB, upload cap $cap B/s, limit ${limit} s:"
echo "  qvp2p seed:          last done after $ours"
echo "  python3-libtorrent:  last done after $theirs"
