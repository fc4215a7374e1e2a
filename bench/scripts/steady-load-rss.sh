#!/bin/bash
# The service's resident memory under a steady load: starts it as `make run` does (beside the
# fake management agent with the default configuration and the artifact server with its
# artifacts, on a tmpfs install root in private mount and network namespaces, so the artifact
# port never meets another run), runs a paced exec and file workload for MINUTES (30 by default)
# and samples the service's VmRSS (and RssAnon) every SAMPLE seconds. Prints the samples, the
# value 60 s after the start (with its largest mappings), after the first 5 minutes and at the
# end, and whether the end is within 10 % of the 5-minute value. Needs root and a plain build
# (cmake --build build --target norvane-endpoint fake-agent artifact-server). The workload is
# host-load.sh's; rates of 0 and 0 run none, so that two runs side by side (old and new build,
# each on its own core) can watch one workload started beside them. With BURST_AT=S, BURST_JOBS
# (4) unpaced exec and file loops run from S seconds after the start for BURST_SECONDS (30); the
# largest sample and the later ones show what a burst leaves behind.
#   bench/scripts/steady-load-rss.sh [MINUTES] [EXECS_PER_S] [FILES_PER_S]
set -eu
MINUTES=${1:-30}
EXECS=${2:-200}
FILES=${3:-500}
SAMPLE=${SAMPLE:-10}
BURST_AT=${BURST_AT:-}
BURST_SECONDS=${BURST_SECONDS:-30}
BURST_JOBS=${BURST_JOBS:-4}
HERE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$HERE/build}
SERVICE=$BUILD/endpoint/service/norvane-endpoint
AGENT=$BUILD/symbolizer/agent/testpeer/fake-agent
ARTIFACTS=$BUILD/endpoint/agent/artifact-server
UNITS=$HERE/endpoint/service/main/fake-agent-units.json
RUN_ARTIFACTS=$HERE/endpoint/service/main/run-artifacts
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$SERVICE" ] && [ -x "$AGENT" ] && [ -x "$ARTIFACTS" ] ||
  { echo "build norvane-endpoint, fake-agent and artifact-server in $BUILD" >&2; exit 1; }

exec unshare --mount --net --propagation private bash -s "$MINUTES" "$EXECS" "$FILES" "$SAMPLE" \
  "$SERVICE" "$AGENT" "$UNITS" "$ARTIFACTS" "$RUN_ARTIFACTS" "$BUILD" \
  "$HERE/bench/scripts/host-load.sh" "$BURST_AT" "$BURST_SECONDS" "$BURST_JOBS" <<'INNER'
set -eu
MINUTES=$1 EXECS=$2 FILES=$3 SAMPLE=$4 SERVICE=$5 AGENT=$6 UNITS=$7 ARTIFACTS=$8 RUN_ARTIFACTS=$9
BUILD=${10} LOAD=${11} BURST_AT=${12} BURST_SECONDS=${13} BURST_JOBS=${14}
ip link set lo up
mount -t tmpfs -o mode=0755 norvane-rss /opt
mkdir -p /opt/Norvane/Zivededi/output /opt/rss-files /opt/norvane-run
install -d -m 0700 /opt/Norvane/Zivededi/state /opt/Norvane/Zivededi/cache /opt/Norvane/Zivededi/cache/eBPF
cp "$BUILD"/eBPF/TcFilter.bpf.o "$BUILD"/eBPF/TracepointConnectHook.bpf.o /opt/Norvane/Zivededi/cache/eBPF/ 2>/dev/null || true
for o in "$BUILD"/eBPF/KprobeConnectHook_*.bpf.o; do
  [ -f "$o" ] && cp "$o" /opt/Norvane/Zivededi/cache/eBPF/KprobeConnectHook.bpf.o
done
LOG=/opt/rss-service.log
# A CPU-limit group of its own, so that a service of make run or of a test beside it keeps its own.
export NORVANE_ENDPOINT_CGROUP=norvane-rss-$$
"$ARTIFACTS" --port 8220 --artifacts "$RUN_ARTIFACTS" --key-out /opt/norvane-run/manifest-key.pem -- \
  "$AGENT" --bootstrap /opt/Norvane/Agent/.nvaci.sock --sign-key /opt/norvane-run/agent-key.pem \
  "$UNITS" "$SERVICE" run --log stdout >"$LOG" 2>&1 &
SERVER_PID=$!
START=$(date +%s)
SERVICE_PID=
AGENT_PID=
stop() {
  [ -n "${LOAD_PID:-}" ] && kill "$LOAD_PID" 2>/dev/null || true
  [ -n "${BURST_PID:-}" ] && kill "$BURST_PID" 2>/dev/null || true
  [ -n "$SERVICE_PID" ] && kill -TERM "$SERVICE_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
}
trap stop EXIT
for _ in $(seq 600); do
  grep -q "Successfully applied policy" "$LOG" 2>/dev/null && break
  sleep 0.1
done
grep -q "Successfully applied policy" "$LOG" ||
  { echo "the service did not apply its configuration; its log ends:" >&2; tail -20 "$LOG" >&2; exit 1; }
AGENT_PID=$(awk '{print $1}' "/proc/$SERVER_PID/task/$SERVER_PID/children")
SERVICE_PID=$(awk '{print $1}' "/proc/$AGENT_PID/task/$AGENT_PID/children")
echo "service pid $SERVICE_PID; load: $EXECS execs/s and $FILES file steps/s for $MINUTES min"

"$LOAD" /opt/rss-files "$EXECS" "$FILES" &
LOAD_PID=$!

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVICE_PID/status"; }
anon() { awk '/^RssAnon:/ {print $2}' "/proc/$SERVICE_PID/status"; }
AT60= AT300= LAST= PEAK=0 BURST_PID=
END=$((START + MINUTES * 60))
while [ "$(date +%s)" -lt "$END" ]; do
  if [ -n "$BURST_AT" ] && [ -z "$BURST_PID" ] && [ $(( $(date +%s) - START )) -ge "$BURST_AT" ]; then
    "$LOAD" /opt/rss-files/burst max max "$BURST_SECONDS" "$BURST_JOBS" &
    BURST_PID=$!
    echo "burst from t=$(( $(date +%s) - START ))s: $BURST_JOBS unpaced exec and file loops for ${BURST_SECONDS}s"
  fi
  sleep "$SAMPLE"
  kill -0 "$SERVICE_PID" 2>/dev/null || { echo "the service ended" >&2; exit 1; }
  t=$(( $(date +%s) - START )); LAST=$(rss)
  echo "t=${t}s rss=${LAST} kB anon=$(anon) kB"
  echo "$t $LAST" >>/opt/rss-samples
  [ "$LAST" -gt "$PEAK" ] && PEAK=$LAST
  if [ -z "$AT60" ] && [ "$t" -ge 60 ]; then
    AT60=$LAST
    echo "largest mappings at ${t}s (kB resident):"
    awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 == "" ? "[anonymous]" : $6 }
         /^Rss:/ { rss[name] += $2 }
         END { for (n in rss) if (rss[n] >= 512) printf "  %8d %s\n", rss[n], n }' \
      "/proc/$SERVICE_PID/smaps" | sort -rn
  fi
  [ -z "$AT300" ] && [ "$t" -ge 300 ] && AT300=$LAST
done
echo "rss at 60 s: ${AT60:-n/a} kB; after 5 min: ${AT300:-n/a} kB; at the end: $LAST kB; largest: $PEAK kB"
# Medians over a minute, so that one spike of the host's own load does not decide the trend.
median() {
  awk -v lo="$1" -v hi="$2" '$1 >= lo && $1 <= hi { print $2 }' /opt/rss-samples | sort -n |
    awk '{ v[NR] = $1 } END { if (NR > 0) print v[int((NR + 1) / 2)] }'
}
if [ -n "$AT300" ]; then
  FIFTH=$(median 240 300) LASTMIN=$(median $((t - 60)) "$t")
  echo "median over the fifth minute: $FIFTH kB; over the last minute: $LASTMIN kB"
  awk -v a="$FIFTH" -v b="$LASTMIN" 'BEGIN { d = (b - a) / a * 100; printf "last minute vs fifth: %+.1f %% (%s)\n", d, (d <= 10 && d >= -10) ? "within 10 %" : "beyond 10 %" }'
fi
INNER
