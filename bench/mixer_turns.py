#!/usr/bin/env python3
"""Mixers of two or more builds or storages compared in turns: each side is a mixer_turns_bench
process, all alive at once on the same pinned cores, and in every round each makes CHUNK blocks in
turn (the order rotated from round to round). On a shared VM whole seconds run 40-60 % slower for
any process; turns of a millisecond see the same conditions, so the ratio of two sides' times in
one round is far steadier than that of runs one after the other. Prints each side's median time
per block and, against the first side, the median of the rounds' ratios with its quartiles.

  usage: bench/mixer_turns.py [--cores 2,3] [--tracks 16] [--chunk 32] [--rounds 600] NAME=STORAGE:BINARY...
  e.g.   bench/mixer_turns.py parent=float:/tmp/turns/build/bench/mixer_turns_bench \\
             float=float:build/bench/mixer_turns_bench int16=int16:build/bench/mixer_turns_bench
"""
import argparse
import statistics
import subprocess
import sys


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], statistics.median(values), q[2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cores", default="2,3", help="the cores every side is pinned to (default 2,3)")
    parser.add_argument("--tracks", type=int, default=16)
    parser.add_argument("--chunk", type=int, default=32, help="blocks per turn (default 32)")
    parser.add_argument("--rounds", type=int, default=600)
    parser.add_argument("--warmup", type=int, default=20, help="rounds run first and not counted")
    parser.add_argument("sides", nargs="+", metavar="NAME=STORAGE:BINARY")
    args = parser.parse_args()
    if args.tracks < 1 or args.chunk < 1 or args.rounds < 4 or args.warmup < 0:
        parser.error("--tracks and --chunk are at least 1, --rounds at least 4, --warmup at least 0")

    sides = []
    for side in args.sides:
        name, _, rest = side.partition("=")
        storage, _, binary = rest.partition(":")
        if not name or storage not in ("float", "int16") or not binary:
            parser.error(f"a side is NAME=float:BINARY or NAME=int16:BINARY, not {side!r}")
        process = subprocess.Popen(["taskset", "-c", args.cores, binary, storage, str(args.tracks)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        sides.append((name, process))

    def turn(process):
        process.stdin.write(f"{args.chunk}\n")
        process.stdin.flush()
        answer = process.stdout.readline()
        if not answer:
            sys.exit(f"mixer_turns: a side stopped (exit status {process.wait()})")
        return float(answer) / args.chunk

    times = {name: [] for name, _ in sides}
    for r in range(args.warmup + args.rounds):
        shift = r % len(sides)
        for name, process in sides[shift:] + sides[:shift]:
            us = turn(process)
            if r >= args.warmup:
                times[name].append(us)
    for _, process in sides:
        process.stdin.close()
        process.wait()

    first = sides[0][0]
    print(f"{args.tracks} tracks, {args.rounds} rounds of {args.chunk} blocks a side, cores {args.cores}")
    for name, _ in sides:
        low, mid, high = quartiles(times[name])
        line = f"{name:>10}: {mid:8.3f} us a block ({low:.3f}-{high:.3f})"
        if name != first:
            ratios = [a / b for a, b in zip(times[name], times[first])]
            rlow, rmid, rhigh = quartiles(ratios)
            line += f"   {name}/{first} {rmid:.4f} ({rlow:.4f}-{rhigh:.4f})"
        print(line)


if __name__ == "__main__":
    main()
