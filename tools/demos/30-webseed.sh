#!/usr/bin/env bash
# Web-seed download: a small multi-file torrent made by mktorrent, its files served by nginx
# on a free loopback port, fetched by "qvp2p get" under an HTTP limit with its progress
# line, then every file checked with sha1sum. $1 is the folder of the built programs.
set -euo pipefail
bin="$(cd "${1:?usage: 30-webseed.sh <bin folder>}" && pwd)"
work="$(mktemp -d)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Content: file borders inside pieces, a tiny file, a file in a sub-folder.
content="$work/www/seed/demo"
mkdir -p "$content/data/more" "$work/logs" "$work/tmp"
head -c 6000000 /dev/urandom > "$content/data/a.bin"
head -c 1 /dev/urandom > "$content/data/tiny.bin"
head -c 5000000 /dev/urandom > "$content/data/more/b c.bin"
printf 'web-seed demo\n' > "$content/readme.txt"
mktorrent -l 16 -o "$work/demo.torrent" "$content" >/dev/null
"$bin/qvp2p" info "$work/demo.torrent"

port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# As root, nginx hands its workers to "nobody", who cannot read the private temp folder.
user_line=""
if [ "$(id -u)" = 0 ]; then
  user_line="user $(id -un) $(id -gn);"
fi
cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log $work/logs/access.log;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
/usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  [ -s "$work/nginx.pid" ] && break
  sleep 0.1
done
[ -s "$work/nginx.pid" ] || { echo "nginx did not start"; cat "$work/logs/error.log"; exit 1; }

echo "-- qvp2p get from http://127.0.0.1:$port/seed at 2 MiB/s"
"$bin/qvp2p" get "$work/demo.torrent" "$work/out" --webseed "http://127.0.0.1:$port/seed" --http-limit 2M
echo "-- requests served: $(wc -l < "$work/logs/access.log")"
echo "-- sha1sum of the downloaded files against the served ones"
(cd "$work/www/seed" && find demo -type f -print0 | sort -z | xargs -0 sha1sum) > "$work/sums"
(cd "$work/out" && sha1sum -c "$work/sums")
