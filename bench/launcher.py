#!/usr/bin/env python3
"""Second launch of the desktop launcher (a UI server of its version already answers) against
running `xdg-open` alone, the floor of any launcher that opens the browser on Linux.

A stand-in status server on 127.0.0.1 plays the running UI server and a stub BROWSER stands in
for the browser, so nothing real is opened. Runs both many times, interleaved, and prints the
medians and their ratio measured in this same run.

Usage: bench/launcher.py [path/to/tovo] [runs]
Build first: scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DTOVO_TESTS=OFF
"""
import http.server
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
exe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build-release", "bin", "tovo")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 40
if not os.access(exe, os.X_OK):
    sys.exit(f"no launcher at {exe}; build one with scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release")
opener = shutil.which("xdg-open")
if not opener:
    sys.exit("xdg-open is not installed (Debian package xdg-utils)")
with open(os.path.join(here, "..", "CMakeLists.txt")) as f:
    version = re.search(r'project\(tovo VERSION ([0-9.]+)', f.read()).group(1)


class Status(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"version": version, "providers": {}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Status)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_address[1]

home = tempfile.mkdtemp(prefix="tovo-bench-")
opened = os.path.join(home, "opened.txt")
browser = os.path.join(home, "browser")
with open(browser, "w") as f:
    f.write(f"#!/bin/sh\necho \"$1\" >> '{opened}'\n")
os.chmod(browser, 0o755)
env = {
    "HOME": home,
    "PATH": "/usr/local/bin:/usr/bin:/bin",
    "XDG_DATA_HOME": os.path.join(home, "data"),
    "XDG_STATE_HOME": os.path.join(home, "state"),
    "TOVO_LAUNCHER_PORT": str(port),
    "BROWSER": browser,
}
url = f"http://127.0.0.1:{port}"


def opened_count():
    try:
        with open(opened) as f:
            return len(f.read().splitlines())
    except FileNotFoundError:
        return 0


def timed(argv):
    """Runs argv to its end; milliseconds. Then waits (untimed) until the browser stub ran."""
    before = opened_count()
    start = time.perf_counter()
    subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    elapsed = (time.perf_counter() - start) * 1000
    deadline = time.time() + 10
    while opened_count() == before and time.time() < deadline:
        time.sleep(0.002)
    if opened_count() == before:
        sys.exit(f"{argv[0]} never opened the browser")
    return elapsed


timed([exe])  # first launch: unpacks the payload, then finds the server
samples = {"xdg-open alone": [], "launcher, second launch": []}
for _ in range(runs):
    samples["xdg-open alone"].append(timed([opener, url]))
    samples["launcher, second launch"].append(timed([exe]))
server.shutdown()
shutil.rmtree(home, ignore_errors=True)

reference = statistics.median(samples["xdg-open alone"])
print(f"{'command':<24} {'median ms':>10} {'min ms':>8}  vs xdg-open alone")
for name, values in samples.items():
    med = statistics.median(values)
    ratio = "(reference)" if name == "xdg-open alone" else f"{med / reference:.2f}x the time ({reference / med:.1f}x faster)"
    print(f"{name:<24} {med:>10.2f} {min(values):>8.2f}  {ratio}")
