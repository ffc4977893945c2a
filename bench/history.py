#!/usr/bin/env python3
"""`tovo-ai history` over a large generated ledger against `jq -c 'select(.kind=="run")'`.

Both read the same JSON Lines file once; jq is the reference for "parse every line and pick
some". Prints the medians, the time ratio and the peak memory (maximum resident set size) of
each. Usage: bench/history.py [path/to/tovo-ai] [lines] [runs]
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
exe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build-release", "bin", "tovo-ai")
lines_wanted = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
if not os.access(exe, os.X_OK):
    sys.exit(f"no executable at {exe}; build one with scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release")
if not shutil.which("jq"):
    sys.exit("jq is not installed (apt-get install jq)")

USAGE = {"provider": "codex", "source": "codex-app-server", "checkedAt": "2026-12-15T08:20:03.123Z",
         "available": True, "planType": "pro", "ordinaryUsageAllowed": True,
         "windows": [{"slot": "primary", "label": "5-hour", "durationMinutes": 300, "usedPercent": 22,
                      "remainingPercent": 78, "resetsAt": "2026-12-15T12:00:00.000Z",
                      "resetAfterSeconds": 13000},
                     {"slot": "secondary", "label": "Weekly", "durationMinutes": 10080, "usedPercent": 40,
                      "remainingPercent": 60, "resetsAt": "2026-12-20T00:00:00.000Z",
                      "resetAfterSeconds": 400000}],
         "limitingWindow": None, "credits": None, "spendControl": None, "resetCredits": None,
         "rateLimitReachedType": None, "rawLimitId": "codex", "accountId": None}
ROUTES = [("gpt-6-luna", "low"), ("gpt-6-luna", "medium"), ("gpt-6-luna", "high"), ("gpt-6.1-sol", "medium"),
          ("gpt-6.1-sol", "high")]


def run_entries(rng, run_id, task, fingerprint):
    """The ledger lines of one forecast-approve-complete job, as the application writes them."""
    yield {"kind": "run_start", "task": task, "mode": "automatic", "provider": "codex", "repo": "/srv/project",
           "objectiveMode": True, "objectiveKind": "software", "workspaceKind": "existing",
           "baseline": {"gitHead": fingerprint[:40], "baselineFingerprint": fingerprint, "dirtyFiles": 0},
           "status": "forecasting"}
    yield {"kind": "run", "provider": "codex", "stage": "scout", "phase": "forecast", "tier": "routine",
           "model": "gpt-6-luna", "effort": "medium", "modelNeed": 44, "effortNeed": 38,
           "message": "Forecast scout, exit 0", "durationMs": 8123,
           "usage": {"input_tokens": 21000, "cached_input_tokens": 9000, "output_tokens": 1800,
                     "reasoning_output_tokens": 600}, "estimatedCredits": 0.0821, "threadId": "th-" + run_id}
    yield {"kind": "forecast_ready", "expectedCredits": 4.21, "lowCredits": 3.1, "highCredits": 6.7,
           "confidence": 36, "confidenceLabel": "LOW", "calibrationMethod": "cold estimate",
           "calibrationSamples": 0, "capacityFit": {"state": "good", "score": 80, "label": "Good to run",
                                                    "remainingPercent": 78, "coverage": 2.1,
                                                    "method": "relative-capacity-v3"},
           "usage": USAGE, "message": "Forecast 4.21 credits (3.10-6.70) · low confidence"}
    yield {"kind": "run_approved", "expectedCredits": 4.21, "message": "Forecast approved; execution started."}
    for step in range(rng.randint(4, 9)):
        model, effort = rng.choice(ROUTES)
        yield {"kind": "run", "provider": "codex", "stage": f"Stage {step + 1}", "action": "edit", "phase": "edit",
               "tier": "routine", "model": model, "effort": effort, "modelNeed": 50, "effortNeed": 45,
               "message": "Attempt 1, exit 0", "durationMs": rng.randint(2000, 90000),
               "usage": {"input_tokens": rng.randint(10000, 90000), "cached_input_tokens": 5000,
                         "output_tokens": rng.randint(500, 9000), "reasoning_output_tokens": 300},
               "estimatedCredits": round(rng.uniform(0.05, 2.0), 4), "threadId": "th-" + run_id,
               "requestedThreadId": "th-" + run_id, "costUsd": None}
        yield {"kind": "quality_assessment", "stage": f"Stage {step + 1}", "phase": "initial", "accepted": True,
               "highestRisk": "low", "retryCause": None, "message": "Verification evidence accepted",
               "counterexamples": 0, "repairs": 0, "regressionTests": 1, "repositoryChangedDuringTurn": False,
               "evidence": {"reportedTests": 2, "matchedTests": 2, "observedTestCommands": 2,
                            "failedExecutions": 0, "reportedAdversarialChecks": 1, "matchedAdversarialChecks": 1}}
        yield {"kind": "stage_complete", "stage": f"Stage {step + 1}", "productStage": f"Stage {step + 1}",
               "executionStep": step, "model": model, "effort": effort,
               "message": "Implemented the change and ran the tests."}
    yield {"kind": "run_complete", "task": task, "mode": "automatic", "provider": "codex",
           "threadId": "th-" + run_id, "objectiveMode": True, "objectiveKind": "software",
           "workspaceKind": "existing", "stagesCompleted": 5, "executionStepsCompleted": 5,
           "quality": {"qualityGatePassed": True, "repairCycles": 0, "retries": 0, "retryCauses": {},
                       "residualRisk": "low", "verificationPasses": 5, "counterexamplesFound": 0,
                       "regressionTestsAdded": 1, "adversarialChecksReported": 1, "adversarialChecksMatched": 1,
                       "reportedTestCommands": 2, "matchedTestCommands": 2, "observedTestCommands": 2,
                       "failedCommandExecutions": 0, "qcSpend": None},
           "finalDeliverable": "The feature is implemented and verified.", "artifacts": ["src/app.ts"],
           "estimatedCredits": 4.02, "solBaselineCredits": 60.3, "estimatedSavingsPercent": 93.3,
           "providerCostUsd": None, "baselineModel": "gpt-6.1-sol",
           "creditByAction": {"scout": 0.08, "read": 0.0, "edit": 3.94, "verify": 0.0},
           "creditByQcCategory": None}


def generate(path, wanted):
    """Interleaved runs (a few in flight at a time), timestamps rising, until `wanted` lines."""
    rng = random.Random(7)
    tasks = [f"Objective {i}: build the billing export, add tests and document the flags" for i in range(400)]
    active, written, clock, serial = [], 0, 1_797_000_000_000, 0
    with open(path, "w", encoding="utf-8") as out:
        while written < wanted:
            while len(active) < 4:
                serial += 1
                run_id = f"{serial:08x}-0000-4000-8000-{rng.getrandbits(48):012x}"
                fingerprint = f"{rng.choice(range(50)):064x}"
                active.append((run_id, run_entries(rng, run_id, rng.choice(tasks), fingerprint)))
            slot = rng.randrange(len(active))
            run_id, entries = active[slot]
            entry = next(entries, None)
            if entry is None:
                active.pop(slot)
                continue
            clock += rng.randint(1, 5000)
            at = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(clock // 1000)) + f".{clock % 1000:03d}Z"
            out.write(json.dumps({"at": at, "runId": run_id, **entry}, ensure_ascii=False,
                                 separators=(",", ":")) + "\n")
            written += 1


def measure(argv, stdout):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed: {proc.stderr.read().decode(errors='replace')}")
    proc.stderr.close()
    return elapsed, usage.ru_maxrss / 1024.0


work = tempfile.mkdtemp(prefix="tovo-history-bench-")
try:
    os.makedirs(os.path.join(work, ".fernwhisk"))
    ledger = os.path.join(work, ".fernwhisk", "ledger.jsonl")
    generate(ledger, lines_wanted)
    size_mb = os.path.getsize(ledger) / 1e6
    env_exe = [exe, "history", "--cwd", work, "--limit", "10"]
    samples = {"jq select": [], "tovo-ai history": []}
    memory = {"jq select": 0.0, "tovo-ai history": 0.0}
    os.environ["FERNWHISK_HOME"] = os.path.join(work, "home")
    os.environ["FERNWHISK_DISABLE_CATALOG_NETWORK"] = "1"
    for _ in range(repeats):
        for name, argv in (("jq select", ["jq", "-c", 'select(.kind=="run")', ledger]),
                           ("tovo-ai history", env_exe)):
            with open(os.devnull, "w") as sink:
                elapsed, rss = measure(argv, sink)
            samples[name].append(elapsed)
            memory[name] = max(memory[name], rss)
    reference = statistics.median(samples["jq select"])
    print(f"ledger: {lines_wanted} lines, {size_mb:.0f} MB")
    print(f"{'command':<16} {'median s':>9} {'peak MB':>8}  vs jq")
    for name, values in samples.items():
        med = statistics.median(values)
        ratio = "(reference)" if name == "jq select" else f"{med / reference:5.2f}x the time of jq"
        print(f"{name:<16} {med:>9.2f} {memory[name]:>8.1f}  {ratio}")
finally:
    shutil.rmtree(work, ignore_errors=True)
