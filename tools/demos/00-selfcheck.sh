#!/usr/bin/env bash
# Platform layer self-check: version, text codecs, INI files, safe joins, atomic replace,
# registry store, clock, program start. $1 is the folder of the built programs.
set -euo pipefail
bin="${1:?usage: 00-selfcheck.sh <bin folder>}"
"$bin/qvselfcheck"
