#!/usr/bin/env python3
"""Prints how long `tallyfox --fleet` takes, and its peak memory, over a large synthetic fleet:
RUNS saved full runs (default 10000) of 8 rounds in GROUPS groups of one CPU model each
(default 100), every tenth machine of a group 6 % slower, written to a folder under /var/tmp
that is removed afterwards. The figures to hold: under 2 s and under 200 MiB for the defaults.
  tools/fleet-bench.py build/release/tallyfox [RUNS] [GROUPS]"""
import collections
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures", "streams"))
from make_streams import full  # noqa: E402


def judgements(text):
    """How many machines got each judgement, from the --json report."""
    try:
        fleet = json.loads(text)
    except ValueError:
        return "not JSON"
    counts = collections.Counter(m["judgement"] for g in fleet["groups"] for m in g["machines"])
    return ", ".join(f"{n} {j}" for j, n in counts.most_common())


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    groups = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    rng = random.Random(7)
    folder = tempfile.mkdtemp(prefix="tfx-fleet-bench-", dir="/var/tmp")
    try:
        t0 = time.monotonic()
        for i in range(runs):
            g = i % groups
            scale = 0.94 if (i // groups) % 10 == 9 else 1.0
            a = [round(1000 * scale * rng.gauss(1, 0.01), 1) for _ in range(8)]
            b = [round(400 * scale * rng.gauss(1, 0.01), 1) for _ in range(8)]
            facts = {"host": f"node-{i}", "started_utc": "2026-12-12T10:00:00Z", "kernel": "6.1.0-28-amd64",
                     "governor": "performance", "boost": 1, "smt": 1, "microcode": "0xa0011d5",
                     "hypervisor": "", "mem_total_kb": 65843212}
            with open(os.path.join(folder, f"node-{i}.ndjson"), "w", encoding="utf-8") as f:
                f.write(full(a, b, model=f"Bench CPU {g}", extra=facts))
        size = sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))
        print(f"wrote {runs} runs in {groups} groups ({size / 2**20:.1f} MiB) in {time.monotonic() - t0:.1f} s")
        for args in ([], ["--json"]):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.monotonic()
            done = subprocess.run([binary, "--fleet", folder, *args], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, check=False)
            wall = time.monotonic() - t0
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
            text = done.stdout.decode("utf-8", "replace")
            head = text.splitlines()[:1] if not args else [judgements(text)]
            print(f"--fleet {' '.join(args) or '(text)'}: status {done.returncode}, {wall:.2f} s wall, "
                  f"{cpu:.2f} s CPU, peak RSS {after.ru_maxrss / 1024:.1f} MiB, "
                  f"{len(done.stdout) / 1024:.0f} KiB out; {head[0] if head else ''}")
            if done.stderr:
                print("  stderr:", done.stderr.decode("utf-8", "replace").splitlines()[:3])
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
