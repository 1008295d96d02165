#!/usr/bin/env bash
# This build against another (e.g. the parent commit's, built in its own directory) in interleaved
# pairs on two pinned cores, for the album of 16 stereo 16-bit files of 60 s:
#   - the whole-process render of a 60 s walk (sorvane_render, page cache warm): wall time and
#     peak RSS of each;
#   - the load (load_album_bench's BM_LoadAlbum, median of its repetitions).
# Prints every pair and the median ratio this/other.
#   usage: bench/stems_pairs.sh OTHER_BUILD [THIS_BUILD] [PAIRS] [CORES]
#   SORVANE_BENCH_DIR  where render_bench wrote render16/ and walk.trace (default /tmp/sorvane-render-bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
other="$1"
this="${2:-$root/build}"
pairs="${3:-5}"
cores="${4:-0,1}"
dir="${SORVANE_BENCH_DIR:-/tmp/sorvane-render-bench}"
album="$dir/render16"
[ -f "$dir/walk.trace" ] || "$this/bench/render_bench" --benchmark_filter=BM_RenderSession/ >/dev/null
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cat "$album"/*.wav >/dev/null

render() {  # build -> "seconds max_rss_kib"
  /usr/bin/time -f "%e %M" -o "$out/time" taskset -c "$cores" "$1/sorvane_render/sorvane_render" "$album" \
    --trace "$dir/walk.trace" --to 60 --tail 0 -o "$out/render.wav" --quiet
  cat "$out/time"
}
load() {  # build -> ms
  SORVANE_BENCH_DIR="$out/load" taskset -c "$cores" "$1/bench/load_album_bench" --benchmark_filter='^BM_LoadAlbum/' \
    --benchmark_format=json 2>/dev/null | awk '/"name": .*_median"/ { m = 1 } m && $1 == "\"real_time\":" { gsub(/,/, "", $2); print $2; exit }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

render_ratios=()
rss_ratios=()
for ((p = 0; p < pairs; ++p)); do
  read -r a_s a_kib <<<"$(render "$other")"
  read -r b_s b_kib <<<"$(render "$this")"
  render_ratios+=("$(awk -v a="$a_s" -v b="$b_s" 'BEGIN { printf "%.4f", b / a }')")
  rss_ratios+=("$(awk -v a="$a_kib" -v b="$b_kib" 'BEGIN { printf "%.4f", b / a }')")
  echo "render pair $p: other $a_s s ${a_kib} KiB, this $b_s s ${b_kib} KiB"
done
echo "render: median wall ratio this/other $(printf '%s\n' "${render_ratios[@]}" | median), peak RSS ratio $(printf '%s\n' "${rss_ratios[@]}" | median)"

mkdir -p "$out/load"
load_ratios=()
for ((p = 0; p < pairs; ++p)); do
  a="$(load "$other")"
  b="$(load "$this")"
  load_ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')")
  echo "load pair $p: other $a ms, this $b ms"
done
echo "load: median ratio this/other $(printf '%s\n' "${load_ratios[@]}" | median)"
