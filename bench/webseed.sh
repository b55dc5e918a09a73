#!/usr/bin/env bash
# Web-seed download speed: one torrent of 200 files (1 GiB by default) served by nginx on
# loopback, fetched by "qvp2p get" and then by aria2c (-x4 -j4, the same four connections)
# from the same server in the same run. Prints wall and CPU time (user + system) of each
# and the ratios ours / aria2c. Temp files are deleted.
#   usage: bench/webseed.sh <bin folder> [total MiB]
set -euo pipefail
bin="$(cd "${1:?usage: webseed.sh <bin folder> [total MiB]}" && pwd)"
total_mib="${2:-1024}"
files=200
for tool in mktorrent aria2c /usr/sbin/nginx /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tools/setup.sh installs it)"; exit 1; }
done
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

content="$work/www/seed/bench"
mkdir -p "$content" "$work/logs" "$work/tmp"
# Sizes vary around the mean so file borders fall inside pieces.
mean=$(( total_mib * 1048576 / files ))
for i in $(seq 1 "$files"); do
  size=$(( mean - mean / 4 + (i * 2654435761 % (mean / 2 + 1)) ))
  head -c "$size" /dev/urandom > "$content/f$(printf %03d "$i").bin"
done
mktorrent -l 20 -o "$work/bench.torrent" "$content" >/dev/null
total_bytes=$(du -sb "$content" | cut -f1)

port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
user_line=""
if [ "$(id -u)" = 0 ]; then
  user_line="user $(id -un) $(id -gn);"
fi
cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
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
[ -s "$work/nginx.pid" ] || { echo "nginx did not start"; exit 1; }
base="http://127.0.0.1:$port/seed"

: > "$work/urls.txt"
for f in "$content"/*.bin; do
  printf '%s/bench/%s\n  out=bench/%s\n' "$base" "$(basename "$f")" "$(basename "$f")" >> "$work/urls.txt"
done

# Prints "wall cpu" of a command; its output goes to a log.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" > "$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time"
}

echo "== $files files, $((total_bytes / 1048576)) MiB, 1 MiB pieces, nginx on 127.0.0.1:$port"
# The limits are bytes per second in 32 bits: the highest whole GiB below that.
read -r our_wall our_cpu < <(timed "$bin/qvp2p" get "$work/bench.torrent" "$work/ours" --webseed "$base" --http-limit 2000M)
(cd "$content" && sha1sum ./*.bin) > "$work/sums"
(cd "$work/ours/bench" && sha1sum --quiet -c "$work/sums")
rm -rf "$work/ours"
read -r their_wall their_cpu < <(timed aria2c -x4 -j4 -q --file-allocation=none --allow-overwrite=true \
  --dir "$work/theirs" -i "$work/urls.txt")
(cd "$work/theirs/bench" && sha1sum --quiet -c "$work/sums")
rm -rf "$work/theirs"

printf '%-8s %10s %10s\n' "" "wall s" "cpu s"
printf '%-8s %10s %10s\n' "qvp2p" "$our_wall" "$our_cpu"
printf '%-8s %10s %10s\n' "aria2c" "$their_wall" "$their_cpu"
awk -v a="$our_wall" -v b="$their_wall" -v c="$our_cpu" -v d="$their_cpu" \
  'BEGIN { printf "ratio (qvp2p / aria2c): wall %.2f, cpu %.2f\n", a / b, (d > 0 ? c / d : 0) }'
