#!/usr/bin/env python3
"""GET /api/status while slow usage reads are in flight, against a static file.

The server is `tovo-ai ui` with the fake app-server as its codex: every usage read waits for the
reader's 5 s time-out, and USAGE_READS client threads keep that many reads in flight the whole
time. Under that load, CLIENTS keep-alive clients (one process each) send GET /api/status as fast
as they can. The reference, measured in the same run with the same clients: nginx serving a small
static file (one worker process, as the server has one event thread) when nginx is installed
(Debian's nginx-light is enough), else the server's own UI root (a small static file served from
memory) at rest. Also measured: the server's UI root and /api/status at rest. Printed: requests
per second, p50 and p99 latency, and the ratio of each to the reference.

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
import socket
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


def client(port, target, headers, deadline, out):
    """One keep-alive connection sending `target` until the deadline; puts (count, latencies, bad)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    latencies, bad = [], 0
    while time.monotonic() < deadline:
        start = time.perf_counter()
        conn.request("GET", target, headers=headers)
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


def measure(port, target, headers=None):
    deadline = time.monotonic() + seconds
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(port, target, headers or {}, deadline, out))
             for _ in range(clients)]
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

    def __init__(self, port, headers):
        self.port, self.headers, self.stop, self.done = port, headers, threading.Event(), 0
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(USAGE_READS)]

    def run(self):
        while not self.stop.is_set():
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
            try:
                conn.request("GET", "/api/usage", headers=self.headers)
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work):
    """nginx serving work/static/index.html on a loopback port: (process, port), or None."""
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
    if not nginx:
        return None
    root = os.path.join(work, "nginx")
    os.makedirs(os.path.join(root, "static"))
    with open(os.path.join(root, "static", "index.html"), "w") as f:
        f.write("<!doctype html><title>Tovo</title>\n")
    port = free_port()
    temp = "".join(f"{kind}_temp_path {root}/{kind};\n" for kind in
                   ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  {temp}
  server {{
    listen 127.0.0.1:{port};
    root {root}/static;
  }}
}}
""")
    if os.geteuid() == 0:  # the workers would read the file as nobody, who cannot enter the folder
        os.chmod(work, 0o755)
    proc = subprocess.Popen([nginx, "-p", root, "-c", os.path.join(root, "nginx.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.terminate()
    proc.wait()
    return None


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
    nginx = None
    try:
        found = re.search(r"http://127\.0\.0\.1:(\d+)/\?key=(\w+)", server.stdout.readline())
        port, key = int(found.group(1)), found.group(2)
        owner = {"X-Tovo-Key": key}  # what the owner's page sends with every API request
        nginx = start_nginx(work)
        results = {}
        if nginx:
            reference_name = "nginx: GET of a static file (reference)"
            results[reference_name] = measure(nginx[1], "/")
            results["GET / at rest"] = measure(port, "/")
        else:
            reference_name = "GET / at rest (reference; no nginx)"
            results[reference_name] = measure(port, "/")
        results["GET /api/status at rest"] = measure(port, "/api/status", owner)
        with UsageLoad(port, owner) as load:
            time.sleep(1)  # every usage read has been sent
            results[f"GET /api/status, {USAGE_READS} usage reads in flight"] = measure(port, "/api/status", owner)
            reads = load.done
        reference = results[reference_name]["rps"]
        print(f"{clients} keep-alive clients, {seconds:g} s per run; usage reads answered during the "
              f"loaded run: {reads} (each waits for its 5 s time-out)")
        print(f"{'run':<48} {'req/s':>8} {'p50 ms':>8} {'p99 ms':>8} {'non-200':>8}  vs reference")
        for name, r in results.items():
            print(f"{name:<48} {r['rps']:>8.0f} {r['p50'] * 1000:>8.2f} {r['p99'] * 1000:>8.2f} "
                  f"{r['bad']:>8}  {r['rps'] / reference:.2f}x")
    finally:
        if nginx:
            nginx[0].terminate()
            nginx[0].wait()
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
