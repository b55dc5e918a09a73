# Fixtures shared by the demos and benchmarks: a temp work folder, background servers on
# free loopback ports, waits, and a clean-up that runs at exit whatever happened.
# Source it after `set -euo pipefail`; call fx_init first. Everything lives under $work.

fx_pids=()

# Makes the temp folder $work and arranges for fx_cleanup to run at exit.
fx_init() {
  work="$(mktemp -d)"
  trap fx_cleanup EXIT
}

# Stops every process started here that still runs, then removes $work.
fx_cleanup() {
  local pid
  for pid in "${fx_pids[@]}"; do fx_stop "$pid"; done
  rm -rf "$work"
}

# Remembers a background process so that fx_cleanup stops it.
fx_track() { fx_pids+=("$1"); }

# Stops one process (if it still runs), waits for it and forgets it; an empty id does
# nothing. A forgotten id is not killed again at exit, where it might name another process.
fx_stop() {
  [ -n "${1:-}" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local kept=() pid
  for pid in "${fx_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  fx_pids=("${kept[@]}")
}

# Prints a TCP port on 127.0.0.1 that is free at the moment.
fx_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 120 s (a loaded machine starts a server slowly) for a file to be non-empty. With a
# process id, gives up as soon as that process is gone. Returns 1 when the file did not come.
fx_wait_file() {  # file [pid]
  local _
  for _ in $(seq 1200); do
    [ -s "$1" ] && return 0
    if [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null; then break; fi
    sleep 0.1
  done
  [ -s "$1" ]
}

# Exits with a message when one of the named programs is missing.
fx_require() {  # program...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (tools/setup.sh installs it)"; exit 1; }
  done
}

# Starts nginx in the foreground of a background job, serving ROOT on 127.0.0.1:PORT with
# its config, pid, logs ($work/logs/access.log, error.log) and temp files under $work, and
# waits until it runs. Options: --workers N (1), --connections N (64), --no-access-log,
# --sendfile, --limit-rate RATE (bytes a second per connection, nginx's units). Sets nginx_pid.
fx_start_nginx() {  # port root [options]
  local port="$1" root="$2" workers=1 connections=64 access="$work/logs/access.log" extra=""
  shift 2
  while [ $# -gt 0 ]; do
    case "$1" in
      --workers) workers="$2"; shift 2 ;;
      --connections) connections="$2"; shift 2 ;;
      --no-access-log) access=off; shift ;;
      --sendfile) extra="$extra sendfile on;"; shift ;;
      --limit-rate) extra="$extra limit_rate $2;"; shift 2 ;;
      *) echo "fx_start_nginx: unknown option $1"; exit 1 ;;
    esac
  done
  mkdir -p "$work/logs" "$work/tmp"
  # As root, nginx hands its workers to "nobody", who cannot read the private temp folder.
  local user_line=""
  if [ "$(id -u)" = 0 ]; then user_line="user $(id -un) $(id -gn);"; fi
  cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections $connections; }
http {
  access_log $access;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  $extra
  server { listen 127.0.0.1:$port; root $root; }
}
CONF
  /usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/logs/error.log" &
  nginx_pid=$!
  fx_track "$nginx_pid"
  fx_wait_file "$work/nginx.pid" "$nginx_pid" || {
    echo "nginx did not start"; cat "$work/logs/error.log"; exit 1; }
}

# Starts the fake update server (from $bin) on a free loopback port with an answers file,
# its output in $work/server.log, and waits for its port. Sets server_pid and
# server (127.0.0.1:port).
fx_start_update_server() {  # answers.ini
  rm -f "$work/usport"
  "$bin/qv-fake-update-server" --listen 127.0.0.1:0 --port-file "$work/usport" \
    --config "$1" > "$work/server.log" &
  server_pid=$!
  fx_track "$server_pid"
  fx_wait_file "$work/usport" "$server_pid" || {
    echo "the fake update server did not start"; cat "$work/server.log"; exit 1; }
  server="127.0.0.1:$(cat "$work/usport")"
}

# Stops the fake update server started last.
fx_stop_update_server() {
  fx_stop "${server_pid:-}"
  server_pid=""
}

# Checks with sha1sum that every file below FROM is in TO with the same content; prints a
# line a file unless --quiet is given. Files only in TO are not looked at.
fx_same_files() {  # from to [--quiet]
  (cd "$1" && find . -type f -printf '%P\0' | sort -z | xargs -0 sha1sum) > "$work/fx-sums"
  (cd "$2" && sha1sum ${3:+"$3"} -c "$work/fx-sums")
}

# Three releases of the demo game in FOLDER/1..3: twelve files in data/, a large
# data/world.pak patched in place, a Readme; each later release changes world.pak in place,
# adds data/new<v>.bin and drops a part. SCALE multiplies the sizes of release 1's files;
# NEW is the size of each added file.
fx_demo_releases() {  # folder scale new
  local rel="$1" scale="$2" new="$3" i v
  mkdir -p "$rel/1/data"
  for i in $(seq 1 12); do head -c $(((2000 + i * 700) * scale)) /dev/urandom > "$rel/1/data/part$i.bin"; done
  head -c $((200000 * scale)) /dev/urandom > "$rel/1/data/world.pak"
  printf 'demo game\n' > "$rel/1/Readme.txt"
  for v in 2 3; do
    cp -a "$rel/$((v - 1))" "$rel/$v"
    printf 'patched in %d' "$v" | dd of="$rel/$v/data/world.pak" bs=1 seek=$((v * 1000)) conv=notrunc status=none
    head -c "$new" /dev/urandom > "$rel/$v/data/new$v.bin"
    rm -f "$rel/$v/data/part$((9 + v)).bin"
  done
}

# fx_demo_releases SCALE NEW into $work/releases, published by BIN/qvpublish into $work/www
# with PIECE-byte pieces for a repository served at http://127.0.0.1:PORT.
fx_publish_demo() {  # bin port scale new piece
  fx_demo_releases "$work/releases" "$3" "$4"
  mkdir -p "$work/www"
  "$1/qvpublish" --game DemoGame --releases "$work/releases" --output "$work/www" --piece-length "$5" \
    --repository-address "http://127.0.0.1:$2" > /dev/null
}
