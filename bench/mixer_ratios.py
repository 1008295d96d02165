#!/usr/bin/env python3
"""The mixer's two cost ratios from mixer_bench, as interleaved rounds on pinned cores.

Each round runs the whole of mixer_bench once (BM_MixerPoll, BM_ReferenceLoop and
BM_ReferenceLoopSum32 one after the other, on the same data), so the ratios of a round compare
runs made seconds apart; the median of the rounds is printed last.
  per track    BM_MixerPoll/N against BM_ReferenceLoopSum32/N, N = 256 and 1024 (goal <= 1.2x)
  fixed        BM_MixerPoll/1 against BM_ReferenceLoop/1 (goal <= 2x)
Both on CPU time (the benchmark's own thread; what a core shared with other work still measures)
and on wall time. The process is pinned to the cores given (default 9,10): the benchmark thread
and the thread that drains the meter channel, as the metering thread would.

  bench/mixer_ratios.py BUILD_DIR [--rounds N] [--cores LIST] [--min-time S]
"""
import argparse
import json
import statistics
import subprocess
import sys

RATIOS = [
    ("per track, 256 tracks vs 32-sum loop", "BM_MixerPoll/256/real_time", "BM_ReferenceLoopSum32/256/real_time"),
    ("per track, 1024 tracks vs 32-sum loop", "BM_MixerPoll/1024/real_time", "BM_ReferenceLoopSum32/1024/real_time"),
    ("fixed, 1 track vs BM_ReferenceLoop", "BM_MixerPoll/1/real_time", "BM_ReferenceLoop/1/real_time"),
]


def run_round(binary, cores, min_time):
    out = subprocess.run(["taskset", "-c", cores, binary, "--benchmark_format=json",
                          f"--benchmark_min_time={min_time}"], check=True, capture_output=True, text=True).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", default="9,10")
    parser.add_argument("--min-time", default="0.5")
    args = parser.parse_args()
    binary = f"{args.build}/bench/mixer_bench"
    with open("/proc/loadavg") as f:
        print(f"{binary} on cores {args.cores}, {args.rounds} rounds; load average {' '.join(f.read().split()[:3])}")
    ratios = {name: {"cpu": [], "wall": []} for name, _, _ in RATIOS}
    for round_index in range(1, args.rounds + 1):
        results = run_round(binary, args.cores, args.min_time)
        line = []
        for name, mixer, reference in RATIOS:
            m, r = results[mixer], results[reference]
            cpu, wall = m["cpu_time"] / r["cpu_time"], m["real_time"] / r["real_time"]
            ratios[name]["cpu"].append(cpu)
            ratios[name]["wall"].append(wall)
            line.append(f"{name}: {m['cpu_time']:.2f}/{r['cpu_time']:.2f} us cpu = {cpu:.2f}x (wall {wall:.2f}x)")
        print(f"round {round_index}: " + "; ".join(line))
        sys.stdout.flush()
    for name, _, _ in RATIOS:
        cpu, wall = ratios[name]["cpu"], ratios[name]["wall"]
        print(f"median {name}: {statistics.median(cpu):.2f}x cpu ({min(cpu):.2f}-{max(cpu):.2f}), "
              f"{statistics.median(wall):.2f}x wall ({min(wall):.2f}-{max(wall):.2f})")


if __name__ == "__main__":
    main()
