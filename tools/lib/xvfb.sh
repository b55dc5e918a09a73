# An Xvfb of the run's own for the tests that need a display (label "display"), shared by
# tools/test.sh and tools/soak.sh. start_xvfb sets xvfb_display (":N", a number the server picks
# itself) or leaves it empty and returns 1; stop_xvfb stops it. -noreset: an X server otherwise
# resets when its last client leaves, and a test whose program connects in that moment finds
# no display.
xvfb_pid=""
xvfb_display=""
start_xvfb() {
  local numfile
  numfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$numfile" >/dev/null 2>&1 &
  xvfb_pid=$!
  # Up to 120 s: on a loaded machine the server is slow to start.
  for _ in $(seq 1200); do [ -s "$numfile" ] && break; kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
  if [ -s "$numfile" ]; then xvfb_display=":$(head -n1 "$numfile")"; fi
  rm -f "$numfile"
  if [ -z "$xvfb_display" ]; then echo "Xvfb did not start"; return 1; fi
}
stop_xvfb() { if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi; }
