#!/usr/bin/env python3
"""The local UI server under load and at rest, against references measured in the same run.

- Throughput: `wrk` against GET /api/status and GET of a static UI file on `tovo-ai ui`, and
  against nginx (one worker, like the server's one event thread) serving the same file on
  loopback. Prints requests per second, latency and the ratios to nginx.
- Idle memory: resident memory of the idle server against an idle
  `node -e "setInterval(()=>{},1000)"`.

Usage: bench/ui_server.py [path/to/tovo-ai] [seconds per run] [connections]
Needs: wrk, nginx, node (apt-get install wrk nginx nodejs). Build first:
  scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DTOVO_TESTS=OFF
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
exe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build-release", "bin", "tovo-ai")
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
connections = int(sys.argv[3]) if len(sys.argv) > 3 else 32
for tool in ("wrk", "nginx", "node"):
    if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
        sys.exit(f"{tool} is needed: apt-get install wrk nginx nodejs")
if not os.access(exe, os.X_OK):
    sys.exit(f"no executable at {exe}; build one with scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release")

exe = os.path.realpath(exe)
ui_dir = os.path.join(os.path.dirname(os.path.dirname(exe)), "ui")
static = "app.js" if os.path.exists(os.path.join(ui_dir, "app.js")) else "index.html"
if not os.path.exists(os.path.join(ui_dir, static)):
    sys.exit(f"no UI files in {ui_dir}")
work = tempfile.mkdtemp(prefix="tovo-bench-ui-")
env = dict(os.environ, HOME=work, FERNWHISK_HOME=os.path.join(work, ".fernwhisk"),
           FERNWHISK_DISABLE_CATALOG_NETWORK="1")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def wait_listening(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def wrk(url, headers=()):
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency",
                          *[arg for h in headers for arg in ("-H", h)], url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"50%\s+([\d.]+\w+)", out).group(1)
    p99 = re.search(r"99%\s+([\d.]+\w+)", out).group(1)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p50, p99, int(errors.group(1)) if errors else 0


tovo = subprocess.Popen([exe, "ui", "--port", "0", "--no-open", "--cwd", work], env=env, cwd=work,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
# The address carries the user's secret, which the API wants in a header from programs.
start = re.search(r":(\d+)/\?key=([0-9a-f]+)$", tovo.stdout.readline().strip())
tovo_port, secret = int(start.group(1)), start.group(2)
node = subprocess.Popen(["node", "-e", "setInterval(()=>{},1000)"])
nginx_port = free_port()
conf = os.path.join(work, "nginx.conf")
with open(conf, "w") as f:
    f.write(f"""worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  types {{ text/javascript js; text/html html; }}
  server {{
    listen 127.0.0.1:{nginx_port};
    root {ui_dir};
    add_header cache-control no-store;
  }}
}}
""")
nginx = subprocess.Popen(["nginx", "-p", work, "-c", conf], stderr=subprocess.DEVNULL)
try:
    wait_listening(nginx_port)
    time.sleep(2)  # let both settle before the idle reading
    idle_tovo, idle_node = rss_kb(tovo.pid), rss_kb(node.pid)

    results = {
        f"nginx GET /{static}": wrk(f"http://127.0.0.1:{nginx_port}/{static}"),
        f"tovo GET /{static}": wrk(f"http://127.0.0.1:{tovo_port}/{static}"),
        "tovo GET /api/status": wrk(f"http://127.0.0.1:{tovo_port}/api/status", [f"X-Tovo-Key: {secret}"]),
    }
    after_tovo = rss_kb(tovo.pid)
    reference = results[f"nginx GET /{static}"][0]
    print(f"wrk -t2 -c{connections} -d{seconds}s, static file {static} "
          f"({os.path.getsize(os.path.join(ui_dir, static))} bytes)")
    print(f"{'target':<24} {'req/s':>10} {'p50':>9} {'p99':>9} {'errors':>7}  vs nginx static")
    for name, (rps, p50, p99, errors) in results.items():
        ratio = "(reference)" if name.startswith("nginx") else f"{rps / reference:.2f}x"
        print(f"{name:<24} {rps:>10.0f} {p50:>9} {p99:>9} {errors:>7}  {ratio}")
    print()
    print(f"idle resident memory: tovo-ai ui {idle_tovo / 1024:.1f} MiB, "
          f"node setInterval {idle_node / 1024:.1f} MiB, ratio {idle_tovo / idle_node:.2f}x "
          f"(tovo after the load runs: {after_tovo / 1024:.1f} MiB)")
finally:
    for p in (tovo, node, nginx):
        p.terminate()
    for p in (tovo, node, nginx):
        p.wait()
    shutil.rmtree(work, ignore_errors=True)
