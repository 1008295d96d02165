#!/usr/bin/env bash
# The REST server against nginx (one worker) on the same core, in one run: requests per second
# and CPU time per request (the serving thread's CPU seconds, or nginx's worker's, over the
# requests answered) for /engineUpdate and /trackMeter, as the median of interleaved pairs.
#
#   bench/rest_bench.sh [path/to/sorvane_cli]
#
# Environment: DURATION (seconds per wrk run, default 5), PAIRS (sorvane-nginx pairs per route,
# default 7), CONNECTIONS (default 32), THREADS (wrk threads, default 1), SERVER_CORE (the core
# both servers are pinned to, default 2), CLIENT_CORE (wrk's, default 3), NGINX_PORT (default
# 9745), SORVANE_BENCH_ALBUM (an album directory to play instead of the generated one),
# SORVANE_BENCH_TRACK (the track tag /trackMeter asks for). The program takes a free port of its
# own. Everything stays on loopback; both servers are stopped on exit. The machine's load is
# printed with the figures: on a shared machine, read them with it.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cli="${1:-$here/../build/sorvane_cli/sorvane_cli}"
duration="${DURATION:-5}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-1}"
nginx_port="${NGINX_PORT:-9745}"
pairs="${PAIRS:-7}"
server_core="${SERVER_CORE:-2}"
client_core="${CLIENT_CORE:-3}"

for tool in wrk nginx curl sox taskset; do
  command -v "$tool" >/dev/null || { echo "rest_bench: $tool is missing (scripts/install-deps)" >&2; exit 2; }
done
[ -x "$cli" ] || { echo "rest_bench: no program at $cli" >&2; exit 2; }
if [ "$duration" -gt 60 ] || [ "$connections" -gt 1000 ] || [ "$pairs" -gt 15 ]; then
  echo "rest_bench: DURATION is at most 60, CONNECTIONS at most 1000, PAIRS at most 15" >&2; exit 2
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
SORVANE_AUDIO_OUTPUT=null taskset -c "$server_core" "$cli" --serve --port 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=""
for _ in $(seq 1 200); do
  port="$(sed -n 's#^Listening on http://127.0.0.1:\([0-9]*\)$#\1#p' "$work/server.out")"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "rest_bench: the program did not say where it listens" >&2; exit 1; }
wait_for_port "$port"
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
  -d "{\"albumDirectory\":\"$album\"}" http://127.0.0.1:$port/play)"
# The generated album's track plays (and so has a meter) once a velocity reading reaches it.
curl -sS --max-time 5 -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"update":"Vel","value":0.5}' \
  "http://127.0.0.1:$port/engineUpdate"
sleep 0.5
echo "rest_bench: meter $(curl -sS --max-time 5 -X GET -d '{"trackName":"'"${SORVANE_BENCH_TRACK:-bench.wav}"'"}' \
  -H 'Content-Type: application/json' "http://127.0.0.1:$port/trackMeter")"

mkdir -p "$work/nginx"
sed -e "s#@DIR@#$work/nginx#g" -e "s#@PORT@#$nginx_port#g" "$here/rest_nginx.conf" >"$work/nginx/nginx.conf"
taskset -c "$server_core" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  2>"$work/nginx/start.err" &
nginx_pid=$!
wait_for_port "$nginx_port"
nginx_worker=""
for _ in $(seq 1 100); do
  nginx_worker="$(pgrep -P "$nginx_pid" | head -n 1 || true)"
  [ -n "$nginx_worker" ] && break
  sleep 0.05
done
[ -n "$nginx_worker" ] || { echo "rest_bench: nginx started no worker" >&2; exit 1; }

hz="$(getconf CLK_TCK)"
# utime + stime, in clock ticks, of the thread that serves: the program's main thread, nginx's
# worker process.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/task/$1/stat"; }

# Runs wrk against `url` while measuring `pid`; prints "requests/s microseconds-of-CPU/request".
# (A comparison inside awk's printf arguments is parenthesised: bare, `>` redirects to a file.)
measure() {
  local script="$1" url="$2" pid="$3" output before after
  before="$(ticks "$pid")"
  output="$(timeout $((duration + 30)) taskset -c "$client_core" wrk -t"$threads" -c"$connections" \
    -d"${duration}s" -s "$here/$script" "$url")"
  after="$(ticks "$pid")"
  if grep -q "Non-2xx" <<<"$output"; then echo "rest_bench: $url gave non-2xx replies" >&2; fi
  awk -v t="$((after - before))" -v hz="$hz" '
    /^Requests\/sec:/ { rate = $2 }
    / requests in / { requests = $1 }
    END { printf "%s %.3f\n", rate, (requests > 0 ? 1e6 * t / hz / requests : 0) }' <<<"$output"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The two servers take turns, pair by pair (which one goes first alternates), so that what
# else the machine does falls on both alike; each figure is the median of its pairs.
run_route() {
  local name="$1" script="$2" route="$3" i first
  local ours_rate=() ours_cpu=() nginx_rate=() nginx_cpu=() rate_ratio=() cpu_ratio=()
  for i in $(seq 1 "$pairs"); do
    local ours theirs
    if (( i % 2 )); then
      ours="$(measure "$script" "http://127.0.0.1:$port/$route" "$server_pid")"
      theirs="$(measure "$script" "http://127.0.0.1:$nginx_port/$route" "$nginx_worker")"
    else
      theirs="$(measure "$script" "http://127.0.0.1:$nginx_port/$route" "$nginx_worker")"
      ours="$(measure "$script" "http://127.0.0.1:$port/$route" "$server_pid")"
    fi
    read -r a b <<<"$ours"; read -r c d <<<"$theirs"
    ours_rate+=("$a"); ours_cpu+=("$b"); nginx_rate+=("$c"); nginx_cpu+=("$d")
    rate_ratio+=("$(awk -v a="$a" -v c="$c" 'BEGIN { printf "%.4f", a / c }')")
    cpu_ratio+=("$(awk -v b="$b" -v d="$d" 'BEGIN { printf "%.4f", (d > 0 ? b / d : 0) }')")
  done
  awk -v n="$name" -v a="$(median "${ours_rate[@]}")" -v c="$(median "${nginx_rate[@]}")" \
      -v b="$(median "${ours_cpu[@]}")" -v d="$(median "${nginx_cpu[@]}")" \
      -v r="$(median "${rate_ratio[@]}")" -v q="$(median "${cpu_ratio[@]}")" 'BEGIN {
    printf "%-13s sorvane %8.0f req/s %6.2f us CPU/req   nginx %8.0f req/s %6.2f us CPU/req   rate %.2fx  CPU/req %.2fx\n",
      n, a, b, c, d, r, q }'
}

echo "rest_bench: servers on core $server_core, wrk on core $client_core; load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "wrk: ${threads} thread(s), ${connections} connections, median of ${pairs} interleaved pairs of ${duration} s"
echo "(rate: sorvane over nginx, higher is better; CPU/req: sorvane over nginx, lower is better; each the median of the pairs' ratios)"
run_route engineUpdate rest_engine_update.lua engineUpdate
run_route trackMeter rest_track_meter.lua trackMeter
echo "rest_bench: load average afterwards $(cut -d' ' -f1-3 /proc/loadavg)"
