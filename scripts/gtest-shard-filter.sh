#!/usr/bin/env bash
# Prints a gtest filter for one shard of a test program: the INDEX-th of TOTAL contiguous runs of
# its tests, in their order, so that every test still runs after the tests it follows in the
# whole program. Shards are cut between tests, not suites, so that one long suite is spread over
# several. gtest's own sharding is passed in the environment, which the programs' self-started
# children inherit, so that a child's single test could fall outside its shard.
#   gtest-shard-filter.sh PROGRAM INDEX TOTAL
set -euo pipefail
program=$1 index=$2 total=$3
"$program" --gtest_list_tests | awk -v index_="$index" -v total="$total" '
  { sub(/[ \t]*#.*$/, "") }
  /^[^ ]/ { suite = $0; next }
  /^  / { sub(/^ +/, ""); tests[n++] = suite $0 }
  END {
    per = int((n + total - 1) / total)
    for (i = index_ * per; i < n && i < (index_ + 1) * per; i++) out = out (out ? ":" : "") tests[i]
    print out
  }'
