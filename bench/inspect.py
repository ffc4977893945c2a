#!/usr/bin/env python3
"""Repository inspection on a big dirty repository: `tovo-ai plan --cwd` against the same Git
commands run one after another by a shell script (the reference).

The generated repository has 50,000 tracked files in nested folders; 5,000 of them are modified
and 1,000 untracked files are added, so status, the file lists and the binary diff all have work
to do. Inspection runs its independent queries at the same time and hashes the diff as it
streams; the target is clearly below 1x the sequential script.

Usage: bench/inspect.py [path/to/tovo-ai] [files] [runs]
Build first: scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DTOVO_TESTS=OFF
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
exe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build-release", "bin", "tovo-ai")
files = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
if not os.access(exe, os.X_OK):
    sys.exit(f"no executable at {exe}; build one with scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release")

work = tempfile.mkdtemp(prefix="tovo-bench-inspect-")
repo = os.path.join(work, "repo")
os.makedirs(repo)
genv = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@x", GIT_COMMITTER_NAME="b",
            GIT_COMMITTER_EMAIL="b@x", GIT_CONFIG_NOSYSTEM="1", HOME=work)


def git(*args):
    subprocess.run(["git", *args], cwd=repo, env=genv, check=True, stdout=subprocess.DEVNULL)


print(f"generating a repository of {files} files ...", flush=True)
git("init", "-q", "-b", "main")
exts = [".py", ".ts", ".go", ".rs", ".md", ".json"]
for i in range(files):
    d = os.path.join(repo, f"pkg{i % 50}", f"mod{i % 997}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i}{exts[i % len(exts)]}"), "w") as f:
        f.write("".join(f"line {k} of file {i}\n" for k in range(40)))
git("add", "-A")
git("commit", "-q", "-m", "base")
for i in range(0, files, files // 5000 or 1):
    d = os.path.join(repo, f"pkg{i % 50}", f"mod{i % 997}")
    with open(os.path.join(d, f"file{i}{exts[i % len(exts)]}"), "a") as f:
        f.write("changed\n" * 20)
for i in range(1000):
    with open(os.path.join(repo, f"pkg{i % 50}", f"new{i}.txt"), "w") as f:
        f.write("untracked\n")
# Warm the index's stat data once, as a user's repository would be.
git("status", "--porcelain")
git("ls-files", "-z")

script = os.path.join(work, "sequential.sh")
with open(script, "w") as f:
    f.write("#!/bin/sh\ncd \"$1\" || exit 1\n"
            "git rev-parse --is-inside-work-tree --git-path info/exclude\n"
            "git status --porcelain\n"
            "git ls-files\n"
            "git rev-parse HEAD\n"
            "git diff --binary HEAD\n"
            "git ls-files --others --exclude-standard\n")
os.chmod(script, 0o755)

env = dict(os.environ, HOME=work, FERNWHISK_HOME=os.path.join(work, "fh"), FERNWHISK_DISABLE_CATALOG_NETWORK="1")
commands = {
    "sequential git script": [script, repo],
    "tovo-ai plan --cwd": [exe, "plan", "--cwd", repo, "Refactor the database layer"],
}
samples = {name: [] for name in commands}
for name, argv in commands.items():  # one warm-up each
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
for _ in range(runs):
    for name, argv in commands.items():
        start = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        samples[name].append((time.perf_counter() - start) * 1000)

diff_bytes = len(subprocess.run(["git", "diff", "--binary", "HEAD"], cwd=repo, env=genv,
                                stdout=subprocess.PIPE, check=True).stdout)
reference = statistics.median(samples["sequential git script"])
print(f"{files} files, 5000 modified, 1000 untracked, diff {diff_bytes / 1e6:.1f} MB, {runs} runs, cores: {os.cpu_count()}")
print(f"{'command':<24} {'median ms':>10} {'min ms':>8}  vs script")
for name, values in samples.items():
    med = statistics.median(values)
    print(f"{name:<24} {med:>10.1f} {min(values):>8.1f}  {med / reference:5.2f}x")
shutil.rmtree(work, ignore_errors=True)
