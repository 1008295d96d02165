#!/usr/bin/env bash
# The mixer's cost per track per block against another build's (e.g. the parent commit's, built in
# its own directory), in interleaved pairs on one pinned core: each pair runs the other build's
# BM_MixerPoll and then this build's benchmark for the same track counts; prints every pair's ratio
# and the median per count.
#   usage: bench/mixer_pairs.sh OTHER_MIXER_BENCH [THIS_MIXER_BENCH] [PAIRS] [BENCHMARK] [CORE]
#   e.g.   bench/mixer_pairs.sh /tmp/base/build/bench/mixer_bench build/bench/mixer_bench 7 BM_MixerPoll16Bit 3
set -euo pipefail
other="$1"
this="${2:-build/bench/mixer_bench}"
pairs="${3:-7}"
name="${4:-BM_MixerPoll}"
core="${5:-2}"
counts=(16 256 1024)
run() {  # binary benchmark count -> us_per_block
  taskset -c "$core" "$1" --benchmark_filter="^$2/$3/" --benchmark_min_time=0.3 --benchmark_format=json 2>/dev/null |
    awk '$1 == "\"us_per_block\":" { gsub(/,/, "", $2); print $2; exit }'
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
