// Window tests that stand in for a remote service (GitHub, the update
// server) under its real host name: the test re-executes itself in a network
// and mount namespace of its own (`unshare --net --mount`, with
// --map-root-user when not root) where
//   - only the loopback device exists, so nothing leaves the machine;
//   - /etc/hosts names the given hosts 127.0.0.1;
//   - the system's trust store (/etc/ssl/certs/ca-certificates.crt, which
//     libcurl reads) also holds a certificate authority made for this run,
//     which signed the HTTPS server's certificate for those hosts.
// The X display is reached through its socket file, which the namespace
// shares. Call enterNamespace() first thing at the top of the test file.
import { execFileSync, spawnSync } from "node:child_process";
import { createServer } from "node:https";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const INSIDE = "VORN_UI_NETNS_INSIDE";
const TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt";

// Outside: runs this test file again inside the namespace and exits with
// its status. Inside: lays the hosts file and the trust store, returns the
// certificate files of a server for `hosts`. With no hosts the namespace
// only keeps the test's loopback ports apart from the machine's, and
// nothing is returned.
export function enterNamespace(hosts = []) {
  if (process.env[INSIDE] !== "1") {
    const args = [];
    if (process.getuid() !== 0) args.push("--map-root-user");
    args.push("--mount", "--net", process.execPath, ...process.execArgv, ...process.argv.slice(1));
    const r = spawnSync("unshare", args, { stdio: "inherit", env: { ...process.env, [INSIDE]: "1" } });
    if (r.error) {
      console.error(`cannot run unshare: ${r.error.message}`);
      process.exit(1);
    }
    process.exit(r.status ?? 1);
  }
  execFileSync("ip", ["link", "set", "lo", "up"]);
  if (hosts.length === 0) return null;
  const dir = mkdtempSync(join(tmpdir(), "vorn-ui-netns-"));
  const ssl = (...a) => execFileSync("openssl", a, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Vorn window test CA");
  ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", `/CN=${hosts[0]}`);
  writeFileSync(join(dir, "ext.cnf"), `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(",")}\nextendedKeyUsage=serverAuth\n`);
  ssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf");
  const bindOver = (target, text, name) => {
    const file = join(dir, name);
    writeFileSync(file, text, { mode: 0o644 });
    execFileSync("mount", ["--bind", file, target]);
  };
  bindOver("/etc/hosts", `127.0.0.1 localhost ${hosts.join(" ")}\n::1 localhost ip6-localhost\n`, "hosts");
  bindOver(TRUST_STORE, readFileSync(TRUST_STORE, "utf8") + "\n" + readFileSync(join(dir, "ca.pem"), "utf8"), "trust.pem");
  const creds = { key: readFileSync(join(dir, "server.key")), cert: readFileSync(join(dir, "server.pem")) };
  rmSync(dir, { recursive: true, force: true });
  return creds;
}

// An HTTPS server on 127.0.0.1:443 inside the namespace.
export async function httpsServer(creds, handler) {
  const server = createServer(creds, handler);
  await new Promise((res, rej) => {
    server.once("error", rej);
    server.listen(443, "127.0.0.1", res);
  });
  return server;
}

// The body of a request, as text.
export function bodyOf(req) {
  return new Promise((res) => {
    let b = "";
    req.setEncoding("utf8");
    req.on("data", (d) => (b += d));
    req.on("end", () => res(b));
  });
}
