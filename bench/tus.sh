#!/usr/bin/env bash
# Resumable uploads and skipping received files (bench/tus.mjs) in a network namespace of its own,
# so port 5000 is free. QV_BIN (default build/release/src/quorvane), BENCH_DIR (default /var/tmp),
# BIG_MIB (1024), ROUNDS (3), SMALL_N (100). Prints a table; asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
export QV_BIN=${QV_BIN:-$PWD/build/release/src/quorvane}
[[ -x $QV_BIN ]] || { echo "no binary at $QV_BIN (set QV_BIN)" >&2; exit 1; }
exec tests/e2e/netns-run node bench/tus.mjs
