"""halsim's bridge to a Dask cluster, for ``campaign --scheduler``.

    python3 -m halsim.campaign_dask --scheduler tcp://HOST:PORT -- HALSIM_WORKER_ARGV...

speaks a campaign worker's lines (docs/campaign.md) on standard input and
output, and runs the cells on the cluster: each task runs the worker command
(the halsim program with --campaign-worker) on a batch of cells on one Dask
worker and gives back its result lines. The worker command's paths must
name the same files on every machine of the cluster.
"""
import argparse
import queue
import subprocess
import sys
import threading


def run_batch(argv, requests):
    """On a Dask worker: the worker command over these requests; its lines."""
    r = subprocess.run(argv, input="".join(line + "\n" for line in requests), capture_output=True, text=True)
    lines = r.stdout.splitlines()
    if not lines or not (lines[0].startswith("ready ") or lines[0].startswith("error ")):
        tail = r.stderr.strip().splitlines()[-1:] or [f"exit status {r.returncode}"]
        return ["error the worker command failed on a Dask worker: " + tail[0]]
    if lines[0].startswith("error ") or len(lines) - 1 == len(requests):
        return lines
    return lines + [f"error the worker command answered {len(lines) - 1} of {len(requests)} cells"]


def main():
    parser = argparse.ArgumentParser(prog="halsim.campaign_dask")
    parser.add_argument("--scheduler", required=True)
    parser.add_argument("--batch", type=int, default=16, help="cells a task runs")
    parser.add_argument("argv", nargs="+", help="the worker command")
    args = parser.parse_args()
    out = sys.stdout

    def say(line):
        out.write(line + "\n")
        out.flush()

    try:
        from distributed import Client
    except ImportError:
        say("error --scheduler needs Dask's distributed (Debian package python3-distributed)")
        return 2
    try:
        client = Client(args.scheduler, timeout=20)
    except (OSError, TimeoutError) as e:
        say(f"error cannot reach the Dask scheduler {args.scheduler}: {e}")
        return 2
    # The campaign checked once on the cluster before any cell runs.
    first = client.submit(run_batch, args.argv, [], pure=False).result()
    say(first[0])
    if not first[0].startswith("ready "):
        return 2

    lines = queue.Queue()

    def read():
        for line in sys.stdin:
            lines.put(line.strip())
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    pending, ended = set(), False
    while not (ended and not pending):
        batch = []
        try:
            # A batch as the requests come; no waiting for more than a moment.
            while len(batch) < args.batch:
                line = lines.get(timeout=0.02 if batch or pending else None)
                if line is None:
                    ended = True
                    break
                if line:
                    batch.append(line)
        except queue.Empty:
            pass
        if batch:
            pending.add(client.submit(run_batch, args.argv, batch, pure=False))
        for f in [f for f in pending if f.done()]:
            pending.discard(f)
            got = f.result()
            for line in got[1:] if got[0].startswith("ready ") else got:
                say(line)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
