#!/usr/bin/env bash
# Peak memory of whole renders against the size of their trace: the demo album along a text trace
# of 10^7 velocity readings 1 ms apart (149 MB, 2.8 hours of walk), read line by line as the
# render goes, and along a GPX file of 10^6 track points (106 MB, read whole as XML). Each line:
# file size, peak resident size (GNU time's %M), their ratio, wall time.
#   usage: bench/trace_memory.sh [build directory] [--to SECONDS]   (default build/, the whole walk)
#   SORVANE_BENCH_DIR  where the traces live (default /tmp/sorvane-trace-bench; trace_read_bench
#                      writes them on its first run)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
export SORVANE_BENCH_DIR="${SORVANE_BENCH_DIR:-/tmp/sorvane-trace-bench}"
[ -x /usr/bin/time ] || { echo "GNU time is not installed (apt-get install time)" >&2; exit 1; }

ninja -C "$build" trace_read_bench sorvane_render demo_album >/dev/null
trace="$SORVANE_BENCH_DIR/sensors-10000000.trace"
gpx="$SORVANE_BENCH_DIR/walk-1000000.gpx"
if [ ! -f "$trace" ] || [ ! -f "$gpx" ]; then
  "$build/bench/trace_read_bench" --benchmark_filter='BM_ReadGpx/1000000|BM_ReadTextTrace' >/dev/null
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

measure() {
  local file="$1"
  shift
  local report
  report="$(/usr/bin/time -f '%M %e' "$build/sorvane_render/sorvane_render" "$build/examples/night_walk" \
    --trace "$file" -o "$out/out.wav" --tail 0 --quiet "$@" 2>&1 >/dev/null | tail -1)"
  local peak_kb="${report% *}" wall="${report#* }"
  local bytes
  bytes="$(stat -c %s "$file")"
  awk -v name="$(basename "$file")" -v bytes="$bytes" -v kb="$peak_kb" -v wall="$wall" 'BEGIN {
    printf "%-26s %7.1f MB  peak %7.1f MB  %5.2fx the file  %7.1f s\n", name, bytes / 1e6, kb * 1024 / 1e6,
           kb * 1024 / bytes, wall }'
}
measure "$trace" "$@"
measure "$gpx" "$@"
