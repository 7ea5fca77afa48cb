#!/usr/bin/env bash
# Soaks the turn property suites (tests/engine/Turn*_test.cpp) with seeds other than CI's and
# prints runs and failures by row and build.
#
#   scripts/soak-turn-property.sh [-b "asan tsan"] [-n SEEDS] [-s BASE] [-r ROW_REGEX] [-j JOBS]
#
# -b  builds to soak, each a directory build/<name> of this tree (default: asan tsan; a missing
#     one is reported and skipped). tsan runs under setarch -R, as test.sh runs it.
# -n  seeds a row (default 20); -s  the seeds are BASE+1..BASE+SEEDS (default 1000000: CI's
#     seeds lie in 1..1000); -r  rows whose name matches (default: every row); -j  rows run at
#     once (default 3); -p  runs nothing: prints the table again from the logs kept.
# Every row's output, with every seed's trace, is kept in build/<name>/soak-turn/<row>.log; a
# failing seed replays with the TARV_TURN_ROW and TARV_TURN_SEED its message names. Exit status
# 1 when any seed failed or a row's program did not end well.
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
builds="asan tsan"
seeds=20
base=1000000
rows='.'
jobs=3
summary_only=0
while getopts "b:n:s:r:j:p" opt; do
  case $opt in
    b) builds=$OPTARG ;;
    n) seeds=$OPTARG ;;
    s) base=$OPTARG ;;
    r) rows=$OPTARG ;;
    j) jobs=$OPTARG ;;
    p) summary_only=1 ;;
    *) sed -n '2,15p' "$0"; exit 2 ;;
  esac
done
for n in "$seeds" "$base" "$jobs"; do
  [[ $n =~ ^[0-9]+$ ]] || { echo "not a number: $n" >&2; exit 2; }
done

# One row of one suite: "<build> <suite> <row>"; writes <row>.log and <row>.result
# ("<build> <row> <runs> <failed> <exit status> <failing seeds>").
run_row() {
  local build=$1 suite=$2 row=$3
  local dir=$here/build/$build
  local out=$dir/soak-turn
  local run=("$dir/tests/$suite" "--gtest_filter=*/$row")
  if [ "$build" = tsan ]; then
    run=(setarch "$(uname -m)" -R "${run[@]}")
  fi
  QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy \
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$here/tests/tsan.supp} \
    TARV_SOURCE_DIR=$here TARV_BUILD_DIR=$dir TARV_ENGINE_LIB=$dir/libTarvPlayerLibrary.so \
    TARV_SANITIZE=$( [ "$build" = tsan ] && echo thread || echo address ) \
    TARV_TURN_ROW=$row TARV_TURN_SEEDS=$seeds TARV_TURN_SEED_BASE=$base TARV_TURN_TRACE=1 \
    "${run[@]}" >"$out/$row.log" 2>&1
  echo $? >"$out/$row.rc"
  summarize_row "$build" "$row"
}

# Reads a row's log into its .result ("<build> <row> <runs> <failed> <exit status> <seeds>"):
# runs are the seeds whose trace was printed (": ok" or ": FAULTS"), the failing seeds those
# whose failure message ends "(replay: ...)".
summarize_row() {
  local build=$1 row=$2
  local out=$here/build/$build/soak-turn
  local runs failing failed rc
  runs=$(grep -c "^row $row, seed [0-9]*: \(ok\|FAULTS\)$" "$out/$row.log")
  failing=$(grep -o "^row $row, seed [0-9]* (replay" "$out/$row.log" | awk '{print $4}' |
    sort -un | tr '\n' ' ')
  failed=$(wc -w <<<"$failing")
  rc=$(cat "$out/$row.rc" 2>/dev/null || echo '?')
  echo "$build $row $runs $failed $rc ${failing:--}" >"$out/$row.result"
}
export -f run_row summarize_row
export here seeds base

status=0
for build in $builds; do
  dir=$here/build/$build
  if [ ! -f "$dir/libTarvPlayerLibrary.so" ]; then
    echo "build/$build: not built, skipped" >&2
    continue
  fi
  mkdir -p "$dir/soak-turn"
  if [ "$summary_only" = 1 ]; then
    for log in "$dir"/soak-turn/*.log; do
      [ -f "$log" ] && summarize_row "$build" "$(basename "$log" .log)"
    done
    continue
  fi
  rm -f "$dir"/soak-turn/*.result "$dir"/soak-turn/*.rc
  for suite in "$dir"/tests/engine_Turn*_test; do
    [ -x "$suite" ] || continue
    name=$(basename "$suite")
    "$suite" --gtest_list_tests | awk '/^  /{sub(/.*\//, "", $1); print $1}' |
      grep -E -- "$rows" |
      sed "s|^|$build $name |"
  done
done | xargs -r -P "$jobs" -L 1 bash -c 'run_row "$@"' _

printf '%-6s %-56s %5s %7s %s\n' build row runs failed "failing seeds (exit status)"
for build in $builds; do
  for f in "$here/build/$build"/soak-turn/*.result; do
    [ -f "$f" ] || continue
    read -r b row runs failed rc failing <"$f"
    printf '%-6s %-56s %5s %7s %s (%s)\n' "$b" "$row" "$runs" "$failed" "$failing" "$rc"
    if [ "$failed" != 0 ] || [ "$rc" != 0 ]; then
      status=1
    fi
  done
done
exit $status
