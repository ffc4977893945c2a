#!/usr/bin/env python3
"""Start-up time of tovo-ai against `node -e 0`, the runtime floor of a script-based CLI.

Runs each command many times, interleaved, and prints the medians and the ratios measured in
this same run. Usage: bench/startup.py [path/to/tovo-ai] [runs]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
exe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build-release", "bin", "tovo-ai")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 40
if not os.access(exe, os.X_OK):
    sys.exit(f"no executable at {exe}; build one with scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release")

home = tempfile.mkdtemp(prefix="tovo-bench-")
env = dict(os.environ, FERNWHISK_HOME=home, FERNWHISK_DISABLE_CATALOG_NETWORK="1")
commands = {
    "node -e 0": ["node", "-e", "0"],
    "tovo-ai help": [exe, "help"],
    "tovo-ai plan": [exe, "plan", "Investigate the race condition in the cache layer without breaking the public API"],
}
samples = {name: [] for name in commands}
for _ in range(runs):
    for name, argv in commands.items():
        start = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        samples[name].append((time.perf_counter() - start) * 1000)

reference = statistics.median(samples["node -e 0"])
print(f"{'command':<16} {'median ms':>10} {'min ms':>8}  vs node -e 0")
for name, values in samples.items():
    med = statistics.median(values)
    print(f"{name:<16} {med:>10.2f} {min(values):>8.2f}  {reference / med:6.1f}x faster" if name != "node -e 0"
          else f"{name:<16} {med:>10.2f} {min(values):>8.2f}  (reference)")
