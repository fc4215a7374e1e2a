#!/usr/bin/env bash
# Prints a gtest filter for one shard of a test program: every TOTAL-th of its test suites,
# starting at INDEX, whole. gtest's own sharding is passed in the environment, which the
# programs' self-started children inherit, so that a child's single test could fall outside
# its shard and not run.
#   gtest-shard-filter.sh PROGRAM INDEX TOTAL
set -euo pipefail
program=$1 index=$2 total=$3
"$program" --gtest_list_tests | awk -v index_="$index" -v total="$total" '
  /^[^ ]/ { sub(/[ \t]*#.*$/, ""); sub(/\.$/, ""); if (n++ % total == index_) out = out (out ? ":" : "") $0 ".*" }
  END { print out }'
