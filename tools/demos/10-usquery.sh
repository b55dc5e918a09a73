#!/usr/bin/env bash
# Update-server client: a fake update server on a free loopback port answers one launch
# request from qv-usquery. $1 is the build's bin folder.
set -euo pipefail
bin=${1:?usage: 10-usquery.sh BIN_FOLDER}
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/answers.ini" <<'INI'
[launch]
mGameName = Demo Game
mExeFileName = Bin/DemoGame.exe
mExeArgument = 0
mUpdateMethodCode = 1
mUpdateServerAddress2 = 127.0.0.1:27500
mAutoUpdateFlag = 1
mAutoExeFlag = 2
[release]
result = 17
INI

"$bin/qv-fake-update-server" --listen 127.0.0.1:0 --port-file "$work/port" \
  --config "$work/answers.ini" > "$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; exit 1; }
  sleep 0.1
done
port=$(cat "$work/port")

echo "-- launch request to 127.0.0.1:$port"
"$bin/qv-usquery" --timeout 5 "127.0.0.1:$port" launch demo-game | sed 's/^/  /'
echo "-- release request, which the server refuses with its own code"
"$bin/qv-usquery" --timeout 5 "127.0.0.1:$port" release demo-game | sed 's/^/  /' || \
  echo "  (exit status $? : the server's refusal)"

kill "$server_pid"
wait "$server_pid" || true
server_pid=
sed 's/^/  server: /' "$work/server.log"
