#!/usr/bin/env bash
# The upload hot path against references measured in the same run, on the same file system, with
# the same random data; runs alternate and medians are shown:
#   - one BIG_MIB (1024) MiB upload, multipart (curl -F) and tus (curl: creation, then one PATCH),
#     each synced before its reply        vs  dd bs=1M conv=fdatasync of the same file
#   - the server's CPU time per GiB of those uploads   vs  nginx's for a WebDAV PUT of the file
#   - 300 x 1 MiB from 8 keep-alive clients            vs  the same as nginx WebDAV PUTs, and vs 8
#     threads doing what a durable upload must without HTTP: write, fdatasync, link the unnamed
#     file under its name, fsync the folder (the floor of this disk for durable names)
#   - the BIG_MIB upload's MiB/s                        vs  nginx's WebDAV PUT of the same file
#   - 64 clients x 16 MiB at once (aggregate MiB/s)    vs  dd conv=fdatasync of as many bytes
#   - /health p50 and p99 on fresh connections while a BIG_MIB upload and 8 small-file clients run
# nginx writes without syncing; every upload of ours is on disk, name and all, before it is answered.
# Prints its own lines and one ROW line per figure (bench/table.py); asserts nothing. Runs itself in
# a network namespace of its own, so ports 5000/5001 and 8080 are free.
#   QV_BIN (default build/release/src/quorvane), BENCH_DIR (parent of the work folder, default
#   /var/tmp), BIG_MIB (1024), ROUNDS (3)
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
if [[ -z ${QV_BENCH_IN_NETNS:-} ]]; then
  QV_BENCH_IN_NETNS=1 exec "$REPO/tests/e2e/netns-run" "$REPO/bench/upload.sh" "$@"
fi

QV_BIN=${QV_BIN:-$REPO/build/release/src/quorvane}
BIG_MIB=${BIG_MIB:-1024}
ROUNDS=${ROUNDS:-3}
SMALL_N=300
SMALL_CLIENTS=8
WIDE_CLIENTS=64
WIDE_MIB=16
[[ -x $QV_BIN ]] || { echo "no binary at $QV_BIN (set QV_BIN)" >&2; exit 1; }
NGINX=${NGINX:-$REPO/build/tools/nginx/usr/sbin/nginx}
[[ -x $NGINX ]] || { echo "no nginx at $NGINX (scripts/install-deps --test unpacks one)" >&2; exit 1; }

WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/qv-upload-bench-XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# CPU seconds (user + system) used so far by the processes given.
cpu_of() { for p in "$@"; do cut -d')' -f2- "/proc/$p/stat"; done | awk -v hz="$(getconf CLK_TCK)" '{t += $12 + $13} END {print t / hz}'; }
row() {  # figure ours reference ratio target held
  printf 'ROW\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@"
}
held() { python3 -c "print('yes' if $1 else 'no')"; }

echo "work folder: $WORK ($(stat -f -c %T "$WORK")), binary: $QV_BIN, load: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- the servers ----
source "$REPO/bench/servers.sh"
start_quorvane "$WORK/home"
PIDS+=("$SERVER_PID")
NG=$WORK/nginx
start_nginx "$NG"
PIDS+=("$NGINX_PID")
mapfile -t NGINX_WORKERS < <(pgrep -P "$NGINX_PID")

# Polls /health on a fresh connection every 2 ms until SIGTERM; writes the latencies (ms) to a file.
cat >"$WORK/probe.js" <<'JS'
const http = require('node:http');
const fs = require('node:fs');
const lat = [];
let stop = false;
process.on('SIGTERM', () => { stop = true; });
const once = () => new Promise((resolve) => {
  const t0 = process.hrtime.bigint();
  const req = http.get({ host: '127.0.0.1', port: 5000, path: '/health', agent: false }, (res) => {
    res.resume();
    res.on('end', () => { lat.push(Number(process.hrtime.bigint() - t0) / 1e6); resolve(); });
  });
  req.on('error', resolve);
});
(async () => {
  while (!stop) {
    await once();
    await new Promise((r) => setTimeout(r, 2));
  }
  fs.writeFileSync(process.argv[2], lat.map((x) => `${x}\n`).join(''));
})();
JS
probe_start() { node "$WORK/probe.js" "$1" & PROBE_PID=$!; sleep 0.3; }
probe_stop() { kill -TERM "$PROBE_PID"; wait "$PROBE_PID" || true; }
quantiles() {  # latency file -> n p50 p99 max
  python3 - "$1" <<'PY'
import sys
v = sorted(float(x) for x in open(sys.argv[1]) if x.strip())
q = lambda p: v[min(len(v) - 1, int(p * len(v)))]
print(len(v), round(q(0.5), 2), round(q(0.99), 2), round(v[-1], 2))
PY
}

# ---- the data ----
SRC=$WORK/src.bin
head -c "$((BIG_MIB << 20))" /dev/urandom >"$SRC"
SMALL=$WORK/small.bin
head -c $((1 << 20)) /dev/urandom >"$SMALL"
WIDE=$WORK/wide.bin
head -c $((WIDE_MIB << 20)) /dev/urandom >"$WIDE"
dd if="$SRC" of="$WORK/warm.bin" bs=1M count=256 conv=fdatasync status=none  # warm-up, not counted
rm -f "$WORK/warm.bin"
sync

settle() { rm -rf "$@"; sync; }

# MiB/s of one dd of the source, synced.
dd_once() {
  local t0 t1
  t0=$(now)
  dd if="$SRC" of="$WORK/dd.bin" bs=1M conv=fdatasync status=none
  t1=$(now)
  settle "$WORK/dd.bin"
  calc "$BIG_MIB / ($t1 - $t0)"
}

# "MiB/s cpu-seconds" of one multipart upload of the source.
multipart_once() {
  local c0 t
  c0=$(cpu_of "$SERVER_PID")
  t=$(curl -sS -o "$WORK/up.json" -w '%{time_total}' -F "file=@$SRC;filename=big.bin" "http://127.0.0.1:5000/upload?tag=big")
  grep -q '"success":true' "$WORK/up.json" || { echo "upload failed: $(cat "$WORK/up.json")" >&2; exit 1; }
  echo "$(calc "$BIG_MIB / $t") $(calc "$(cpu_of "$SERVER_PID") - $c0")"
  settle "$UPLOADS/big"
}

# "MiB/s cpu-seconds" of one tus upload of the source: the creation, then the whole file in one PATCH.
# Timed as curl times the multipart upload (its time_total, the two requests added): the shell
# around them costs tens of milliseconds of process start-ups, which would count against tus alone.
tus_once() {
  local c0 t_create loc code t_patch
  c0=$(cpu_of "$SERVER_PID")
  t_create=$(curl -sS -o /dev/null -D "$WORK/tus.head" -w '%{time_total}' -X POST -H 'Tus-Resumable: 1.0.0' \
    -H "Upload-Length: $((BIG_MIB << 20))" -H "Upload-Metadata: filename YmlnLmJpbg==,tag Ymln" \
    http://127.0.0.1:5000/tus/)
  loc=$(tr -d '\r' <"$WORK/tus.head" | awk 'tolower($1) == "location:" {print $2}')
  read -r code t_patch < <(curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' -X PATCH -H 'Tus-Resumable: 1.0.0' \
    -H 'Upload-Offset: 0' -H 'Content-Type: application/offset+octet-stream' -T "$SRC" "http://127.0.0.1:5000$loc")
  [[ $code == 204 ]] || { echo "tus PATCH failed: $code" >&2; exit 1; }
  echo "$(calc "$BIG_MIB / ($t_create + $t_patch)") $(calc "$(cpu_of "$SERVER_PID") - $c0")"
  settle "$UPLOADS/big"
}

# "MiB/s cpu-seconds" of one nginx PUT of the source.
nginx_once() {
  local c0 t
  c0=$(cpu_of "${NGINX_WORKERS[@]}")
  t=$(curl -sS -o /dev/null -w '%{time_total}' -T "$SRC" "http://127.0.0.1:8080/big.bin")
  echo "$(calc "$BIG_MIB / $t") $(calc "$(cpu_of "${NGINX_WORKERS[@]}") - $c0")"
  settle "$NG/root/big.bin"
}

# ---- one large file ----
DD=() MP=() MP_CPU=() TUS=() TUS_CPU=() NGX=() NGX_CPU=()
for round in $(seq "$ROUNDS"); do
  DD+=("$(dd_once)")
  read -r mbs cpu < <(multipart_once)
  MP+=("$mbs") MP_CPU+=("$cpu")
  read -r mbs cpu < <(tus_once)
  TUS+=("$mbs") TUS_CPU+=("$cpu")
  read -r mbs cpu < <(nginx_once)
  NGX+=("$mbs") NGX_CPU+=("$cpu")
  echo "round $round: dd ${DD[-1]%.*} MiB/s, multipart ${MP[-1]%.*} MiB/s (${MP_CPU[-1]} s CPU)," \
    "tus ${TUS[-1]%.*} MiB/s (${TUS_CPU[-1]} s CPU), nginx PUT ${NGX[-1]%.*} MiB/s (${NGX_CPU[-1]} s CPU)"
done

# ---- many small files ----
# Each client is one curl process keeping its connection; the files are spread evenly over them.
client_configs() {  # prefix kind(qv|ng)
  local c i n
  for c in $(seq "$SMALL_CLIENTS"); do
    n=0
    for i in $(seq "$c" "$SMALL_CLIENTS" "$SMALL_N"); do
      ((n++ > 0)) && echo next
      if [[ $2 == qv ]]; then
        printf 'url = "http://127.0.0.1:5000/upload?tag=small"\nform = "file=@%s;filename=s%d.jpg"\n' "$SMALL" "$i"
      else
        printf 'url = "http://127.0.0.1:8080/small/%d.jpg"\nupload-file = "%s"\n' "$i" "$SMALL"
      fi
      printf 'output = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n'
    done >"$1.$c.curl"
  done
}
client_configs "$WORK/qv" qv
client_configs "$WORK/ng" ng
# Runs the clients of `prefix` at once; prints files/s; the reply codes go to prefix.codes.
many() {
  local t0 t1 c pids=()
  t0=$(now)
  for c in $(seq "$SMALL_CLIENTS"); do
    curl -sS -K "$1.$c.curl" >"$1.$c.codes" &
    pids+=($!)
  done
  wait "${pids[@]}"
  t1=$(now)
  cat "$1".*.codes >"$1.codes"
  calc "$SMALL_N / ($t1 - $t0)"
}
# What the disk allows for durable names: the same files written and synced by 8 threads, each
# linked from an unnamed file and its folder synced after the link (one sync per file), no HTTP.
cat >"$WORK/synced.py" <<'PY'
import ctypes, os, sys, threading, time
folder, n, threads, src = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, AT_SYMLINK_FOLLOW = -100, 0x400
failed = []
# os.link() does not follow /proc/self/fd/N to the unnamed file; linkat(2) does.
def link_unnamed(fd, name):
    if libc.linkat(AT_FDCWD, f"/proc/self/fd/{fd}".encode(), AT_FDCWD, name.encode(), AT_SYMLINK_FOLLOW) != 0:
        raise OSError(ctypes.get_errno(), "linkat")
data = open(src, "rb").read()
os.makedirs(folder, exist_ok=True)
todo = iter(range(n))
lock = threading.Lock()
def writer():
    try:
        work()
    except OSError as e:
        failed.append(e)
def work():
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    while True:
        with lock:
            i = next(todo, None)
        if i is None:
            os.close(dfd)
            return
        fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o644)
        os.write(fd, data)
        os.fdatasync(fd)
        link_unnamed(fd, f"{folder}/{i}.jpg")
        os.fsync(dfd)
        os.close(fd)
t0 = time.monotonic()
ws = [threading.Thread(target=writer) for _ in range(threads)]
for w in ws: w.start()
for w in ws: w.join()
if failed or len(os.listdir(folder)) != n:
    sys.exit(f"the durable-name floor failed: {failed[:1]}")
print(n / (time.monotonic() - t0))
PY
QV=() NGS=() DISK=()
for round in $(seq "$ROUNDS"); do
  QV+=("$(many "$WORK/qv")")
  ok=$(grep -c '^200$' "$WORK/qv.codes" || true)
  ((ok == SMALL_N)) || { echo "small uploads: $ok of $SMALL_N answered 200" >&2; exit 1; }
  settle "$UPLOADS/small"
  NGS+=("$(many "$WORK/ng")")
  ok=$(grep -c -E '^20[14]$' "$WORK/ng.codes" || true)
  ((ok == SMALL_N)) || { echo "nginx PUTs: $ok of $SMALL_N answered 201/204" >&2; exit 1; }
  settle "$NG/root/small"
  DISK+=("$(python3 "$WORK/synced.py" "$WORK/synced" "$SMALL_N" "$SMALL_CLIENTS" "$SMALL")")
  settle "$WORK/synced"
  echo "round $round: $SMALL_N x 1 MiB from $SMALL_CLIENTS clients: quorvane ${QV[-1]%.*} files/s, nginx PUT ${NGS[-1]%.*} files/s," \
    "$SMALL_CLIENTS threads writing, syncing and linking them with a folder sync, no HTTP ${DISK[-1]%.*} files/s"
done

# ---- many clients at once ----
wide_once() {
  local t0 t1 c pids=()
  t0=$(now)
  for c in $(seq "$WIDE_CLIENTS"); do
    curl -sS -o /dev/null -w '%{http_code}\n' -F "file=@$WIDE;filename=w$c.bin" "http://127.0.0.1:5000/upload?tag=wide" \
      >"$WORK/wide.$c.code" &
    pids+=($!)
  done
  wait "${pids[@]}"
  t1=$(now)
  ok=$(cat "$WORK"/wide.*.code | grep -c '^200$' || true)
  ((ok == WIDE_CLIENTS)) || { echo "wide uploads: $ok of $WIDE_CLIENTS answered 200" >&2; exit 1; }
  settle "$UPLOADS/wide"
  calc "$WIDE_CLIENTS * $WIDE_MIB / ($t1 - $t0)"
}
WIDE_DD=() WIDE_QV=()
for round in $(seq "$ROUNDS"); do
  WIDE_DD+=("$(dd_once)")
  WIDE_QV+=("$(wide_once)")
  echo "round $round: $WIDE_CLIENTS x $WIDE_MIB MiB at once: quorvane ${WIDE_QV[-1]%.*} MiB/s, dd ${WIDE_DD[-1]%.*} MiB/s"
done

# ---- /health under load ----
probe_start "$WORK/health-idle.txt"
sleep 2
probe_stop
probe_start "$WORK/health-load.txt"
load_pids=()
for c in $(seq "$SMALL_CLIENTS"); do
  curl -sS -K "$WORK/qv.$c.curl" >/dev/null &
  load_pids+=($!)
done
curl -sS -o /dev/null -F "file=@$SRC;filename=big.bin" "http://127.0.0.1:5000/upload?tag=big"
wait "${load_pids[@]}"
probe_stop
settle "$UPLOADS/big" "$UPLOADS/small"
read -r I_N I_P50 I_P99 I_MAX < <(quantiles "$WORK/health-idle.txt")
read -r L_N L_P50 L_P99 L_MAX < <(quantiles "$WORK/health-load.txt")
echo "/health idle: p50 $I_P50 ms, p99 $I_P99 ms, max $I_MAX ms (n=$I_N);" \
  "under load: p50 $L_P50 ms, p99 $L_P99 ms, max $L_MAX ms (n=$L_N)"
echo "server peak RSS: $(awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$SERVER_PID/status")," \
  "threads now: $(awk '/Threads/ {print $2}' "/proc/$SERVER_PID/status"); load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- the rows ----
DD_M=$(median "${DD[@]}")
MP_M=$(median "${MP[@]}")
TUS_M=$(median "${TUS[@]}")
NG_M=$(median "${NGX[@]}")
r=$(calc "round($MP_M / $DD_M, 2)")
row "$BIG_MIB MiB multipart upload, synced (MiB/s)" "$(calc "round($MP_M)")" "dd fdatasync $(calc "round($DD_M)")" "$r" ">= 0.95" "$(held "$r >= 0.95")"
r=$(calc "round($MP_M / $NG_M, 2)")
row "$BIG_MIB MiB multipart upload, name durable (MiB/s)" "$(calc "round($MP_M)")" "nginx PUT $(calc "round($NG_M)")" "$r" ">= 1.2" "$(held "$r >= 1.2")"
r=$(calc "round($TUS_M / $DD_M, 2)")
row "$BIG_MIB MiB tus upload, synced (MiB/s)" "$(calc "round($TUS_M)")" "dd fdatasync $(calc "round($DD_M)")" "$r" ">= 0.95" "$(held "$r >= 0.95")"
CPU_GIB=$(calc "round($(median "${MP_CPU[@]}" "${TUS_CPU[@]}") * 1024 / $BIG_MIB, 2)")
NG_CPU_GIB=$(calc "round($(median "${NGX_CPU[@]}") * 1024 / $BIG_MIB, 2)")
row "server CPU per GiB received (s)" "$CPU_GIB" "nginx PUT $NG_CPU_GIB" "$(calc "round($CPU_GIB / max($NG_CPU_GIB, 0.01), 2)")" "<= 0.4 s" "$(held "$CPU_GIB <= 0.4")"
QV_M=$(median "${QV[@]}")
NGS_M=$(median "${NGS[@]}")
r=$(calc "round($QV_M / $NGS_M, 2)")
row "$SMALL_N x 1 MiB, $SMALL_CLIENTS keep-alive clients, names durable (files/s)" "$(calc "round($QV_M)")" "nginx PUT $(calc "round($NGS_M)")" "$r" ">= 1.0" "$(held "$r >= 1.0")"
DISK_M=$(median "${DISK[@]}")
r=$(calc "round($QV_M / $DISK_M, 2)")
row "$SMALL_N x 1 MiB vs the disk's durable-name floor (files/s)" "$(calc "round($QV_M)")" "8 threads, no HTTP $(calc "round($DISK_M)")" "$r" ">= 0.7" "$(held "$r >= 0.7")"
WQ=$(median "${WIDE_QV[@]}")
WD=$(median "${WIDE_DD[@]}")
r=$(calc "round($WQ / $WD, 2)")
row "$WIDE_CLIENTS clients x $WIDE_MIB MiB at once (MiB/s)" "$(calc "round($WQ)")" "dd fdatasync $(calc "round($WD)")" "$r" ">= 0.9" "$(held "$r >= 0.9")"
row "/health p50 under load (ms)" "$L_P50" "idle $I_P50" "-" "<= 1 ms" "$(held "$L_P50 <= 1")"
row "/health p99 under load (ms)" "$L_P99" "idle $I_P99" "-" "<= 5 ms" "$(held "$L_P99 <= 5")"
echo "nginx PUT of the large file: $(calc "round($NG_M)") MiB/s (not synced)"
