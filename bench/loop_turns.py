#!/usr/bin/python3
"""Tovo's own cost per agent turn in the execution loop.

1. Fake agent: `tovo-ai run` over a job of STEPS read steps played by the fake agent, against the
   same number of bare fake-agent turns started directly. Tovo's overhead per turn is the
   difference divided by the turns (the whole loop: routing, prompts, ledger, run-state saves,
   budget checks, completion), printed in milliseconds and as a ratio to one bare fake turn.
2. Real codex: one scout turn and one step turn through `tovo-ai run`, against the same two turns
   run bare with `codex exec` (a new thread, then a resume), both against the scripted model server
   on 127.0.0.1. Printed as the ratio Tovo / bare.

Usage: loop_turns.py [build-dir] [runs]   (default build dir: build; runs: 5)
A release build gives the representative figures:
  scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release   (the fake agent comes with the tests)
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STEPS = 20


def git(cwd, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="bench@example.test",
               GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="bench@example.test",
               GIT_AUTHOR_DATE="2026-01-01T00:00:00Z", GIT_COMMITTER_DATE="2026-01-01T00:00:00Z")
    subprocess.run(["git", *args], cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL)


def make_repo(path):
    os.makedirs(path)
    git(path, "init", "-q", "-b", "main")
    with open(os.path.join(path, "notes.txt"), "w") as f:
        f.write("notes\n")
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", "initial")


def stage_output(summary):
    return {"status": "completed", "summary": summary, "changedFiles": [], "tests": [], "failureKind": "none",
            "failureReason": "", "adversarialChecks": [], "counterexamplesFound": [], "repairsApplied": [],
            "regressionTestsAdded": [], "residualRisks": [], "nextComplexity": 20, "deliverable": "",
            "artifacts": []}


def scout_output(steps):
    stages = [{"name": "Read part %d" % (i + 1), "goal": "Read notes.txt", "action": "read"} for i in range(steps)]
    return {"summary": "Read the notes", "complexity": 20, "risk": 10, "ambiguity": 10, "scope": 10,
            "requiresDeepReasoning": False, "stages": stages, "successCriteria": []}


def fake_turn(thread, total, message):
    lines = [{"type": "thread.started", "thread_id": thread}, {"type": "turn.started"},
             {"type": "turn.completed", "usage": {"input_tokens": total, "cached_input_tokens": 0,
                                                  "output_tokens": total // 10}}]
    return {"stdout": lines, "lastMessage": json.dumps(message)}


def timed(argv, **kwargs):
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv[:3]), done.stderr.decode(errors="replace")[-2000:]))
    return elapsed


def bench_fake(build, runs, work):
    tovo = os.path.join(build, "bin", "tovo-ai")
    fake = os.path.join(build, "fakes", "fake_agent")
    turns = [fake_turn("thread-b", 1000, scout_output(STEPS))]
    turns += [fake_turn("thread-b", 1000 * (i + 2), stage_output("read %d" % i)) for i in range(STEPS)]
    tovo_times, bare_times = [], []
    for run in range(runs):
        folder = os.path.join(work, "fake-%d" % run)
        project = os.path.join(folder, "project")
        make_repo(project)
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"turns": turns}, f)
        env = dict(os.environ, FAKE_AGENT_SCENARIO=scenario, FERNWHISK_CODEX_BIN=fake,
                   FERNWHISK_DISABLE_CATALOG_NETWORK="1", FERNWHISK_HOME=os.path.join(folder, "user"),
                   HOME=folder, CODEX_HOME=os.path.join(folder, "codex-home"))
        tovo_times.append(timed([tovo, "run", "--cwd", project, "Read", "the", "notes"], env=env))
        # The same turns started bare, with the arguments of a real step turn.
        os.remove(scenario + ".count")
        out = os.path.join(folder, "last.txt")
        start = time.perf_counter()
        for i in range(STEPS + 1):
            argv = [fake, "exec", "--json", "--model", "gpt-6-luna", "--sandbox", "read-only", "-C", project,
                    "--output-last-message", out]
            if i:
                argv += ["resume", "thread-b"]
            subprocess.run(argv + ["prompt"], env=env, cwd=project, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, check=True)
        bare_times.append(time.perf_counter() - start)
    tovo_s = statistics.median(tovo_times)
    bare_s = statistics.median(bare_times)
    per_turn_bare = bare_s / (STEPS + 1)
    overhead = (tovo_s - bare_s) / (STEPS + 1)
    print("Fake agent, %d turns per job, median of %d runs:" % (STEPS + 1, runs))
    print("  bare fake turn:            %7.2f ms" % (per_turn_bare * 1000))
    print("  Tovo overhead per turn:    %7.2f ms  (%.1fx a bare fake turn)" %
          (overhead * 1000, overhead / per_turn_bare))


def bench_codex(build, runs, work):
    codex = os.path.join(ROOT, "tests/tools/node_modules/@openai/codex-linux-x64/vendor/"
                         "x86_64-unknown-linux-musl/bin/codex")
    if not os.path.exists(codex):
        print("Real codex: not installed (tests/tools/install-agents.sh), skipped")
        return
    tovo = os.path.join(build, "bin", "tovo-ai")
    replies = [{"when": "Tovo is executing", "text": json.dumps(stage_output("read")), "repeat": True},
               {"when": "planning stage for Tovo", "text": json.dumps(scout_output(1)), "repeat": True}]
    server_dir = os.path.join(work, "server")
    os.makedirs(server_dir)
    with open(os.path.join(server_dir, "script.json"), "w") as f:
        json.dump({"replies": replies}, f)
    port_file = os.path.join(server_dir, "port")
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests/tools/model_server.py"),
                               "--script", os.path.join(server_dir, "script.json"),
                               "--log", os.path.join(server_dir, "requests.jsonl"), "--port-file", port_file,
                               "--max-requests", "1000", "--lifetime", "600"],
                              stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            if os.path.exists(port_file):
                break
            time.sleep(0.02)
        port = open(port_file).read().strip()
        tovo_times, bare_times = [], []
        for run in range(runs):
            folder = os.path.join(work, "codex-%d" % run)
            project = os.path.join(folder, "project")
            make_repo(project)
            home = os.path.join(folder, "codex-home")
            os.makedirs(home)
            with open(os.path.join(home, "config.toml"), "w") as f:
                f.write('model_provider = "mock"\napproval_policy = "never"\n[analytics]\nenabled = false\n'
                        '[features]\nplugins = false\nunbounded_connection_retries = false\n'
                        '[model_providers.mock]\nname = "mock"\nbase_url = "http://127.0.0.1:%s/v1"\n'
                        'request_max_retries = 0\nstream_max_retries = 0\n' % port)
            env = dict(os.environ, CODEX_HOME=home, OPENAI_API_KEY="sk-bench", FERNWHISK_CODEX_BIN=codex,
                       FERNWHISK_DISABLE_CATALOG_NETWORK="1", FERNWHISK_HOME=os.path.join(folder, "user"),
                       HOME=folder, NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost",
                       HTTPS_PROXY="http://127.0.0.1:9", HTTP_PROXY="http://127.0.0.1:9")
            tovo_times.append(timed([tovo, "run", "--cwd", project, "Read", "the", "notes"], env=env,
                                    stdin=subprocess.DEVNULL))
            out = os.path.join(folder, "last.txt")
            base = [codex, "exec", "--json", "--color", "never", "--model", "gpt-6-luna", "--sandbox", "read-only",
                    "-C", project, "--output-last-message", out]
            start = time.perf_counter()
            first = subprocess.run(base + ["planning stage for Tovo: plan the notes"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   check=True)
            thread = next(json.loads(l)["thread_id"] for l in first.stdout.decode().splitlines()
                          if l.startswith("{") and json.loads(l).get("type") == "thread.started")
            subprocess.run(base + ["resume", thread, "Tovo is executing step 1"], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=True)
            bare_times.append(time.perf_counter() - start)
        tovo_s = statistics.median(tovo_times)
        bare_s = statistics.median(bare_times)
        print("Real codex, scout + one step turn, median of %d runs:" % runs)
        print("  bare codex turns:  %7.1f ms" % (bare_s * 1000))
        print("  through Tovo:      %7.1f ms  (ratio %.2f)" % (tovo_s * 1000, tovo_s / bare_s))
    finally:
        server.terminate()
        server.wait()


def main():
    build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    # Outside /tmp: codex's sandbox helper misbehaves there.
    work = tempfile.mkdtemp(prefix="loop-bench-", dir=build)
    try:
        bench_fake(build, runs, work)
        bench_codex(build, runs, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
