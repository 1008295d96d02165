#!/usr/bin/env bash
# Request rate of the REST server against nginx on the same machine, in one run.
#
#   bench/rest_bench.sh [path/to/sorvane_cli]
#
# Environment: DURATION (seconds per wrk run, default 5), ROUNDS (turns per server and route,
# default 3), CONNECTIONS (default 32), THREADS (wrk
# threads, default 2), NGINX_PORT (default 9745), SORVANE_BENCH_ALBUM (an album directory to play
# instead of the generated one), SORVANE_BENCH_TRACK (the track tag /trackMeter asks for).
# Everything stays on loopback; both servers are stopped on exit.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cli="${1:-$here/../build/sorvane_cli/sorvane_cli}"
duration="${DURATION:-5}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"
nginx_port="${NGINX_PORT:-9745}"
rounds="${ROUNDS:-3}"

for tool in wrk nginx curl sox; do
  command -v "$tool" >/dev/null || { echo "rest_bench: $tool is missing (scripts/install-deps)" >&2; exit 2; }
done
[ -x "$cli" ] || { echo "rest_bench: no program at $cli" >&2; exit 2; }
if [ "$duration" -gt 60 ] || [ "$connections" -gt 1000 ] || [ "$rounds" -gt 10 ]; then
  echo "rest_bench: DURATION is at most 60, CONNECTIONS at most 1000, ROUNDS at most 10" >&2; exit 2
fi

work="$(mktemp -d)"
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "rest_bench: nothing listens on port $1" >&2
  return 1
}

# The sensor channels drop readings with an error line when the mixer cannot keep up; those lines
# go to a file, not the terminal.
SORVANE_AUDIO_OUTPUT=null "$cli" --serve >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
wait_for_port 9744
# A playing album, so sensor readings reach a live mixer and /trackMeter reads a real meter.
album="${SORVANE_BENCH_ALBUM:-}"
if [ -z "$album" ]; then
  album="$work/bench"
  mkdir -p "$album"
  sox -n -r 48000 -c 2 -b 32 -e floating-point "$album/bench.wav" synth 3 sine 440 vol 0.5
  cat >"$album/bench.json" <<'JSON'
{"version": 1, "albumName": "Bench", "numTracks": 1, "sampleRate": 48000, "format": 1,
 "type": "wav", "bitDepth": 32,
 "tracks": [{"fileName": "bench.wav", "displayName": "Bench", "groupIds": [], "start": true,
   "trackType": "Sensor", "trigger": "Velocity",
   "parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [0, 0, 0], "curve": "Linear"},
                  "velocity": {"minVelocity": 0.25, "maxVelocity": 0.1}, "gain": 0.0}}]}
JSON
fi
echo "rest_bench: $(curl -sS --max-time 30 -X POST -H 'Content-Type: application/json' \
  -d "{\"albumDirectory\":\"$album\"}" http://127.0.0.1:9744/play)"
sleep 0.5
echo "rest_bench: meter $(curl -sS --max-time 5 -X GET -d '{"trackName":"'"${SORVANE_BENCH_TRACK:-bench.wav}"'"}' \
  -H 'Content-Type: application/json' http://127.0.0.1:9744/trackMeter)"

mkdir -p "$work/nginx"
sed -e "s#@DIR@#$work/nginx#g" -e "s#@PORT@#$nginx_port#g" "$here/rest_nginx.conf" >"$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" 2>"$work/nginx/start.err" &
nginx_pid=$!
wait_for_port "$nginx_port"

# Runs wrk and prints its requests per second.
rate() {
  local script="$1" url="$2" output
  output="$(timeout $((duration + 30)) wrk -t"$threads" -c"$connections" -d"${duration}s" -s "$here/$script" "$url")"
  if grep -q "Non-2xx" <<<"$output"; then echo "rest_bench: $url gave non-2xx replies" >&2; fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$output"
}

report() {
  local name="$1" ours="$2" theirs="$3"
  awk -v n="$name" -v a="$ours" -v b="$theirs" \
    'BEGIN { printf "%-14s sorvane %10.0f req/s   nginx %10.0f req/s   ratio %.2f\n", n, a, b, a / b }'
}

# The two servers take turns, and each keeps its best round: on a shared machine the best round
# is the one least disturbed by everything else running.
best() { printf '%s\n' "$@" | sort -g | tail -n 1; }
update_ours=(); update_nginx=(); meter_ours=(); meter_nginx=()
for _ in $(seq 1 "$rounds"); do
  update_ours+=("$(rate rest_engine_update.lua http://127.0.0.1:9744/engineUpdate)")
  update_nginx+=("$(rate rest_engine_update.lua "http://127.0.0.1:$nginx_port/engineUpdate")")
  meter_ours+=("$(rate rest_track_meter.lua http://127.0.0.1:9744/trackMeter)")
  meter_nginx+=("$(rate rest_track_meter.lua "http://127.0.0.1:$nginx_port/trackMeter")")
done
update_ours="$(best "${update_ours[@]}")"; update_nginx="$(best "${update_nginx[@]}")"
meter_ours="$(best "${meter_ours[@]}")"; meter_nginx="$(best "${meter_nginx[@]}")"

echo "wrk: ${threads} threads, ${connections} connections, best of ${rounds} rounds of ${duration} s"
report engineUpdate "$update_ours" "$update_nginx"
report trackMeter "$meter_ours" "$meter_nginx"
