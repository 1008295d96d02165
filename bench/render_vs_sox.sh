#!/usr/bin/env bash
# Rendering against mixing: sorvane_render renders an album of 16 stereo tracks of 60 s (all
# playing from the start) to a 32-bit float WAV, and `sox -m` mixes the same 16 files to a raw
# 32-bit float file; both whole processes, page cache warm, best of five. Also the render
# session's time per track per block against the mixer benchmark's for 16 tracks.
#   usage: bench/render_vs_sox.sh [build directory]   (default build/)
#   SORVANE_BENCH_DIR  where the files live (default /tmp/sorvane-render-bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
export SORVANE_BENCH_DIR="${SORVANE_BENCH_DIR:-/tmp/sorvane-render-bench}"
command -v sox >/dev/null || { echo "sox is not installed (scripts/install-deps)" >&2; exit 1; }

ninja -C "$build" render_bench mixer_bench sorvane_render >/dev/null
json="$(mktemp)"
out="$(mktemp -d)"
trap 'rm -rf "$json" "$out"' EXIT
# The first (or, with a second argument, that benchmark's) value of a counter in the JSON report.
counter() {
  awk -v key="\"$1\":" -v bench="${2:-}" '/"name":/ { here = bench == "" || index($0, bench) > 0 }
    here && $1 == key { gsub(/[",]/, "", $2); print $2; exit }' "$json"
}

# Also generates the files on the first run.
"$build/bench/render_bench" --benchmark_format=json >"$json"
session_ns="$(counter ns_per_track_block BM_RenderSession/)"
session_x="$(counter x_real_time BM_RenderSession/)"
cached_ns="$(counter ns_per_track_block BM_RenderSessionCachedTracks)"
"$build/bench/mixer_bench" --benchmark_filter='BM_MixerPoll/16/' --benchmark_format=json >"$json"
mixer_us="$(counter us_per_block)"

album="$SORVANE_BENCH_DIR/render16"
files=("$album"/track*.wav)
source "$root/bench/best_of.sh"
run_render() {
  "$build/sorvane_render/sorvane_render" "$album" --trace "$SORVANE_BENCH_DIR/walk.trace" --to 60 --tail 0 \
    -o "$out/render.wav" --quiet
}
run_sox() { sox -q -m "${files[@]}" -t raw -e floating-point -b 32 "$out/sox.raw"; }

cat "${files[@]}" >/dev/null  # warm the page cache
render_ms="$(best_ms run_render)"
sox_ms="$(best_ms run_sox)"

awk -v render="$render_ms" -v sox="$sox_ms" -v session_ns="$session_ns" -v session_x="$session_x" -v mixer_us="$mixer_us" -v cached_ns="$cached_ns" 'BEGIN {
  printf "input: 16 stereo 16-bit files of 60 s at 48 kHz\n"
  printf "sorvane_render (best of 5): %8.1f ms  (whole process: load, render, write)\n", render
  printf "sox -m (best of 5):         %8.1f ms\n", sox
  printf "sox / sorvane_render = %.1fx faster (goal >= 20x)\n", sox / render
  printf "sox / render stage alone = %.1fx faster\n", sox / (60000 / session_x)
  printf "render session: %.0f ns per track per block, %.0fx real time (60 s tracks, from memory)\n", session_ns, session_x
  printf "render session: %.0f ns per track per block (1 s tracks, in cache)\n", cached_ns
  printf "mixer_bench BM_MixerPoll/16: %.0f ns per track per block (tracks in cache)\n", mixer_us * 1000 / 16
  printf "session / mixer = %.2fx from memory, %.2fx in cache (goal <= 1.5x)\n", session_ns / (mixer_us * 1000 / 16), cached_ns / (mixer_us * 1000 / 16)
}'
