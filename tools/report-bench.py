#!/usr/bin/env python3
"""Prints how long `tallyfox --report` takes, and how large the page is: for one run of 32 rounds
of nine subtests and for a fleet of 1,000 runs in 10 groups, written to a folder under /var/tmp
that is removed afterwards. The figures to hold: under 100 ms and 300 KB for the run, under 1 s and
2 MB for the fleet.
  tools/report-bench.py build/release/tallyfox"""
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import json

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures", "streams"))
from make_streams import full  # noqa: E402


NINE = {"int_scalar": ["int_scalar", "fp_scalar", "branch", "ptr_chase", "vec_f32"],
        "sha256": ["sha256", "crc32c", "lz4", "aes128ctr"]}


def nine_subtests(stream):
    """The stream of two subtests with each subtest line repeated under the nine subtests' names."""
    out = []
    for line in stream.splitlines():
        e = json.loads(line)
        if e["event"] == "subtest":
            out += [json.dumps({**e, "name": n}) for n in NINE[e["name"]]]
        elif e["event"] == "result":
            e["subtests"] = [{**r, "name": n} for r in e["subtests"] for n in NINE[r["name"]]]
            out.append(json.dumps(e))
        else:
            out.append(line)
    return "\n".join(out) + "\n"


def measure(binary, args, out):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    done = subprocess.run([binary, "--report", *args, "-o", out], stderr=subprocess.PIPE, check=False)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    size = os.path.getsize(out) if os.path.exists(out) else 0
    return done.returncode, wall, cpu, size


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    rng = random.Random(7)
    folder = tempfile.mkdtemp(prefix="tfx-report-bench-", dir="/var/tmp")
    try:
        a = [round(1000 * rng.gauss(1, 0.01), 1) for _ in range(32)]
        b = [round(400 * rng.gauss(1, 0.01), 1) for _ in range(32)]
        run = os.path.join(folder, "run.ndjson")
        with open(run, "w", encoding="utf-8") as f:
            f.write(nine_subtests(full(a, b)))
        fleet = os.path.join(folder, "fleet")
        os.mkdir(fleet)
        for i in range(1000):
            a = [round(1000 * rng.gauss(1, 0.01), 1) for _ in range(8)]
            b = [round(400 * rng.gauss(1, 0.01), 1) for _ in range(8)]
            with open(os.path.join(fleet, f"node-{i}.ndjson"), "w", encoding="utf-8") as f:
                f.write(full(a, b, model=f"Bench CPU {i % 10}", extra={"host": f"node-{i}"}))
        for name, args in (("one run of 32 rounds", [run]), ("a fleet of 1,000 runs", [fleet])):
            status, wall, cpu, size = measure(binary, args, os.path.join(folder, "page.html"))
            print(f"{name}: status {status}, {wall * 1000:.0f} ms wall, {cpu * 1000:.0f} ms CPU, page {size / 1024:.0f} KiB")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
