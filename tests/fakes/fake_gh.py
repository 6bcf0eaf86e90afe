#!/usr/bin/python3
"""Stand-in for the GitHub command-line tool `gh` in tests.

Installed on a test PATH under the bare name `gh` (a link to this file). It
never reaches the network; it answers the three calls the brain publisher
makes, in the shapes the real tool prints.

Invocation
  gh --version        prints "gh version 0.0.0-fake" and exits 0.
  gh repo view [REPO] --json visibility -q .visibility
                      prints the visibility word and a line feed.
  gh repo create NAME --private --source=. --remote=origin
                      adds the remote "origin" of the working folder's git
                      repository, https://github.com/<user>/NAME.git, and
                      prints https://github.com/<user>/NAME.
  anything else       "unknown command" on stderr, exit 1.

Environment
  VORN_FAKE_GH_RECORD      a file that gets one JSON line per run, before it
                           answers: {"args": [...], "cwd": "/folder"}.
  VORN_FAKE_GH_VISIBILITY  the word `repo view` prints ("PRIVATE"); "exit:N"
                           makes it fail with exit code N and nothing printed.
  VORN_FAKE_GH_CREATE      "exit:N" makes `repo create` fail with "create
                           refused" on stderr and exit code N.
  VORN_FAKE_GH_USER        the owner of created repositories ("fake-user").
"""
import json
import os
import subprocess
import sys


def record(args):
    path = os.environ.get("VORN_FAKE_GH_RECORD")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"args": args, "cwd": os.getcwd()}) + "\n")


def failure(setting):
    if setting and setting.startswith("exit:"):
        return int(setting[5:])
    return None


def main():
    args = sys.argv[1:]
    record(args)
    if args == ["--version"]:
        print("gh version 0.0.0-fake")
        return 0
    if args[:2] == ["repo", "view"]:
        setting = os.environ.get("VORN_FAKE_GH_VISIBILITY", "PRIVATE")
        code = failure(setting)
        if code is not None:
            return code
        print(setting)
        return 0
    if args[:2] == ["repo", "create"] and len(args) >= 3:
        code = failure(os.environ.get("VORN_FAKE_GH_CREATE"))
        if code is not None:
            sys.stderr.write("create refused\n")
            return code
        user = os.environ.get("VORN_FAKE_GH_USER", "fake-user")
        url = f"https://github.com/{user}/{args[2]}"
        if "--remote=origin" in args:
            subprocess.run(["git", "remote", "add", "origin", url + ".git"], check=True)
        print(url)
        return 0
    sys.stderr.write(f"unknown command: {' '.join(args)}\n")
    return 1


if __name__ == "__main__":
    sys.exit(main())
