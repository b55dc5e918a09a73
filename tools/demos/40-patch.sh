#!/usr/bin/env bash
# Patch and verify end to end: three releases of a small game published by qvpublish into a
# repository served by nginx (repository and web seed), the release answered by the fake
# update server, and qvupdate installing the game from nothing (0 -> 3), patching an
# installation of release 1 (1 -> 3, deltas) and verifying a damaged installation, each
# with its progress line; every result is compared with the release folder. All servers
# listen on free loopback ports and stop at the end. $1 is the folder of the built programs.
set -euo pipefail
bin="$(cd "${1:?usage: 40-patch.sh <bin folder>}" && pwd)"
work="$(mktemp -d)"
nginx_pid=""
server_pid=""
cleanup() {
  for pid in "$server_pid" "$nginx_pid"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Three releases: files kept, changed (a few bytes and a tail), added and removed.
rel="$work/releases"
mkdir -p "$rel/1/data/maps" "$work/logs" "$work/tmp" "$work/www"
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

port="$(free_port)"
"$bin/qvpublish" --game DemoGame --releases "$rel" --output "$work/www" --piece-length 32768 \
  --repository-address "http://127.0.0.1:$port" | sed 's/^/  /'

user_line=""
if [ "$(id -u)" = 0 ]; then user_line="user $(id -un) $(id -gn);"; fi
cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log $work/logs/access.log;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
/usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/logs/error.log" &
nginx_pid=$!
"$bin/qv-fake-update-server" --listen 127.0.0.1:0 --port-file "$work/usport" \
  --config "$work/www/DemoGame/server-values.ini" > "$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/nginx.pid" ] && [ -s "$work/usport" ] && break
  sleep 0.1
done
server="127.0.0.1:$(cat "$work/usport")"

same_as_release() {  # install folder
  diff -r -x 'FileInfoMap_*' -x 'VersionInfo_*' "$rel/3" "$1" > /dev/null && \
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
