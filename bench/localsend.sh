#!/usr/bin/env bash
# A LocalSend upload of one large file over HTTPS and over plain HTTP on loopback, beside /upload
# (curl -F) of the same file in the same run. The three alternate for ROUNDS rounds and the median
# of each is shown, with its ratio to /upload and the target. Asserts nothing. Runs itself in a
# network namespace of its own, so ports 5000 and 53317 are free.
#   QV_BIN (default build/release/src/quorvane), BENCH_DIR (parent of the work folder, default /var/tmp),
#   BIG_MIB (size of the file, default 1024), ROUNDS (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
if [[ -z ${QV_BENCH_IN_NETNS:-} ]]; then
  QV_BENCH_IN_NETNS=1 exec "$REPO/tests/e2e/netns-run" "$REPO/bench/localsend.sh" "$@"
fi

QV_BIN=${QV_BIN:-$REPO/build/release/src/quorvane}
BIG_MIB=${BIG_MIB:-1024}
ROUNDS=${ROUNDS:-3}
[[ -x $QV_BIN ]] || { echo "no binary at $QV_BIN (set QV_BIN)" >&2; exit 1; }

WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/qv-localsend-bench-XXXXXX")
SERVER_PID=
cleanup() {
  if [[ -n $SERVER_PID ]]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

calc() { python3 -c "print($1)"; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "work folder: $WORK ($(stat -f -c %T "$WORK")), binary: $QV_BIN, load: $(cut -d' ' -f1-3 /proc/loadavg)"

HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR"
env -i PATH="$PATH" HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" LANG=C.UTF-8 "$QV_BIN" >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
UPLOADS=$HOME_DIR/Quorvane
for _ in $(seq 100); do
  curl -sf -o /dev/null http://127.0.0.1:5000/health && curl -sf -o /dev/null http://127.0.0.1:53317/api/localsend/v2/info && break
  sleep 0.1
done
curl -sf -o /dev/null http://127.0.0.1:53317/api/localsend/v2/info || { echo "the LocalSend receiver did not start"; cat "$UPLOADS"/*.log; exit 1; }

SRC=$WORK/src.bin
truncate -s "$((BIG_MIB << 20))" "$SRC"  # sparse: reading it costs no disk time
SIZE=$((BIG_MIB << 20))

# MiB/s of one LocalSend upload over $1 (http or https): prepare-upload, then the body streamed.
localsend_upload() {
  local scheme=$1 reply session token out
  reply=$(curl -sSk -X POST "$scheme://127.0.0.1:53317/api/localsend/v2/prepare-upload" \
    --data "{\"info\":{\"alias\":\"bench\"},\"files\":{\"f\":{\"id\":\"f\",\"fileName\":\"big.bin\",\"size\":$SIZE,\"fileType\":\"application/octet-stream\"}}}")
  read -r session token < <(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["sessionId"], d["files"]["f"])' "$reply")
  out=$(curl -sSk -o /dev/null -w '%{http_code} %{time_total}' -X POST -T "$SRC" \
    "$scheme://127.0.0.1:53317/api/localsend/v2/upload?sessionId=$session&fileId=f&token=$token")
  [[ ${out%% *} == 200 ]] || { echo "LocalSend $scheme upload failed: $out" >&2; exit 1; }
  rm -rf "$UPLOADS/bench"
  sync
  calc "$BIG_MIB / ${out#* }"
}

upload_form() {
  local t
  t=$(curl -sS -o "$WORK/up.json" -w '%{time_total}' -F "file=@$SRC;filename=big.bin" "http://127.0.0.1:5000/upload?tag=big")
  grep -q '"success":true' "$WORK/up.json" || { echo "upload failed: $(cat "$WORK/up.json")" >&2; exit 1; }
  rm -rf "$UPLOADS/big"
  sync
  calc "$BIG_MIB / $t"
}

UP=() LS_HTTP=() LS_HTTPS=()
for round in $(seq "$ROUNDS"); do
  UP+=("$(upload_form)")
  LS_HTTP+=("$(localsend_upload http)")
  LS_HTTPS+=("$(localsend_upload https)")
  echo "round $round: /upload ${UP[-1]%.*} MiB/s, LocalSend HTTP ${LS_HTTP[-1]%.*} MiB/s, LocalSend HTTPS ${LS_HTTPS[-1]%.*} MiB/s"
done
UP_M=$(median "${UP[@]}")
HTTP_M=$(median "${LS_HTTP[@]}")
HTTPS_M=$(median "${LS_HTTPS[@]}")

row() { printf '%-36s %10s %20s %7s %8s %6s\n' "$@"; }
held() { python3 -c "print('yes' if $1 >= $2 else 'NO')"; }
echo
row "figure ($BIG_MIB MiB, median of $ROUNDS)" "ours" "reference" "ratio" "target" "held"
HTTP_R=$(calc "round($HTTP_M / $UP_M, 2)")
HTTPS_R=$(calc "round($HTTPS_M / $UP_M, 2)")
row "LocalSend over HTTP (MiB/s)" "$(calc "round($HTTP_M)")" "/upload $(calc "round($UP_M)")" "$HTTP_R" ">= 0.95" "$(held "$HTTP_R" 0.95)"
row "LocalSend over HTTPS (MiB/s)" "$(calc "round($HTTPS_M)")" "/upload $(calc "round($UP_M)")" "$HTTPS_R" ">= 0.6" "$(held "$HTTPS_R" 0.6)"
# The same two figures for make bench (bench/table.py).
printf 'ROW\t%s\t%s\t%s\t%s\t%s\t%s\n' "LocalSend over HTTP (MiB/s)" "$(calc "round($HTTP_M)")" "/upload $(calc "round($UP_M)")" \
  "$HTTP_R" ">= 0.95" "$(python3 -c "print('yes' if $HTTP_R >= 0.95 else 'no')")"
printf 'ROW\t%s\t%s\t%s\t%s\t%s\t%s\n' "LocalSend over HTTPS (MiB/s)" "$(calc "round($HTTPS_M)")" "/upload $(calc "round($UP_M)")" \
  "$HTTPS_R" ">= 0.6" "$(python3 -c "print('yes' if $HTTPS_R >= 0.6 else 'no')")"
echo
echo "every upload is synced to disk before it is answered; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
