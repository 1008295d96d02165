#!/usr/bin/env bash
# What the panel's event streams cost the server: CPU time of the server's own thread (the one
# that serves HTTP) while PANELS clients read /events (20 snapshots a second) of an album of
# TRACKS playing tracks, against the same time with no stream open.
#
#   bench/panel_events_bench.sh [path/to/sorvane_cli]
#
# Environment: SECONDS_PER_RUN (default 10), PANELS (default 4), TRACKS (default 64). Uses the
# fixed port 9744: run it under `flock /tmp/sorvane-serial.lock` beside other users of it.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cli="${1:-$here/../build/sorvane_cli/sorvane_cli}"
run_seconds="${SECONDS_PER_RUN:-10}"
panels="${PANELS:-4}"
tracks="${TRACKS:-64}"
for tool in curl sox; do
  command -v "$tool" >/dev/null || { echo "panel_events_bench: $tool is missing" >&2; exit 2; }
done

work="$(mktemp -d)"
server_pid=""
readers=()
cleanup() {
  for pid in "${readers[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

album="$work/wide"
mkdir -p "$album"
entries=""
for i in $(seq 0 $((tracks - 1))); do
  sox -n -r 48000 -c 2 -b 32 -e floating-point "$album/loop$i.wav" synth 0.5 sine $((200 + 20 * i)) vol 0.05
  [ -n "$entries" ] && entries="$entries,"
  entries="$entries{\"fileName\":\"loop$i.wav\",\"displayName\":\"Loop $i\",\"trackType\":\"Leader\",\"start\":true,\"groupIds\":[$i],\"syncTriggers\":[{\"pos\":0,\"group_id\":$i,\"conditions\":[]}]}"
done
echo "{\"version\":1,\"albumName\":\"Wide\",\"numTracks\":$tracks,\"sampleRate\":48000,\"format\":3,\"type\":\"wav\",\"bitDepth\":32,\"tracks\":[$entries]}" >"$album/wide.json"

SORVANE_AUDIO_OUTPUT=null "$cli" --serve >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 200); do
  curl -s -o /dev/null http://127.0.0.1:9744/status && break
  sleep 0.05
done
curl -sS -X POST -H 'Content-Type: application/json' -d "{\"albumDirectory\":\"$album\"}" http://127.0.0.1:9744/play >/dev/null
sleep 1

# utime + stime of the serving thread, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/task/$server_pid/stat"; }
hz="$(getconf CLK_TCK)"

measure() {
  local before after
  before="$(ticks)"
  sleep "$run_seconds"
  after="$(ticks)"
  awk -v t="$((after - before))" -v hz="$hz" -v s="$run_seconds" 'BEGIN { printf "%.2f", 100 * t / hz / s }'
}

idle="$(measure)"
for _ in $(seq 1 "$panels"); do
  curl -s -N http://127.0.0.1:9744/events >"$work/stream.$RANDOM" &
  readers+=($!)
done
sleep 0.5
streaming="$(measure)"
bytes="$(cat "$work"/stream.* | wc -c)"
events="$(cat "$work"/stream.* | grep -c '^event: meters' || true)"
echo "panel_events_bench: $tracks playing tracks, $panels streams, ${run_seconds} s per run"
echo "server thread CPU: idle ${idle}% of one core, streaming ${streaming}% of one core"
awk -v b="$bytes" -v e="$events" -v p="$panels" -v s="$run_seconds" \
  'BEGIN { printf "received %d snapshots (%.1f per stream per second), %.0f bytes each\n", e, e / p / (s + 0.5), b / (e > 0 ? e : 1) }'
