#!/usr/bin/env bash
# The mixer of another commit against this tree's, in turns (bench/mixer_turns.py): the other
# commit's float storage, this tree's float storage and this tree's 16-bit storage, at each track
# count. The other commit is checked out in a worktree under TMPDIR (kept for later runs) and
# built there with this tree's mixer_turns_bench.cpp and poll_rig.hpp copied into its bench/: the
# file compiles against any tree with the same mixer interface.
#   usage: bench/mixer_turns.sh REV [CORES]
#   e.g.   bench/mixer_turns.sh a6fd083^1 2,3
#   COUNTS="16 256" (default "1 16 256 1024"); ROUNDS (default 300). A turn is about 3 ms of
#   blocks at every count.
set -euo pipefail
cd "$(dirname "$0")/.."
rev="$1"
cores="${2:-2,3}"
build="${SORVANE_BUILD_DIR:-build}"
read -r -a counts <<<"${COUNTS:-1 16 256 1024}"
commit="$(git rev-parse --short "$rev")"
tree="${TMPDIR:-/tmp}/sorvane-turns-$commit"
[ -d "$tree" ] || git worktree add --detach "$tree" "$commit" >/dev/null
cp bench/mixer_turns_bench.cpp bench/poll_rig.hpp "$tree/bench/"
[ -f "$tree/build/build.ninja" ] || cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$tree/build" --target mixer_turns_bench >/dev/null
cmake --build "$build" --target mixer_turns_bench >/dev/null
for count in "${counts[@]}"; do
  chunk=$((count >= 2048 ? 1 : 2048 / count))
  [ "$count" -gt 1 ] || chunk=512
  bench/mixer_turns.py --cores "$cores" --tracks "$count" --chunk "$chunk" --rounds "${ROUNDS:-300}" \
    "$commit=float:$tree/build/bench/mixer_turns_bench" \
    "float=float:$build/bench/mixer_turns_bench" "int16=int16:$build/bench/mixer_turns_bench"
done
