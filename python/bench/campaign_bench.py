"""The example campaign's speed, and what a Dask cluster costs a run.

    PYTHONPATH=build/python python3 python/bench/campaign_bench.py [BUILD_DIR]

Prints, min and median over three runs each, the runs alternated:
- the example campaign (examples/campaign/toolchange.campaign) on a worker
  per core, and on 2 workers held to 2 cores: its seconds to the matrix,
  runs per second;
- a shell loop that runs the campaign's replay scripts one by one with
  halsim (a sample of them: its runs per second), and the ratio;
- the same campaign on a Dask cluster of 2 workers (a dask-scheduler and
  two dask-worker processes on loopback) next to the local pool of 2: the
  cluster's overhead per run.
The matrix's time is the summary's: cells over its runs per second (the
recordings made afterwards are not in it).
"""
import os
import pathlib
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import halsim

ROOT = pathlib.Path(__file__).resolve().parents[2]
CAMPAIGN = ROOT / "examples" / "campaign" / "toolchange.campaign"
RUNS = 3
LOOP_SAMPLE = 60


def matrix_seconds(r):
    runs = int(re.search(r"campaign: (\d+) runs", r.summary).group(1))
    rate = int(re.search(r"\((\d+) runs/s", r.summary).group(1))
    return runs, runs / rate


def figures(name, seconds, runs):
    lo, med = min(seconds), statistics.median(seconds)
    print(f"{name}: {lo:.2f} s min, {med:.2f} s median ({runs / lo:.0f} runs/s at best)")
    return lo


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cluster(work):
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work)
    procs = [subprocess.Popen(["dask-scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"],
                              **quiet)]
    for _ in range(2):
        procs.append(subprocess.Popen(["dask-worker", address, "--nworkers", "1", "--nthreads", "1",
                                       "--no-dashboard", "--local-directory", str(work)], **quiet))
    from distributed import Client
    with Client(address, timeout=30) as c:
        c.wait_for_workers(2, timeout=60)
    return address, procs


def main():
    if len(sys.argv) > 1:
        os.environ["HALSIM"] = str((pathlib.Path(sys.argv[1]) / "bin" / "halsim").resolve())
    work = pathlib.Path(tempfile.mkdtemp(prefix="campaign-bench-"))
    try:
        cores = os.cpu_count()
        every, two = [], []
        last = None
        for k in range(RUNS):
            for workers, into in ((cores, every), (2, two)):
                out = work / f"w{workers}-{k}"
                # Two workers on two cores: the machine the goal names.
                all_cpus = os.sched_getaffinity(0)
                if workers == 2:
                    os.sched_setaffinity(0, sorted(all_cpus)[:2])
                try:
                    r = halsim.campaign(CAMPAIGN, out=out, workers=workers)
                finally:
                    os.sched_setaffinity(0, all_cpus)
                runs, s = matrix_seconds(r)
                into.append(s)
                last = r
        best_all = figures(f"campaign, {runs} runs, {cores} workers", every, runs)
        figures(f"campaign, {runs} runs, 2 workers on 2 cores", two, runs)

        scripts = sorted(last.out.glob("cells/cell-*.hal"))[:LOOP_SAMPLE]
        loop = []
        for _ in range(RUNS):
            t = time.perf_counter()
            for s in scripts:
                subprocess.run([halsim.program.program(), str(s)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=work)
            loop.append(time.perf_counter() - t)
        per_run = min(loop) / len(scripts)
        print(f"shell loop of {len(scripts)} replay scripts: {min(loop):.2f} s min, "
              f"{statistics.median(loop):.2f} s median ({1 / per_run:.0f} runs/s)")
        print(f"campaign on {cores} workers against the loop: {(runs / best_all) * per_run:.0f} times the runs a second")

        try:
            address, procs = cluster(work)
        except (ImportError, OSError) as e:
            print(f"no Dask cluster: {e}")
            return
        try:
            local, dask = [], []
            for k in range(RUNS):
                local.append(matrix_seconds(halsim.campaign(CAMPAIGN, out=work / f"l{k}", workers=2))[1])
                dask.append(matrix_seconds(halsim.campaign(CAMPAIGN, out=work / f"d{k}", scheduler=address))[1])
            lo_local = figures("local pool of 2", local, runs)
            lo_dask = figures("Dask cluster of 2 workers", dask, runs)
            print(f"the cluster's overhead: {(lo_dask - lo_local) / runs * 1000:.2f} ms a run "
                  f"({lo_dask / lo_local:.2f} times the local pool's time)")
        finally:
            for p in reversed(procs):
                p.terminate()
            for p in procs:
                p.wait(timeout=30)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
