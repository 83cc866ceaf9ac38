#!/usr/bin/env bash
# The headless server's footprint beside nginx's, measured in the same run:
#   - no GTK, WebKit or GStreamer library mapped (the window is a module loaded only with a window)
#   - idle: resident memory (VmRSS) and threads, once the handler threads of the start-up checks ended,
#     and again once those of the load below ended
#   - peak resident memory (VmHWM) over one 1 GiB multipart upload and 300 x 1 MiB from 8 keep-alive
#     clients; nginx takes the same data as WebDAV PUTs
# nginx's figures are the sums over its master and worker processes. Prints ROW lines for `make bench`
# and a few free lines; asserts nothing. Runs itself in a network namespace of its own.
#   QV_BIN (default build/release/src/quorvane), BENCH_DIR (parent of the work folder, default /var/tmp),
#   BIG_MIB (default 1024), SMALL_N (default 300), CLIENTS (default 8), IDLE_WAIT (seconds, default 35)
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
if [[ -z ${QV_BENCH_IN_NETNS:-} ]]; then
  QV_BENCH_IN_NETNS=1 exec "$REPO/tests/e2e/netns-run" "$REPO/bench/footprint.sh" "$@"
fi

QV_BIN=${QV_BIN:-$REPO/build/release/src/quorvane}
BIG_MIB=${BIG_MIB:-1024}
N=${SMALL_N:-300}
CLIENTS=${CLIENTS:-8}
# Handler threads end after 30 s without work; idle is measured once those of the start-up ended.
IDLE_WAIT=${IDLE_WAIT:-35}
[[ -x $QV_BIN ]] || { echo "no binary at $QV_BIN (set QV_BIN)" >&2; exit 1; }
NGINX=${NGINX:-$REPO/build/tools/nginx/usr/sbin/nginx}
[[ -x $NGINX ]] || { echo "no nginx at $NGINX (scripts/install-deps --test unpacks one)" >&2; exit 1; }

WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/qv-footprint-bench-XXXXXX")
SERVER_PID=
NGINX_PID=
cleanup() {
  if [[ -n $SERVER_PID ]]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  if [[ -n $NGINX_PID ]]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

calc() { python3 -c "print($1)"; }
mib() { calc "round($1 / 1024, 1)"; }  # KiB -> MiB
# status field (KiB or a count) summed over the given processes
field() {
  local name=$1 sum=0 v
  shift
  for pid in "$@"; do
    v=$(awk -v f="$name:" '$1 == f {print $2}' "/proc/$pid/status")
    sum=$((sum + v))
  done
  echo "$sum"
}
nginx_pids() { echo "$NGINX_PID" $(pgrep -P "$NGINX_PID"); }
row() {  # figure ours reference target held
  local ratio=-
  if [[ $3 != - && $3 != 0 ]]; then ratio=$(calc "round($2 / $3, 2)"); fi
  printf 'ROW\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$ratio" "$4" "$5"
}
held() { if python3 -c "import sys; sys.exit(0 if $1 else 1)"; then echo yes; else echo no; fi; }

echo "work folder: $WORK ($(stat -f -c %T "$WORK")), binary: $QV_BIN, load: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- the servers ----
source "$REPO/bench/servers.sh"
# No DISPLAY: headless as on a server.
start_quorvane "$WORK/home" --headless
NG=$WORK/nginx
start_nginx "$NG"

# ---- headless: what is mapped ----
GUI=$(awk '{print $6}' "/proc/$SERVER_PID/maps" | grep -E '/lib(gtk-4|gdk|webkitgtk|javascriptcoregtk|gst|soup-3)[^/]*\.so' |
  sort -u || true)
GUI_N=$(grep -c . <<<"$GUI" || true)
[[ -z $GUI ]] && GUI_N=0
echo "GUI libraries mapped by the headless server: $GUI_N${GUI:+ ($(tr '\n' ' ' <<<"$GUI"))}"
row "headless: GTK/WebKit/GStreamer libraries mapped" "$GUI_N" - "0" "$(held "$GUI_N == 0")"

# ---- idle ----
echo "waiting ${IDLE_WAIT}s for the start-up's handler threads to end"
sleep "$IDLE_WAIT"
IDLE_KB=$(field VmRSS "$SERVER_PID")
IDLE_THREADS=$(field Threads "$SERVER_PID")
NG_IDLE_KB=$(field VmRSS $(nginx_pids))
NG_THREADS=$(field Threads $(nginx_pids))
echo "idle: VmRSS $(mib "$IDLE_KB") MiB ($(awk '/RssAnon|RssFile/ {printf "%s %d KiB ", $1, $2}' "/proc/$SERVER_PID/status")), $IDLE_THREADS threads;" \
  "nginx $(mib "$NG_IDLE_KB") MiB, $NG_THREADS threads in $(nginx_pids | wc -w) processes"

# ---- load: one big upload, then many small ones from several clients ----
SRC=$WORK/src.bin
truncate -s "$((BIG_MIB << 20))" "$SRC"  # sparse: reading it costs no disk time
curl -sS -o "$WORK/up.json" -F "file=@$SRC;filename=big.bin" "http://127.0.0.1:5000/upload?tag=big"
grep -q '"success":true' "$WORK/up.json" || { echo "upload failed: $(cat "$WORK/up.json")"; exit 1; }
rm -rf "$UPLOADS/big"
curl -sS -o /dev/null -T "$SRC" "http://127.0.0.1:8080/big.bin"
rm -f "$NG/root/big.bin" "$SRC"
sync
BIG_KB=$(field VmHWM "$SERVER_PID")

SMALL=$WORK/small.bin
head -c $((1 << 20)) /dev/urandom >"$SMALL"
for i in $(seq "$N"); do
  ((i > 1)) && echo next
  printf 'url = "http://127.0.0.1:5000/upload?tag=small"\nform = "file=@%s;filename=s%d.jpg"\n' "$SMALL" "$i"
  printf 'output = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n'
done >"$WORK/qv.curl"
for i in $(seq "$N"); do
  ((i > 1)) && echo next
  printf 'url = "http://127.0.0.1:8080/small/%d.jpg"\nupload-file = "%s"\n' "$i" "$SMALL"
  printf 'output = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n'
done >"$WORK/ng.curl"
# curl -Z keeps each of its CLIENTS connections alive across the transfers.
curl -Z --parallel-max "$CLIENTS" -K "$WORK/qv.curl" >"$WORK/qv.codes" 2>"$WORK/qv.err" || true
curl -Z --parallel-max "$CLIENTS" -K "$WORK/ng.curl" >"$WORK/ng.codes" 2>"$WORK/ng.err" || true
QV_OK=$(grep -c '^200$' "$WORK/qv.codes" || true)
NG_OK=$(grep -c -E '^20[14]$' "$WORK/ng.codes" || true)
LOAD_THREADS=$(field Threads "$SERVER_PID")

PEAK_KB=$(field VmHWM "$SERVER_PID")
NG_PEAK_KB=$(field VmHWM $(nginx_pids))
echo "peak VmHWM after the $BIG_MIB MiB upload $(mib "$BIG_KB") MiB, after $N x 1 MiB $(mib "$PEAK_KB") MiB" \
  "($QV_OK/$N stored, $LOAD_THREADS threads right after); nginx $(mib "$NG_PEAK_KB") MiB ($NG_OK/$N stored)"
AFTER_KB=$(field VmRSS "$SERVER_PID")
echo "VmRSS right after the load: $(mib "$AFTER_KB") MiB; smaps_rollup:" \
  "$(awk '/^(Rss|Anonymous|Private_Dirty):/ {printf "%s %d KiB ", $1, $2}' "/proc/$SERVER_PID/smaps_rollup")"

# Idle again: the load's handler threads ended, their memory should be back with the system.
sleep "$IDLE_WAIT"
AGAIN_KB=$(field VmRSS "$SERVER_PID")
AGAIN_THREADS=$(field Threads "$SERVER_PID")
NG_AGAIN_KB=$(field VmRSS $(nginx_pids))
echo "idle again after the load: VmRSS $(mib "$AGAIN_KB") MiB, $AGAIN_THREADS threads; nginx $(mib "$NG_AGAIN_KB") MiB"

row "idle RSS (MiB)" "$(mib "$IDLE_KB")" "$(mib "$NG_IDLE_KB")" "<= 12" "$(held "$IDLE_KB <= 12 * 1024")"
row "idle threads" "$IDLE_THREADS" "$NG_THREADS" "<= 8" "$(held "$IDLE_THREADS <= 8")"
row "idle RSS after the load (MiB)" "$(mib "$AGAIN_KB")" "$(mib "$NG_AGAIN_KB")" "<= 12" "$(held "$AGAIN_KB <= 12 * 1024")"
row "idle threads after the load" "$AGAIN_THREADS" "$NG_THREADS" "<= 8" "$(held "$AGAIN_THREADS <= 8")"
row "peak RSS, $BIG_MIB MiB + $N x 1 MiB from $CLIENTS clients (MiB)" "$(mib "$PEAK_KB")" "$(mib "$NG_PEAK_KB")" \
  "<= 20" "$(held "$PEAK_KB <= 20 * 1024 and $QV_OK == $N")"
echo "nginx's figures are the sums over its $(nginx_pids | wc -w) processes; quorvane syncs every file before it answers, nginx does not"
