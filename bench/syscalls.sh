#!/usr/bin/env bash
# System calls of one ours -> ours download of many small files, counted by strace -f -c
# on the seeder and on the leecher, divided by the number of files. Counts do not depend
# on the machine's load, unlike times, so they show a change of the file path on a busy
# machine too.
# Usage: bench/syscalls.sh [build folder] [MiB] [FILES]   (defaults build/release, 100, 10000)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
peer_programs "${1:-}"
mib=${2:-100}
files=${3:-10000}
command -v strace > /dev/null || { echo "strace missing (Debian package strace)" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-syscalls.XXXXXX")
seeder=
cleanup() {
  [ -z "$seeder" ] || kill "$seeder" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/seed/content"
write_files "$tmp/seed/content" "$mib" "$files"
/usr/bin/python3 "$lt" make "$tmp/content.torrent" "$tmp/seed/content" 262144
sync -f "$tmp"

p=$(port)
strace -f -c -o "$tmp/seed.strace" "$qvp2p" seed "$tmp/content.torrent" "$tmp/seed" --port "$p" \
  --upload-limit 2000M > "$tmp/seed.log" 2>&1 &
seeder=$!
until grep -q "seeding on port" "$tmp/seed.log"; do sleep 0.1; done
strace -f -c -o "$tmp/get.strace" "$qvp2p" get "$tmp/content.torrent" "$tmp/out" --peer "127.0.0.1:$p" \
  --download-limit 2000M > "$tmp/get.log"
# SIGINT to qvp2p itself (strace would only detach), so both summaries are written.
pkill -INT -P "$seeder" 2>/dev/null || true
wait "$seeder" 2>/dev/null || true; seeder=
diff -r "$tmp/seed/content" "$tmp/out/content" > /dev/null

# strace -c rows: % time, seconds, usecs/call, calls, [errors,] name.
per_file() {  # side file
  awk -v side="$1" -v n="$files" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 {
      name = $NF; calls = $4; errors = (NF == 6 ? $5 : 0)
      if (name ~ /^(open|openat|openat2|close|fstat|newfstatat|statx|fdatasync|fsync|syncfs|sync_file_range|getrandom|rmdir|unlinkat|mkdirat|fchmodat|pread64|pwrite64|lseek|preadv|pwritev|fadvise64|fallocate|ftruncate)$/)
        printf "  %-7s %-16s %9d calls %8.2f per file %7d failing\n", side, name, calls, calls / n, errors
    }' "$2"
}
echo "system calls of one download, $mib MiB in $files files, ours -> ours:"
per_file leecher "$tmp/get.strace"
per_file seeder "$tmp/seed.strace"
echo "  (all calls: leecher $(awk '/total$/ { print $4 }' "$tmp/get.strace"), seeder $(awk '/total$/ { print $4 }' "$tmp/seed.strace"))"
