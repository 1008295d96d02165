#!/usr/bin/env bash
# Eight 60-minute 16-bit stereo stems at 48 kHz (made here with sox, 5.5 GB, not committed) played
# in real time by sorvane_cli with --stream-longer-than 10 and the null output, with a cold page
# cache (posix_fadvise DONTNEED on every stem first; in a VM the host may still cache them).
# Reports the peak RSS and every line about a ring that ran dry, then renders the first 10 minutes
# with and without streaming and compares the bytes.
#   usage: bench/stream_long_stems.sh [build directory] [seconds of play, default 600]
#   SORVANE_BENCH_DIR  where the stems live (default /tmp/sorvane-stream-bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
play_seconds="${2:-600}"
dir="${SORVANE_BENCH_DIR:-/tmp/sorvane-stream-bench}"
album="$dir/hour8"
source "$root/bench/stems_common.sh"
mkdir -p "$album"
for i in 0 1 2 3 4 5 6 7; do
  make_stem "$album/stem$i.wav" 48000 3600 $((110 * (i + 1))) $((165 * (i + 1))) -12
done
write_leader_album "$album" hour8 8

cold() { python3 -c 'import os, sys
for p in sys.argv[1:]:
    fd = os.open(p, os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)' "$album"/*.wav; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cold
echo "playing $play_seconds s in real time with --stream-longer-than 10 (cold cache)"
play_real_time "$play_seconds" "$out" "$build/sorvane_cli/sorvane_cli" --album "$album" --stream-longer-than 10
echo "peak RSS: $(peak_rss_mib "$out") MiB (goal <= 600 MB)"
echo "dry-ring lines: $(grep -c 'streamed too slowly' "$out/stderr" || true)"
grep -E 'streamed too slowly|ERROR' "$out/stderr" | head -5 || true

echo "rendering the first 10 minutes with and without streaming"
printf '0 vel 1\n' >"$out/walk.trace"
cold
/usr/bin/time -f "streamed render: %e s, peak RSS %M KiB" "$build/sorvane_render/sorvane_render" "$album" \
  --trace "$out/walk.trace" --to 600 --tail 0 -o "$out/streamed.wav" --quiet --stream-longer-than 10
/usr/bin/time -f "in-memory render: %e s, peak RSS %M KiB" "$build/sorvane_render/sorvane_render" "$album" \
  --trace "$out/walk.trace" --to 600 --tail 0 -o "$out/memory.wav" --quiet
cmp "$out/streamed.wav" "$out/memory.wav" && echo "renders byte-identical"
