#!/usr/bin/env bash
# The upload-folder rescan over 100,000 files in a few hundred tag folders, against find + sort
# over the same tree (both reading from the page cache, runs alternated). Prints both times (median
# of RUNS), their ratio and a ROW line (bench/table.py); asserts nothing.
#   BUILD_DIR (default build/release), FILES (100000), FOLDERS (300), RUNS (5),
#   TREE: an existing tree made by an earlier run to reuse (kept afterwards)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
FILES=${FILES:-100000}
FOLDERS=${FOLDERS:-300}
RUNS=${RUNS:-5}

if [[ ! -f $BUILD_DIR/build.ninja && ! -f $BUILD_DIR/Makefile ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD_DIR" --target rescan_bench >/dev/null
BENCH=$BUILD_DIR/bench/rescan_bench

if [[ -n ${TREE:-} && -d $TREE ]]; then
  echo "reusing the tree under $TREE"
  FILES=$(find "$TREE" -type f ! -name '*.log' | wc -l)
  FOLDERS=$(find "$TREE" -mindepth 1 -type d | wc -l)
else
  TREE=$(mktemp -d "${TMPDIR:-/tmp}/qv-rescan-bench-XXXXXX")
  trap 'rm -rf "$TREE"' EXIT
  echo "building a tree of $FILES files in $FOLDERS folders under $TREE ..."
  python3 - "$TREE" "$FILES" "$FOLDERS" <<'PY'
import os, random, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
base = 1_700_000_000
dirs = []
for k in range(folders):
    d = os.path.join(root, f"tag{k:03d}") if k % 10 else os.path.join(root, f"tag{k:03d}", "sub")
    os.makedirs(d, exist_ok=True)
    dirs.append(d)
for i in range(files):
    p = os.path.join(dirs[i % folders], f"{base + i}{rng.choice(['.jpg', '.mp4', '.png', '.heic'])}")
    with open(p, "wb") as f:
        f.write(b"x" * rng.randint(0, 64))
    # Many equal seconds and some equal nanoseconds: ties happen.
    t = base + rng.randint(0, 5_000_000)
    os.utime(p, ns=(t * 10**9, t * 10**9 + rng.choice([0, 0, 123456789, rng.randint(0, 10**9 - 1)])))
with open(os.path.join(root, "Quorvane日志.log"), "w") as f:
    f.write("log\n")
PY
fi

now() { date +%s.%N; }
# head ends the pipeline early on purpose; the SIGPIPE that sort then gets is no failure.
findNewest50() { find "$TREE" -type f -printf '%T@ %s %p\n' | sort -rn | head -50 >/dev/null || true; }

# A first pass of each fills the page cache, so both read from memory.
"$BENCH" "$TREE" 1 >/dev/null
findNewest50

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
RESCAN=() FIND=()
for ((i = 0; i < RUNS; i++)); do
  read -r ms KEPT NEWEST < <("$BENCH" "$TREE" 1)
  RESCAN+=("$ms")
  t0=$(now)
  findNewest50
  t1=$(now)
  FIND+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
done
RESCAN_MS=$(median "${RESCAN[@]}")
FIND_MS=$(median "${FIND[@]}")
FIND_NEWEST=$(find "$TREE" -type f ! -name '*.log' -printf '%T@ %P\n' | sort -rn | head -1 | cut -d' ' -f2- || true)

echo "files:                 $FILES in $FOLDERS folders"
echo "rescan (loadFilesFromDisk): ${RESCAN_MS} ms  (kept $KEPT, newest $NEWEST)"
echo "find | sort -rn | head -50: ${FIND_MS} ms  (newest /files/$FIND_NEWEST)"
RATIO=$(awk -v a="$RESCAN_MS" -v b="$FIND_MS" 'BEGIN { printf "%.2f", a / b }')
echo "ratio rescan / find:   $RATIO"
printf 'ROW\t%s\t%s\t%s\t%s\t%s\t%s\n' "rescan, $FILES files in $FOLDERS folders (ms)" "$RESCAN_MS" \
  "find -printf + sort $FIND_MS" "$RATIO" "<= 1.2" "$(awk -v r="$RATIO" 'BEGIN { print (r <= 1.2) ? "yes" : "no" }')"
