#!/usr/bin/env bash
# Update-server client: a fake update server on a free loopback port answers one launch
# request from qv-usquery. $1 is the build's bin folder.
set -euo pipefail
bin=${1:?usage: 10-usquery.sh BIN_FOLDER}
source "$(dirname "${BASH_SOURCE[0]}")/../lib/fixtures.sh"
fx_init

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

fx_start_update_server "$work/answers.ini"

echo "-- launch request to $server"
"$bin/qv-usquery" --timeout 5 "$server" launch demo-game | sed 's/^/  /'
echo "-- release request, which the server refuses with its own code"
"$bin/qv-usquery" --timeout 5 "$server" release demo-game | sed 's/^/  /' || \
  echo "  (exit status $? : the server's refusal)"

fx_stop_update_server
sed 's/^/  server: /' "$work/server.log"
