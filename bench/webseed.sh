#!/usr/bin/env bash
# Web-seed download speed: one torrent of 200 files (1 GiB by default) served by nginx on
# loopback, fetched by "qvp2p get" and then by aria2c (-x4 -j4, the same four connections)
# from the same server in the same run. Prints wall and CPU time (user + system) and peak
# resident memory of each and the ratios ours / aria2c. Temp files are deleted.
#   usage: bench/webseed.sh <bin folder> [total MiB] [files]   (e.g. 100 10000)
set -euo pipefail
bin="$(cd "${1:?usage: webseed.sh <bin folder> [total MiB]}" && pwd)"
total_mib="${2:-1024}"
files="${3:-200}"
source "$(dirname "${BASH_SOURCE[0]}")/../tools/lib/fixtures.sh"
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
fx_require mktorrent aria2c /usr/sbin/nginx /usr/bin/time
fx_init

content="$work/www/seed/bench"
mkdir -p "$content"
write_files "$content" "$total_mib" "$files"
mktorrent -l 20 -o "$work/bench.torrent" "$content" >/dev/null
total_bytes=$(du -sb "$content" | cut -f1)

port="$(fx_free_port)"
fx_start_nginx "$port" "$work/www" --workers 2 --connections 256 --no-access-log --sendfile
base="http://127.0.0.1:$port/seed"

(cd "$content" && ls -1) | awk -v base="$base" '{ printf "%s/bench/%s\n  out=bench/%s\n", base, $0, $0 }' > "$work/urls.txt"

# Prints "wall cpu peakMiB" of a command; its output goes to a log.
timed() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > "$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
  awk '{ printf "%s %.2f %.0f\n", $1, $2 + $3, $4 / 1024 }' "$work/time"
}

echo "== $files files, $((total_bytes / 1048576)) MiB, 1 MiB pieces, nginx on 127.0.0.1:$port"
# The limits are bytes per second in 32 bits: the highest whole GiB below that.
read -r our_wall our_cpu our_mem < <(timed "$bin/qvp2p" get "$work/bench.torrent" "$work/ours" --webseed "$base" --http-limit 2000M)
fx_same_files "$content" "$work/ours/bench" --quiet
rm -rf "$work/ours"
read -r their_wall their_cpu their_mem < <(timed aria2c -x4 -j4 -q --file-allocation=none --allow-overwrite=true \
  --dir "$work/theirs" -i "$work/urls.txt")
(cd "$work/theirs/bench" && sha1sum --quiet -c "$work/fx-sums")
rm -rf "$work/theirs"

printf '%-8s %10s %10s %10s\n' "" "wall s" "cpu s" "peak MiB"
printf '%-8s %10s %10s %10s\n' "qvp2p" "$our_wall" "$our_cpu" "$our_mem"
printf '%-8s %10s %10s %10s\n' "aria2c" "$their_wall" "$their_cpu" "$their_mem"
awk -v a="$our_wall" -v b="$their_wall" -v c="$our_cpu" -v d="$their_cpu" \
  'BEGIN { printf "ratio (qvp2p / aria2c): wall %.2f, cpu %.2f\n", a / b, (d > 0 ? c / d : 0) }'
