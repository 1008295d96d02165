#!/usr/bin/env bash
# What playing costs: sorvane_cli playing an album of 16 stereo tracks of 60 s in real time with
# the null output (its 256-frame period), against `sox -m` of the same files paced to real time
# by pv, each pinned to a core of its own. The album's tracks are started by a velocity reading,
# so the player is given "vel $VELOCITY" on its console. Runs are interleaved (A, B, A, B, ...);
# for each, the CPU time from /proc/PID/stat over WINDOW seconds starting SETTLE seconds in, the
# system calls (perf stat -e raw_syscalls:sys_enter) and the voluntary context switches of every
# thread over the same window.
#   usage: bench/realtime_cost.sh BUILD_DIR [BUILD_DIR ...]   (each with sorvane_cli built)
#   SORVANE_BENCH_DIR   where the album lives (default /tmp/sorvane-render-bench; render_bench
#                       generates it: `SORVANE_BENCH_DIR=... build/bench/render_bench`)
#   CORE_A, CORE_B      the cores for sorvane_cli and for sox (default 2 and 4)
#   ROUNDS              interleaved rounds (default 2); SETTLE, WINDOW seconds (default 3, 15)
#   VELOCITY            the reading that starts the tracks (default 3); empty: none, every track
#                       stays Dormant and the player mixes silence
# Prints one line per run, then per build the ratio of its CPU to sox's of the same round.
# Needs perf, pv and sox (Debian: `apt-get install -y linux-perf pv sox`). scripts/install-deps
# leaves them out: no test needs them, only this measurement.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${SORVANE_BENCH_DIR:-/tmp/sorvane-render-bench}"
album="$dir/render16"
core_a="${CORE_A:-2}"
core_b="${CORE_B:-4}"
rounds="${ROUNDS:-2}"
settle="${SETTLE:-3}"
window="${WINDOW:-15}"
velocity="${VELOCITY-3}"
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }
[[ -d "$album" ]] || { echo "no album at $album (run render_bench with SORVANE_BENCH_DIR=$dir)" >&2; exit 1; }
for tool in sox pv perf taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
files=("$album"/track*.wav)
cat "${files[@]}" >/dev/null  # page cache warm
ticks="$(getconf CLK_TCK)"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# "name voluntary" per thread of a process.
switches() {
  for task in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(cat "$task/comm")" "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status")"
  done
}

# Measures the process $1 over the window; prints "cpu_s syscalls" and the per-thread switches.
measure() {
  local pid="$1" label="$2" out
  sleep "$settle"
  out="$(mktemp)"
  local t0 s0
  t0="$(cpu_ticks "$pid")"
  s0="$(switches "$pid")"
  perf stat -e raw_syscalls:sys_enter -x, -p "$pid" -o "$out" -- sleep "$window" >/dev/null 2>&1
  local t1 s1 calls
  t1="$(cpu_ticks "$pid")"
  s1="$(switches "$pid")"
  calls="$(awk -F, '/raw_syscalls/ { print $1 }' "$out")"
  rm -f "$out"
  local cpu
  cpu="$(awk -v a="$t0" -v b="$t1" -v hz="$ticks" 'BEGIN { printf "%.3f", (b - a) / hz }')"
  # Threads by name, switches per second over the window.
  local per_thread
  per_thread="$(paste -d' ' <(echo "$s0") <(echo "$s1") | awk -v w="$window" '
    { n[$1] += $4 - $2 } END { for (k in n) printf "%s=%.0f/s ", k, n[k] / w }')"
  printf '%-28s cpu %6.3f s (%5.2f %%)  syscalls %7.0f/s  %5.1f per block  switches %s\n' "$label" "$cpu" \
    "$(awk -v c="$cpu" -v w="$window" 'BEGIN { print 100 * c / w }')" \
    "$(awk -v c="${calls:-0}" -v w="$window" 'BEGIN { print c / w }')" \
    "$(awk -v c="${calls:-0}" -v w="$window" 'BEGIN { print c / w / (48000 / 256) }')" "$per_thread"
  echo "$cpu" >"$RESULT"
}

run_player() {
  local build="$1"
  # At the end of its input the console lets the album play on. $! is the pipeline's last process.
  { [[ -z "$velocity" ]] || echo "vel $velocity"; } |
    SORVANE_AUDIO_OUTPUT=null taskset -c "$core_a" "$build/sorvane_cli/sorvane_cli" --album "$album" >/dev/null 2>&1 &
  local pid=$!
  measure "$pid" "$(basename "$(dirname "$build")")/$(basename "$build")" || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

run_sox() {
  # sox's own CPU only; pv paces the pipe to 48000 frames of 2 x 4 bytes a second.
  taskset -c "$core_b" sox -q -m "${files[@]}" -t f32 - | taskset -c "$core_b" pv -q -L 384000 >/dev/null &
  local pipeline=$!
  local sox_pid
  sleep 0.2
  sox_pid="$(pgrep -n -x sox -P $$)"
  measure "$sox_pid" "sox -m | pv" || true
  kill "$sox_pid" 2>/dev/null || true
  wait "$pipeline" 2>/dev/null || true
}

echo "cores: sorvane_cli on $core_a, sox on $core_b; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A ratio_sum
for ((round = 1; round <= rounds; ++round)); do
  RESULT="$(mktemp)"
  export RESULT
  run_sox
  sox_cpu="$(cat "$RESULT")"
  for build in "$@"; do
    run_player "$build"
    player_cpu="$(cat "$RESULT")"
    ratio="$(awk -v a="$player_cpu" -v b="$sox_cpu" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }')"
    echo "  round $round: $build / sox = ${ratio}x"
  done
done
