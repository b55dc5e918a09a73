#!/usr/bin/env bash
# The launcher as the player sees it: QVLauncher in its skinned window against the demo game
# published on loopback (nginx serving the repository, the installer and the event reports,
# the fake update server answering the start-up requests, a local mail server for the crash
# report). The game is not installed: the launcher shows the licence, downloads its installer
# after the client download dialog, runs it through the installer runner of its settings,
# patches the game to release 3 and starts it; at the end it crashes once on purpose and mails
# its crash report. With a display ($DISPLAY) the window is real and yours to click; without
# one the run goes under Xvfb and a script clicks through it, saving a screenshot at each
# stage. The state trace (the launcher's debug log), the event reports the server received,
# the mailed dump's size and the first launcher function gdb finds in it are printed. Then the
# older road: a second game whose start-up answer says update method 4, so the launcher binds
# the updater wrapper and the first game's module fetches its files over the channel feed (a
# slowed feed server on loopback) before the new program starts; a screenshot of the frame
# during that update and the game folder's check follow. $1 is the folder of the built programs.
set -euo pipefail
bin="$(cd "${1:?usage: 55-launcher-window.sh <bin folder>}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/fixtures.sh"
fx_init
fx_require nginx xdotool import gdb

shots="${QV_DEMO_SHOTS:-$PWD/demo-screenshots}"
mkdir -p "$shots"

# Three releases of the demo game.
rel="$work/releases"
port="$(fx_free_port)"
fx_publish_demo "$bin" "$port" 10 1000000 262144
# The installer: it lays down release 1 as an installer would and records the game's folder.
game="$work/games/DemoGame"
payload="$work/payload"
mkdir -p "$payload" "$work/www/setup"
cp -a "$rel/1/." "$payload/"
xz --format=lzma -dc "$work/www/DemoGame/1/Patch/FileInfoMap_DemoGame_1.dat.zip" > "$payload/FileInfoMap_DemoGame.dat"
printf '[VersionInfo]\r\nGlobalVersion=1\r\n' > "$payload/VersionInfo_DemoGame.ini"
cp "$bin/qvlcore_fake_game" "$payload/DemoGame.bin"
export QV_REGISTRY_FILE="$work/registry.ini"
: > "$QV_REGISTRY_FILE"
cat > "$work/www/setup/DemoGameSetup.exe" <<SETUP
mkdir -p '$game' && cp -a '$payload/.' '$game/'
printf '[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Zelmar\\\\DemoGame]\\nBaseDir=%s\\n' '$game' > '$QV_REGISTRY_FILE'
SETUP
fx_start_nginx "$port" "$work/www" --limit-rate 64k

# The crash mail's server.
smtp_port="$(fx_free_port)"
mkdir -p "$work/mail"
/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../../launcher/core/tests/smtp_sink.py" "$smtp_port" "$work/mail" > "$work/smtp.log" 2>&1 &
smtp_pid=$!
fx_track "$smtp_pid"
for _ in $(seq 1200); do [ -e "$work/mail/ready" ] && break; kill -0 "$smtp_pid" 2>/dev/null || break; sleep 0.1; done
[ -e "$work/mail/ready" ] || { echo "the mail server did not start"; cat "$work/smtp.log"; exit 1; }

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
mFullDownloadType = 2
mFullDownloadUrl = http://127.0.0.1:$port/setup/DemoGameSetup.exe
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
cp "$bin/QVLauncher" "$bin/QVUpdater.so" "$bin/Skin.pak" "$bin/Message.pak" "$bin/License.pak" "$bin/qv-fonts.conf" \
   "$bin/qvcrashreport" "$launcher/"
cat > "$launcher/QVLauncher.ini" <<INI
[Settings]
Locale=Eng
SelfUpdate=0
InstallerRunner=/bin/sh
InstallFilePath=$work/downloads
SetupPageHost=127.0.0.1:$port
[Logger]
ServerName=127.0.0.1
ServerPort=$port
RefererUrl=http://demo.example.test/launcher
[MAIL ADDR]
crash_report_addr=support@example.test
mail_from=launcher@example.test
[MAIL SERVER]
mail_server_addr=127.0.0.1
mail_server_port=$smtp_port
INI
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

args=(/GameID:"DemoGame" /LauncherID:"QVLauncher" /CompanyID:"0" /LUpdateAddr:"$server"
      /SessKey:"demo-session" /EnableLog:"Yes" /ReportCrashInfo:"1")

if [ -n "${DISPLAY:-}" ] && [ -z "${QV_DEMO_XVFB:-}" ]; then
  echo "  a launcher window opens on $DISPLAY: accept the licence, press Install and OK, then Update and Start"
  "$launcher/QVLauncher" "${args[@]}" | sed 's/^/  /'
  exit 0
fi

# No display: an X server of our own, and a script that clicks like a player.
fx_require Xvfb
display=":$((100 + RANDOM % 400))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 &
fx_track $!
export DISPLAY="$display"
for _ in $(seq 1200); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done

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
licence="$(wait_window "Launcher" 120)" || { echo "  no licence window"; tail -5 "$work/trace.log"; exit 1; }
sleep 1
# Both pages ticked, then Agree.
eval "$(xdotool getwindowgeometry --shell "$licence")"
click_at "$licence" $((X + 26)) $((Y + 234))
click_at "$licence" $((X + 26)) $((Y + 424))
shot 1-licence
click_at "$licence" $((X + 350)) $((Y + 472))
for _ in $(seq 1200); do xdotool getwindowname "$licence" > /dev/null 2>&1 || break; sleep 0.1; done

# Clicks the main dialog's point (x, y).
click() {
  eval "$(xdotool getwindowgeometry --shell "$frame")"
  click_at "$frame" $((X + $1)) $((Y + $2))
}

# Waits up to $2 s for a visible window of the launcher (or of its crash helper with $3) whose
# geometry passes the awk test $1 (on w and h); prints its id and sets X, Y, WIDTH, HEIGHT.
wait_sized() {
  local _ id
  for _ in $(seq $(( ${2:-20} * 10 ))); do
    for id in $(xdotool search --onlyvisible --pid "${3:-$launcher_pid}" --name '' 2>/dev/null || true); do
      eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
      if awk -v w="$WIDTH" -v h="$HEIGHT" "BEGIN { exit !($1) }"; then echo "$id"; return 0; fi
    done
    sleep 0.1
  done
  return 1
}

echo "-- the game is not installed: its installer"
frame="$(wait_window 'Demo Launcher' 120)" || { echo "  no launcher window"; tail -5 "$work/trace.log"; exit 1; }
wait_trace 'State: InstallerDownload' 120 || { echo "  no installer download"; tail -5 "$work/trace.log"; exit 1; }
sleep 0.5
click 690 488   # Install
download="$(wait_sized 'w == 420 && h == 260' 120)" || { echo "  no client download dialog"; exit 1; }
sleep 1
shot 5-client-download
eval "$(xdotool getwindowgeometry --shell "$download")"
click_at "$download" $((X + 260)) $((Y + 240))   # OK
question="$(wait_sized 'w >= 160 && w < 800 && h >= 80 && h < 200' 120)" || { echo "  no question before the installer"; exit 1; }
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$question")"
click_at "$question" $((X + WIDTH / 2 - 40)) $((Y + HEIGHT - 33))   # OK: run it
wait_trace 'State: Check' 120 || { echo "  the installed game was not found"; tail -5 "$work/trace.log"; exit 1; }
echo "  installed by its installer into $game"

echo "-- the frame during the patch"
wait_trace 'State: Patch' 120 || { echo "  the check found no patch"; tail -5 "$work/trace.log"; exit 1; }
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
echo "-- the launcher while the game runs"
# Its processor time over 5 s of rest (user and system, in clock ticks of /proc).
ticks_now() { awk '{ print $14 + $15 }' "/proc/$launcher_pid/stat"; }
t0="$(ticks_now)"; sleep 5; t1="$(ticks_now)"
echo "  processor time in 5 s at rest: $(( (t1 - t0) * 1000 / $(getconf CLK_TCK) )) ms"
echo "-- the settings"
click 313 21    # Settings, in the compact frame
settings="$(wait_window '^Settings$' 120)" || { echo "  no settings window"; tail -5 "$work/trace.log"; exit 1; }
sleep 1
shot 4-settings
eval "$(xdotool getwindowgeometry --shell "$settings")"
sx=$X; sy=$Y
before=" $(xdotool search --onlyvisible --pid "$launcher_pid" --name '' 2>/dev/null | tr '\n' ' ') "
click_at "$settings" $((sx + 404)) $((sy + 130))   # Browse: the folder picker
picker=""
for _ in $(seq 1200); do
  for id in $(xdotool search --onlyvisible --pid "$launcher_pid" --name '' 2>/dev/null || true); do
    case "$before" in *" $id "*) continue ;; esac
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
    [ "$WIDTH" -gt 300 ] && [ "$HEIGHT" -gt 200 ] && { picker="$id"; break; }
  done
  [ -n "$picker" ] && break
  sleep 0.1
done
[ -n "$picker" ] || { echo "  no folder picker"; exit 1; }
# Without a window manager nothing places it: on the screen, beside the settings.
sleep 1
xdotool windowsize "$picker" 640 440 windowmove "$picker" 360 300
sleep 1
shot 6-folder-picker
xdotool windowfocus --sync "$picker" 2>/dev/null || true
xdotool key --clearmodifiers Escape
for _ in $(seq 1200); do xdotool getwindowname "$picker" > /dev/null 2>&1 || break; sleep 0.1; done
sleep 0.5
click_at "$settings" $((sx + 418)) $((sy + 183))   # Cancel
for _ in $(seq 1200); do xdotool getwindowname "$settings" > /dev/null 2>&1 || break; sleep 0.1; done
xdotool getwindowname "$settings" > /dev/null 2>&1 && echo "  the settings dialog stayed open"

echo "-- a crash of the launcher, on purpose"
# A fault of the user-interface thread (tgkill to the main thread).
/usr/bin/python3 -c 'import ctypes, sys; ctypes.CDLL(None).syscall(234, int(sys.argv[1]), int(sys.argv[1]), 11)' "$launcher_pid"
guide="$(wait_window '^QV Launcher$' 120)" || { echo "  no reinstall guide"; exit 1; }
xdotool windowmove "$guide" 300 300
sleep 0.5
shot 8-reinstall-guide
xdotool windowfocus --sync "$guide" 2>/dev/null || true
xdotool key --clearmodifiers alt+c   # Cancel: no setup page
for _ in $(seq 1200); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
echo "-- the state trace"
grep -E 'State: |Game |SelfUpdate|Info---' "$work/trace.log" | sed 's/^/  /'
echo "-- what the servers received"
grep -o 'GET /tracker_click[^ ]*' "$work/logs/access.log" | sed 's|^GET |event report: |' || echo "  no event report"
if [ -f "$work/mail/mail-1-error.dmp" ]; then
  echo "crash report mailed: $(stat -c %s "$work/mail/mail-1-error.dmp") bytes"
  bt="$(gdb -nx -batch -ex bt "$launcher/QVLauncher" "$work/mail/mail-1-error.dmp" 2>/dev/null |
        grep -m1 -E '^#[0-9]+ .*(qv::|in main )' || true)"
  echo "crash backtrace: ${bt:-no launcher function found}"
else
  echo "  no crash report was mailed"; cat "$work/smtp.log"
fi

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
# The module reads the settings beside it, in the launcher's folder.
printf '[Channel]\nPort=%s\n' "$(cat "$work/feedport")" > "$launcher/VarnethIntUpdater.ini"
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
frame="$(wait_window 'Demo Launcher' 120)" || { echo "  no launcher window"; tail -5 "$work/trace.log"; exit 1; }
wait_trace 'State: Verify' 120 || { echo "  the update did not start"; tail -20 "$work/trace.log"; exit 1; }
sleep 2
shot 7-older-road
wait_trace 'Game started' 120 || { echo "  the game did not start"; tail -20 "$work/trace.log"; exit 1; }
grep -E 'State: |Game ' "$work/trace.log" | sed 's/^/  /'
echo "-- the game folder check"
cmp -s "$bin/qvlcore_fake_game" "$older/varneth.exe" && cmp -s "$work/feed/world.map" "$older/Map/world.map" \
  && echo "  every file matches what the feed sent (cmp); the old program is gone" || { echo "  MISMATCH"; exit 1; }
echo "  channel versions: time.dat $(od -An -tu4 "$older/time.dat" | tr -d ' '), restime.dat $(od -An -tu4 "$older/restime.dat" | tr -d ' ')"
for _ in $(seq 1200); do [ -s "$older/game-args.txt" ] && break; sleep 0.1; done
echo "  the game's command line:"
sed 's/^/    /' "$older/game-args.txt"
if [ -n "${QV_DEMO_DEBUG:-}" ]; then cp -r "$work/logs" "$work/trace.log" /tmp/qvdemo-debug/ 2>/dev/null || true; fi
