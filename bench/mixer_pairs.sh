#!/usr/bin/env bash
# The mixer's cost per track per block against another build's (e.g. the parent commit's, built in
# its own directory), in interleaved pairs on two pinned cores (the mixer's and the metering
# thread's: on one core they take turns and the wall time doubles at random): each pair runs the other build's
# BM_MixerPoll and then this build's benchmark for the same track counts; each side of a pair is the
# fastest of five repetitions (what other processes on the core add only ever slows a run down).
# Prints every pair's ratio and the median per count. BENCHMARK may name several of this build's
# benchmarks, comma-separated: each round then runs the other build's and every one of them, in an
# order rotated from round to round, so that they are compared under the same conditions (on a
# shared VM, series run one after the other can differ by 10 % or more).
#   usage: bench/mixer_pairs.sh OTHER_MIXER_BENCH [THIS_MIXER_BENCH] [PAIRS] [BENCHMARK[,BENCHMARK...]] [CORES]
#   e.g.   bench/mixer_pairs.sh /tmp/base/build/bench/mixer_bench build/bench/mixer_bench 7 BM_MixerPoll16Bit 2,3
#          bench/mixer_pairs.sh /tmp/base/build/bench/mixer_bench build/bench/mixer_bench 21 BM_MixerPoll,BM_MixerPoll16Bit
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
IFS=, read -r -a names <<<"$name"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for count in "${counts[@]}"; do
  declare -A ratios=()
  for ((p = 0; p < pairs; ++p)); do
    # The round's runs: the other build's first, then this build's, rotated by one each round.
    order=(other "${names[@]}")
    shift_by=$((p % ${#order[@]}))
    order=("${order[@]:shift_by}" "${order[@]:0:shift_by}")
    declare -A us=()
    for who in "${order[@]}"; do
      if [ "$who" = other ]; then us[other]="$(run "$other" BM_MixerPoll "$count")"
      else us[$who]="$(run "$this" "$who" "$count")"; fi
    done
    for who in "${names[@]}"; do
      ratio="$(awk -v a="${us[other]}" -v b="${us[$who]}" 'BEGIN { printf "%.4f", b / a }')"
      ratios[$who]+="$ratio "
      echo "tracks $count pair $p: other ${us[other]} us, $who ${us[$who]} us, ratio $ratio"
    done
  done
  for who in "${names[@]}"; do
    echo "tracks $count: median ratio this/other $(tr ' ' '\n' <<<"${ratios[$who]}" | grep . | median) ($who vs BM_MixerPoll, $pairs pairs)"
  done
  unset ratios
done
