#!/usr/bin/env bash
# Updater library, check phase: qvupdate loads QVUpdater.so the way the launcher does and
# runs a check against a fake update server on a free loopback port, once with answers
# that hold up and once with a release answer the library must refuse. $1 is the build's
# bin folder.
set -euo pipefail
bin=${1:?usage: 20-qvupdate-check.sh BIN_FOLDER}
work=$(mktemp -d)
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  server_pid=
}
cleanup() { stop_server; rm -rf "$work"; }
trap cleanup EXIT

start_server() {  # config file
  rm -f "$work/port"
  "$bin/qv-fake-update-server" --listen 127.0.0.1:0 --port-file "$work/port" \
    --config "$1" > "$work/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; exit 1; }
    sleep 0.1
  done
  port=$(cat "$work/port")
}

mkdir -p "$work/game"
printf '[VersionInfo]\r\nGlobalVersion=11\r\nDownloadIndex=0\r\n' > "$work/game/VersionInfo_DemoGame.ini"

cat > "$work/good.ini" <<'INI'
[update]
mRepositoryServerAddress = http://127.0.0.1:8080/repository
mTrackerAddress = 127.0.0.1:29271
[release]
mP2PEnableFlag = 1
mP2PPeerCount = 20
mGlobalVersion = 12
mDownloadFileIndex = 2
mMultiVersionUpdateMode = 1
mSequentialUpdateThreshold = 3
mDirectUpdateThreshold = 5
mFileInfoHashValue = 0123456789abcdef0123456789abcdef01234567
INI

echo "-- installed version 11; the server offers version 12 with 2 files to pre-download"
start_server "$work/good.ini"
"$bin/qvupdate" check --game DemoGame --dir "$work/game" --server "127.0.0.1:$port" | sed 's/^/  /'
stop_server

sed 's/^mMultiVersionUpdateMode = 1/mMultiVersionUpdateMode = 3/' "$work/good.ini" > "$work/bad.ini"
echo "-- the same with an update mode the library does not know: refused, with its trace"
start_server "$work/bad.ini"
"$bin/qvupdate" check --game DemoGame --dir "$work/game" --server "127.0.0.1:$port" | sed 's/^/  /' || \
  echo "  (exit status 1: the check failed as it should)"
stop_server
