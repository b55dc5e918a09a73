#!/usr/bin/env bash
# Patch against full download: a game of 64 files (1 GiB by default) in two releases, where
# release 2 has 5% of every file's bytes rewritten. Both are published by qvpublish into a
# repository served by nginx on loopback; then, in the same run, qvupdate patches an
# installation of release 1 to release 2 (deltas over the web seed) and installs release 2
# from nothing (every file whole). Prints wall time and bytes fetched (nginx's access log)
# of each and the ratios patch / full. The web-seed limit is raised to 1 GiB/s for both, so
# neither run waits on the default 8 MiB/s. Temp files are deleted.
#   usage: bench/patch.sh <bin folder> [total MiB]
set -euo pipefail
bin="$(cd "${1:?usage: patch.sh <bin folder> [total MiB]}" && pwd)"
total_mib="${2:-1024}"
files=64
source "$(dirname "${BASH_SOURCE[0]}")/../tools/lib/fixtures.sh"
fx_require /usr/sbin/nginx xz
fx_init

rel="$work/releases"
mkdir -p "$rel/1/data" "$work/www"
size=$(( total_mib * 1048576 / files ))
for i in $(seq 1 "$files"); do
  head -c "$size" /dev/urandom > "$rel/1/data/f$(printf %02d "$i").bin"
done
cp -a "$rel/1" "$rel/2"
# 5% of each file: four runs of 1.25% at spread places.
run=$(( size / 80 ))
for f in "$rel/2"/data/*.bin; do
  for k in 0 1 2 3; do
    head -c "$run" /dev/urandom | dd of="$f" bs=1M seek=$(( (size / 4 * k + size / 9) )) oflag=seek_bytes conv=notrunc status=none
  done
done

port="$(fx_free_port)"
echo "publishing $(du -sh "$rel/1" | cut -f1) x 2 releases ..."
"$bin/qvpublish" --game BenchGame --releases "$rel" --output "$work/www" --level 0 \
  --piece-length 1048576 --repository-address "http://127.0.0.1:$port" > /dev/null

fx_start_nginx "$port" "$work/www" --workers 2 --connections 256 --sendfile
fx_start_update_server "$work/www/BenchGame/server-values.ini"

bytes_logged() { awk '{ s += $10 } END { print s + 0 }' "$work/logs/access.log"; }

# Runs qvupdate patch on an install folder; prints "seconds bytes".
measure() {
  local before after start end
  before=$(bytes_logged)
  start=$(date +%s.%N)
  "$bin/qvupdate" patch --game BenchGame --dir "$1" --server "$server" --http-limit 1073741824 > "$work/last.log" || {
    cat "$work/last.log"; exit 1; }
  end=$(date +%s.%N)
  sleep 0.2  # nginx logs a request after its answer went out
  after=$(bytes_logged)
  echo "$(echo "$end - $start" | bc) $(( after - before ))"
}

mkdir -p "$work/patched"
cp -a "$rel/1/." "$work/patched/"
xz --format=lzma -dc "$work/www/BenchGame/1/Patch/FileInfoMap_BenchGame_1.dat.zip" > "$work/patched/FileInfoMap_BenchGame.dat"
printf '[VersionInfo]\r\nGlobalVersion=1\r\n' > "$work/patched/VersionInfo_BenchGame.ini"
sync
read -r patch_s patch_b <<< "$(measure "$work/patched")"
rm -rf "$work/patched"
mkdir -p "$work/full"
read -r full_s full_b <<< "$(measure "$work/full")"
diff -r -q -x 'FileInfoMap_*' -x 'VersionInfo_*' "$rel/2" "$work/full" > /dev/null || { echo "full install differs"; exit 1; }

printf 'patch 1 -> 2: %8.2f s %12d bytes fetched\n' "$patch_s" "$patch_b"
printf 'full install: %8.2f s %12d bytes fetched\n' "$full_s" "$full_b"
printf 'ratio patch / full: time %.3f, bytes %.3f\n' \
  "$(echo "$patch_s / $full_s" | bc -l)" "$(echo "$patch_b / $full_b" | bc -l)"
