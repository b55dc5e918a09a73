#!/usr/bin/env bash
# Patch against full download: a game of 64 files (1 GiB by default) in two releases, where
# release 2 has 5% of every file's bytes rewritten. Both are published by qvpublish into a
# repository served by nginx on loopback; then, in the same run, qvupdate patches an
# installation of release 1 to release 2 (deltas over the web seed) and installs release 2
# from nothing (every file whole). Prints, for each run: wall time, CPU time, cores busy
# (mean over the run and peak over 0.5 s), peak memory (resident), the game's MB per second
# of wall time and the bytes fetched (nginx's access log); then the ratios patch / full.
# The web-seed limit is raised to 1 GiB/s for both, so neither run waits on the default
# 8 MiB/s. Each CPU list after the size repeats both runs with qvupdate held to those
# processors ("all" for no limit), on the same published game. RUNS=n (default 1) makes
# each pair n times and ends each CPU list with the minimum and median wall times and the
# ratio of the medians. Cores busy are also given over the busy part alone (the half-second
# samples above one core: the files being made, without start, manifests and the end).
# The load average before each run is printed with it. Temp files are deleted. FILES=n
# (default 64) splits the game into n files instead, for the cost of many small files.
# The outside pipeline does the full install's work with common tools, held to the same
# processors: for each packed whole file of release 2, `curl` fetches it from the same
# nginx, `xz --format=lzma -dc` unpacks it, `tee` writes it into a fresh folder,
# `sha1sum` hashes it and `sync FILE` flushes it to disk (the install syncs every file
# before its rename); `xargs -P` runs as many of these at once as there are processors in
# the list. Its hashes are checked against the release afterwards, outside the time. Its
# cores busy are CPU / wall (no samples). The full install and the pipeline take turns
# going first from run to run. LOAD=n (default 0) starts n busy loops (`bash -c 'while :'`),
# held to the CPU list, in this script's own session (so the scheduler weighs them against
# the runs thread by thread), from before a CPU list's first run to after its last; they
# are stopped at the end and on any error.
#   usage: [RUNS=n] [FILES=n] [LOAD=n] bench/patch.sh <bin folder> [total MiB] [CPU list ...]
#   e.g.   RUNS=3 bench/patch.sh build/rel/bin 1024 all 0,1
#          RUNS=3 LOAD=4 bench/patch.sh build/rel/bin 1024 4-7
#          FILES=2000 bench/patch.sh build/rel/bin 125 all
set -euo pipefail
bin="$(cd "${1:?usage: patch.sh <bin folder> [total MiB]}" && pwd)"
total_mib="${2:-1024}"
shift $(( $# < 2 ? $# : 2 ))
cpu_lists=("${@:-all}")
runs="${RUNS:-1}"
files="${FILES:-64}"
load="${LOAD:-0}"
[[ "$files" =~ ^[1-9][0-9]{0,5}$ ]] || { echo "FILES must be a number of files" >&2; exit 2; }
[[ "$load" =~ ^[0-9]{1,3}$ ]] || { echo "LOAD must be a number of busy loops" >&2; exit 2; }
source "$(dirname "${BASH_SOURCE[0]}")/../tools/lib/fixtures.sh"
fx_require /usr/sbin/nginx xz /usr/bin/time taskset curl sha1sum
fx_init

rel="$work/releases"
mkdir -p "$rel/1/data" "$work/www"
size=$(( total_mib * 1048576 / files ))
for i in $(seq 1 "$files"); do
  head -c "$size" /dev/urandom > "$rel/1/data/f$(printf %06d "$i").bin"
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

bytes_logged() { awk '{ s += $10 } END { printf "%.0f\n", s }' "$work/logs/access.log"; }

# Runs qvupdate patch on an install folder, held to the CPU list $1 ("all": no limit);
# prints "wall cpu-seconds peak-cores peak-KiB bytes busy-mean-cores".
measure() {
  local cpus="$1" dir="$2" before after tpid pid ticks last peak=0 hz busy_sum=0 busy_n=0
  local pin=()
  [ "$cpus" = all ] || pin=(taskset -c "$cpus")
  hz=$(getconf CLK_TCK)
  before=$(bytes_logged)
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "${pin[@]}" "$bin/qvupdate" patch --game BenchGame \
    --dir "$dir" --server "$server" --http-limit 1073741824 > "$work/last.log" &
  tpid=$!
  # Cores busy at the peak: the program's CPU ticks over each half second (measured).
  local now then=0
  pid="" last=0
  while kill -0 "$tpid" 2>/dev/null; do
    [ -n "$pid" ] || pid=$(cat "/proc/$tpid/task/$tpid/children" 2>/dev/null | awk '{ print $1 }')
    now=$(date +%s.%N)
    if [ -n "$pid" ] && ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null); then
      read -r peak busy_sum busy_n < <(awk -v a="$ticks" -v b="$last" -v p="$peak" -v hz="$hz" \
        -v t="$now" -v u="$then" -v s="$busy_sum" -v n="$busy_n" \
        'BEGIN { c = (a - b) / hz / (t - u); if (b > 0 && c > 1) { s += c; n++ }
                 print ((b > 0 && c > p) ? c : p), s, n }')
      last=$ticks then=$now
    fi
    sleep 0.5
  done
  wait "$tpid" || { cat "$work/last.log" >&2; exit 1; }
  sleep 0.2  # nginx logs a request after its answer went out
  after=$(bytes_logged)
  read -r wall user sys kib < "$work/time.txt"
  echo "$wall $(echo "$user + $sys" | bc) $peak $kib $(( after - before ))" \
    "$(awk -v s="$busy_sum" -v n="$busy_n" 'BEGIN { printf "%.2f", (n > 0 ? s / n : 0) }')"
}

# The outside pipeline over the packed whole files of release 2 into $work/outside, held
# to the CPU list $1; prints "wall cpu-seconds peak-KiB".
outside() {
  local cpus="$1" n pin=()
  [ "$cpus" = all ] || pin=(taskset -c "$cpus")
  n=$("${pin[@]}" nproc)
  rm -rf "$work/outside"
  (cd "$rel/2" && find . -mindepth 1 -type d -printf '%P\0') | (cd "$work" && mkdir -p outside && cd outside && xargs -0 -r mkdir -p)
  sync
  (cd "$work/www/BenchGame/2/Patch/Zip" && find . -type f -name '*.zip' -printf '%P\n') | sort |
    awk -v u="http://127.0.0.1:$port/BenchGame/2/Patch/Zip/" -v o="$work/outside/" \
      '{ p = substr($0, 1, length($0) - 4); print u $0; print o p }' |
    /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "${pin[@]}" xargs -d '\n' -n 2 -P "$n" \
      bash -c 'set -o pipefail; h=$(curl -sf "$0" | xz --format=lzma -dc | tee "$1" | sha1sum) && sync "$1" && echo "${h%% *}  $1"' \
      > "$work/outside.sums"
  sed "s|  $work/outside/|  |" "$work/outside.sums" | sort -k2 > "$work/outside.got"
  cmp -s "$work/outside.got" "$work/release2.sums" || { echo "the outside pipeline made other files"; exit 1; }
  rm -rf "$work/outside"
  read -r wall user sys kib < "$work/time.txt"
  echo "$wall $(echo "$user + $sys" | bc) $kib"
}

# Busy loops held to the CPU list $1, LOAD of them, stopped by stop_load or at exit.
load_pids=()
start_load() {
  local pin=() k
  [ "$1" = all ] || pin=(taskset -c "$1")
  for k in $(seq 1 "$load"); do
    "${pin[@]}" bash -c 'while :; do :; done' &
    load_pids+=("$!")
    fx_track "$!"
  done
}
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do fx_stop "$pid"; done
  load_pids=()
}

# One line of figures: name wall cpu peak-cores peak-KiB bytes busy-mean load.
report() {
  awk -v n="$1" -v w="$2" -v c="$3" -v p="$4" -v k="$5" -v b="$6" -v m="$7" -v l="$8" \
    -v g="$(( total_mib * 1048576 ))" \
    'BEGIN { printf "%-13s %7.2f s wall %7.2f s CPU  cores %5.2f mean %5.2f busy %5.2f peak  %6.1f MiB peak  %7.1f MB/s  %11d bytes fetched  load %s\n",
             n, w, c, c / w, m, p, k / 1024, g / w / 1e6, b, l }'
}

# The minimum and the median of the numbers given.
min_median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f %.2f", v[1], (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

(cd "$rel/2" && find . -type f -printf '%P\0' | xargs -0 sha1sum) | sort -k2 > "$work/release2.sums"

# Runs the full install into $work/full and prints its figures' fields and load.
full_install() {
  local l
  rm -rf "$work/full"
  mkdir -p "$work/full"
  sync
  l=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "$(measure "$1" "$work/full") $l"
  diff -r -q -x 'FileInfoMap_*' -x 'VersionInfo_*' -x '$Patch$.lock' "$rel/2" "$work/full" > /dev/null || { echo "full install differs" >&2; exit 1; }
  rm -rf "$work/full"
}

# Runs the outside pipeline and prints its fields and load.
outside_run() {
  local l
  sync
  l=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "$(outside "$1") $l"
}

for cpus in "${cpu_lists[@]}"; do
  echo "qvupdate on CPUs: $cpus ($(nproc --all) in the machine), $load busy loops there"
  start_load "$cpus"
  patch_walls=() full_walls=() out_walls=()
  for run in $(seq 1 "$runs"); do
    mkdir -p "$work/patched"
    cp -a "$rel/1/." "$work/patched/"
    xz --format=lzma -dc "$work/www/BenchGame/1/Patch/FileInfoMap_BenchGame_1.dat.zip" > "$work/patched/FileInfoMap_BenchGame.dat"
    printf '[VersionInfo]\r\nGlobalVersion=1\r\n' > "$work/patched/VersionInfo_BenchGame.ini"
    sync
    patch_l=$(cut -d' ' -f1-3 /proc/loadavg)
    read -r patch_s patch_c patch_p patch_k patch_b patch_m <<< "$(measure "$cpus" "$work/patched")"
    rm -rf "$work/patched"
    if [ $(( run % 2 )) = 1 ]; then
      full_line=$(full_install "$cpus")
      out_line=$(outside_run "$cpus")
    else
      out_line=$(outside_run "$cpus")
      full_line=$(full_install "$cpus")
    fi
    read -r full_s full_c full_p full_k full_b full_m full_l <<< "$full_line"
    read -r out_s out_c out_k out_l <<< "$out_line"

    report "patch 1 -> 2:" "$patch_s" "$patch_c" "$patch_p" "$patch_k" "$patch_b" "$patch_m" "$patch_l"
    report "full install:" "$full_s" "$full_c" "$full_p" "$full_k" "$full_b" "$full_m" "$full_l"
    awk -v w="$out_s" -v c="$out_c" -v k="$out_k" -v l="$out_l" -v g="$(( total_mib * 1048576 ))" \
      'BEGIN { printf "%-13s %7.2f s wall %7.2f s CPU  cores %5.2f mean  %6.1f MiB peak (largest process)  %7.1f MB/s  load %s\n",
               "outside pipe:", w, c, c / w, k / 1024, g / w / 1e6, l }'
    printf 'ratio patch / full: time %.3f, bytes %.3f; full / outside pipeline: time %.3f\n' \
      "$(echo "$patch_s / $full_s" | bc -l)" "$(echo "$patch_b / $full_b" | bc -l)" "$(echo "$full_s / $out_s" | bc -l)"
    patch_walls+=("$patch_s") full_walls+=("$full_s") out_walls+=("$out_s")
  done
  stop_load
  if [ "$runs" -gt 1 ]; then
    read -r pmin pmed <<< "$(min_median "${patch_walls[@]}")"
    read -r fmin fmed <<< "$(min_median "${full_walls[@]}")"
    read -r omin omed <<< "$(min_median "${out_walls[@]}")"
    printf 'over %d runs: patch min %.2f s median %.2f s; full min %.2f s median %.2f s; ratio of medians %.3f\n' \
      "$runs" "$pmin" "$pmed" "$fmin" "$fmed" "$(echo "$pmed / $fmed" | bc -l)"
    printf 'over %d runs: outside pipeline min %.2f s median %.2f s; full / outside pipeline, ratio of medians %.3f\n' \
      "$runs" "$omin" "$omed" "$(echo "$fmed / $omed" | bc -l)"
  fi
done
