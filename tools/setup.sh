#!/usr/bin/env bash
# Installs every Debian package the project, its tests and its benchmarks need, and any further
# packages named as arguments (tools/fuzz.sh names clang's). Idempotent and quiet; run as root
# on Debian 12.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ccache
  # a faster linker than GNU ld for the many test programs (the build falls back to ld without it)
  mold
  # libraries
  libprotobuf-dev protobuf-compiler libcurl4-openssl-dev libcrypto++-dev libtinyxml2-dev
  liblzma-dev zlib1g-dev libssl-dev libminiupnpc-dev libgtest-dev libgmock-dev
  # the picture reader's format libraries
  libpng-dev libjpeg62-turbo-dev libgif-dev
  # test and benchmark tools
  nginx-light xz-utils xdelta3 mktorrent transmission-cli python3-libtorrent python3-protobuf
  socat curl aria2 procps util-linux time valgrind
  # pictures as real encoders write them: libjpeg's cjpeg, Python's imaging library
  libjpeg-turbo-progs python3-pil
  # a file system whose subvolumes give files a device of their own (the folder lock tests)
  btrfs-progs
  # setfacl: a folder shared by an access ACL (the folder lock tests)
  acl
  # windows (GTK 3, WebKitGTK), virtual display and screenshots, fonts the skins alias to
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth xdotool imagemagick x11-utils
  fonts-ipafont-gothic fonts-dejavu-core fonts-liberation
  # licence pages, crash dumps and mail, keys
  unrtf gdb python3-aiosmtpd openssl
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# nginx-light starts the system's instance when it is installed; the tests run their own on
# free ports. Only the instance that this run's install started is stopped (through its
# service, or the package's own pid file); any other nginx (a user's own, another test
# run's) is left alone.
if [[ " ${missing[*]-} " == *" nginx-light "* ]]; then
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet nginx 2>/dev/null; then
    systemctl stop nginx >/dev/null 2>&1 || true
  elif command -v nginx >/dev/null 2>&1; then
    nginx -s quit >/dev/null 2>&1 || true
  fi
fi
exit 0
