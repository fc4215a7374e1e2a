#!/bin/bash
# The exec and file workload of the memory scripts: each second EXECS runs of /bin/true and FILES
# file steps (create, rename, delete) in DIR, for SECONDS (0: until killed). A rate of "max" runs
# unpaced, in JOBS loops of each kind (a burst). The file steps come from perl: mv and rm would
# add two execs to every step, several times the exec rate asked for.
#   bench/scripts/host-load.sh DIR EXECS FILES [SECONDS] [JOBS]
set -eu
DIR=$1 EXECS=$2 FILES=$3 SECONDS_=${4:-0} JOBS=${5:-1}
mkdir -p "$DIR"
pids=
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done' EXIT TERM INT

execs() {
  local per_s=$1 j=$2 end=$3 n=0 next now
  while [ "$end" = 0 ] || [ "$(date +%s)" -lt "$end" ]; do
    next=$(( $(date +%s%N) + 1000000000 ))
    for ((i = 0; i < (per_s == 0 ? 100 : per_s); i++)); do /bin/true "load-$j-$n-$i"; done
    n=$((n + 1))
    if [ "$per_s" -gt 0 ]; then
      now=$(date +%s%N)
      [ "$now" -lt "$next" ] && sleep "0.$(printf '%09d' $((next - now)))"
    fi
  done
}

files() {
  exec perl -e '
    use Time::HiRes qw(time sleep);
    my ($dir, $prefix, $per_s, $end) = @ARGV;
    $end = 9e18 if $end == 0;
    while (time < $end) {
      my $next = time + 1;
      for my $i (0 .. ($per_s > 0 ? $per_s : 100) - 1) {
        my $f = "$dir/$prefix" . ($i % 64);
        open(my $h, ">", "$f.c") or die "$f.c: $!"; close $h;
        rename("$f.c", "$f.r") or die "$f.r: $!"; unlink("$f.r");
      }
      if ($per_s > 0) { my $rest = $next - time; sleep $rest if $rest > 0; }
    }' "$@"
}

end=0
[ "$SECONDS_" -gt 0 ] && end=$(( $(date +%s) + SECONDS_ ))
rate() { [ "$1" = max ] && echo 0 || echo "$1"; }
loops=1
{ [ "$EXECS" = max ] || [ "$FILES" = max ]; } && loops=$JOBS
for ((j = 0; j < loops; j++)); do
  if [ "$EXECS" != 0 ]; then execs "$(rate "$EXECS")" "$j" "$end" & pids="$pids $!"; fi
  if [ "$FILES" != 0 ]; then files "$DIR" "f$j-" "$(rate "$FILES")" "$end" & pids="$pids $!"; fi
done
wait
