#!/usr/bin/env bash
# Web-seed download: a small multi-file torrent made by mktorrent, its files served by nginx
# on a free loopback port, fetched by "qvp2p get" under an HTTP limit with its progress
# line, then every file checked with sha1sum. $1 is the folder of the built programs.
set -euo pipefail
bin="$(cd "${1:?usage: 30-webseed.sh <bin folder>}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/fixtures.sh"
fx_init

# Content: file borders inside pieces, a tiny file, a file in a sub-folder.
content="$work/www/seed/demo"
mkdir -p "$content/data/more"
head -c 6000000 /dev/urandom > "$content/data/a.bin"
head -c 1 /dev/urandom > "$content/data/tiny.bin"
head -c 5000000 /dev/urandom > "$content/data/more/b c.bin"
printf 'web-seed demo\n' > "$content/readme.txt"
mktorrent -l 16 -o "$work/demo.torrent" "$content" >/dev/null
"$bin/qvp2p" info "$work/demo.torrent"

port="$(fx_free_port)"
fx_start_nginx "$port" "$work/www"

echo "-- qvp2p get from http://127.0.0.1:$port/seed at 2 MiB/s"
"$bin/qvp2p" get "$work/demo.torrent" "$work/out" --webseed "http://127.0.0.1:$port/seed" --http-limit 2M
echo "-- requests served: $(wc -l < "$work/logs/access.log")"
echo "-- sha1sum of the downloaded files against the served ones"
fx_same_files "$work/www/seed" "$work/out"
