#!/usr/bin/python3
"""A stand-in language server, for the faults the real server cannot be made
to show. It speaks LSP framing on stdin/stdout.

    fake_lsp_server.py --version     prints a version, exits 0
    fake_lsp_server.py --stdio       serves

The scenario is the file "fake-lsp.json" in the working folder (the
repository the server was started in); without it every request is echoed.
Every body received is appended, exactly as it came, as one line to
"fake-lsp.log" in that folder.

Scenario: {"<method>": "<action>" or {"action": "<action>", ...}, ...}
A request (or notification) whose method is in the scenario gets that action;
any other request is echoed.

Actions:
  echo          reply {"id": id, "jsonrpc": "2.0", "result": params}
  no-result     reply {"id": id, "jsonrpc": "2.0"}
  error-null    reply {"id": id, "jsonrpc": "2.0", "error": null}
  error         reply with the error object {"code": 7, "message": "bad"}
  string-id     reply with the id as a JSON string
  silent        no reply
  late          reply after "seconds" (default 1.5)
  exit          exit at once, without a reply
  collide       first send a request of the server's own with the same id
                ("workspace/configuration"), read the answer to it, then reply
                {"result": "real"}
  notify        send the notification {"method": "fake/notified", "params":
                params} and no reply
  raw           write "bytes" (text, sent as UTF-8) as they stand, then go on
  stop-reading  never read stdin again; after "seconds" (default 1) send the
                notification "fake/still-writing", then sleep forever
"""
import json
import os
import sys
import time

if len(sys.argv) > 1 and sys.argv[1] == "--version":
    print("0.0.0-fake")
    sys.exit(0)

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer

try:
    with open("fake-lsp.json", "r", encoding="utf-8") as f:
        SCENARIO = json.load(f)
except FileNotFoundError:
    SCENARIO = {}


def log(body: bytes) -> None:
    with open("fake-lsp.log", "ab") as f:
        f.write(body + b"\n")


def send(obj) -> None:
    body = json.dumps(obj, separators=(",", ":")).encode("utf-8")
    stdout.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    stdout.flush()


def read_frame():
    length = None
    while True:
        line = stdin.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    body = stdin.read(length or 0)
    log(body)
    return json.loads(body)


def action_of(method):
    a = SCENARIO.get(method, "echo")
    return (a, {}) if isinstance(a, str) else (a["action"], a)


while True:
    msg = read_frame()
    if msg is None:
        break
    if "method" not in msg:
        continue  # an answer to a request of ours
    mid = msg.get("id")
    params = msg.get("params")
    action, opts = action_of(msg["method"])
    if action == "echo":
        if mid is not None:
            send({"id": mid, "jsonrpc": "2.0", "result": params})
    elif action == "no-result":
        send({"id": mid, "jsonrpc": "2.0"})
    elif action == "error-null":
        send({"id": mid, "jsonrpc": "2.0", "error": None})
    elif action == "error":
        send({"id": mid, "jsonrpc": "2.0", "error": {"message": "bad", "code": 7}})
    elif action == "string-id":
        send({"id": str(mid), "jsonrpc": "2.0", "result": 1})
    elif action == "silent":
        pass
    elif action == "late":
        time.sleep(opts.get("seconds", 1.5))
        send({"id": mid, "jsonrpc": "2.0", "result": "late"})
    elif action == "exit":
        os._exit(0)
    elif action == "collide":
        send({"id": mid, "jsonrpc": "2.0", "method": "workspace/configuration", "params": {"items": []}})
        read_frame()  # the client's answer, logged
        send({"id": mid, "jsonrpc": "2.0", "result": "real"})
    elif action == "notify":
        send({"jsonrpc": "2.0", "method": "fake/notified", "params": params})
    elif action == "raw":
        stdout.write(opts["bytes"].encode("utf-8"))
        stdout.flush()
    elif action == "stop-reading":
        time.sleep(opts.get("seconds", 1))
        send({"jsonrpc": "2.0", "method": "fake/still-writing", "params": None})
        while True:
            time.sleep(60)
