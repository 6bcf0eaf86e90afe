// A stand-in for GitHub behind the HTTPS server of a namespaced window test
// (support/netns.mjs), for what git and gh ask of it:
//   - github.com: git's smart HTTP protocol, served by git's own
//     `git http-backend` (support/git_http.mjs) over bare repositories in a
//     folder of the test. A private repository answers 401 with a Basic challenge unless
//     the request carries the user's token as password, as GitHub does; a
//     push always needs it. A repository that does not exist answers 404.
//   - api.github.com: the REST calls GET /user, GET /repos/{owner}/{name}
//     and POST /user/repos (JSON body {"name", "private"}), with
//     "Authorization: token <token>"; the answers carry the fields GitHub's
//     do that the callers read (login; name, full_name, private,
//     visibility, html_url, clone_url), 401, 404 and 422 as GitHub words them.
// Every request is kept in `requests` ({method, host, url, auth}).
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { rawBodyOf, serveGit } from "./git_http.mjs";

export class GitHubStandIn {
  // root: a folder for the bare repositories; login/token: the one user.
  constructor({ root, login, token }) {
    this.root = root;
    this.login = login;
    this.token = token;
    this.repos = new Map(); // "owner/name" -> { private }
    this.requests = [];
    mkdirSync(root, { recursive: true });
  }

  dirOf(full) {
    return join(this.root, `${full}.git`);
  }

  // A bare repository `owner/name`; `from`: a work tree whose branch main
  // is pushed into it.
  createRepo(full, { isPrivate = true, from } = {}) {
    const dir = this.dirOf(full);
    mkdirSync(dir, { recursive: true });
    execFileSync("git", ["init", "-q", "--bare", "-b", "main", dir]);
    if (from) execFileSync("git", ["-C", from, "push", "-q", dir, "HEAD:refs/heads/main"]);
    this.repos.set(full, { private: isPrivate });
    return dir;
  }

  setPrivate(full, isPrivate) {
    this.repos.get(full).private = isPrivate;
  }

  // The repository's branch main as git sees it: the commit subjects and the
  // files of its last commit.
  contents(full) {
    const dir = this.dirOf(full);
    const git = (...a) => execFileSync("git", ["--git-dir", dir, ...a], { encoding: "utf8" });
    if (!git("for-each-ref", "refs/heads/main").trim()) return { subjects: [], files: [] };
    return {
      subjects: git("log", "--format=%s", "main").trim().split("\n"),
      files: git("ls-tree", "-r", "--name-only", "main").trim().split("\n"),
    };
  }

  repoJson(full) {
    const [owner, name] = full.split("/");
    const r = this.repos.get(full);
    return {
      name,
      full_name: full,
      owner: { login: owner },
      private: r.private,
      visibility: r.private ? "private" : "public",
      html_url: `https://github.com/${full}`,
      clone_url: `https://github.com/${full}.git`,
    };
  }

  // The password of a Basic authorisation, or the token of a token one.
  credential(req) {
    const a = req.headers.authorization ?? "";
    if (a.startsWith("token ")) return a.slice(6);
    if (a.startsWith("Basic ")) {
      const plain = Buffer.from(a.slice(6), "base64").toString("utf8");
      return plain.slice(plain.indexOf(":") + 1);
    }
    return null;
  }

  // The request handler for the HTTPS server.
  async handle(req, res) {
    const body = await rawBodyOf(req);
    this.requests.push({ method: req.method, host: req.headers.host, url: req.url, auth: req.headers.authorization ?? null });
    const json = (status, v) => {
      res.writeHead(status, { "Content-Type": "application/json; charset=utf-8" });
      res.end(JSON.stringify(v));
    };
    if (req.headers.host === "api.github.com") return this.api(req, body, json);
    if (req.headers.host === "github.com") return this.git(req, res, body);
    json(404, { message: "Not Found" });
  }

  api(req, body, json) {
    const authed = this.credential(req) === this.token;
    const url = new URL(req.url, "https://api.github.com");
    if (req.method === "GET" && url.pathname === "/user") {
      if (!authed) return json(401, { message: "Bad credentials", documentation_url: "https://docs.github.com/rest" });
      return json(200, { login: this.login, id: 4711, type: "User" });
    }
    const repo = /^\/repos\/([^/]+)\/([^/]+)$/.exec(url.pathname);
    if (req.method === "GET" && repo) {
      const full = `${repo[1]}/${repo[2]}`;
      const r = this.repos.get(full);
      if (!r || (r.private && !authed)) return json(404, { message: "Not Found", documentation_url: "https://docs.github.com/rest/repos/repos#get-a-repository" });
      return json(200, this.repoJson(full));
    }
    if (req.method === "POST" && url.pathname === "/user/repos") {
      if (!authed) return json(401, { message: "Requires authentication", documentation_url: "https://docs.github.com/rest" });
      let v;
      try {
        v = JSON.parse(body.toString("utf8"));
      } catch {
        return json(400, { message: "Problems parsing JSON" });
      }
      const full = `${this.login}/${v.name}`;
      if (this.repos.has(full))
        return json(422, { message: "Repository creation failed.", errors: [{ resource: "Repository", code: "custom", field: "name", message: "name already exists on this account" }] });
      this.createRepo(full, { isPrivate: v.private === true });
      return json(201, this.repoJson(full));
    }
    json(404, { message: "Not Found" });
  }

  // git's smart HTTP: /{owner}/{name}[.git]/info/refs, git-upload-pack,
  // git-receive-pack, through `git http-backend`.
  git(req, res, body) {
    const url = new URL(req.url, "https://github.com");
    const m = /^\/([^/]+)\/([^/]+?)(?:\.git)?(\/(?:info\/refs|git-upload-pack|git-receive-pack))$/.exec(url.pathname);
    const full = m ? `${m[1]}/${m[2]}` : null;
    const r = full ? this.repos.get(full) : null;
    if (!r || !existsSync(this.dirOf(full))) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      return res.end("Repository not found.\n");
    }
    const pushing = url.searchParams.get("service") === "git-receive-pack" || m[3] === "/git-receive-pack";
    const authed = this.credential(req) === this.token;
    if ((r.private || pushing) && !authed) {
      res.writeHead(401, { "WWW-Authenticate": 'Basic realm="GitHub"', "Content-Type": "text/plain" });
      return res.end("Authentication required\n");
    }
    // GitHub serves a repository with and without ".git"; the folder has it.
    const asked = { method: req.method, headers: req.headers, url: `/${full}.git${m[3]}${url.search}` };
    // http-backend serves a push only to an authenticated user.
    return serveGit(asked, res, { projectRoot: this.root, remoteUser: authed ? this.login : null, body, env: { GIT_CONFIG_NOSYSTEM: "1" } });
  }
}
