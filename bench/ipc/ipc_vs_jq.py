#!/usr/bin/env python3
"""Throughput of the IPC harness through a pipe, beside `jq -c .` on the same lines.

Pipes N requests (one command, ids 1..N) through build/tools/vorn-ipc/vorn-ipc
and the same lines through `jq -c .`, alternately for a number of rounds, and
prints the median wall and CPU time of each and their ratios (harness / jq). Every run
of the harness starts in the same scratch home, so after the first round the
start-up finds an existing profile.

  bench/ipc/ipc_vs_jq.py [--requests N] [--rounds R] [--cmd NAME] [--bare] [--concurrent]

Not run by ctest.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def timed(command, stdin_path, env):
    with open(stdin_path, "rb") as src:
        # `cat` feeds the program through a pipe, as a script would.
        cat = subprocess.Popen(["cat"], stdin=src, stdout=subprocess.PIPE)
        start = time.perf_counter()
        prog = subprocess.Popen(command, stdin=cat.stdout, stdout=subprocess.DEVNULL, env=env)
        cat.stdout.close()
        _, status, usage = os.wait4(prog.pid, 0)
        elapsed = time.perf_counter() - start
        prog.returncode = os.waitstatus_to_exitcode(status)
        cat.wait()
    if prog.returncode != 0:
        sys.exit(f"{command[0]} exited with {prog.returncode}")
    return elapsed, usage.ru_utime + usage.ru_stime


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--requests", type=int, default=100000)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--cmd", default="get_startup_recovery_state")
    p.add_argument("--harness", default=os.path.join(ROOT, "build", "tools", "vorn-ipc", "vorn-ipc"))
    p.add_argument("--bare", action="store_true", help="pass --bare to the harness")
    p.add_argument("--concurrent", action="store_true", help="pass --concurrent to the harness")
    a = p.parse_args()

    jq = shutil.which("jq")
    if not jq:
        sys.exit("jq is not installed")
    harness = [a.harness] + (["--bare"] if a.bare else []) + (["--concurrent"] if a.concurrent else [])

    with tempfile.TemporaryDirectory(prefix="vorn-ipc-bench-") as scratch:
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        env = dict(os.environ)
        env.update(HOME=home, LOCALAPPDATA=os.path.join(home, "l"), APPDATA=os.path.join(home, "r"))
        env.pop("VORN_HEADLESS", None)
        requests = os.path.join(scratch, "requests.jsonl")
        with open(requests, "w") as f:
            for i in range(1, a.requests + 1):
                f.write('{"id":%d,"cmd":"%s","args":{}}\n' % (i, a.cmd))

        ipc_runs, jq_runs = [], []
        for _ in range(a.rounds):
            ipc_runs.append(timed(harness, requests, env))
            jq_runs.append(timed([jq, "-c", "."], requests, env))

    def medians(runs):
        return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)

    (ipc, ipc_cpu), (jqt, jq_cpu) = medians(ipc_runs), medians(jq_runs)
    print(f"requests {a.requests}, rounds {a.rounds}, command {a.cmd}")
    print(f"vorn-ipc  median {ipc:.3f} s wall, {ipc_cpu:.3f} s CPU  ({a.requests / ipc:,.0f} requests/s)")
    print(f"jq -c .   median {jqt:.3f} s wall, {jq_cpu:.3f} s CPU  ({a.requests / jqt:,.0f} lines/s)")
    print(f"ratio vorn-ipc / jq: {ipc / jqt:.2f} wall, {ipc_cpu / jq_cpu:.2f} CPU")


if __name__ == "__main__":
    main()
