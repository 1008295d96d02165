#!/usr/bin/env bash
# Request rate of the REST server against nginx on the same machine, in one run.
#
#   bench/rest_bench.sh [path/to/sorvane_cli]
#
# Environment: DURATION (seconds per wrk run, default 5), CONNECTIONS (default 32), THREADS (wrk
# threads, default 2), NGINX_PORT (default 9745), SORVANE_BENCH_ALBUM (an album directory to /play
# first, so /trackMeter reads a real meter), SORVANE_BENCH_TRACK (that meter's track tag).
# Everything stays on loopback; both servers are stopped on exit.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cli="${1:-$here/../build/sorvane_cli/sorvane_cli}"
duration="${DURATION:-5}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"
nginx_port="${NGINX_PORT:-9745}"

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "rest_bench: $tool is missing (scripts/install-deps)" >&2; exit 2; }
done
[ -x "$cli" ] || { echo "rest_bench: no program at $cli" >&2; exit 2; }
if [ "$duration" -gt 60 ] || [ "$connections" -gt 1000 ]; then
  echo "rest_bench: DURATION is at most 60 and CONNECTIONS at most 1000" >&2; exit 2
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
if [ -n "${SORVANE_BENCH_ALBUM:-}" ]; then
  curl -sS --max-time 30 -X POST -H 'Content-Type: application/json' \
    -d "{\"albumDirectory\":\"$SORVANE_BENCH_ALBUM\"}" http://127.0.0.1:9744/play; echo
fi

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

update_ours="$(rate rest_engine_update.lua http://127.0.0.1:9744/engineUpdate)"
update_nginx="$(rate rest_engine_update.lua "http://127.0.0.1:$nginx_port/engineUpdate")"
meter_ours="$(rate rest_track_meter.lua http://127.0.0.1:9744/trackMeter)"
meter_nginx="$(rate rest_track_meter.lua "http://127.0.0.1:$nginx_port/trackMeter")"

echo "wrk: ${threads} threads, ${connections} connections, ${duration} s per run"
report engineUpdate "$update_ours" "$update_nginx"
report trackMeter "$meter_ours" "$meter_nginx"
