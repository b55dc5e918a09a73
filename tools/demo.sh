#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the newest end-to-end demo
# of what the project has built so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
source tools/build-config.sh
cmake -S . -B build/release -G Ninja "${qv_release_args[@]}" >/dev/null
cmake --build build/release -j "$(nproc)" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
bin=build/release/bin

echo "== built programs and libraries"
ls "$bin" | grep -vE '_test$' | sed 's/^/  /'
for d in tools/demos/*.sh; do
  [ -e "$d" ] || continue
  echo "== $(basename "$d" .sh)"
  bash "$d" "$bin"
done
