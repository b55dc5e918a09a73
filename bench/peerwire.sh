#!/usr/bin/env bash
# Peer-wire throughput on loopback against python3-libtorrent, in one run: a torrent of
# MiB (256 KiB pieces; one file, or FILES files of sizes around the mean so that borders
# fall inside pieces) from one seeder to one leecher in four pairings, each timed from the
# leecher's start to its finish:
#   ours -> ours   (qvp2p seed, qvp2p get --peer)
#   lt -> ours     (libtorrent seeds, qvp2p get)
#   ours -> lt     (qvp2p seed, libtorrent gets)
#   lt -> lt       (the reference)
# (both libtorrent-seeded downloads after one untimed download from the same seeder).
# Prints each time, the ratio to libtorrent -> libtorrent (below 1 is faster), the CPU
# time (user + system) of the two leechers of ours -> ours and lt -> lt and of their
# seeders while the download ran, and the peak resident memory of our seeder and leecher. The engine runs with limits of 2000 MiB/s
# (the 32-bit limit's highest round value) so its bandwidth budget is not what is measured.
# Usage: bench/peerwire.sh [build folder] [MiB] [FILES]   (defaults build/release, 512, 1;
# e.g. "build/release 100 10000" for many small files)
# DISK_LOAD=1: another program writes 10,000 files of 10 KiB to the same file system, then
# flushes it, over and over, from before the first timed download to the end (on the
# processors DISK_LOAD_CPUS, e.g. 2-3, when given). Pinning: run the script under taskset.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
peer_programs "${1:-}"
mib=${2:-512}
files=${3:-1}
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing (Debian package time)" >&2; exit 2; }

bench_folder peerwire
# Peak resident set in MiB from a /usr/bin/time -f %M file (KiB).
peak() { awk '{ printf "%.0f", $1 / 1024 }' "$1"; }

mkdir -p "$tmp/seed/content"
if [ "$files" -le 1 ]; then
  head -c $((mib << 20)) /dev/urandom > "$tmp/seed/content/data.bin"
else
  write_files "$tmp/seed/content" "$mib" "$files"
fi
/usr/bin/python3 "$lt" make "$tmp/content.torrent" "$tmp/seed/content" 262144
cat "$tmp/seed/content"/* > /dev/null
if [ "${DISK_LOAD:-0}" = 1 ]; then
  mkdir "$tmp/load"
  ${DISK_LOAD_CPUS:+taskset -c "$DISK_LOAD_CPUS"} /usr/bin/python3 - "$tmp/load" > "$tmp/load.log" <<'PY' &
import os, shutil, sys
folder, block, rounds = sys.argv[1], os.urandom(10240), 0
while True:
    round_dir = os.path.join(folder, str(rounds))
    os.mkdir(round_dir)
    for i in range(10000):
        with open(os.path.join(round_dir, '%05d' % i), 'wb') as f:
            f.write(block)
    os.sync()
    shutil.rmtree(round_dir)
    rounds += 1
    print(rounds, flush=True)
PY
  pids+=($!)
fi
# Every timed download starts with nothing left to write back: our leecher flushes its
# files, and a flush on this file system also waits for other files' pending blocks (the
# seed just written, the previous download), which would charge their write-back to us.
settle() { sync -f "$tmp"; }

# Our seeder in the background under /usr/bin/time, on a free port it leaves in p;
# stop_seeder ends it (SIGINT, so time reports) and waits.
seed_wrapper=(/usr/bin/time -f %M -o "$tmp/seed.mem")
start_seeder() {
  start_qvp2p_seeder "$tmp/seed.log" "$tmp/content.torrent" "$tmp/seed" --upload-limit 2000M
  p=$seed_port
}
stop_seeder() {
  pkill -INT -P "$seeder" 2>/dev/null || true
  wait "$seeder" 2>/dev/null || true
}
# libtorrent seeding in the background until its stdin (a fifo) closes.
start_lt_seeder() {
  local p=$1
  rm -f "$tmp/hold"; mkfifo "$tmp/hold"
  /usr/bin/python3 "$lt" seed "$tmp/content.torrent" "$tmp/seed" "$p" < "$tmp/hold" > "$tmp/ltseed.log" &
  pids+=($!)
  exec 3> "$tmp/hold"
  until grep -q ready "$tmp/ltseed.log"; do
    kill -0 "${pids[-1]}" 2>/dev/null || { echo "libtorrent's seeder did not start" >&2; exit 1; }
    sleep 0.1
  done
}
stop_lt_seeder() { exec 3>&-; wait "${pids[-1]}" 2>/dev/null || true; }
our_get() {
  local p=$1 out=$2
  rm -rf "$out"; settle
  local start; start=$(now)
  /usr/bin/time -f "%M %U %S" -o "$tmp/get.mem" "$qvp2p" get "$tmp/content.torrent" "$out" --peer "127.0.0.1:$p" \
    --download-limit 2000M > "$tmp/get.log"
  seconds "$start" "$(now)"
  diff -r "$tmp/seed/content" "$out/content" > /dev/null
}
lt_get() {
  local p=$1 out=$2 t
  rm -rf "$out"; settle
  t=$(/usr/bin/time -f "%M %U %S" -o "$tmp/ltget.mem" /usr/bin/python3 "$lt" get "$tmp/content.torrent" "$out" \
    "$(port)" "127.0.0.1:$p" 900 | awk '/^done/ { print $2 }')
  [ -n "$t" ] || { echo "libtorrent download failed" >&2; exit 1; }
  diff -r "$tmp/seed/content" "$out/content" > /dev/null
  echo "$t"
}
# User + system seconds from a /usr/bin/time -f "%M %U %S" file.
cpu() { awk '{ printf "%.2f", $2 + $3 }' "$1"; }
# A running process's user + system clock ticks so far, all its threads.
hz=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
spent() { awk -v a="$1" -v b="$2" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }'; }

start_seeder
seed_pid=$(pgrep -P "$seeder"); t0=$(ticks "$seed_pid")
ours_ours=$(our_get "$p" "$tmp/out"); get_mem=$(peak "$tmp/get.mem"); ours_cpu=$(cpu "$tmp/get.mem")
ours_seed_cpu=$(spent "$t0" "$(ticks "$seed_pid")")
stop_seeder; seed_mem=$(peak "$tmp/seed.mem")

start_seeder
ours_lt=$(lt_get "$p" "$tmp/out")
stop_seeder; seed_mem_lt=$(peak "$tmp/seed.mem")

p=$(port); start_lt_seeder "$p"
# libtorrent checks each piece of a seed-mode torrent the first time a peer asks for it, so
# the first download from a fresh seeder pays for that: one untimed download first, and
# both timed ones meet a seeder that has checked every piece.
lt_get "$p" "$tmp/out" > /dev/null
lt_ours=$(our_get "$p" "$tmp/out"); get_mem_lt=$(peak "$tmp/get.mem")
t0=$(ticks "${pids[-1]}")
lt_lt=$(lt_get "$p" "$tmp/out"); lt_cpu=$(cpu "$tmp/ltget.mem")
lt_seed_cpu=$(spent "$t0" "$(ticks "${pids[-1]}")")
stop_lt_seeder
rm -rf "$tmp/out"

echo "peer wire $mib MiB in $files file(s) loopback, 256 KiB pieces (seconds; ratio to libtorrent -> libtorrent):"
printf '  %-16s %8s %6s\n' "ours -> ours" "$ours_ours" "$(ratio "$ours_ours" "$lt_lt")"
printf '  %-16s %8s %6s\n' "lt -> ours" "$lt_ours" "$(ratio "$lt_ours" "$lt_lt")"
printf '  %-16s %8s %6s\n' "ours -> lt" "$ours_lt" "$(ratio "$ours_lt" "$lt_lt")"
printf '  %-16s %8s %6s\n' "lt -> lt" "$lt_lt" "1.00"
echo "peak memory MiB: our seeder $seed_mem (to ours), $seed_mem_lt (to lt); our leecher $get_mem (from ours), $get_mem_lt (from lt)"
echo "leecher CPU s: ours -> ours $ours_cpu, lt -> lt $lt_cpu (ratio $(ratio "$ours_cpu" "$lt_cpu"))"
echo "seeder CPU s during the download: ours -> ours $ours_seed_cpu, lt -> lt $lt_seed_cpu (ratio $(ratio "$ours_seed_cpu" "$lt_seed_cpu"))"
[ "${DISK_LOAD:-0}" != 1 ] || echo "other writer: $(wc -l < "$tmp/load.log") rounds of 10,000 files written and flushed"
