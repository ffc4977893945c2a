#!/usr/bin/env python3
"""GET /api/status while slow usage reads are in flight, against the same server at rest.

The server is `tovo-ai ui` with the fake app-server as its codex: every usage read waits for the
reader's 5 s time-out, and USAGE_READS client threads keep that many reads in flight the whole
time. Under that load, CLIENTS keep-alive clients (one process each) send GET /api/status as fast
as they can. The reference is measured in the same run with the same clients against the same
server with no usage reads in flight: GET of the UI root (a small static file served from memory)
and GET /api/status. Printed: requests per second, p50 and p99 latency, and the ratio of each to
the static-file reference.

The clients are Python, so the reference is bounded by them as much as by the server; both sides
of each ratio share that bound.

Usage: bench/ui_slow_lanes.py [build-dir] [seconds per run] [clients]
  (default build dir: build; 10 s; 4 clients). Needs the fake app-server, so build with the tests.
"""
import http.client
import multiprocessing
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USAGE_READS = 12

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
clients = int(sys.argv[3]) if len(sys.argv) > 3 else 4
exe = os.path.join(build, "bin", "tovo-ai")
fake = os.path.join(build, "fakes", "fake_app_server")
for path in (exe, fake):
    if not os.access(path, os.X_OK):
        sys.exit(f"no executable at {path}; build the tree with its tests first")


def client(port, target, deadline, out):
    """One keep-alive connection sending `target` until the deadline; puts (count, latencies, bad)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    latencies, bad = [], 0
    while time.monotonic() < deadline:
        start = time.perf_counter()
        conn.request("GET", target)
        response = conn.getresponse()
        response.read()
        latencies.append(time.perf_counter() - start)
        if response.status != 200:
            bad += 1
        if response.getheader("connection", "").lower() == "close":
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.close()
    out.put((len(latencies), latencies, bad))


def measure(port, target):
    deadline = time.monotonic() + seconds
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(port, target, deadline, out)) for _ in range(clients)]
    for p in procs:
        p.start()
    results = [out.get() for _ in procs]
    for p in procs:
        p.join()
    latencies = sorted(l for _, ls, _ in results for l in ls)
    count = sum(n for n, _, _ in results)
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] if latencies else float("nan")
    return {"rps": count / seconds, "p50": statistics.median(latencies) if latencies else float("nan"),
            "p99": p99, "bad": sum(b for _, _, b in results), "count": count}


class UsageLoad:
    """USAGE_READS threads, each sending GET /api/usage again as soon as its answer arrives."""

    def __init__(self, port):
        self.port, self.stop, self.done = port, threading.Event(), 0
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(USAGE_READS)]

    def run(self):
        while not self.stop.is_set():
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
            try:
                conn.request("GET", "/api/usage")
                conn.getresponse().read()
                self.done += 1
            except (OSError, http.client.HTTPException):
                pass  # the server is being stopped at the end of the run
            finally:
                conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()


def main():
    work = tempfile.mkdtemp(prefix="tovo-bench-lanes-")
    with open(os.path.join(work, "answer.json"), "w") as f:
        f.write('{"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":20,"windowDurationMins":300}}},'
                '"ordinaryUsageAllowed":true}')
    env = dict(os.environ, HOME=work, FERNWHISK_HOME=os.path.join(work, ".fernwhisk"),
               FERNWHISK_DISABLE_CATALOG_NETWORK="1", FERNWHISK_CODEX_BIN=fake,
               FAKE_APP_SERVER_ANSWER=os.path.join(work, "answer.json"),
               FAKE_APP_SERVER_HOLD=os.path.join(work, "never"))
    server = subprocess.Popen([exe, "ui", "--port", "0", "--no-open", "--cwd", work], env=env, cwd=work,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(re.search(r":(\d+)$", server.stdout.readline().strip()).group(1))
        results = {"GET / at rest (reference)": measure(port, "/"),
                   "GET /api/status at rest": measure(port, "/api/status")}
        with UsageLoad(port) as load:
            time.sleep(1)  # every usage read has been sent
            results[f"GET /api/status, {USAGE_READS} usage reads in flight"] = measure(port, "/api/status")
            reads = load.done
        reference = results["GET / at rest (reference)"]["rps"]
        print(f"{clients} keep-alive clients, {seconds:g} s per run; usage reads answered during the "
              f"loaded run: {reads} (each waits for its 5 s time-out)")
        print(f"{'run':<46} {'req/s':>8} {'p50 ms':>8} {'p99 ms':>8} {'non-200':>8}  vs reference")
        for name, r in results.items():
            print(f"{name:<46} {r['rps']:>8.0f} {r['p50'] * 1000:>8.2f} {r['p99'] * 1000:>8.2f} "
                  f"{r['bad']:>8}  {r['rps'] / reference:.2f}x")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
