#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the newest end-to-end demo
# of what the project has built so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
source tools/build-config.sh
echo "== configure build/release"
cmake -S . -B build/release -G Ninja "${qv_release_args[@]}" >/dev/null
# Only what the demos run (target qv_demo, tools/demo.cmake); tools/test.sh builds the test
# programs in the same folder later. Ninja prints a line per step, so a long build shows where
# it is.
echo "== build what the demos run"
cmake --build build/release --target qv_demo -j "$(nproc)"
bin=build/release/bin

echo "== built programs and libraries"
ls "$bin" | grep -vE '_test$' | sed 's/^/  /'
for d in tools/demos/*.sh; do
  [ -e "$d" ] || continue
  echo "== $(basename "$d" .sh)"
  bash "$d" "$bin"
done
