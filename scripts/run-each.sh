#!/usr/bin/env bash
# Runs a shell command once per line of standard input, up to JOBS at a time, each with its own
# log; prints one line per item as it ends and the log of each failure, and fails if any failed.
# Most of these programs wait on sockets, timers and child processes, so running several at once
# keeps a two-core machine busy where a serial loop leaves it idle.
#   run-each.sh JOBS LOG_DIR 'command using "$1"' < items
set -uo pipefail
jobs=$1 log_dir=$2 command=$3
mkdir -p "$log_dir"

run_one() {
  local item=$1 log="$log_dir/$(basename "$1").log" start=$SECONDS
  if bash -c "$command" _ "$item" > "$log" 2>&1; then
    echo "passed $item ($((SECONDS - start)) s): $(tail -1 "$log")"
  else
    echo "FAILED $item ($((SECONDS - start)) s), the end of $log:"
    tail -60 "$log"
    return 1
  fi
}
export -f run_one
export log_dir command

xargs -r -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
status=$?
[ "$status" -eq 0 ] || { echo "run-each: at least one item failed"; exit 1; }
