#!/usr/bin/env bash
# The mixer's cost per track per block against another build's (e.g. the parent commit's, built in
# its own directory), in interleaved pairs on two pinned cores (the mixer's and the metering
# thread's: on one core they take turns and the wall time doubles at random): each pair runs the other build's
# BM_MixerPoll and then this build's benchmark for the same track counts; each side of a pair is the
# fastest of five repetitions (what other processes on the core add only ever slows a run down).
# Prints every pair's ratio and the median per count.
#   usage: bench/mixer_pairs.sh OTHER_MIXER_BENCH [THIS_MIXER_BENCH] [PAIRS] [BENCHMARK] [CORES]
#   e.g.   bench/mixer_pairs.sh /tmp/base/build/bench/mixer_bench build/bench/mixer_bench 7 BM_MixerPoll16Bit 2,3
#   COUNTS="16" (default "16 256 1024") chooses the track counts.
#   RUNS=3 (default 1) makes each side the fastest of that many processes: on a shared VM a
#   process may spend its whole run slowed (at 16 tracks some run 40-60 % slower throughout,
#   whichever build), which five repetitions inside it cannot filter out.
set -euo pipefail
other="$1"
this="${2:-build/bench/mixer_bench}"
pairs="${3:-7}"
name="${4:-BM_MixerPoll}"
cores="${5:-2,3}"
read -r -a counts <<<"${COUNTS:-16 256 1024}"  # COUNTS: the track counts to compare
runs="${RUNS:-1}"
once() {  # binary benchmark count -> us_per_block, the fastest repetition
  taskset -c "$cores" "$1" --benchmark_filter="^$2/$3/" --benchmark_min_time=0.1 --benchmark_repetitions=5 \
    --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys; print(min(b["us_per_block"] for b in json.load(sys.stdin)["benchmarks"] if b["run_type"] == "iteration"))'
}
run() {  # the fastest of RUNS processes
  for ((r = 0; r < runs; ++r)); do once "$@"; done | sort -g | sed -n 1p
}
for count in "${counts[@]}"; do
  ratios=()
  for ((p = 0; p < pairs; ++p)); do
    a="$(run "$other" BM_MixerPoll "$count")"
    b="$(run "$this" "$name" "$count")"
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')")
    echo "tracks $count pair $p: other $a us, this $b us, ratio ${ratios[-1]}"
  done
  median="$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
  echo "tracks $count: median ratio this/other $median ($name vs BM_MixerPoll, $pairs pairs)"
done
