#!/bin/sh
# Installs the browser plug-in's settings with their defaults (webbridge-defaults.ini: key A,
# key B, the machine-key salt and an empty page allow-list) into the machine registry hive,
# unless the hive holds them already: an administrator's values are never replaced.
#
#   install-webbridge-settings.sh [HIVE-FILE]
#
# The hive defaults to $QV_REGISTRY_HKLM, else /etc/qv/registry-hklm.ini. Run it as root for
# the real hive: the plug-in only reads a machine hive that no other user can write. Pages
# may use the plug-in only once their origins are added to AllowedOrigins.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
hive=${1:-${QV_REGISTRY_HKLM:-/etc/qv/registry-hklm.ini}}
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
