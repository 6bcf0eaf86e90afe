#!/usr/bin/python3
"""Stand-in for the GitHub command-line tool `gh` in tests.

Installed on a test PATH under the bare name `gh` (a link to this file). It
answers the calls the brain publisher makes, in the shapes the real tool
prints: on its own (it never reaches the network), or, with
VORN_FAKE_GH_API set, by asking a stand-in of the GitHub API as the real
tool asks GitHub (see "Asking the API" below).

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

Asking the API (VORN_FAKE_GH_API, e.g. "https://api.github.com"; the token is
GH_TOKEN, else GITHUB_TOKEN, sent as "Authorization: token <token>"; TLS is
checked against the system's trust store)
  gh repo view [OWNER/NAME] --json visibility -q .visibility
                      GET /repos/OWNER/NAME (without OWNER/NAME, the one the
                      folder's remote "origin" names on github.com); prints
                      its visibility in upper case, as gh's GraphQL answer
                      has it. Not found: gh's "Could not resolve" message on
                      stderr, exit 1.
  gh repo create NAME --private --source=. --remote=origin
                      GET /user for the owner, POST /user/repos with
                      {"name": NAME, "private": true}; adds the remote
                      "origin" as the answer's clone_url and prints its
                      html_url. A refusal: its message on stderr, exit 1.
  gh auth git-credential get
                      git's credential helper protocol: for host github.com
                      answers username (the login) and password (the token).
"""
import json
import os
import re
import subprocess
import sys
import urllib.error
import urllib.request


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


def api_token():
    for name in ("GH_TOKEN", "GITHUB_TOKEN"):
        if os.environ.get(name):
            return os.environ[name]
    return None


def api_call(method, path, body=None):
    """(status, parsed JSON answer) of the API stand-in."""
    req = urllib.request.Request(os.environ["VORN_FAKE_GH_API"].rstrip("/") + path, method=method)
    req.add_header("Accept", "application/vnd.github+json")
    req.add_header("User-Agent", "GitHub CLI 0.0.0-fake")
    token = api_token()
    if token:
        req.add_header("Authorization", f"token {token}")
    data = None
    if body is not None:
        data = json.dumps(body).encode("utf-8")
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, data=data, timeout=15) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        text = e.read()
        try:
            return e.code, json.loads(text)
        except ValueError:
            return e.code, {"message": text.decode("utf-8", "replace")}


def origin_repo():
    r = subprocess.run(["git", "remote", "get-url", "origin"], capture_output=True, text=True)
    m = re.search(r"github\.com[:/]([^/]+)/([^/]+?)(?:\.git)?$", r.stdout.strip())
    return f"{m.group(1)}/{m.group(2)}" if m else None


def api_main(args):
    if args[:2] == ["repo", "view"]:
        repo = args[2] if len(args) > 2 and not args[2].startswith("-") else origin_repo()
        if not repo:
            sys.stderr.write("none of the git remotes configured for this repository point to a known GitHub host.\n")
            return 1
        status, v = api_call("GET", f"/repos/{repo}")
        if status != 200:
            sys.stderr.write(f"GraphQL: Could not resolve to a Repository with the name '{repo}'. (repository)\n")
            return 1
        print(str(v.get("visibility", "")).upper())
        return 0
    if args[:2] == ["repo", "create"] and len(args) >= 3:
        status, user = api_call("GET", "/user")
        if status != 200:
            sys.stderr.write("HTTP 401: Bad credentials (https://api.github.com/user)\n")
            return 1
        status, v = api_call("POST", "/user/repos", {"name": args[2], "private": "--private" in args})
        if status != 201:
            sys.stderr.write(f"HTTP {status}: {v.get('message', '')} (https://api.github.com/user/repos)\n")
            return 1
        if "--remote=origin" in args:
            subprocess.run(["git", "remote", "add", "origin", v["clone_url"]], check=True)
        print(v["html_url"])
        return 0
    if args[:2] == ["auth", "git-credential"]:
        asked = dict(line.split("=", 1) for line in sys.stdin.read().splitlines() if "=" in line)
        if args[2:] != ["get"] or asked.get("host") != "github.com" or not api_token():
            return 0
        status, user = api_call("GET", "/user")
        login = user.get("login", "x-access-token") if status == 200 else "x-access-token"
        sys.stdout.write(f"protocol=https\nhost=github.com\nusername={login}\npassword={api_token()}\n")
        return 0
    sys.stderr.write(f"unknown command: {' '.join(args)}\n")
    return 1


def main():
    args = sys.argv[1:]
    record(args)
    if os.environ.get("VORN_FAKE_GH_API") and args != ["--version"]:
        return api_main(args)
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
