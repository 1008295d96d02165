# Sourced by the comparison scripts: the best wall time of five runs of a command.
now_ns() { date +%s%N; }
# Best of five runs of a command, in milliseconds.
best_ms() {
  local best="" start end ms
  for _ in 1 2 3 4 5; do
    start="$(now_ns)"
    "$@"
    end="$(now_ns)"
    ms="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')"
    if [[ -z "$best" ]] || awk -v m="$ms" -v b="$best" 'BEGIN { exit !(m < b) }'; then best="$ms"; fi
  done
  echo "$best"
}
