#!/bin/bash
# What the service's exec decisions cost the programs it watches: the time of a fork, exec and
# wait of a small ELF program (a copy of /bin/true) on a loop-mounted volume, with the service
# off, in detect mode and in prevent mode, for first-time files (never seen by the service), the
# same files again (cached) and one file run again and again. Prints per mode and kind the
# median and p99 in ms and the ratios to the service off, every round and over all rounds; the
# modes are rotated over ROUNDS (3) rounds of EXECS (500) execs per kind.
#
# The service runs as `make run` does (beside the fake management agent and the artifact server
# with the local run's artifacts and a signature set, on a tmpfs install root in private mount
# and network namespaces), with malware detection or prevention on. Its fanotify marks only the
# volume: the volume is ext2 (the ext4 driver under another name), the only file system type the
# configuration monitors, so no program elsewhere on the machine waits for this service. Needs
# root and a plain build (cmake --build build --target norvane-endpoint fake-agent
# artifact-server). Note the machine's load beside the figures (uptime is printed).
#   bench/scripts/exec-decisions.sh [EXECS] [ROUNDS]
set -eu
EXECS=${1:-500}
ROUNDS=${2:-3}
HERE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$HERE/build}
SERVICE=$BUILD/endpoint/service/norvane-endpoint
AGENT=$BUILD/symbolizer/agent/testpeer/fake-agent
ARTIFACTS=$BUILD/endpoint/agent/artifact-server
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$SERVICE" ] && [ -x "$AGENT" ] && [ -x "$ARTIFACTS" ] ||
  { echo "build norvane-endpoint, fake-agent and artifact-server in $BUILD" >&2; exit 1; }

exec unshare --mount --net --propagation private bash -s "$EXECS" "$ROUNDS" "$HERE" "$BUILD" <<'INNER'
set -eu
EXECS=$1 ROUNDS=$2 HERE=$3 BUILD=$4
ip link set lo up
mount -t tmpfs -o mode=0755 norvane-exec /opt
mkdir -p /opt/Norvane/Zivededi/output /opt/norvane-run /opt/exec-artifacts /opt/exec-volume
install -d -m 0700 /opt/Norvane/Zivededi/state /opt/Norvane/Zivededi/cache
cp "$HERE"/endpoint/service/main/run-artifacts/* /opt/exec-artifacts/
cat > /opt/exec-artifacts/production-malware-signature-v1-linux.json <<'JSON'
{"version":"1","yara_rules":[{"yara_rule_data":"rule norvane_bench_marker { strings: $a = \"NORVANE-BENCH-MARKER\" condition: $a }"}]}
JSON
truncate -s 256M /opt/exec-volume.img
mkfs.ext2 -q -F /opt/exec-volume.img
mount -o loop /opt/exec-volume.img /opt/exec-volume
PORT=18$((RANDOM % 900 + 100))
export NORVANE_ENDPOINT_CGROUP=norvane-exec-$$ NORVANE_ENDPOINT_NO_ISOLATION=1
# The volume, and the CPU-limit group the service leaves in every cpu hierarchy.
cleanup() {
  umount /opt/exec-volume 2>/dev/null || true
  while read -r _ point type options _; do
    case "$type:$options" in cgroup2:* | cgroup:*cpu*) rmdir "$point/$NORVANE_ENDPOINT_CGROUP" 2>/dev/null || true ;; esac
  done < /proc/mounts
}
trap cleanup EXIT

units() {  # units MODE
  python3 - "$HERE/endpoint/service/main/fake-agent-units.json" "$1" "$PORT" > /opt/exec-units.json <<'PY'
import json, sys
units = json.load(open(sys.argv[1]))
linux = units["units"][0]["config"]["source"]["policy"]["linux"]
linux["malware"] = {"mode": sys.argv[2]}
linux["advanced"]["fanotify"] = {"ignore_unknown_filesystems": True, "monitored_filesystems": "ext2",
                                 "ignored_filesystems": "ext4,xfs,btrfs,overlay,tmpfs,devtmpfs,devpts,ramfs"}
print(json.dumps(units).replace("127.0.0.1:8220", "127.0.0.1:" + sys.argv[3]))
PY
}

start() {  # start MODE: the service applied its configuration and marked the volume
  units "$1"
  LOG=/opt/exec-service-$1.log
  : > "$LOG"
  "$BUILD"/endpoint/agent/artifact-server --port "$PORT" --artifacts /opt/exec-artifacts \
    --key-out /opt/norvane-run/manifest-key.pem --sign-key /opt/exec-artifact-key.pem -- \
    "$BUILD"/symbolizer/agent/testpeer/fake-agent --bootstrap /opt/Norvane/Agent/.nvaci.sock \
    --sign-key /opt/exec-agent-key.pem /opt/exec-units.json \
    "$BUILD"/endpoint/service/norvane-endpoint run --log stdout >> "$LOG" 2>&1 &
  SERVER=$!
  # The volume's file-system mark shows in the fanotify descriptor's fdinfo.
  for _ in $(seq 600); do
    if grep -q "Successfully applied policy" "$LOG" && service_pid &&
       grep -qs "fanotify sdev:" /proc/"$SERVICE_PID"/fdinfo/*; then
      return 0
    fi
    sleep 0.1
  done
  echo "the service did not start in $1 mode; its log:" >&2
  grep -a -i -E "fanotify|polic|error" "$LOG" | tail -30 >&2
  stop
  exit 1
}

service_pid() {  # the service is the agent's child, the agent the server's
  local agent
  agent=$(cut -d' ' -f1 /proc/$SERVER/task/$SERVER/children 2>/dev/null) || return 1
  [ -n "$agent" ] || return 1
  SERVICE_PID=$(cut -d' ' -f1 /proc/$agent/task/$agent/children 2>/dev/null) || return 1
  [ -n "$SERVICE_PID" ]
}

stop() {  # the agent and the server end with the service
  service_pid && kill -TERM "$SERVICE_PID"
  wait "$SERVER" || true
}

# Writes the round's files while no service runs, so that none of them has been seen.
fresh_files() {  # fresh_files ROUND
  mkdir -p /opt/exec-volume/r$1
  for i in $(seq "$EXECS"); do cp /bin/true /opt/exec-volume/r$1/p$i; done
  cp /bin/true /opt/exec-volume/r$1/repeated
  sync
}

# One line per kind: "kind t1 t2 ..." in nanoseconds.
measure() {  # measure ROUND
  python3 - "$1" "$EXECS" <<'PY'
import os, sys, time
folder = "/opt/exec-volume/r" + sys.argv[1]
count = int(sys.argv[2])
def run(paths):
    times = []
    for path in paths:
        started = time.perf_counter_ns()
        pid = os.posix_spawn(path, [path], {})
        os.waitpid(pid, 0)
        times.append(time.perf_counter_ns() - started)
    return times
files = [folder + "/p%d" % i for i in range(1, count + 1)]
for kind, paths in (("first-time", files), ("cached", files), ("repeated", [folder + "/repeated"] * count)):
    print(kind, " ".join(str(t) for t in run(paths)))
PY
}

uptime
RESULTS=/opt/exec-results.txt
: > "$RESULTS"
MODES=(off detect prevent)
for round in $(seq "$ROUNDS"); do
  for k in 0 1 2; do
    mode=${MODES[$(( (k + round - 1) % 3 ))]}
    fresh_files "$round-$mode"
    [ "$mode" = off ] || start "$mode"
    measure "$round-$mode" | sed "s/^/$round $mode /" >> "$RESULTS"
    [ "$mode" = off ] || stop
  done
done
uptime
python3 - "$RESULTS" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    round_, mode, kind, *times = line.split()
    rows.setdefault(round_, {})[(mode, kind)] = [int(t) / 1e6 for t in times]
def p99(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
def report(title, table):
    print(title)
    print("%-10s %-8s %9s %9s %9s %9s %9s" % ("kind", "mode", "median", "p99", "max", "med/off", "p99/off"))
    for kind in ("first-time", "cached", "repeated"):
        off = table.get(("off", kind))
        for mode in ("off", "detect", "prevent"):
            values = table.get((mode, kind))
            if not values:
                continue
            print("%-10s %-8s %9.3f %9.3f %9.3f %9.2f %9.2f" % (
                kind, mode, statistics.median(values), p99(values), max(values),
                statistics.median(values) / statistics.median(off), p99(values) / p99(off)))
for round_ in sorted(rows):
    report("round " + round_ + " (ms)", rows[round_])
merged = {}
for table in rows.values():
    for key, values in table.items():
        merged.setdefault(key, []).extend(values)
report("all rounds (ms)", merged)
PY
INNER
