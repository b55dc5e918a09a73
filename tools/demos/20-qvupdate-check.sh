#!/usr/bin/env bash
# Updater library, check phase: qvupdate loads QVUpdater.so the way the launcher does and
# runs a check against a fake update server on a free loopback port, once with answers
# that hold up and once with a release answer the library must refuse. $1 is the build's
# bin folder.
set -euo pipefail
bin=${1:?usage: 20-qvupdate-check.sh BIN_FOLDER}
source "$(dirname "${BASH_SOURCE[0]}")/../lib/fixtures.sh"
fx_init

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
fx_start_update_server "$work/good.ini"
"$bin/qvupdate" check --game DemoGame --dir "$work/game" --server "$server" | sed 's/^/  /'
fx_stop_update_server

sed 's/^mMultiVersionUpdateMode = 1/mMultiVersionUpdateMode = 3/' "$work/good.ini" > "$work/bad.ini"
echo "-- the same with an update mode the library does not know: refused, with its trace"
fx_start_update_server "$work/bad.ini"
"$bin/qvupdate" check --game DemoGame --dir "$work/game" --server "$server" | sed 's/^/  /' || \
  echo "  (exit status 1: the check failed as it should)"
fx_stop_update_server
