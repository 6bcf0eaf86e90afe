#!/usr/bin/env python3
"""Checks that includes between the folders of src/ point one way only.

The layers, bottom to top:
  1 base       result, guarded, log, text, clock, panic guard, atomic file, paths
  2 platform   the Linux layers
  3 ipc        the command surface (app handle, managed states, records, calling
               convention); manifest: the application's description and assets
  4 subjects   commands/<subject>, migration, startup_watchdog, webview_recovery, ...
  5 lib        start-up, set-up hook, boot services, exit clean-up, dispatcher,
               the assembled command table
  6 bin        the programs
A file may include its own folder and any lower layer. Folders of one layer may
include each other only without a cycle (each commands/<subject> is a folder of
its own). Every top folder of src/ must be named here.

Usage: check_layers.py SRC_DIR   (exit 1 and a list of offending includes)
"""
import os
import re
import sys

LAYERS = {
    "base": 1,
    "platform": 2,
    "ipc": 3,
    "manifest": 3,
    "commands": 4,
    "migration": 4,
    "startup_watchdog": 4,
    "webview_recovery": 4,
    "lsp": 4,
    "test_runner": 4,
    "updater_service": 4,
    "runner": 4,
    "telani_cdp_proxy": 4,
    "teams_sidecar": 4,
    "lib": 5,
    "bin": 6,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(rel):
    """The folder a path under src/ belongs to: its top folder, or
    commands/<subject> for a command subject."""
    parts = rel.split("/")
    if parts[0] == "commands" and len(parts) > 2:
        return "commands/" + parts[1]
    return parts[0]


def check(src):
    problems = []
    edges = {}
    for dirpath, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            top = rel.split("/")[0]
            if top not in LAYERS:
                problems.append(f"{rel}: folder `{top}` has no layer (name it in {__file__})")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                inc_top = inc.split("/")[0]
                if inc_top not in LAYERS or not os.path.exists(os.path.join(src, inc)):
                    continue  # not a file of ours (a generated header, a system header in quotes)
                a, b = folder_of(rel), folder_of(inc)
                if a == b:
                    continue
                if LAYERS[inc_top] > LAYERS[top]:
                    problems.append(f"{rel}: includes \"{inc}\" of a higher layer "
                                    f"({inc_top}: {LAYERS[inc_top]} above {top}: {LAYERS[top]})")
                elif LAYERS[inc_top] == LAYERS[top]:
                    edges.setdefault(a, set()).add(b)
    # Cycles among the folders of one layer.
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                cycle = stack[stack.index(nxt):] + [nxt]
                problems.append("folders include each other in a cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(edges):
        if node not in state:
            visit(node)
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(sys.argv[1])
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) point the wrong way")
        return 1
    print("includes point one way")
    return 0


if __name__ == "__main__":
    sys.exit(main())
