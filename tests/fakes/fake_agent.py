#!/usr/bin/python3
"""Stand-in for the `claude` and `codex` command-line agents in tests.

Installed on a test PATH under the bare names `claude` and `codex` (links to
this file; tests/support/fake_agent.hpp makes the folder). The name it was
started under is the tool it plays.

Invocation
  TOOL --version      prints "TOOL 0.0.0-fake" and exits 0; stdin is not read.
                      VORN_FAKE_AGENT_VERSION changes that: "exit:CODE" exits
                      CODE without printing; "hang" starts a child that
                      sleeps, then sleeps itself (600 s), for a probe that
                      must give up and kill the tree.
  TOOL ARGS...        reads stdin to its end (the prompt), records the run,
                      then plays a scenario.

Record
  When VORN_FAKE_AGENT_RECORD names a file, every run appends one JSON line
  to it, before the scenario starts:
    {"tool": "claude", "args": [...argv after the program...],
     "stdin": "the prompt" (null for --version), "cwd": "/working/folder"}
  The stdin bytes are decoded as UTF-8 (an invalid byte becomes U+FFFD).

Choosing the scenario (the first that applies)
  1. the model "fake:SCENARIO" given as "--model fake:SCENARIO";
  2. the file ".fake-agent-scenario" in the working folder, holding SCENARIO;
  3. the environment variable VORN_FAKE_AGENT_SCENARIO, holding SCENARIO;
  4. otherwise "ok".
  SCENARIO is either a JSON list of steps (it starts with "[") or a built-in
  name with an optional argument after a colon ("flood:5000", "fail:3").

Steps (each an object with one key, played in order; the run then exits 0)
  {"out": TEXT}       TEXT and a line feed on stdout, flushed
  {"raw": TEXT}       TEXT on stdout exactly (no line feed added), flushed
  {"err": TEXT}       TEXT on stderr exactly, flushed
  {"bytes_hex": HEX}  the bytes HEX names on stdout exactly (any bytes, UTF-8
                      or not), flushed
  {"long_line": N}    an assistant text line whose text is N "x" characters,
                      written in pieces, then a line feed
  {"x_bytes": N}      N "x" on stdout in pieces, no line feed
  {"sleep": SECONDS}  sleeps (a number; fractions allowed)
  {"flood": N}        N assistant text lines "line 1".."line N" on stdout
  {"ignore_term": true}  SIGTERM is ignored from here on
  {"grandchild": SECONDS}  starts a child that keeps stdout and stderr open
                      and sleeps SECONDS; the run goes on without waiting
  {"exit": CODE}      exits at once with CODE
  {"write": [PATH, TEXT]}  writes TEXT (UTF-8) to PATH, a path relative to
                      the working folder without ".." parts (an agent's
                      edit); missing folders are made
  {"mcp_call": {"server": NAME, "tool": TOOL, "arguments": {...}, "stderr_to": PATH}}
                      as `claude` does with "--mcp-config FILE": starts the server
                      NAME of FILE (its "command" with its "args", our environment
                      plus its "env"), speaks MCP over its stdin and stdout
                      (initialize, notifications/initialized, tools/call TOOL),
                      then prints an assistant line with a tool_use block named
                      "mcp__NAME__TOOL" and one with the call's text content
                      (or "MCP error: ..."); the server's stderr goes to PATH
                      when given. Without "--mcp-config" it prints
                      "MCP error: no --mcp-config".
  TEXT is written as UTF-8.

Built-in scenarios (for either tool unless noted)
  ok           claude: a system init line, an assistant line with a text and
               a tool_use block, an assistant text line, a result line with
               usage, cost and session id; codex: the same without the init
               line. Exit 0.
  is-error     a result line with "is_error": true; exit 0.
  fail[:CODE]  "boom" and blanks on stderr, no stdout; exit CODE (1).
  flood[:N]    N assistant text lines (10000), then a result line.
  sleep[:S]    the init line, then sleeps S seconds (600), then a result line.
  ignore-term[:S]  as sleep, but SIGTERM is ignored first.
  grandchild[:S]   the init line, a child holding stdout for S seconds (600),
               a result line; exits 0 without waiting for the child.
  error-lines  an "error" and a "stream_error" line (each carrying assistant
               text that a reader must not show), then the codex ok stream.

Only the line shapes of the stream-json output are produced; their fields are
the ones the application reads.
"""
import json
import os
import signal
import sys
import time

INIT = '{"type":"system","subtype":"init","session_id":"fake-session-1","model":"fake"}'
WORK = ('{"type":"assistant","message":{"content":['
        '{"type":"text","text":"Looking at the files."},'
        '{"type":"tool_use","id":"tool-1","name":"Bash","input":{"command":"ls"}}]}}')
DONE = '{"type":"assistant","message":{"content":[{"type":"text","text":"Done."}]}}'
RESULT = ('{"type":"result","subtype":"success","is_error":false,"result":"Done.",'
          '"session_id":"fake-session-1","total_cost_usd":0.0123,'
          '"usage":{"input_tokens":120,"output_tokens":45,"cache_read_input_tokens":30}}')
ERROR_RESULT = ('{"type":"result","subtype":"error","is_error":true,"result":"Something failed.",'
                '"session_id":"fake-session-1","total_cost_usd":0.001,'
                '"usage":{"input_tokens":10,"output_tokens":2}}')
ERROR_LINES = [
    '{"type":"error","message":{"content":[{"type":"text","text":"hidden error"}]}}',
    '{"type":"stream_error","message":{"content":[{"type":"text","text":"hidden stream error"}]}}',
]


def text_line(text):
    return json.dumps({"type": "assistant",
                       "message": {"content": [{"type": "text", "text": text}]}},
                      separators=(",", ":"))


def builtin(tool, scenario):
    name, _, arg = scenario.partition(":")
    ok = ([INIT] if tool == "claude" else []) + [WORK, DONE, RESULT]
    outs = lambda lines: [{"out": l} for l in lines]
    if name == "ok":
        return outs(ok)
    if name == "is-error":
        return outs([ERROR_RESULT])
    if name == "fail":
        return [{"err": "boom  \n"}, {"exit": int(arg or 1)}]
    if name == "flood":
        return [{"flood": int(arg or 10000)}] + outs([RESULT])
    if name == "sleep":
        return outs([INIT]) + [{"sleep": float(arg or 600)}] + outs([RESULT])
    if name == "ignore-term":
        return [{"ignore_term": True}] + outs([INIT]) + [{"sleep": float(arg or 600)}] + outs([RESULT])
    if name == "grandchild":
        return outs([INIT]) + [{"grandchild": float(arg or 600)}] + outs([RESULT])
    if name == "error-lines":
        return outs(ERROR_LINES + [WORK, DONE, RESULT])
    sys.stderr.write(f"fake agent: unknown scenario '{scenario}'\n")
    sys.exit(90)


def mcp_call(args, spec):
    """One tool call through an MCP server of the --mcp-config file."""
    import subprocess
    name, tool = spec["server"], spec["tool"]
    path = next((args[i + 1] for i, a in enumerate(args[:-1]) if a == "--mcp-config"), None)
    if path is None:
        return "MCP error: no --mcp-config"
    with open(path, encoding="utf-8") as f:
        server = json.load(f)["mcpServers"][name]
    env = dict(os.environ)
    env.update(server.get("env", {}))
    stderr = open(spec["stderr_to"], "ab") if spec.get("stderr_to") else subprocess.DEVNULL
    proc = subprocess.Popen([server["command"]] + server.get("args", []), env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=stderr)

    def send(message):
        proc.stdin.write((json.dumps(message) + "\n").encode())
        proc.stdin.flush()

    def answer(wanted):
        for line in proc.stdout:
            message = json.loads(line)
            if message.get("id") == wanted:
                return message
        return {"error": {"message": "the server ended without an answer"}}

    try:
        send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "fake-claude", "version": "0"}}})
        answer(1)
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        send({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
              "params": {"name": tool, "arguments": spec.get("arguments", {})}})
        reply = answer(2)
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if "error" in reply:
        return "MCP error: " + reply["error"].get("message", "")
    return "".join(c.get("text", "") for c in reply["result"].get("content", []))


def choose_scenario(args):
    for i, a in enumerate(args[:-1]):
        if a == "--model" and args[i + 1].startswith("fake:"):
            return args[i + 1][len("fake:"):]
    try:
        with open(".fake-agent-scenario", encoding="utf-8") as f:
            return f.read().strip()
    except FileNotFoundError:
        pass
    return os.environ.get("VORN_FAKE_AGENT_SCENARIO", "").strip() or "ok"


def write(stream, data):
    stream.buffer.write(data.encode("utf-8"))
    stream.buffer.flush()


def play(steps, args=()):
    for step in steps:
        (key, value), = step.items()
        if key == "out":
            write(sys.stdout, value + "\n")
        elif key == "raw":
            write(sys.stdout, value)
        elif key == "err":
            write(sys.stderr, value)
        elif key == "bytes_hex":
            sys.stdout.buffer.write(bytes.fromhex(value))
            sys.stdout.buffer.flush()
        elif key == "long_line":
            sys.stdout.buffer.write(b'{"type":"assistant","message":{"content":[{"type":"text","text":"')
            piece = b"x" * 65536
            left = value
            while left > 0:
                sys.stdout.buffer.write(piece[:min(left, len(piece))])
                left -= len(piece)
            sys.stdout.buffer.write(b'"}]}}\n')
            sys.stdout.buffer.flush()
        elif key == "x_bytes":
            piece = b"x" * 65536
            left = value
            while left > 0:
                sys.stdout.buffer.write(piece[:min(left, len(piece))])
                left -= len(piece)
            sys.stdout.buffer.flush()
        elif key == "sleep":
            time.sleep(value)
        elif key == "flood":
            for n in range(1, value + 1):
                sys.stdout.buffer.write((text_line(f"line {n}") + "\n").encode())
            sys.stdout.buffer.flush()
        elif key == "ignore_term":
            signal.signal(signal.SIGTERM, signal.SIG_IGN if value else signal.SIG_DFL)
        elif key == "grandchild":
            if os.fork() == 0:
                time.sleep(value)
                os._exit(0)
        elif key == "exit":
            sys.exit(value)
        elif key == "write":
            path, text = value
            if os.path.isabs(path) or ".." in path.split("/"):
                sys.stderr.write(f"fake agent: refusing to write '{path}' outside the working folder\n")
                sys.exit(92)
            folder = os.path.dirname(path)
            if folder:
                os.makedirs(folder, exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        elif key == "mcp_call":
            use = {"type": "assistant", "message": {"content": [
                {"type": "tool_use", "id": "tool-mcp", "name": f"mcp__{value['server']}__{value['tool']}",
                 "input": value.get("arguments", {})}]}}
            write(sys.stdout, json.dumps(use, separators=(",", ":")) + "\n")
            write(sys.stdout, text_line(mcp_call(args, value)) + "\n")
        else:
            sys.stderr.write(f"fake agent: unknown step '{key}'\n")
            sys.exit(91)


def main():
    # A reader that went away ends the run, as it would a real tool.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    version = args == ["--version"]
    prompt = None if version else sys.stdin.buffer.read().decode("utf-8", errors="replace")
    record = os.environ.get("VORN_FAKE_AGENT_RECORD")
    if record:
        line = json.dumps({"tool": tool, "args": args, "stdin": prompt, "cwd": os.getcwd()})
        with open(record, "a", encoding="utf-8") as f:
            f.write(line + "\n")
    if version:
        behaviour = os.environ.get("VORN_FAKE_AGENT_VERSION", "")
        if behaviour.startswith("exit:"):
            sys.exit(int(behaviour[len("exit:"):]))
        if behaviour == "hang":
            if os.fork() == 0:
                time.sleep(600)
                os._exit(0)
            time.sleep(600)
            return
        print(f"{tool} 0.0.0-fake")
        return
    scenario = choose_scenario(args)
    play(json.loads(scenario) if scenario.startswith("[") else builtin(tool, scenario), args)


if __name__ == "__main__":
    main()
