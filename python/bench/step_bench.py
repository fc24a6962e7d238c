"""Stepping the machine of examples/machine.hal from Python next to the same
from halsim.

    PYTHONPATH=build/python python3 python/bench/step_bench.py [BUILD_DIR]

Prints the seconds for 100,000 periods both ways, their ratio, and the cost
of one h.step(1) call beyond the period it runs. Each way steps 100,000
periods ten times in a row, halsim's less a run that only builds the
machine (its start-up and loading). The two alternate run by run, in
alternating order, so that a busy moment of the machine falls on both
alike; each pair gives a ratio, and the least and the median of nine
pairs are printed (each side of a pair the best of three runs).
"""
import os
import pathlib
import statistics
import subprocess
import sys
import time

import halsim

PERIODS = 100_000
REPEAT = 10
RUNS = 9
ROOT = pathlib.Path(__file__).resolve().parents[2]
MACHINE = ROOT / "examples" / "machine.hal"
POWER_ON = ROOT / "examples" / "acts" / "power-on.hal"


def best(f, runs=RUNS):
    return min(f() for _ in range(runs))


def halsim_seconds(exe, runs=RUNS):
    """One halsim run that steps, less one that builds the machine only."""
    def run(periods):
        args = [exe, "-e", f"source {MACHINE}", "-e", f"source {POWER_ON}"] + ["-e", f"step {periods}"] * REPEAT
        start = time.perf_counter()
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.perf_counter() - start
    return (best(lambda: run(PERIODS), runs) - best(lambda: run(0), runs)) / REPEAT


def python_seconds(h, runs=RUNS):
    def run():
        start = time.perf_counter()
        for _ in range(REPEAT):
            h.step(PERIODS)
        return time.perf_counter() - start
    return best(run, runs) / REPEAT


def step1_overhead_ns(h, per_period_s):
    calls = 20_000

    def run():
        step = h.step
        start = time.perf_counter()
        for _ in range(calls):
            step(1)
        return time.perf_counter() - start
    return (best(run) / calls - per_period_s) * 1e9


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
    exe = str(build / "bin" / "halsim")
    with halsim.Host() as h:
        h.run(f"source {MACHINE}\nsource {POWER_ON}\n")
        h.step(1000)  # warm
        pys, hss = [], []
        for i in range(RUNS):
            if i % 2:
                pys.append(python_seconds(h, runs=3))
                hss.append(halsim_seconds(exe, runs=3))
            else:
                hss.append(halsim_seconds(exe, runs=3))
                pys.append(python_seconds(h, runs=3))
        py, hs = statistics.median(pys), statistics.median(hss)
        overhead = step1_overhead_ns(h, min(pys) / PERIODS)
    ratios = [p / q for p, q in zip(pys, hss)]
    print(f"h.step({PERIODS}) from Python: {py:.4f} s median ({py / PERIODS * 1e9:.0f} ns a period)")
    print(f"step {PERIODS} in halsim:      {hs:.4f} s median ({hs / PERIODS * 1e9:.0f} ns a period)")
    ratio = statistics.median(ratios)
    print(f"ratio Python/halsim: {min(ratios):.3f} / {ratio:.3f} (min / median of {RUNS} pairs; goal <= 1.05)")
    print(f"h.step(1) in a Python loop: {overhead:.0f} ns a call beyond the period itself")
    return 0 if ratio <= 1.05 else 1


if __name__ == "__main__":
    sys.exit(main())
