#!/usr/bin/env bash
# Thumbnails of the real headless program on loopback, with 12-megapixel JPEGs (4000×3000, a few MB):
#   - the first thumbnail (w=320) of a fresh photo, median, against `vips thumbnail` of the same file;
#   - a cached one, median, against /health (the floor of any request);
#   - the 50 tiles of a fresh page (50 fresh photos, 6 connections as a browser opens), against
#     downloading the 50 files themselves, as the pages did before;
#   - a 1 GiB upload while thumbnails are being made, against the same upload alone;
#   - the server's peak RSS through all of it.
#   - with REF_BIN (a quorvane built before a change, its modules beside it): the first thumbnail
#     and the 50 tiles of both builds, alternating, three rounds each, in this same run.
# Prints free text and one ROW line per figure; asserts nothing.
#   BUILD_DIR (default build/release), UPLOAD_MB (1024), FRESH (15), PORT (5740), REF_BIN (none)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
UPLOAD_MB=${UPLOAD_MB:-1024}
FRESH=${FRESH:-15}
PORT=${PORT:-5740}
BIN=$BUILD_DIR/src/quorvane

if [[ ! -x $BIN || ! -f $BUILD_DIR/src/quorvane-thumbs.so || ! -x $BUILD_DIR/src/quorvane-decode ]]; then
  echo "build first: $BIN, its quorvane-thumbs.so and quorvane-decode" >&2
  exit 1
fi
command -v vips >/dev/null || { echo "vips (libvips-tools) is needed for the photos" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-thumbs-bench-XXXXXX")
PID=""
cleanup() {
  if [[ -n $PID ]]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

row() { printf 'ROW\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@"; }
# The median of the numbers on standard input.
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
ms() { awk -v s="$1" 'BEGIN {printf "%.2f", s*1000}'; }

echo "making a 12 MP photo ..."
(cd "$WORK" && vips zone z.v 4000 3000 && vips linear z.v g.v 100 128 --uchar &&
  vips gaussnoise n.v 4000 3000 --sigma 12 && vips add g.v n.v gn.v && vips cast gn.v g8.v uchar &&
  vips bandjoin "g8.v g8.v g8.v" rgb.v && vips copy rgb.v photo.jpg[Q=90] && rm -f ./*.v)
PHOTO=$WORK/photo.jpg
echo "photo: $(stat -c %s "$PHOTO") bytes, $(vipsheader "$PHOTO")"

# ---- both builds, alternating: the first thumbnail and 50 fresh tiles ----
tiles() {  # prefix suffix
  local s e
  s=$(date +%s.%N)
  seq 2 50 | xargs -P 6 -I{} curl -fsS -o /dev/null "$BASE/$1/page/{}.jpg$2"
  curl -fsS -o /dev/null "$BASE/$1/page/1.jpg$2"
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN {printf "%.0f", (e-s)*1000}'
}
# Prints "first-thumbnail-ms tiles-ms" of one fresh server of `bin` on `port`.
server_figures() {
  local bin=$1 port=$2 home
  home=$(mktemp -d "$WORK/cmp-XXXXXX")
  mkdir -p "$home/Quorvane/fresh" "$home/Quorvane/page"
  for i in $(seq 1 "$FRESH"); do cp "$PHOTO" "$home/Quorvane/fresh/$i.jpg"; done
  for i in $(seq 1 50); do cp "$PHOTO" "$home/Quorvane/page/$i.jpg"; done
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/cache \
    "$bin" --headless --port "$port" --upload-dir "$home/Quorvane" >"$home/out.txt" 2>&1 &
  local pid=$!
  for _ in $(seq 1 100); do curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break; sleep 0.1; done
  BASE=http://127.0.0.1:$port
  curl -fsS -o /dev/null "$BASE/thumbs/page/1.jpg?w=160"  # decoders loaded, as below
  local first
  first=$(for i in $(seq 1 "$FRESH"); do
    curl -fsS -o /dev/null -w '%{time_total}\n' "$BASE/thumbs/fresh/$i.jpg?w=320"
  done | median)
  echo "$(ms "$first") $(tiles thumbs '?w=320')"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$home"
}
if [[ -n ${REF_BIN:-} ]]; then
  ref_firsts=(); ref_tiles=(); new_firsts=(); new_tiles=()
  for round in 1 2 3; do
    read -r f t < <(server_figures "$REF_BIN" $((PORT + 1)))
    ref_firsts+=("$f"); ref_tiles+=("$t")
    read -r f t < <(server_figures "$BIN" $((PORT + 1)))
    new_firsts+=("$f"); new_tiles+=("$t")
    echo "round $round: reference ${ref_firsts[-1]} ms / ${ref_tiles[-1]} ms; this build ${new_firsts[-1]} ms / ${new_tiles[-1]} ms"
  done
  rf=$(printf '%s\n' "${ref_firsts[@]}" | median); nf=$(printf '%s\n' "${new_firsts[@]}" | median)
  rt=$(printf '%s\n' "${ref_tiles[@]}" | median); nt=$(printf '%s\n' "${new_tiles[@]}" | median)
  row "first thumbnail, this build vs REF_BIN (ms, median of 3 rounds)" "$nf" "$rf" \
    "$(awk -v a="$nf" -v b="$rf" 'BEGIN {printf "%.2f", a/b}')" "<= 1.2x" \
    "$(awk -v a="$nf" -v b="$rf" 'BEGIN {print (a <= 1.2 * b ? "yes" : "no")}')"
  row "50 fresh tiles, this build vs REF_BIN (ms, median of 3 rounds)" "$nt" "$rt" \
    "$(awk -v a="$nt" -v b="$rt" 'BEGIN {printf "%.2f", a/b}')" "<= 1.2x" \
    "$(awk -v a="$nt" -v b="$rt" 'BEGIN {print (a <= 1.2 * b ? "yes" : "no")}')"
fi

UP=$WORK/home/Quorvane
mkdir -p "$UP/fresh" "$UP/page"
for i in $(seq 1 "$FRESH"); do cp "$PHOTO" "$UP/fresh/$i.jpg"; done
for i in $(seq 1 50); do cp "$PHOTO" "$UP/page/$i.jpg"; done

HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_CACHE_HOME=$WORK/cache \
  "$BIN" --headless --port "$PORT" --upload-dir "$UP" >"$WORK/out.txt" 2>&1 &
PID=$!
for _ in $(seq 1 100); do curl -fsS -o /dev/null "http://127.0.0.1:$PORT/health" 2>/dev/null && break; sleep 0.1; done
BASE=http://127.0.0.1:$PORT
hwm() { awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$PID/status"; }
rss() { awk '/VmRSS/ {printf "%.1f", $2/1024}' "/proc/$PID/status"; }
# Where the resident memory is: anonymous (heaps, buffers) or mapped files (the libraries).
split() { awk '/RssAnon|RssFile/ {printf "%s %.1f MiB ", $1, $2/1024}' "/proc/$PID/status"; }
echo "idle: RSS $(rss) MiB, peak $(hwm) MiB"

# ---- the 1 GiB upload alone first (before any thumbnail: the module is not loaded yet) ----
head -c $((UPLOAD_MB * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"
upload_speed() {  # the stored copy is removed at once: only one is ever on disk
  curl -fsS -o /dev/null -w '%{speed_upload}\n' -F "file=@$WORK/big.bin" -F tag=big "$BASE/upload"
  rm -f "$UP/big/"*
}
alone=$(for _ in 1 2 3; do upload_speed; done | median)
peak_before=$(hwm)
echo "upload alone: $(awk -v b="$alone" 'BEGIN {printf "%.0f", b/1e6}') MB/s (median of 3); peak RSS so far $peak_before MiB"

# ---- first thumbnail of a fresh photo ----
# The module loads with the first request: one untimed request before the timed ones.
curl -fsS -o /dev/null "$BASE/thumbs/page/1.jpg?w=160"
first=$(for i in $(seq 1 "$FRESH"); do
  curl -fsS -o /dev/null -w '%{time_total}\n' "$BASE/thumbs/fresh/$i.jpg?w=320"
done | median)
ref_first=$(for i in 1 2 3 4 5; do
  s=$(date +%s.%N); vips thumbnail "$PHOTO" "$WORK/ref.jpg" 320; e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN {print e-s}'
done | median)
first_ms=$(ms "$first"); ref_first_ms=$(ms "$ref_first")
echo "first thumbnail: $first_ms ms (median of $FRESH); vips thumbnail (a process of its own): $ref_first_ms ms"
echo "  peak RSS so far $(hwm) MiB; now $(split)"
row "first thumbnail of a 12 MP JPEG, w=320 (ms, p50)" "$first_ms" "$ref_first_ms" \
  "$(awk -v a="$first_ms" -v b="$ref_first_ms" 'BEGIN {printf "%.2f", a/b}')" "<= 30 ms" \
  "$(awk -v a="$first_ms" 'BEGIN {print (a <= 30 ? "yes" : "no")}')"

# ---- cached ----
cached=$(for _ in $(seq 1 5); do for i in $(seq 1 "$FRESH"); do
  curl -fsS -o /dev/null -w '%{time_total}\n' "$BASE/thumbs/fresh/$i.jpg?w=320"
done; done | median)
health=$(for _ in $(seq 1 75); do curl -fsS -o /dev/null -w '%{time_total}\n' "$BASE/health"; done | median)
cached_ms=$(ms "$cached"); health_ms=$(ms "$health")
echo "cached thumbnail: $cached_ms ms; /health: $health_ms ms (medians, each a curl of its own)"
row "cached thumbnail (ms, p50)" "$cached_ms" "$health_ms" \
  "$(awk -v a="$cached_ms" -v b="$health_ms" 'BEGIN {printf "%.2f", a/b}')" "<= 1 ms" \
  "$(awk -v a="$cached_ms" 'BEGIN {print (a <= 1 ? "yes" : "no")}')"

# ---- 50 tiles of a fresh page, 6 connections ----
page_ms=$(tiles thumbs '?w=320')
files_ms=$(tiles files '')
echo "50 fresh tiles: $page_ms ms; the 50 files themselves: $files_ms ms"
echo "  peak RSS so far $(hwm) MiB; now $(split)"
row "50 tiles of a fresh page, 6 connections (ms)" "$page_ms" "$files_ms" \
  "$(awk -v a="$page_ms" -v b="$files_ms" 'BEGIN {printf "%.2f", a/b}')" "<= 1500 ms" \
  "$(awk -v a="$page_ms" 'BEGIN {print (a <= 1500 ? "yes" : "no")}')"

# ---- the upload while thumbnails are made ----
mkdir -p "$UP/busy"
for i in $(seq 1 60); do cp "$PHOTO" "$UP/busy/$i.jpg"; done
busy_speeds=()
for round in 1 2 3; do
  # A new width each round: every request makes a thumbnail (or finds the queue full).
  for i in $(seq 1 60); do echo "$BASE/thumbs/busy/$i.jpg?w=$((round == 1 ? 640 : round == 2 ? 1280 : 2048))"; done |
    xargs -P 6 -n 1 curl -s -o /dev/null &
  load=$!
  busy_speeds+=("$(upload_speed)")
  kill "$load" 2>/dev/null || true
  wait "$load" 2>/dev/null || true
done
busy=$(printf '%s\n' "${busy_speeds[@]}" | median)
echo "upload while making thumbnails: $(awk -v b="$busy" 'BEGIN {printf "%.0f", b/1e6}') MB/s (median of 3)"
row "1 GiB upload while thumbnails are made (MB/s)" "$(awk -v b="$busy" 'BEGIN {printf "%.0f", b/1e6}')" \
  "$(awk -v b="$alone" 'BEGIN {printf "%.0f", b/1e6}')" "$(awk -v a="$busy" -v b="$alone" 'BEGIN {printf "%.2f", a/b}')" \
  ">= 0.90" "$(awk -v a="$busy" -v b="$alone" 'BEGIN {print (a >= 0.9 * b ? "yes" : "no")}')"

peak=$(hwm)
echo "peak RSS: $peak MiB (before thumbnails: $peak_before MiB); now $(split)"
# The performance issue's bound for the headless server is 20 MiB; thumbnails may add 64 MiB.
row "peak RSS with thumbnails and an upload (MiB)" "$peak" "$peak_before" \
  "$(awk -v a="$peak" -v b="$peak_before" 'BEGIN {printf "%.2f", a/b}')" "<= 84 MiB" \
  "$(awk -v a="$peak" 'BEGIN {print (a <= 84 ? "yes" : "no")}')"
