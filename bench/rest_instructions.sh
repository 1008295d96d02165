#!/usr/bin/env bash
# User-space instructions per request of the REST server's serving thread against nginx's (one
# process), counted by callgrind, for /engineUpdate and /trackMeter: a figure that, unlike CPU
# time, does not move with what else the machine runs. Kernel work (the system calls) is not seen.
#
#   bench/rest_instructions.sh [path/to/sorvane_cli]
#
# Each server runs three times under callgrind: BASE requests to each route, then BASE + REQUESTS
# to one route; the difference over REQUESTS is that route's cost (start-up and the album load
# cancel out). One keep-alive connection, one request at a time (python3's http.client).
# Environment: REQUESTS (default 2000), BASE (default 200), NGINX_PORT (default 9746).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cli="${1:-$here/../build/sorvane_cli/sorvane_cli}"
requests="${REQUESTS:-2000}"
base="${BASE:-200}"
nginx_port="${NGINX_PORT:-9746}"
for tool in valgrind nginx curl sox python3; do
  command -v "$tool" >/dev/null || { echo "rest_instructions: $tool is missing (scripts/install-deps)" >&2; exit 2; }
done
[ -x "$cli" ] || { echo "rest_instructions: no program at $cli" >&2; exit 2; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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
cat >"$work/client.py" <<'PY'
import http.client, sys
port, engine_updates, meters = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
connection = http.client.HTTPConnection("127.0.0.1", port)
headers = {"Content-Type": "application/json"}
def ask(method, path, body):
    connection.request(method, path, body=body, headers=headers)
    reply = connection.getresponse()
    reply.read()
    if reply.status != 200:
        sys.exit(f"{path} answered {reply.status}")
for _ in range(engine_updates):
    ask("POST", "/engineUpdate", '{"update":"Vel","value":0.5}')
for _ in range(meters):
    ask("GET", "/trackMeter", '{"trackName":"bench.wav"}')
PY
mkdir -p "$work/nginx"
sed -e "s#@DIR@#$work/nginx#g" -e "s#@PORT@#$nginx_port#g" "$here/rest_nginx.conf" >"$work/nginx/nginx.conf"

wait_for_port() {
  for _ in $(seq 1 400); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "rest_instructions: nothing listens on port $1" >&2
  return 1
}

# Instructions of the serving thread for one run: `which` (sorvane or nginx), then the number of
# /engineUpdate and of /trackMeter requests.
count() {
  local which="$1" updates="$2" meters="$3" out="$work/run.$1.$2.$3" port
  mkdir -p "$out"
  if [ "$which" = sorvane ]; then
    SORVANE_AUDIO_OUTPUT=null valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out/cg" \
      "$cli" --serve --port 0 >"$out/server.out" 2>"$out/server.err" &
    server_pid=$!
    port=""
    for _ in $(seq 1 400); do
      port="$(sed -n 's#^Listening on http://127.0.0.1:\([0-9]*\)$#\1#p' "$out/server.out")"
      [ -n "$port" ] && break
      sleep 0.05
    done
    [ -n "$port" ] || { echo "rest_instructions: the program did not say where it listens" >&2; exit 1; }
    wait_for_port "$port"
    curl -sS --max-time 60 -o /dev/null -X POST -H 'Content-Type: application/json' \
      -d "{\"albumDirectory\":\"$album\"}" "http://127.0.0.1:$port/play"
    # The track plays, and so has a meter, once a velocity reading reaches it.
    curl -sS --max-time 10 -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"update":"Vel","value":0.5}' \
      "http://127.0.0.1:$port/engineUpdate"
    sleep 0.5
  else
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" nginx -g 'master_process off;' -p "$work/nginx" \
      -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" 2>"$out/server.err" &
    server_pid=$!
    port="$nginx_port"
    wait_for_port "$port"
  fi
  python3 "$work/client.py" "$port" "$updates" "$meters"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  # The program's thread 1 serves; nginx without a master has the one.
  local file="$out/cg"
  [ -f "$out/cg-01" ] && file="$out/cg-01"
  awk '/^summary:/ { print $2 }' "$file"
}

echo "rest_instructions: $requests requests per route over a base of $base, one connection; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for which in sorvane nginx; do
  both="$(count "$which" "$base" "$base")"
  updates="$(count "$which" $((base + requests)) "$base")"
  meters="$(count "$which" "$base" $((base + requests)))"
  awk -v w="$which" -v b="$both" -v u="$updates" -v m="$meters" -v r="$requests" 'BEGIN {
    printf "%-8s /engineUpdate %7.0f instructions/request   /trackMeter %7.0f instructions/request\n", w, (u - b) / r, (m - b) / r }'
done
