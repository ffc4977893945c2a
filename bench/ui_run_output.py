#!/usr/bin/env python3
"""A run's output in the UI server: a late watcher of a long journal, and memory after long runs.

1. Late watcher. A paused job whose event journal is JOURNAL_MB of 2 KB lines; a fresh server is
   asked for the project's saved job (GET /api/project/resumable) and its event stream is read
   until the journal's newest line arrives. The reference, in the same run and from the same
   server, is GET of a static file of the same size from the page's folder. Printed: the median of
   RUNS of each, and the ratio.
2. Memory. The server's resident memory (VmRSS) when idle, then after three direct runs, one after
   the other, each printing LONG_LINES lines of 64 KiB (the stand-in child plays them) and ending.
   Printed: both figures and the ratio to idle.

Usage: bench/ui_run_output.py [build-dir] [runs]  (default build dir: build; 5 runs).
Needs the stand-in child (fakes/fake_ui_child), so build with the tests.
"""
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JOURNAL_MB = 12
LONG_LINES = 1300
LINE = 65536

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
exe = os.path.join(build, "bin", "tovo-ai")
fake = os.path.join(build, "fakes", "fake_ui_child")
for path in (exe, fake):
    if not os.access(path, os.X_OK):
        sys.exit(f"no executable at {path}; build the tree with its tests first")


def install_root(work):
    """bin/tovo-ai, the shipped catalog and schemas, and a page folder holding the reference file."""
    root = os.path.join(work, "install")
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(root, "ui"))
    shutil.copy(exe, os.path.join(root, "bin", "tovo-ai"))
    for shipped in ("catalog", "schemas"):
        os.symlink(os.path.join(ROOT, shipped), os.path.join(root, shipped))
    with open(os.path.join(root, "ui", "index.html"), "w") as f:
        f.write("<!doctype html><title>Tovo</title>")
    return root


class Server:
    def __init__(self, root, work, project, env):
        self.proc = subprocess.Popen([os.path.join(root, "bin", "tovo-ai"), "ui", "--port", "0", "--no-open",
                                      "--cwd", project], env=env, cwd=project, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        first = self.proc.stdout.readline().strip()
        found = re.search(r"127\.0\.0\.1:(\d+)/\?key=(\S+)", first)
        if not found:
            sys.exit("the UI server did not start: " + first)
        self.port, self.key = int(found.group(1)), found.group(2)
        self.headers = {"X-Tovo-Key": self.key}

    def get(self, target):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        conn.request("GET", target, headers=self.headers)
        response = conn.getresponse()
        body = response.read()
        conn.close()
        return response.status, body

    def post(self, target, body):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        conn.request("POST", target, body=json.dumps(body),
                     headers=dict(self.headers, **{"Content-Type": "application/json"}))
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response.status, data

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def read_until(port, key, target, needle):
    """Opens the event stream and reads until `needle` arrives; seconds taken."""
    start = time.perf_counter()
    sock = socket.create_connection(("127.0.0.1", port), timeout=120)
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Tovo-Key: {key}\r\n\r\n".encode())
    data = b""
    while needle not in data:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        data += chunk
        data = data[-(len(needle) + (1 << 20)):]
    sock.close()
    return time.perf_counter() - start


def late_watcher(root, work, env):
    project = os.path.join(work, "late")
    os.makedirs(os.path.join(project, ".fernwhisk", "runs"))
    run_id = "job-late"
    state = {"runId": run_id, "createdAt": "2026-01-01T00:00:00.000Z", "updatedAt": "2026-01-01T00:00:00.000Z",
             "status": "paused", "task": "Long job", "cwd": project, "provider": "codex",
             "workspaceKind": "existing", "nextIndex": 0,
             "executionStages": [{"name": "Build it", "productStageName": "Stage 1", "action": "edit"}],
             "completedProductStages": [], "pause": {"reason": "usage_limit", "message": "short"}}
    with open(os.path.join(project, ".fernwhisk", "runs", run_id + ".json"), "w") as f:
        json.dump(state, f)
    journal = os.path.join(project, ".fernwhisk", "runs", run_id + ".events.jsonl")
    with open(journal, "w") as f:
        written, i = 0, 0
        while written < JOURNAL_MB * 1000 * 1000:
            line = json.dumps({"kind": "line", "at": "2026-01-01T00:00:00.000Z", "stream": "stdout",
                               "line": "j" * 2000 + f" {i}", "id": str(uuid.uuid4())}, separators=(",", ":"))
            f.write(line + "\n")
            written += len(line) + 1
            i += 1
        f.write(json.dumps({"kind": "line", "at": "2026-01-01T00:00:00.000Z", "stream": "stdout",
                            "line": "the newest line", "id": str(uuid.uuid4())}, separators=(",", ":")) + "\n")
    size = os.path.getsize(journal)
    with open(os.path.join(root, "ui", "reference.bin"), "wb") as f:
        f.write(b"r" * size)

    watcher, reference = [], []
    for _ in range(runs):
        server = Server(root, work, project, env)
        try:
            start = time.perf_counter()
            status, body = server.get("/api/project/resumable?cwd=" + project)
            ui_run = json.loads(body)["run"]["uiRunId"]
            watcher.append(time.perf_counter() - start +
                           read_until(server.port, server.key, f"/api/run/{ui_run}/events", b"the newest line"))
            start = time.perf_counter()
            server.get("/reference.bin")
            reference.append(time.perf_counter() - start)
        finally:
            server.stop()
    w, r = statistics.median(watcher), statistics.median(reference)
    print(f"late watcher of a {size / 1e6:.1f} MB journal, newest line: {w * 1000:.1f} ms; "
          f"static file of the same size (reference): {r * 1000:.1f} ms; ratio {w / r:.2f}x")


def long_runs(root, work, env):
    project = os.path.join(work, "long")
    os.makedirs(project)
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        json.dump({"run": [{"flood": LONG_LINES, "size": LINE}, {"out": "done"}]}, f)
    server = Server(root, work, project, dict(env, TOVO_UI_CHILD_PROGRAM=fake, FAKE_UI_CHILD_SCRIPT=script))
    try:
        time.sleep(1)
        idle = server.rss_kb()
        for _ in range(3):
            status, body = server.post("/api/run", {"task": "print long lines"})
            ui_run = json.loads(body)["id"]
            while json.loads(server.get(f"/api/run/{ui_run}/status")[1])["status"] in ("starting", "running"):
                time.sleep(0.2)
        time.sleep(1)
        after = server.rss_kb()
    finally:
        server.stop()
    print(f"resident memory: idle {idle / 1024:.1f} MB; after three runs of {LONG_LINES} lines of 64 KiB "
          f"{after / 1024:.1f} MB; ratio {after / idle:.2f}x")


def main():
    work = tempfile.mkdtemp(prefix="tovo-bench-output-")
    env = dict(os.environ, HOME=work, FERNWHISK_HOME=os.path.join(work, ".fernwhisk"),
               FERNWHISK_DISABLE_CATALOG_NETWORK="1", FERNWHISK_CODEX_BIN=os.path.join(work, "no-codex"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    try:
        root = install_root(work)
        late_watcher(root, work, env)
        long_runs(root, work, env)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
