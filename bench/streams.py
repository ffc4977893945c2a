#!/usr/bin/env python3
"""Agent event streams: parsing throughput and peak memory against `jq -c .`, and the peak memory
of a whole turn against the size of its stream.

A generated codex JSONL stream (default 200 MB: reasoning and message items, and command
executions with large outputs, like a long test-heavy turn) is read three ways in one run:

  jq      `jq -c .` reading the stream from a pipe, output discarded (the reference);
  parse   one agent turn of `tovo-ai doctor --probe-models`, whose codex is a script printing the
          stream: the same pipe, our event reader, the provider result;
  turn    the same turn, measured for its peak memory against the stream's size.

Usage: bench/streams.py [path/to/tovo-ai] [megabytes]
Build first: scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DTOVO_TESTS=OFF
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
exe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build-release", "bin", "tovo-ai")
megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 200
if not os.access(exe, os.X_OK):
    sys.exit(f"no executable at {exe}; build one with scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release")
if not shutil.which("jq"):
    sys.exit("jq is needed as the reference (apt-get install jq)")

work = tempfile.mkdtemp(prefix="tovo-bench-streams-")
stream_path = os.path.join(work, "stream.jsonl")


def generate(path, target_bytes):
    """A codex `exec --json` stream of about target_bytes."""
    line_of_output = "tests/test_module.py::test_case PASSED  [ 42%] caf\u00e9 \u2014 ok\n"
    big_output = line_of_output * 1500  # about 100 KB of command output
    with open(path, "w", encoding="utf-8") as f:
        written = 0

        def emit(event):
            nonlocal written
            line = json.dumps(event, ensure_ascii=False) + "\n"
            f.write(line)
            written += len(line.encode("utf-8"))

        emit({"type": "thread.started", "thread_id": "0199a213-81c0-7800-8aa1-bbab2a035a53"})
        emit({"type": "turn.started"})
        n = 0
        while written < target_bytes:
            n += 1
            emit({"type": "item.completed", "item": {"id": f"item_{n}a", "type": "reasoning",
                                                     "text": "**Checking the tests** " * 20}})
            emit({"type": "item.started", "item": {"id": f"item_{n}b", "type": "command_execution",
                                                   "command": "bash -lc 'pytest -q'", "aggregated_output": "",
                                                   "exit_code": None, "status": "in_progress"}})
            emit({"type": "item.completed", "item": {"id": f"item_{n}b", "type": "command_execution",
                                                     "command": "bash -lc 'pytest -q'",
                                                     "aggregated_output": big_output + f"FERNWHISK_CHECK:c{n}:PASS\n",
                                                     "exit_code": 0, "status": "completed"}})
            emit({"type": "item.completed", "item": {"id": f"item_{n}c", "type": "agent_message",
                                                     "text": "Ran the suite again; all green."}})
        emit({"type": "turn.completed", "usage": {"input_tokens": 1200000, "cached_input_tokens": 900000,
                                                  "output_tokens": 40000}})
    return written


def measure(argv, env=None, shell=False):
    """Wall seconds and peak resident kilobytes of a command (GNU time)."""
    start = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + (["sh", "-c", argv] if shell else argv), env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    peak = int(re.findall(r"^(\d+)\s*$", r.stderr, re.M)[-1])
    return elapsed, peak


size = generate(stream_path, megabytes * 1000 * 1000)

# A codex stand-in: answers the doctor's checks and prints the stream for the turn.
codex = os.path.join(work, "codex")
with open(codex, "w") as f:
    f.write("#!/bin/sh\n"
            "case \"$1\" in\n"
            "  --version) echo 'codex-cli 0.0.0-bench'; exit 0 ;;\n"
            "  login) echo 'Logged in'; exit 0 ;;\n"
            "esac\n"
            f"exec cat '{stream_path}'\n")
os.chmod(codex, 0o755)
home = os.path.join(work, "home")
os.makedirs(home)
env = dict(os.environ, HOME=home, FERNWHISK_HOME=os.path.join(home, ".fernwhisk"),
           FERNWHISK_DISABLE_CATALOG_NETWORK="1", FERNWHISK_CODEX_BIN=codex,
           # every tier on one model: one probe, that is one turn
           FERNWHISK_MODEL_CHEAP="gpt-6-luna", FERNWHISK_MODEL_ROUTINE="gpt-6-luna",
           FERNWHISK_MODEL_STRONG="gpt-6-luna", FERNWHISK_MODEL_MAX="gpt-6-luna")
turn = [exe, "doctor", "--probe-models", "--cwd", work]

runs = 3
jq_samples, turn_samples = [], []
for _ in range(runs):
    jq_samples.append(measure(f"cat '{stream_path}' | jq -c . > /dev/null", shell=True))
    turn_samples.append(measure(turn, env=env))

jq_time = min(s[0] for s in jq_samples)
jq_peak = max(s[1] for s in jq_samples)
turn_time = min(s[0] for s in turn_samples)
turn_peak = max(s[1] for s in turn_samples)
mb = size / 1e6
print(f"stream: {mb:.0f} MB, {runs} runs each, best time, highest peak")
print(f"{'reader':<24} {'seconds':>8} {'MB/s':>8} {'peak MB':>9}")
print(f"{'jq -c . (reference)':<24} {jq_time:>8.2f} {mb / jq_time:>8.1f} {jq_peak / 1024:>9.1f}")
print(f"{'tovo-ai turn':<24} {turn_time:>8.2f} {mb / turn_time:>8.1f} {turn_peak / 1024:>9.1f}")
print(f"throughput: {jq_time / turn_time:.2f}x jq's")
print(f"peak memory: {turn_peak / jq_peak:.2f}x jq's; turn peak / stream size: {turn_peak * 1024 / size:.3f}")
shutil.rmtree(work, ignore_errors=True)
