// Loopback ports for servers that a test starts as programs of their own.
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import { createServer } from "node:net";

// The kernel's ephemeral range: a bind to port 0 and the local end of every
// outgoing connection take their ports from it.
function ephemeralRange() {
  try {
    const [lo, hi] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    if (lo > 0 && hi >= lo) return [lo, hi];
  } catch {
    // not Linux, or no /proc: the usual default
  }
  return [32768, 60999];
}

function listensOnce(port) {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.unref();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

// A port on 127.0.0.1 that was free a moment ago, chosen at random below the
// ephemeral range (from 20000), where no bind to port 0 and no outgoing
// connection lands: once let go, only another test that chose the same port
// can take it before the server binds it. A caller whose server then fails
// with EADDRINUSE chooses again.
export async function freePort() {
  const [lo, hi] = ephemeralRange();
  const [from, to] = lo - 1 >= 21000 ? [20000, lo - 1] : [hi + 1, 65535];
  for (let i = 0; i < 200; i++) {
    const port = from + Math.floor(Math.random() * (to - from + 1));
    if (await listensOnce(port)) return port;
  }
  throw new Error(`no free port between ${from} and ${to}`);
}

// True when process `pid` holds a socket listening on `port` of the loopback
// (it is the one that answers there, not a server of another test that took
// the same port).
export function listensOn(pid, port) {
  const inodes = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text = "";
    try {
      text = readFileSync(table, "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== "0A") continue;
      if (parseInt(f[1].split(":")[1], 16) === port) inodes.add(f[9]);
    }
  }
  let fds = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  for (const fd of fds) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m && inodes.has(m[1])) return true;
    } catch {
      // closed meanwhile
    }
  }
  return false;
}
