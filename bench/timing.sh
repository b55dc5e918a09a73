# Small helpers the benchmark scripts share: wall-clock stamps, their differences and ratios,
# a free loopback port, content of many files, and the programs of the peer benchmarks.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Writes FILES files of random bytes, TOTAL_MIB together, into FOLDER. Sizes vary around the
# mean so that file borders fall inside pieces. One process writes them all: a process per
# file takes minutes for 10,000 files.
write_files() {  # folder total_mib files
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import os, sys
folder, total_mib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
mean = total_mib * 1048576 // files
width = max(3, len(str(files)))
for i in range(1, files + 1):
    size = mean - mean // 4 + (i * 2654435761 % (mean // 2 + 1))
    with open(os.path.join(folder, 'f%0*d.bin' % (width, i)), 'wb') as f:
        f.write(os.urandom(size))
PY
}

# Sets build (the folder given, else build/release), qvp2p and lt (the loopback BitTorrent
# client); stops the benchmark (exit 2) when either program cannot run.
peer_programs() {  # [build folder]
  build=${1:-$root/build/release}
  qvp2p=$build/bin/qvp2p
  lt=$root/p2p/tests/peerwire_lt.py
  [ -x "$qvp2p" ] || { echo "build qvp2p first (cmake --build $build --target qvp2p)" >&2; exit 2; }
  /usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "python3-libtorrent missing" >&2; exit 2; }
}

# A folder of the benchmark's own (tmp) and the programs it starts (pids), stopped and the
# folder removed when the benchmark ends; a benchmark that must do something first (close
# the descriptors its programs wait on) defines before_cleanup.
bench_folder() {  # name
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local pid
  if declare -F before_cleanup > /dev/null; then before_cleanup; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}

# Our seeder in the background, `qvp2p seed TORRENT FOLDER --port P ARGS...` under the
# words of seed_wrapper when set (e.g. /usr/bin/time), its output in LOG, until it seeds:
# sets seed_port and seeder (its pid, also added to pids). A port another program took
# between its draw and the seeder's listen is drawn again; a seeder that cannot start ends
# the benchmark.
start_qvp2p_seeder() {  # log torrent folder [args...]
  local log=$1 torrent=$2 folder=$3 try
  shift 3
  for try in 1 2 3 4 5; do
    seed_port=$(port)
    ${seed_wrapper[@]+"${seed_wrapper[@]}"} "$qvp2p" seed "$torrent" "$folder" --port "$seed_port" "$@" \
      > "$log" 2>&1 &
    seeder=$!
    until grep -q "seeding on port" "$log" 2>/dev/null; do
      kill -0 "$seeder" 2>/dev/null || continue 2
      sleep 0.05
    done
    pids+=("$seeder")
    return 0
  done
  echo "our seeder did not start: $(cat "$log")" >&2
  exit 1
}
