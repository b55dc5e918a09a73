#!/usr/bin/env bash
# Bulk loopback throughput through a TcpNode echo server next to socat's echo, with 1
# and 16 connections, in one run. Prints seconds and the ratio (our time / socat's).
#   bench/net_echo.sh [MiB, default 256] [build folder, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-256}
build=${2:-build/release}
command -v socat >/dev/null || { echo "socat is not installed" >&2; exit 1; }
cmake --build "$build" --target qv_net_echo_bench >/dev/null
exec "$build/bin/qv_net_echo_bench" "$mib"
