#!/usr/bin/env bash
# The launcher as the player sees it: QVLauncher in its skinned window against the demo game
# published on loopback (nginx serving the repository, the fake update server answering the
# start-up requests). The game is installed at release 1 in the registry store; the launcher
# shows the licence, patches to release 3 and starts the game. With a display ($DISPLAY) the
# window is real and yours to click; without one the run goes under Xvfb and a script
# clicks through it (licence accepted, update, start), saving a screenshot at each stage.
# The state trace (the launcher's debug log) is printed. Then the older road: a second game
# whose start-up answer says update method 4, so the launcher binds the updater wrapper and
# the first game's module fetches its files over the channel feed (a slowed feed server on
# loopback) before the new program starts; a screenshot of the frame during that update and
# the game folder's check follow. $1 is the folder of the built programs.
set -euo pipefail
bin="$(cd "${1:?usage: 55-launcher-window.sh <bin folder>}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/fixtures.sh"
fx_init
fx_require nginx xdotool import

shots="${QV_DEMO_SHOTS:-$PWD/demo-screenshots}"
mkdir -p "$shots"

# Three releases of the demo game.
rel="$work/releases"
mkdir -p "$rel/1/data" "$work/www"
for i in $(seq 1 12); do head -c $((20000 + i * 7000)) /dev/urandom > "$rel/1/data/part$i.bin"; done
head -c 2000000 /dev/urandom > "$rel/1/data/world.pak"
printf 'demo game\n' > "$rel/1/Readme.txt"
for v in 2 3; do
  cp -a "$rel/$((v - 1))" "$rel/$v"
  printf 'patched in %d' "$v" | dd of="$rel/$v/data/world.pak" bs=1 seek=$((v * 1000)) conv=notrunc status=none
  head -c 1000000 /dev/urandom > "$rel/$v/data/new$v.bin"
  rm -f "$rel/$v/data/part$((9 + v)).bin"
done
port="$(fx_free_port)"
"$bin/qvpublish" --game DemoGame --releases "$rel" --output "$work/www" --piece-length 262144 \
  --repository-address "http://127.0.0.1:$port" > /dev/null
fx_start_nginx "$port" "$work/www" --limit-rate 64k

# The start-up answers of the launcher and the game.
answers="$work/answers.ini"
cat "$work/www/DemoGame/server-values.ini" > "$answers"
cat >> "$answers" <<INI

[launch]
mGameName = Demo Game
mExeFileName = DemoGame.bin
mExeArgument = -window
mUpdateMethodCode = 6
mAutoUpdateFlag = 0
mAutoExeFlag = 1
[display]
mSkinName = default
[company]
mCompanyName = Demo Publisher
mLicenseVersion = 1
[exeenable]
mExeEnableFlag = 1
INI
# The updater asks the same server: its address is part of the answers, so the port is
# chosen first.
usport="$(fx_free_port)"
server="127.0.0.1:$usport"
printf 'mUpdateServerAddress2 = %s\n' "$server" > "$work/launch-extra"
sed -i "/^\[launch\]/r $work/launch-extra" "$answers"
"$bin/qv-fake-update-server" --listen "$server" --port-file "$work/usport" --config "$answers" > "$work/server.log" &
fx_track $!
fx_wait_file "$work/usport" $! || { echo "the fake update server did not start"; cat "$work/server.log"; exit 1; }

# The launcher's folder: the program, its packs and the updater library.
launcher="$work/launcher"
mkdir -p "$launcher"
cp "$bin/QVLauncher" "$bin/QVUpdater.so" "$bin/Skin.pak" "$bin/Message.pak" "$bin/License.pak" "$bin/qv-fonts.conf" "$launcher/"
printf '[Settings]\nLocale=Eng\nSelfUpdate=0\n' > "$launcher/QVLauncher.ini"

# The game, installed at release 1; its installer wrote the registry value.
export QV_REGISTRY_FILE="$work/registry.ini"
game="$work/games/DemoGame"
mkdir -p "$game"
cp -a "$rel/1/." "$game/"
xz --format=lzma -dc "$work/www/DemoGame/1/Patch/FileInfoMap_DemoGame_1.dat.zip" > "$game/FileInfoMap_DemoGame.dat"
printf '[VersionInfo]\r\nGlobalVersion=1\r\n' > "$game/VersionInfo_DemoGame.ini"
cp "$bin/qvlcore_fake_game" "$game/DemoGame.bin"
printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelmar\\DemoGame]\nBaseDir=%s\n' "$game" > "$QV_REGISTRY_FILE"
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

args=(/GameID:"DemoGame" /LauncherID:"QVLauncher" /CompanyID:"0" /LUpdateAddr:"$server"
      /SessKey:"demo-session" /EnableLog:"Yes")

if [ -n "${DISPLAY:-}" ] && [ -z "${QV_DEMO_XVFB:-}" ]; then
  echo "  a launcher window opens on $DISPLAY: accept the licence, press Update, then Start"
  "$launcher/QVLauncher" "${args[@]}" | sed 's/^/  /'
  exit 0
fi

# No display: an X server of our own, and a script that clicks like a player.
fx_require Xvfb
display=":$((100 + RANDOM % 400))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 &
fx_track $!
export DISPLAY="$display"
for _ in $(seq 50); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done

"$launcher/QVLauncher" "${args[@]}" > "$work/trace.log" 2>&1 &
launcher_pid=$!
fx_track "$launcher_pid"

# Waits up to $2 s for a window whose name matches $1; prints its id.
wait_window() {
  local _ id
  for _ in $(seq $(( ${2:-20} * 10 ))); do
    id="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)"
    [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$launcher_pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}
# Waits up to $2 s for a line matching $1 in the trace.
wait_trace() {
  local _
  for _ in $(seq $(( ${2:-30} * 10 ))); do
    grep -q -- "$1" "$work/trace.log" && return 0
    kill -0 "$launcher_pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}
shot() { import -window root "$shots/$1.png"; echo "  screenshot: $shots/$1.png"; }
click_at() { xdotool windowraise "$1"; xdotool mousemove --sync "$2" "$3"; xdotool click 1; sleep 0.2; }

echo "-- the licence"
licence="$(wait_window "Launcher" 30)" || { echo "  no licence window"; tail -5 "$work/trace.log"; exit 1; }
sleep 1
# Both pages ticked, then Agree.
eval "$(xdotool getwindowgeometry --shell "$licence")"
click_at "$licence" $((X + 26)) $((Y + 234))
click_at "$licence" $((X + 26)) $((Y + 424))
shot 1-licence
click_at "$licence" $((X + 350)) $((Y + 472))
for _ in $(seq 50); do xdotool getwindowname "$licence" > /dev/null 2>&1 || break; sleep 0.1; done

# Clicks the main dialog's point (x, y).
click() {
  eval "$(xdotool getwindowgeometry --shell "$frame")"
  click_at "$frame" $((X + $1)) $((Y + $2))
}

echo "-- the frame during the patch"
frame="$(wait_window 'Demo Launcher' 30)" || { echo "  no launcher window"; tail -5 "$work/trace.log"; exit 1; }
wait_trace 'State: Patch' 60 || { echo "  the check found no patch"; tail -5 "$work/trace.log"; exit 1; }
sleep 0.5
click 690 488   # Update
sleep 1.5
shot 2-patching
echo "-- the transfer details"
click 580 345   # Details (shown while the transfer runs): the view opens centred over the frame
sleep 0.5
# Its files tab, clicked without raising the frame over the view.
eval "$(xdotool getwindowgeometry --shell "$frame")"
xdotool mousemove --sync $((X + 150 + 202)) $((Y + 130 + 55)); xdotool click 1
sleep 3
shot 2a-detail-view

echo "-- the frame after the game started"
wait_trace 'State: Verify\|State: EnableGame' 120 || true
for _ in $(seq 60); do
  grep -q 'Game started' "$work/trace.log" && break
  click 690 530   # Start, once it is there
  sleep 1
done
wait_trace 'Game started' 5 || { echo "  the game did not start"; tail -20 "$work/trace.log"; exit 1; }
sleep 1
shot 3-game-started
echo "-- the settings"
click 313 21    # Settings, in the compact frame
settings="$(wait_window '^Settings$' 10)" || { echo "  no settings window"; tail -5 "$work/trace.log"; exit 1; }
sleep 1
shot 4-settings
eval "$(xdotool getwindowgeometry --shell "$settings")"
click_at "$settings" $((X + 420)) $((Y + 344))   # Cancel
echo "-- the state trace"
grep -E 'State: |Game |SelfUpdate|Info---' "$work/trace.log" | sed 's/^/  /'

echo "-- the older road: a method-4 game updated through the wrapper and its module"
fx_stop "$launcher_pid"
cp "$bin/QVUpdaterWrapper.so" "$bin/VarnethIntUpdater.so" "$launcher/"
older="$work/games/Varneth"
mkdir -p "$older" "$work/feed"
printf '\x04\x00\x00\x00' > "$older/time.dat"
printf '\x01\x00\x00\x00' > "$older/restime.dat"
printf '#!/bin/sh\nexit 3\n' > "$older/varneth.exe"
chmod 755 "$older/varneth.exe"
printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelmar\\Varneth]\nBaseDir=%s\n' "$older" >> "$QV_REGISTRY_FILE"
head -c 1500000 /dev/urandom > "$work/feed/world.map"
# At 300 KB/s the update lasts about five seconds.
python3 "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/channel_feed_server.py" --port-file "$work/feedport" \
  --rate 300000 --reply "varneth.new=$bin/qvlcore_fake_game:5,Map/world.map=$work/feed/world.map:6" \
  > "$work/feed.log" 2>&1 &
fx_track $!
fx_wait_file "$work/feedport" $! || { echo "  the channel feed server did not start"; cat "$work/feed.log"; exit 1; }
printf '[Channel]\nPort=%s\n' "$(cat "$work/feedport")" > "$work/VarnethIntUpdater.ini"
export QV_VARNETHINT_SETTINGS="$work/VarnethIntUpdater.ini"
older_answers="$work/older-answers.ini"
sed -e 's/^mGameName = .*/mGameName = Varneth/' -e 's/^mExeFileName = .*/mExeFileName = varneth.exe/' \
  -e 's/^mExeArgument = .*/mExeArgument = 0/' -e 's/^mUpdateMethodCode = .*/mUpdateMethodCode = 4/' "$answers" > "$older_answers"
"$bin/qv-fake-update-server" --listen 127.0.0.1:0 --port-file "$work/olderport" --config "$older_answers" \
  > "$work/older-server.log" &
fx_track $!
fx_wait_file "$work/olderport" $! || { echo "  the second update server did not start"; exit 1; }
"$launcher/QVLauncher" /GameID:"Varneth" /LauncherID:"QVLauncher" /CompanyID:"0" \
  /LUpdateAddr:"127.0.0.1:$(cat "$work/olderport")" /SessKey:"demo-session" /EnableLog:"Yes" > "$work/trace.log" 2>&1 &
launcher_pid=$!
fx_track "$launcher_pid"
frame="$(wait_window 'Demo Launcher' 30)" || { echo "  no launcher window"; tail -5 "$work/trace.log"; exit 1; }
wait_trace 'State: Verify' 30 || { echo "  the update did not start"; tail -20 "$work/trace.log"; exit 1; }
sleep 2
shot 7-older-road
wait_trace 'Game started' 60 || { echo "  the game did not start"; tail -20 "$work/trace.log"; exit 1; }
grep -E 'State: |Game ' "$work/trace.log" | sed 's/^/  /'
echo "-- the game folder check"
cmp -s "$bin/qvlcore_fake_game" "$older/varneth.exe" && cmp -s "$work/feed/world.map" "$older/Map/world.map" \
  && echo "  every file matches what the feed sent (cmp); the old program is gone" || { echo "  MISMATCH"; exit 1; }
echo "  channel versions: time.dat $(od -An -tu4 "$older/time.dat" | tr -d ' '), restime.dat $(od -An -tu4 "$older/restime.dat" | tr -d ' ')"
for _ in $(seq 50); do [ -s "$older/game-args.txt" ] && break; sleep 0.1; done
echo "  the game's command line:"
sed 's/^/    /' "$older/game-args.txt"
if [ -n "${QV_DEMO_DEBUG:-}" ]; then cp -r "$work/logs" "$work/trace.log" /tmp/qvdemo-debug/ 2>/dev/null || true; fi
