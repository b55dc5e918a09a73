#!/bin/sh
# Installs the browser plug-in's settings with their defaults (webbridge-defaults.ini: the
# machine-key salt and an empty page allow-list) into the machine registry hive, unless the
# hive holds them already: an administrator's values are never replaced. No keys are shipped:
# the plug-in refuses every start and every machine key until the administrator sets
# AddressKey and MachineIdKey to the public halves of the pages' server's keys (RSA, 2048 to
# 8192 bits, PEM with its line breaks written as blanks).
#
#   install-webbridge-settings.sh [HIVE-FILE]
#
# The hive defaults to /etc/qv/registry-hklm.ini, the one place the plug-in reads. Run it as
# root: the plug-in reads the hive only while the file and every folder above it belong to
# root and no one else may write them. Pages may use the plug-in only once their origins are
# added to AllowedOrigins.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
hive=${1:-/etc/qv/registry-hklm.ini}
mkdir -p "$(dirname "$hive")"
umask 022
# The registry store takes the same lock before it rewrites the file.
exec 9>>"$hive.lock"
flock 9
if [ -f "$hive" ] && grep -qi '^\[HKLM\\Software\\zelmar\\WebBridge\]' "$hive"; then
  echo "plug-in settings already in $hive: kept"
  exit 0
fi
tmp="$hive.install.$$"
trap 'rm -f "$tmp"' EXIT
if [ -f "$hive" ]; then cat "$hive" > "$tmp"; printf '\n' >> "$tmp"; fi
cat "$here/webbridge-defaults.ini" >> "$tmp"
chmod 0644 "$tmp"
mv -f "$tmp" "$hive"
echo "plug-in settings written to $hive"
echo "set AddressKey and MachineIdKey (RSA public keys of the pages' server, 2048 bits or more)" \
     "in [HKLM\\Software\\zelmar\\WebBridge]: until then the plug-in refuses every start"
