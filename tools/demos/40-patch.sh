#!/usr/bin/env bash
# Patch and verify end to end: three releases of a small game published by qvpublish into a
# repository served by nginx (repository and web seed), the release answered by the fake
# update server, and qvupdate installing the game from nothing (0 -> 3), patching an
# installation of release 1 (1 -> 3, deltas) and verifying a damaged installation, each
# with its progress line; every result is compared with the release folder. All servers
# listen on free loopback ports and stop at the end. $1 is the folder of the built programs.
set -euo pipefail
bin="$(cd "${1:?usage: 40-patch.sh <bin folder>}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/fixtures.sh"
fx_init

# Three releases: files kept, changed (a few bytes and a tail), added and removed.
rel="$work/releases"
mkdir -p "$rel/1/data/maps" "$work/www"
for i in $(seq 1 24); do head -c $((3000 + i * 517)) /dev/urandom > "$rel/1/data/maps/map$i.bin"; done
head -c 300000 /dev/urandom > "$rel/1/data/world.pak"
printf 'demo game\n' > "$rel/1/Readme.txt"
for v in 2 3; do
  cp -a "$rel/$((v - 1))" "$rel/$v"
  printf 'patched in %d' "$v" | dd of="$rel/$v/data/world.pak" bs=1 seek=$((v * 1000)) conv=notrunc status=none
  head -c 2000 /dev/urandom >> "$rel/$v/data/world.pak"
  for i in $(seq $v 5 24); do head -c 64 /dev/urandom >> "$rel/$v/data/maps/map$i.bin"; done
  head -c 4000 /dev/urandom > "$rel/$v/data/new$v.bin"
  rm -f "$rel/$v/data/maps/map$((20 + v)).bin"
done

port="$(fx_free_port)"
"$bin/qvpublish" --game DemoGame --releases "$rel" --output "$work/www" --piece-length 32768 \
  --repository-address "http://127.0.0.1:$port" | sed 's/^/  /'

fx_start_nginx "$port" "$work/www"
fx_start_update_server "$work/www/DemoGame/server-values.ini"

same_as_release() {  # install folder
  diff -r -x 'FileInfoMap_*' -x 'VersionInfo_*' -x '$Patch$.lock' "$rel/3" "$1" > /dev/null && \
    echo "  every file matches release 3 (diff -r)" || { echo "  MISMATCH"; exit 1; }
  grep -h GlobalVersion "$1"/VersionInfo_DemoGame.ini | sed 's/^/  /'
}

echo "-- install from nothing (0 -> 3): every file fetched whole from the full torrent"
mkdir -p "$work/fresh"
"$bin/qvupdate" patch --game DemoGame --dir "$work/fresh" --server "$server" | sed 's/^/  /'
same_as_release "$work/fresh"

echo "-- patch an installation of release 1 (1 -> 3, one step per version, deltas)"
mkdir -p "$work/old"
cp -a "$rel/1/." "$work/old/"
xz --format=lzma -dc "$work/www/DemoGame/1/Patch/FileInfoMap_DemoGame_1.dat.zip" > "$work/old/FileInfoMap_DemoGame.dat"
printf '[VersionInfo]\r\nGlobalVersion=1\r\n' > "$work/old/VersionInfo_DemoGame.ini"
"$bin/qvupdate" patch --game DemoGame --dir "$work/old" --server "$server" | sed 's/^/  /'
same_as_release "$work/old"
echo "  deltas fetched: $(grep -c '\.dlt\.zip' "$work/logs/access.log")"

echo "-- damage the installation: one file cut short, one removed, one changed in place"
truncate -s 1000 "$work/old/data/world.pak"
rm "$work/old/data/maps/map1.bin"
printf 'X' | dd of="$work/old/data/maps/map2.bin" bs=1 seek=100 conv=notrunc status=none
"$bin/qvupdate" verify --game DemoGame --dir "$work/old" --server "$server" --full 1 --check-only 1 \
  | sed 's/^/  /' || echo "  (exit status 3: check-only found the difference and changed nothing)"
"$bin/qvupdate" verify --game DemoGame --dir "$work/old" --server "$server" --full 1 | sed 's/^/  /'
same_as_release "$work/old"
