#!/bin/sh
# Runs every fuzz target for a bounded time on its corpus.
#   sh scripts/fuzz.sh BUILD-DIR SECONDS-PER-TARGET
# The corpus of each target grows under BUILD-DIR/corpus/<target> from the
# seeds that the library's writers make; a finding is kept under
# BUILD-DIR/findings and fails the run.
set -eu
build=${1:-build/fuzz}
seconds=${2:-240}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)

rm -rf "$build/seeds"
"$build/fuzz_seeds" "$build/seeds/read" "$build/seeds/effects" >/dev/null
mkdir -p "$build/findings"

status=0
for target in read effects; do
  mkdir -p "$build/corpus/$target"
  echo "fuzz_$target: $seconds s"
  # The reading target reaches the sound-file library, whose own leak is
  # suppressed by the library's frames: those appear only in stacks unwound
  # in full at each allocation (half the speed, so only there).
  unwind=1
  [ "$target" = read ] && unwind=0
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:fast_unwind_on_malloc=$unwind \
       LSAN_OPTIONS=suppressions="$root/tests/fuzz/lsan.supp" \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$build/fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
         -max_len=16384 -dict="$root/tests/fuzz/wyn.dict" -print_final_stats=1 \
         -artifact_prefix="$build/findings/$target-" \
         "$build/corpus/$target" "$build/seeds/$target" >"$build/fuzz_$target.log" 2>&1; then
    echo "fuzz_$target found a fault; see $build/fuzz_$target.log and $build/findings" >&2
    tail -n 60 "$build/fuzz_$target.log" >&2
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/fuzz_$target.log" || true
done
exit $status
