#!/usr/bin/env python3
"""Stand-in for `node` running the browser controller script, for the tests of
the controller's line protocol. Installed as "node" on a test PATH.

At start it appends {"argv": [...], "env": {...}} to the record file
($VORN_FAKE_CONTROLLER_RECORD), then handles each stdin line on a thread of
its own (like the real controller): the raw line is recorded as
{"line": "..."}, and the scenario file ($VORN_FAKE_CONTROLLER_SCENARIO, read
anew for every request) says what to do. It is a JSON object from action name
to a list of behaviours, taken in order per action (the last one repeats):
  {"result": {...}}    reply {"id", "result"}
  {"error": "text"}    reply {"id", "error"}
  {"raw": "text"}      write the text and a line feed instead of a reply
  {"silent": true}     never reply
  {"exit": 3}          exit at once with that status
and these modify a reply:
  "delay_ms": n        wait first
  "before": "text"     written before the reply (e.g. blank lines)
  "after": "text"      appended to the reply line before its line feed
  "echo_step": true    the result is {"detail": <params.step.value>, "screenshotBase64": "x"}
Without a behaviour the reply is {"id", "result": {"action": A, "seq": N}},
N counting the requests received. Each reply, once written, is recorded as
{"replied": <id>, "seq": N}.
"""
import json
import os
import sys
import threading
import time

lock = threading.Lock()
counts = {}
seq = 0


def record(obj):
    path = os.environ.get("VORN_FAKE_CONTROLLER_RECORD")
    if not path:
        return
    with lock:
        with open(path, "a") as f:
            f.write(json.dumps(obj) + "\n")


def behaviour(action):
    path = os.environ.get("VORN_FAKE_CONTROLLER_SCENARIO")
    scenario = {}
    if path and os.path.exists(path):
        with open(path) as f:
            text = f.read()
        scenario = json.loads(text) if text.strip() else {}
    steps = scenario.get(action)
    if not steps:
        return None
    with lock:
        n = counts.get(action, 0)
        counts[action] = n + 1
    return steps[min(n, len(steps) - 1)]


def write(text):
    with lock:
        sys.stdout.write(text)
        sys.stdout.flush()


def handle(line, n):
    try:
        msg = json.loads(line)
    except ValueError:
        return
    action = msg.get("action")
    rid = msg.get("id")
    b = behaviour(action) or {}
    if "exit" in b:
        os._exit(b["exit"])
    if b.get("delay_ms"):
        time.sleep(b["delay_ms"] / 1000.0)
    if b.get("silent"):
        return
    if "raw" in b:
        write(b["raw"] + "\n")
        return
    if "error" in b:
        reply = {"id": rid, "error": b["error"]}
    elif b.get("echo_step"):
        step = msg.get("params", {}).get("step", {})
        reply = {"id": rid, "result": {"detail": "typed " + str(step.get("value")), "screenshotBase64": "x"}}
    elif "result" in b:
        reply = {"id": rid, "result": b["result"]}
    else:
        reply = {"id": rid, "result": {"action": action, "seq": n}}
    write(b.get("before", "") + json.dumps(reply, separators=(",", ":")) + b.get("after", "") + "\n")
    record({"replied": rid, "seq": n})


def main():
    global seq
    record({"argv": sys.argv, "env": {k: os.environ.get(k) for k in ("NODE_PATH", "VORN_CHROMIUM_PATH")}})
    for line in sys.stdin:
        line = line.rstrip("\n")
        record({"line": line})
        seq += 1
        threading.Thread(target=handle, args=(line, seq), daemon=True).start()
    time.sleep(0.05)


if __name__ == "__main__":
    main()
