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
mkdir -p "$album"
for i in $(seq 0 15); do
  f="$album/stem$i.wav"
  [ -f "$f" ] && [ "$(stat -c %s "$f")" -ge 10584044 ] && continue
  sox -q -n -r 44100 -c 2 -b 16 "$f" synth 60 sine $((110 + 55 * i)) sine $((165 + 55 * i)) gain -24
done
{
  echo '{"version": 1, "albumName": "rates16", "numTracks": 16, "sampleRate": 48000, "format": 3, "type": "wav",'
  echo ' "bitDepth": 16, "tracks": ['
  echo '  {"fileName": "stem0.wav", "displayName": "stem0", "trackType": "Leader", "start": true, "groupIds": [0],'
  echo '   "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []}]}'
  for i in $(seq 1 15); do echo "  ,{\"fileName\": \"stem$i.wav\", \"displayName\": \"stem$i\", \"groupIds\": [0]}"; done
  echo ']}'
} >"$album/rates16.json"

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
echo "playing $play_seconds s in real time on cores $cores"
# The console plays on at the end of its input: "stop" ends it.
(sleep "$play_seconds"; echo stop) | SORVANE_AUDIO_OUTPUT=null SORVANE_LOG=warn \
  /usr/bin/time -f "%M" -o "$out/rss" taskset -c "$cores" "$build/sorvane_cli/sorvane_cli" --album "$album" \
  >/dev/null 2>"$out/stderr" || true
echo "peak RSS: $(( $(tail -n 1 "$out/rss") / 1024 )) MiB"
echo "lines about samples not resampled in time: $(grep -c 'resampled too slowly' "$out/stderr" || true)"
grep -E 'resampled too slowly|ERROR' "$out/stderr" | head -5 || true
