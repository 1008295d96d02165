#!/usr/bin/env bash
# Sixteen 60 s stereo 16-bit stems at 44.1 kHz in a 48 kHz album, all started at the first frame
# by one leader, played in real time by sorvane_cli with the null output on two cores: each stem's
# first seconds resample while the album loads and the rest behind the load while it plays.
# Reports every line about samples that were not resampled in time (the goal: none) and the
# player's peak RSS.
#   usage: bench/resample_behind.sh [build directory] [seconds of play, default 65] [cores, default 0,1]
#   SORVANE_BENCH_DIR  where the stems live (default /tmp/sorvane-resample-bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
play_seconds="${2:-65}"
cores="${3:-0,1}"
dir="${SORVANE_BENCH_DIR:-/tmp/sorvane-resample-bench}"
album="$dir/rates16"
source "$root/bench/stems_common.sh"
mkdir -p "$album"
for i in $(seq 0 15); do
  make_stem "$album/stem$i.wav" 44100 60 $((110 + 55 * i)) $((165 + 55 * i)) -24
done
write_leader_album "$album" rates16 16

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
echo "playing $play_seconds s in real time on cores $cores"
play_real_time "$play_seconds" "$out" taskset -c "$cores" "$build/sorvane_cli/sorvane_cli" --album "$album"
echo "peak RSS: $(peak_rss_mib "$out") MiB"
echo "lines about samples not resampled in time: $(grep -c 'resampled too slowly' "$out/stderr" || true)"
grep -E 'resampled too slowly|ERROR' "$out/stderr" | head -5 || true
