#!/usr/bin/env bash
# The launcher's update road without a window: three releases published into a repository
# on nginx, the update server faked on loopback, and `qvlcore run` driving the launcher's
# state machine: check, patch, the check and verify before the start, and the start of the
# game (a stand-in that records its command line). First into an empty install folder
# (the whole game installed), then for a game installed at release 1 (patched 1 -> 3); the
# folders are found in the registry store, as an installer leaves them. Every file is then
# compared with release 3. $1 is the folder of the built programs.
set -euo pipefail
bin="$(cd "${1:?usage: 50-launcher-run.sh <bin folder>}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/fixtures.sh"
fx_init

rel="$work/releases"
port="$(fx_free_port)"
fx_publish_demo "$bin" "$port" 1 3000 32768
fx_start_nginx "$port" "$work/www"
fx_start_update_server "$work/www/DemoGame/server-values.ini"

export QV_REGISTRY_FILE="$work/registry.ini"
printf '[ServerInfo]\nGameName=Demo Game\nExeFileName=DemoGame.bin\nExeArgument=-window\n' > "$work/server-info.ini"

same_as_release() {  # install folder
  diff -r -x 'FileInfoMap_*' -x 'VersionInfo_*' -x '$Patch$.lock' -x 'DemoGame.bin' -x 'game-args.txt' -x 'Launcher.ini' \
    "$rel/3" "$1" > /dev/null && echo "  every file matches release 3 (diff -r)" || { echo "  MISMATCH"; exit 1; }
  grep -h GlobalVersion "$1/VersionInfo_DemoGame.ini" | sed 's/^/  /'
  echo "  the game's command line:"
  sed 's/^/    /' "$1/game-args.txt"
}

run_launcher() {
  "$bin/qvlcore" run --server-info "$work/server-info.ini" /GameID:"DemoGame" /LauncherID:"QVLauncher" \
    /CompanyID:"1" /LUpdateAddr:"$server" /SessKey:"demo-session" | sed 's/^/  /'
}

echo "-- install: an empty install folder in the registry store, the whole game fetched"
fresh="$work/fresh/DemoGame"
mkdir -p "$fresh"
cp "$bin/qvlcore_fake_game" "$fresh/DemoGame.bin"
printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelmar\\DemoGame]\nBaseDir=%s\n' "$fresh" > "$QV_REGISTRY_FILE"
run_launcher
same_as_release "$fresh"

echo "-- patch: the game installed at release 1; its installer wrote the registry value"
game="$work/games/DemoGame"
mkdir -p "$game"
cp -a "$rel/1/." "$game/"
xz --format=lzma -dc "$work/www/DemoGame/1/Patch/FileInfoMap_DemoGame_1.dat.zip" > "$game/FileInfoMap_DemoGame.dat"
printf '[VersionInfo]\r\nGlobalVersion=1\r\n' > "$game/VersionInfo_DemoGame.ini"
cp "$bin/qvlcore_fake_game" "$game/DemoGame.bin"
printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelmar\\DemoGame]\nBaseDir=%s\n' "$game" > "$QV_REGISTRY_FILE"
echo "  $("$bin/qvlcore" gamedir DemoGame)"
run_launcher
same_as_release "$game"
