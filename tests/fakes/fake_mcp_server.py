#!/usr/bin/env python3
"""A stand-in MCP server over stdio for the MCP tests.

Reads one JSON-RPC message per line from stdin and acts on its "method":
  echo        answers {"jsonrpc":"2.0","id":<id>,"result":<params>}
  noise       first writes a log line, a blank line, a line that is no JSON
              and a notification, then the answer with blanks around it and
              inside it ({"z": 1.50, "a":[1, 2]}), so a re-serialised answer
              would differ
  sleep       answers after params.ms milliseconds
  never       does not answer
  quit        exits without answering
  null_id     answers with "id": null (a parse error report)
  late_first  writes an answer to another id and a request of its own with
              the same id as the message, then the answer
  env         answers with the value of the variable params.name (or null)
  spawn       starts two grandchildren (sleep 600; one in a group of its own)
              and answers with their pids
  big         answers with a line of params.bytes bytes
  bad_utf8    answers with a line that is not UTF-8
  hang        stops reading stdin for good
  meet        creates the file params.mark (when given), then waits until the
              file params.await exists and answers "met"; answers "alone"
              when it has not come after params.limit_s seconds (300); two
              servers that each await the other's mark both answer "met"
              only when both calls were in flight at once
A message without "id" gets no answer.

With the argument "--flood N" it first writes at least N bytes of whole log lines to stdout
unasked, then creates the file named by the next argument.
"""
import json
import os
import subprocess
import sys
import time

out = sys.stdout.buffer


def write(text):
    out.write(text.encode() if isinstance(text, str) else text)
    out.flush()


def answer(mid, result):
    write(json.dumps({"jsonrpc": "2.0", "id": mid, "result": result}) + "\n")


def main():
    args = sys.argv[1:]
    if len(args) >= 3 and args[0] == "--flood":
        left = int(args[1])
        line = b"log: " + b"x" * 1018 + b"\n"
        while left > 0:
            out.write(line)
            left -= len(line)
        out.flush()
        with open(args[2], "w") as f:
            f.write("done")
    for raw in sys.stdin.buffer:
        try:
            msg = json.loads(raw)
        except ValueError:
            continue
        method = msg.get("method")
        params = msg.get("params") or {}
        if "id" not in msg:
            continue
        mid = msg["id"]
        if method == "echo":
            answer(mid, msg.get("params"))
        elif method == "noise":
            write("log: starting up\n")
            write("\n")
            write("not json {\n")
            write('{"jsonrpc":"2.0","method":"notifications/progress","params":{"p":1}}\n')
            write('  {"jsonrpc":"2.0", "id":%s,"result":{"z": 1.50, "a":[1, 2]}}  \n' % json.dumps(mid))
        elif method == "sleep":
            time.sleep(params.get("ms", 0) / 1000.0)
            answer(mid, "slept")
        elif method == "never":
            pass
        elif method == "quit":
            sys.exit(0)
        elif method == "null_id":
            write('{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}\n')
        elif method == "late_first":
            answer("stale-" + str(mid), "late")
            write(json.dumps({"jsonrpc": "2.0", "id": mid, "method": "roots/list"}) + "\n")
            answer(mid, "fresh")
        elif method == "env":
            answer(mid, os.environ.get(params.get("name", "")))
        elif method == "spawn":
            plain = subprocess.Popen(["sleep", "600"])
            group = subprocess.Popen(["sleep", "600"], process_group=0)
            answer(mid, [plain.pid, group.pid])
        elif method == "big":
            prefix = '{"jsonrpc":"2.0","id":%s,"result":"' % json.dumps(mid)
            pad = params["bytes"] - len(prefix) - 2
            write(prefix + "x" * max(pad, 0) + '"}\n')
        elif method == "bad_utf8":
            write(b'{"jsonrpc":"2.0","id":' + json.dumps(mid).encode() + b',"result":"\xff"}\n')
        elif method == "hang":
            time.sleep(600)
        elif method == "meet":
            if params.get("mark"):
                with open(params["mark"], "w") as f:
                    f.write(str(os.getpid()))
            end = time.monotonic() + params.get("limit_s", 300)
            while not os.path.exists(params["await"]) and time.monotonic() < end:
                time.sleep(0.01)
            answer(mid, "met" if os.path.exists(params["await"]) else "alone")


if __name__ == "__main__":
    main()
