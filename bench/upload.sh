#!/usr/bin/env bash
# The upload hot path against references measured in the same run, on the same file system:
#   - one 1 GiB upload with curl -F   vs  dd conv=fdatasync, nginx WebDAV PUT of the same file, and
#     curl -F into a server that drops the body (what the client and loopback manage at all)
#   - the server's peak RSS over those uploads
#   - 500 uploads of 256 KiB from 16 parallel clients  vs  the same as nginx PUTs
#   - /health latency (p50/p99) while the 1 GiB uploads run
# Large transfers run ROUNDS times, interleaved, and the best of each is shown (the page cache and
# the other load of the machine make single runs noisy). Prints a table with ratios; asserts
# nothing. Runs itself in a network namespace of its own, so ports 5000/5001 and 8080 are free.
#   QV_BIN (default build/release/src/quorvane), BENCH_DIR (parent of the work folder, default /var/tmp),
#   BIG_MIB (size of the large upload, default 1024), ROUNDS (default 2), SMALL_N (default 500)
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
if [[ -z ${QV_BENCH_IN_NETNS:-} ]]; then
  QV_BENCH_IN_NETNS=1 exec "$REPO/tests/e2e/netns-run" "$REPO/bench/upload.sh" "$@"
fi

QV_BIN=${QV_BIN:-$REPO/build/release/src/quorvane}
BIG_MIB=${BIG_MIB:-1024}
ROUNDS=${ROUNDS:-2}
N=${SMALL_N:-500}
[[ -x $QV_BIN ]] || { echo "no binary at $QV_BIN (set QV_BIN)" >&2; exit 1; }
NGINX=${NGINX:-$REPO/build/tools/nginx/usr/sbin/nginx}
[[ -x $NGINX ]] || { echo "no nginx at $NGINX (scripts/install-deps --test unpacks one)" >&2; exit 1; }

WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/qv-upload-bench-XXXXXX")
SERVER_PID=
NGINX_PID=
SINK_PID=
cleanup() {
  if [[ -n $SINK_PID ]]; then kill "$SINK_PID" 2>/dev/null || true; wait "$SINK_PID" 2>/dev/null || true; fi
  if [[ -n $SERVER_PID ]]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  if [[ -n $NGINX_PID ]]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }
best() { printf '%s\n' "$@" | sort -g | tail -1; }

echo "work folder: $WORK ($(stat -f -c %T "$WORK")), binary: $QV_BIN, load: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- the servers ----
HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR"
env -i PATH="$PATH" HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" LANG=C.UTF-8 "$QV_BIN" >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
UPLOADS=$HOME_DIR/Quorvane
for _ in $(seq 100); do
  curl -sf -o /dev/null http://127.0.0.1:5000/health && break
  sleep 0.1
done
curl -sf -o /dev/null http://127.0.0.1:5000/health || { echo "quorvane did not start"; cat "$WORK/server.out"; exit 1; }

NG=$WORK/nginx
mkdir -p "$NG/root" "$NG/tmp" "$NG/logs"
cat >"$NG/nginx.conf" <<EOF
user root;
worker_processes auto;
daemon off;
pid $NG/nginx.pid;
error_log $NG/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $NG/tmp;
  server {
    listen 127.0.0.1:8080;
    root $NG/root;
    client_max_body_size 0;
    location / {
      dav_methods PUT;
      create_full_put_path on;
    }
  }
}
EOF
"$NGINX" -p "$NG" -e "$NG/logs/error.log" -c "$NG/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 50); do
  curl -s -o /dev/null http://127.0.0.1:8080/ && break
  sleep 0.1
done

# Reads every request body and drops it.
node -e "require('node:http').createServer((q, s) => { q.on('data', () => {}); q.on('end', () => s.end('ok')); })
  .listen(9000, '127.0.0.1')" &
SINK_PID=$!
for _ in $(seq 50); do
  curl -s -o /dev/null http://127.0.0.1:9000/ && break
  sleep 0.1
done

# Polls /health on a fresh connection every 2 ms until SIGTERM; appends latencies (ms) to a file.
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
  fs.appendFileSync(process.argv[2], lat.map((x) => `${x}\n`).join(''));
})();
JS

# ---- large: dd, upload (with /health probing), nginx PUT; interleaved rounds ----
SRC=$WORK/src.bin
truncate -s "$((BIG_MIB << 20))" "$SRC"  # sparse: reading it costs no disk time
dd if=/dev/zero of="$WORK/warm.bin" bs=1M count=256 conv=fdatasync status=none  # warm-up, not counted
rm -f "$WORK/warm.bin"
sync

# /health with nothing else going on, as the latency reference
node "$WORK/probe.js" "$WORK/health-idle.txt" &
PROBE_PID=$!
sleep 3
kill -TERM "$PROBE_PID"
wait "$PROBE_PID" || true

DD=() UP=() NGX=() SNK=()
for round in $(seq "$ROUNDS"); do
  t0=$(now)
  dd if=/dev/zero of="$WORK/dd.bin" bs=1M count="$BIG_MIB" conv=fdatasync status=none
  t1=$(now)
  DD+=("$(calc "$BIG_MIB / ($t1 - $t0)")")
  rm -f "$WORK/dd.bin"
  sync

  t=$(curl -sS -o /dev/null -w '%{time_total}' -F "file=@$SRC;filename=big.bin" http://127.0.0.1:9000/)
  SNK+=("$(calc "$BIG_MIB / $t")")

  node "$WORK/probe.js" "$WORK/health.txt" &
  PROBE_PID=$!
  sleep 0.3
  t=$(curl -sS -o "$WORK/up.json" -w '%{time_total}' -F "file=@$SRC;filename=big.bin" "http://127.0.0.1:5000/upload?tag=big")
  kill -TERM "$PROBE_PID"
  wait "$PROBE_PID" || true
  grep -q '"success":true' "$WORK/up.json" || { echo "upload failed: $(cat "$WORK/up.json")"; exit 1; }
  UP+=("$(calc "$BIG_MIB / $t")")
  rm -rf "$UPLOADS/big"
  sync

  t=$(curl -sS -o /dev/null -w '%{time_total}' -T "$SRC" "http://127.0.0.1:8080/big$round.bin")
  NGX+=("$(calc "$BIG_MIB / $t")")
  rm -f "$NG/root/big$round.bin"
  sync
  echo "round $round: dd ${DD[-1]%.*} MiB/s, curl -F into a sink ${SNK[-1]%.*} MiB/s," \
    "upload ${UP[-1]%.*} MiB/s, nginx PUT ${NGX[-1]%.*} MiB/s"
done
PEAK_KB=$(awk '/VmHWM/ {print $2}' "/proc/$SERVER_PID/status")
quantiles() {  # latency file -> n p50 p99 max
  python3 - "$1" <<'PY'
import sys
v = sorted(float(x) for x in open(sys.argv[1]) if x.strip())
q = lambda p: v[min(len(v) - 1, int(p * len(v)))]
print(len(v), q(0.5), q(0.99), v[-1])
PY
}
read -r H_N H_P50 H_P99 H_MAX < <(quantiles "$WORK/health.txt")
read -r I_N I_P50 I_P99 I_MAX < <(quantiles "$WORK/health-idle.txt")
DD_MBS=$(best "${DD[@]}")
UP_MBS=$(best "${UP[@]}")
NG_MBS=$(best "${NGX[@]}")
SNK_MBS=$(best "${SNK[@]}")
rm -f "$SRC"

# ---- small: N x 256 KiB from 16 parallel clients ----
SMALL=$WORK/small.bin
head -c $((256 * 1024)) /dev/urandom >"$SMALL"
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

many() {  # config file, code file; the progress meter goes to a file of its own
  local t0 t1
  t0=$(now)
  curl -Z --parallel-max 16 -K "$1" >"$2" 2>"$2.err" || true
  t1=$(now)
  calc "$N / ($t1 - $t0)"
}
QV=() NGS=() QV_OK=0 NG_OK=0
for round in $(seq "$ROUNDS"); do
  sync
  QV+=("$(many "$WORK/qv.curl" "$WORK/qv.codes")")
  QV_OK=$((QV_OK + $(grep -c '^200$' "$WORK/qv.codes" || true)))
  rm -rf "$UPLOADS/small"
  sync
  NGS+=("$(many "$WORK/ng.curl" "$WORK/ng.codes")")
  NG_OK=$((NG_OK + $(grep -c -E '^20[14]$' "$WORK/ng.codes" || true)))
  rm -rf "$NG/root/small"
  echo "round $round: $N x 256 KiB: quorvane ${QV[-1]%.*} files/s, nginx PUT ${NGS[-1]%.*} files/s"
done
QV_FPS=$(best "${QV[@]}")
NG_FPS=$(best "${NGS[@]}")

# ---- the table ----
row() { printf '%-40s %12s %24s %7s %9s\n' "$@"; }
echo
row "measure" "quorvane" "reference" "ratio" "target"
row "$BIG_MIB MiB upload, curl -F (MiB/s)" "$(calc "round($UP_MBS)")" "dd fdatasync $(calc "round($DD_MBS)")" \
  "$(calc "round($UP_MBS / $DD_MBS, 2)")" ">= 0.85"
row "$BIG_MIB MiB upload vs a dropping sink" "$(calc "round($UP_MBS)")" "curl -F sink $(calc "round($SNK_MBS)")" \
  "$(calc "round($UP_MBS / $SNK_MBS, 2)")" "-"
row "$BIG_MIB MiB upload vs nginx PUT (MiB/s)" "$(calc "round($UP_MBS)")" "nginx PUT $(calc "round($NG_MBS)")" \
  "$(calc "round($UP_MBS / $NG_MBS, 2)")" "-"
row "server peak RSS (MiB)" "$(calc "round($PEAK_KB / 1024, 1)")" "-" "-" "<= 40"
row "$N x 256 KiB, 16 clients (files/s)" "$(calc "round($QV_FPS)")" "nginx PUT $(calc "round($NG_FPS)")" \
  "$(calc "round($QV_FPS / $NG_FPS, 2)")" ">= 0.8"
row "/health p99 during the upload (ms)" "$(calc "round($H_P99, 2)")" "idle p99 $(calc "round($I_P99, 2)")" \
  "$(calc "round($H_P99 / $I_P99, 2)")" "<= 20"
echo
echo "/health during the upload: p50 $(calc "round($H_P50, 2)") ms, max $(calc "round($H_MAX, 2)") ms, n=$H_N;" \
  "idle: p50 $(calc "round($I_P50, 2)") ms, max $(calc "round($I_MAX, 2)") ms, n=$I_N"
echo "replies: quorvane $QV_OK/$((N * ROUNDS)) 200, nginx $NG_OK/$((N * ROUNDS)) 201;" \
  "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "quorvane syncs every file to disk before it answers; nginx PUT does not"
