// Git's smart HTTP protocol for a window test's stand-in of a git host: the
// request is handed to the real `git http-backend` (CGI) over bare
// repositories under `projectRoot`, and its answer is written back. Only
// the remote's host is stood in for; the repositories and the protocol are
// git's own.
import { spawn } from "node:child_process";

// The whole body of a request, as bytes (packfiles are binary).
export function rawBodyOf(req) {
  return new Promise((res, rej) => {
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", () => res(Buffer.concat(parts)));
    req.on("error", rej);
  });
}

// Serves one request of `git clone/fetch/ls-remote/push` for the
// repository path in the URL (e.g. /acme/team-brain.git/info/refs).
// `remoteUser` stands for the authenticated user: git http-backend allows
// a push only when one is set.
export async function serveGit(req, res, { projectRoot, remoteUser, body, env = {} }) {
  const url = new URL(req.url, "https://host.invalid");
  const cgiEnv = {
    ...env,
    PATH: process.env.PATH,
    GIT_PROJECT_ROOT: projectRoot,
    GIT_HTTP_EXPORT_ALL: "1",
    REQUEST_METHOD: req.method,
    PATH_INFO: decodeURIComponent(url.pathname),
    QUERY_STRING: url.search.slice(1),
    CONTENT_TYPE: req.headers["content-type"] ?? "",
    CONTENT_LENGTH: String(body.length),
    REMOTE_ADDR: "127.0.0.1",
    REMOTE_USER: remoteUser ?? "",
  };
  if (req.headers["content-encoding"]) cgiEnv.HTTP_CONTENT_ENCODING = req.headers["content-encoding"];
  if (req.headers["git-protocol"]) cgiEnv.GIT_PROTOCOL = req.headers["git-protocol"];
  const child = spawn("git", ["http-backend"], { env: cgiEnv, stdio: ["pipe", "pipe", "pipe"] });
  const out = [];
  let err = "";
  child.stdout.on("data", (d) => out.push(d));
  child.stderr.on("data", (d) => (err += d));
  // http-backend may answer without reading the whole body (a refusal, a
  // request it does not serve): its closed input is no failure here.
  child.stdin.on("error", () => {});
  child.stdin.end(body);
  const code = await new Promise((r) => child.on("close", r));
  const all = Buffer.concat(out);
  let split = all.indexOf("\r\n\r\n");
  let gap = 4;
  if (split < 0) {
    split = all.indexOf("\n\n");
    gap = 2;
  }
  if (split < 0) {
    res.writeHead(500, { "Content-Type": "text/plain" });
    return res.end(`git http-backend gave no answer (exit ${code}): ${err}`);
  }
  let status = 200;
  const headers = {};
  for (const line of all.subarray(0, split).toString("latin1").split(/\r?\n/)) {
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    const name = line.slice(0, colon).trim();
    const value = line.slice(colon + 1).trim();
    if (name.toLowerCase() === "status") status = Number.parseInt(value, 10);
    else headers[name] = value;
  }
  res.writeHead(status, headers);
  res.end(all.subarray(split + gap));
}
