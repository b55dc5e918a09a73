#!/usr/bin/env bash
# Browser launch plug-in: the installer's settings in a machine hive of the demo's own (with
# the demo pages' server's keys, which no install ships), a page origin allowed, a stand-in
# launcher; then the web-bridge core through qvbridge and both front-ends through their hosts,
# as a page would call them. The shipped builds read only the root-owned hive at its fixed
# place, so the demo runs the test builds (test-plugins/), which read the hive named by
# $QV_TEST_MACHINE_HIVE; the shipped ones are shown refusing the demo's hive. $1 is the
# build's bin folder.
set -euo pipefail
bin=${1:?usage: 60-plugin.sh BIN_FOLDER}
testbin="$bin/../test-plugins"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/lib/fixtures.sh"
fx_init

export QV_TEST_MACHINE_HIVE="$work/registry-hklm.ini" QV_REGISTRY_HKCU="$work/registry-hkcu.ini" \
       QV_REGISTRY_HKCR="$work/registry-hkcr.ini"
unset QV_REGISTRY_FILE QV_REGISTRY_HKLM
origin=http://127.0.0.1:8080
keys="$here/tests/support/plugin-keys"
one_line() { openssl pkey -in "$1" -pubout | tr '\n' ' ' | sed 's/ $//'; }

echo "-- the installer writes the plug-in's settings (no keys); the demo adds its keys and one page origin"
sh "$here/plugin/install/install-webbridge-settings.sh" "$QV_TEST_MACHINE_HIVE" | sed 's/^/  /'
sed -i "s|^AllowedOrigins=.*|AllowedOrigins=sz:\"$origin\"|" "$QV_TEST_MACHINE_HIVE"
mkdir -p "$work/launcher"
cat > "$work/launcher/QVLauncher" <<SH
#!/bin/sh
{ echo "started in \$(pwd) with:"; for a in "\$@"; do echo "  \$a"; done; } > "$work/launched.tmp"
mv "$work/launched.tmp" "$work/launched.txt"
SH
chmod 755 "$work/launcher/QVLauncher"
cat >> "$QV_TEST_MACHINE_HIVE" <<INI
AddressKey=sz:"$(one_line "$keys/address-key-a.pem")"
MachineIdKey=sz:"$(one_line "$keys/machine-id-key-b.pem")"
[HKLM\\Software\\zelmar\\qvLauncher]
BaseDir=sz:"$work/launcher"
Version=sz:"3.0.4.7"
INI

echo "-- qvbridge: MAC text and a machine key, read back with key B's private half"
echo "  mac: $("$testbin/qvbridge-testhive" --origin "$origin" mac 2>/dev/null)"
key=$("$testbin/qvbridge-testhive" --origin "$origin" key 2>/dev/null)
echo "  key: ${key:0:32}... (${#key} hex digits)"
digest=$(/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$key" \
  | openssl pkeyutl -decrypt -inkey "$keys/machine-id-key-b.pem" | od -An -tx1 | tr -d ' \n')
echo "  machine digest inside: $digest"

echo "-- a page's option text with an update-server address signed by key A's private half"
signed=$(printf 'upd.example.test:27015' | openssl pkeyutl -sign -inkey "$keys/address-key-a.pem" | openssl base64 -A)
options="/GameID:\"Varneth\" /LauncherID:\"QVLauncher\" /CompanyID:\"0\" /LUpdateAddr:\"$signed\" --display=:99"
"$testbin/qvbridge-testhive" --origin "$origin" start "$options" 2>&1 | sed 's/^/  qvbridge start: /'
fx_wait_file "$work/launched.txt"
sed 's/^/  launcher /' "$work/launched.txt"

echo "-- refused: a second address option, a foreign page"
"$testbin/qvbridge-testhive" --origin "$origin" start "$options /lupdateaddr:\"evil.example.test\"" 2>&1 | sed 's/^/  /' || true
"$testbin/qvbridge-testhive" --origin https://evil.example.test mac 2>&1 | sed 's/^/  /' || true

echo "-- refused: the shipped qvbridge and npqvgxv3.so read only the root-owned hive, not the demo's"
"$bin/qvbridge" --origin "$origin" start "$options" 2>&1 | sed 's/^/  qvbridge: /' || true
QV_REGISTRY_HKLM="$QV_TEST_MACHINE_HIVE" "$bin/npqvgxv3-host" --origin "$origin" call StartLauncher "$options" \
  | sed 's/^/  npqvgxv3.so with $QV_REGISTRY_HKLM set: /'

echo "-- npqvgxv3 (test build) through its host"
"$bin/npqvgxv3-host" --library "$testbin/npqvgxv3-testhive.so" --origin "$origin" call GetMacAddr \
  call IsLauncherInstalled call IsGameInstalled Varneth call StartLauncher call GetError | sed 's/^/  /'
echo "-- qvgxv3 (test build) through its host: registration into HKCR, calls, unregistration"
"$bin/qvgxv3-host" --library "$testbin/qvgxv3-testhive.so" --origin "$origin" register call IsLauncherInstalled \
  call StartLauncher call GetError | sed 's/^/  /'
echo "  HKCR keys after registration: $(grep -c '^\[' "$QV_REGISTRY_HKCR")"
"$bin/qvgxv3-host" --library "$testbin/qvgxv3-testhive.so" unregister | sed 's/^/  /'
echo "  HKCR keys after unregistration: $(grep -c '^\[' "$QV_REGISTRY_HKCR")"
