#!/usr/bin/env bash
# Album loading against two peers on the same 16 files (16-bit stereo, 48 kHz, 60 s each), page
# cache warm: sox converting every file to 32-bit float raw (one process per core, all at once)
# and cat reading them into /dev/null. Prints the times, MB/s and both ratios.
#   usage: bench/load_album_vs_sox.sh [build directory]   (default build/)
#   SORVANE_BENCH_DIR  where the files live (default /tmp/sorvane-load-bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
export SORVANE_BENCH_DIR="${SORVANE_BENCH_DIR:-/tmp/sorvane-load-bench}"
command -v sox >/dev/null || { echo "sox is not installed (scripts/install-deps)" >&2; exit 1; }

ninja -C "$build" load_album_bench >/dev/null
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
# Also generates the files on the first run.
"$build/bench/load_album_bench" --benchmark_format=json >"$json"
ours_ms="$(awk '/"name":/ { median = ($0 ~ /_median"/) } median && /"real_time":/ { gsub(/[",]/, "", $2); print $2; exit }' "$json")"
bytes_per_second="$(awk '/"name":/ { median = ($0 ~ /_median"/) } median && /"bytes_per_second":/ { gsub(/[",]/, "", $2); print $2; exit }' "$json")"

files=("$SORVANE_BENCH_DIR"/bench16/*.wav)
input_bytes="$(cat "${files[@]}" | wc -c)"

source "$root/bench/best_of.sh"
run_sox() {
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -I{} sox -q {} -t raw -e floating-point -b 32 /dev/null
}
run_cat() { cat "${files[@]}" >/dev/null; }

run_cat  # warm the page cache
sox_ms="$(best_ms run_sox)"
cat_ms="$(best_ms run_cat)"

awk -v ours="$ours_ms" -v sox="$sox_ms" -v cat="$cat_ms" -v bytes="$input_bytes" -v bps="$bytes_per_second" -v cores="$(nproc)" 'BEGIN {
  mb = bytes / 1e6
  printf "input: %d files, %.1f MB of WAV, %d cores\n", 16, mb, cores
  printf "load_album (median): %8.1f ms  %7.0f MB/s\n", ours, bps / 1e6
  printf "sox x%-2d (best of 5): %8.1f ms  %7.0f MB/s\n", cores, sox, mb / (sox / 1000)
  printf "cat (best of 5):     %8.1f ms  %7.0f MB/s\n", cat, mb / (cat / 1000)
  printf "sox / load_album = %.2fx faster (goal >= 1.3x)\n", sox / ours
  printf "load_album / cat = %.2fx slower (goal <= 1.5x)\n", ours / cat
}'
