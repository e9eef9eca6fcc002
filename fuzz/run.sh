#!/bin/sh
# Builds the fuzz targets (the `fuzz` preset, clang), seeds their corpora and
# runs each for SECONDS (default 600), at most four at a time. The figures
# are the last lines of build-fuzz/logs/<target>.log; a finding is saved as
# build-fuzz/findings/<target>-crash-* and makes the script exit 1.
set -eu
cd "$(dirname "$0")/.."
secs=${1:-600}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
B=build-fuzz
export LSAN_OPTIONS="suppressions=$PWD/tools/sanitizers/lsan.supp"
mkdir -p "$B/logs" "$B/findings"
python3 fuzz/seeds.py "$B/seeds" .
pids=""
for t in scenario asset_map elf gdb snapshot; do
  mkdir -p "$B/corpus/$t"
  "$B/bin/fuzz_$t" -max_total_time="$secs" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$B/findings/$t-" "$B/corpus/$t" "$B/seeds/$t" >"$B/logs/$t.log" 2>&1 &
  pids="$pids $!"
done
status=0
for p in $pids; do wait "$p" || status=1; done
for t in scenario asset_map elf gdb snapshot; do
  echo "== $t"
  grep -E "^#[0-9]+.*(DONE|pulse)|stat::number_of_executed_units|stat::peak_rss|cov:" "$B/logs/$t.log" | tail -n 3
  echo "corpus: $(ls "$B/corpus/$t" | wc -l) inputs"
done
exit $status
