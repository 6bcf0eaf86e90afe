// Starts vorn-studio in its real window under WebKitWebDriver for one test:
// a temporary home with every profile folder inside it, the stand-in agents
// on PATH, a git identity, and a mark in the environment by which every
// process of the run is found again at the end (none may be left behind).
import { spawn, execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, mkdirSync, rmSync, symlinkSync, writeFileSync, readdirSync, readFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { freePort, listensOn } from "./ports.mjs";
import { seenErrorToasts, watchErrorToasts } from "./ui.mjs";
import { PATIENCE_MS, Session, call } from "./webdriver.mjs";

export const SOURCE_DIR = resolve(new URL("../../..", import.meta.url).pathname);
export const BINARY_DIR = process.env.VORN_BINARY_DIR ? resolve(process.env.VORN_BINARY_DIR) : join(SOURCE_DIR, "build");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


// Pids of live processes whose environment holds `mark` (KEY=VALUE).
export function markedProcesses(mark) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      if (stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z")) continue;
      const env = readFileSync(`/proc/${entry}/environ`, "latin1");
      if (env.split("\0").includes(mark)) out.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return out;
}

function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").join(" ").trim();
  } catch {
    return "?";
  }
}

// A folder of artefacts for this test under the build folder.
export function artefactDir(name) {
  const dir = join(BINARY_DIR, "test-artefacts", "ui", name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function git(cwd, ...args) {
  return execFileSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, GIT_TERMINAL_PROMPT: "0" } });
}

// Every file named `name` under `dir`.
function findFiles(dir, name) {
  const out = [];
  let entries = [];
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch {
    return out;
  }
  for (const e of entries) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...findFiles(p, name));
    else if (e.name === name) out.push(p);
  }
  return out;
}

export class Studio {
  // options.name: artefact folder; options.env: extra variables for the
  // program; options.program: the program of the build folder to start,
  // vorn-studio unless a test asks for vorn-studio-test-key (the same
  // start-up, its updater trusting the key in VORN_TEST_UPDATER_PUBKEY).
  static async start({ name, env = {}, program = "vorn-studio" } = {}) {
    const s = new Studio(name, program);
    try {
      await s.#launch(env);
    } catch (e) {
      await s.stop().catch(() => {});
      throw e;
    }
    return s;
  }

  constructor(name, program = "vorn-studio") {
    if (!process.env.DISPLAY) throw new Error("no DISPLAY: run under xvfb-run (scripts/test does)");
    this.name = name;
    this.root = mkdtempSync(join(tmpdir(), "vorn-ui-"));
    this.home = join(this.root, "home");
    this.bin = join(this.root, "bin");
    for (const d of ["home", "home/l", "home/r", "home/d", "home/c", "home/k", "run", "bin", "work"])
      mkdirSync(join(this.root, d), { recursive: true, mode: 0o700 });
    this.work = join(this.root, "work");
    this.artefacts = artefactDir(name);
    this.mark = `VORN_UI_TEST_MARK=${name}-${process.pid}-${Date.now()}`;
    this.agentRecord = join(this.root, "agent-runs.jsonl");
    const fake = join(SOURCE_DIR, "tests/fakes/fake_agent.py");
    symlinkSync(fake, join(this.bin, "claude"));
    symlinkSync(fake, join(this.bin, "codex"));
    this.gitconfig = join(this.root, "gitconfig");
    writeFileSync(
      this.gitconfig,
      "[user]\n\tname = Vorn Test\n\temail = test@vorn.invalid\n[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n",
    );
    this.expectedErrorToasts = [];
    this.unexpectedBeforeRestart = [];
    this.binary = join(BINARY_DIR, program);
    if (!existsSync(this.binary)) throw new Error(`no program at ${this.binary}`);
  }

  env(extra = {}) {
    const [markKey, markValue] = this.mark.split("=");
    const env = {
      ...process.env,
      HOME: this.home,
      LOCALAPPDATA: join(this.home, "l"),
      APPDATA: join(this.home, "r"),
      XDG_DATA_HOME: join(this.home, "d"),
      XDG_CONFIG_HOME: join(this.home, "c"),
      XDG_CACHE_HOME: join(this.home, "k"),
      XDG_RUNTIME_DIR: join(this.root, "run"),
      PATH: `${this.bin}:${process.env.PATH}`,
      GIT_CONFIG_GLOBAL: this.gitconfig,
      GIT_CONFIG_NOSYSTEM: "1",
      VORN_FAKE_AGENT_RECORD: this.agentRecord,
      GDK_BACKEND: "x11",
      DBUS_SESSION_BUS_ADDRESS: "disabled:",
      NO_AT_BRIDGE: "1",
      [markKey]: markValue,
      ...extra,
    };
    delete env.VORN_HEADLESS;
    return env;
  }

  async #launch(extraEnv) {
    // The driver's port is chosen before the driver binds it: a driver that
    // could not listen there (another test took the port meanwhile) is
    // started again on another one.
    for (let attempt = 1; ; attempt++) {
      if (await this.#startDriver(extraEnv)) break;
      if (attempt >= 5) throw new Error("WebKitWebDriver could not listen:\n" + this.driverOutput);
    }
    await this.#open();
  }

  // Starts WebKitWebDriver on a free port; false when it ended because it
  // could not listen there.
  async #startDriver(extraEnv) {
    this.port = await freePort();
    this.base = `http://127.0.0.1:${this.port}`;
    this.driver = spawn("WebKitWebDriver", [`--port=${this.port}`], {
      env: this.env(extraEnv),
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.driverOutput = "";
    const keep = (d) => {
      this.driverOutput += d.toString();
      if (this.driverOutput.length > 200000) this.driverOutput = this.driverOutput.slice(-100000);
    };
    this.driver.stdout.on("data", keep);
    this.driver.stderr.on("data", keep);
    this.driverExit = new Promise((r) => this.driver.on("exit", r));
    const deadline = Date.now() + PATIENCE_MS;
    for (;;) {
      if (this.driver.exitCode !== null || this.driver.signalCode !== null) {
        if (/Unable to listen/.test(this.driverOutput)) return false;
        throw new Error("WebKitWebDriver ended:\n" + this.driverOutput);
      }
      try {
        const st = await call(this.base, "GET", "/status", undefined, 30000);
        if (st.ready && listensOn(this.driver.pid, this.port)) return true;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error("WebKitWebDriver did not come up:\n" + this.driverOutput);
      await sleep(50);
    }
  }

  async #open() {
    this.session = await Session.create(
      this.base,
      { alwaysMatch: { "webkitgtk:browserOptions": { binary: this.binary, args: ["--automation"] } } },
    );
    // The interface is up once its shell has mounted.
    await this.session.waitFor("#app[data-ready='true']", { visible: false });
    await watchErrorToasts(this.session);
  }

  // Error toasts (patterns) that this test brings about on purpose; any other
  // error toast seen while the window was open fails the test at stop().
  expectErrorToasts(...patterns) {
    this.expectedErrorToasts.push(...patterns);
  }

  // Fails when an error toast that no expected pattern matches was shown
  // since the window opened (the same check as at stop()).
  async checkErrorToasts() {
    const unexpected = [...this.unexpectedBeforeRestart, ...(await this.unexpectedErrorToasts())];
    if (unexpected.length) throw new Error(`unexpected error toasts:\n  ${[...new Set(unexpected)].join("\n  ")}`);
  }

  // The error toasts seen so far that no expected pattern matches.
  async unexpectedErrorToasts() {
    const seen = await seenErrorToasts(this.session);
    return seen.filter((t) => !this.expectedErrorToasts.some((re) => re.test(t)));
  }

  // Ends the program (its session's end closes it in order) and starts it
  // again on the same home and data: what it shows then is what it stored.
  // The new program starts once every process of the old one (its web
  // processes, its sidecars) has ended and left the data folders alone.
  async restart() {
    this.unexpectedBeforeRestart.push(...(await this.unexpectedErrorToasts()));
    await this.session.delete();
    this.session = null;
    const deadline = Date.now() + PATIENCE_MS;
    let left = [];
    while ((left = markedProcesses(this.mark).filter((p) => p !== this.driver.pid)).length) {
      if (Date.now() > deadline) throw new Error(`the program did not end after its session ended:\n  ${left.map((p) => `${p} ${commandLine(p)}`).join("\n  ")}`);
      await sleep(100);
    }
    await this.#open();
  }

  // Saves a screenshot (after two frames) as <artefacts>/<file>.png.
  async shot(file) {
    await this.session.paint();
    const png = await this.session.screenshot();
    const path = join(this.artefacts, `${file}.png`);
    writeFileSync(path, png);
    return path;
  }

  // Saves the page at the window's first size, 1440×900, and at the smallest
  // it allows, 1024×700, as <file>-1440x900.png and <file>-1024x700.png; the
  // window is left at 1440×900. The page is shot once it has laid itself out
  // at the new size.
  async shotSizes(file) {
    const paths = [];
    for (const [width, height] of [
      [1440, 900],
      [1024, 700],
    ]) {
      await this.resize(width, height);
      paths.push(await this.shot(`${file}-${width}x${height}`));
    }
    await this.resize(1440, 900);
    return paths;
  }

  // Sets the window's outer size and waits until the page's viewport follows.
  async resize(width, height) {
    await this.session.cmd("POST", "/window/rect", { width, height });
    await this.session.waitUntil("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]", {
      args: [width, height],
      what: `the page laid out at ${width}×${height}`,
    });
  }

  // Ends the session (the application exits in order), then the driver; fails
  // when an error toast that the test did not expect was shown, or when a
  // process of the run is still alive after the tests' patience.
  async stop() {
    const unexpected = [...this.unexpectedBeforeRestart];
    if (this.session) {
      unexpected.push(...(await this.unexpectedErrorToasts().catch(() => [])));
      await this.session.delete().catch(() => {});
      this.session = null;
    }
    if (this.driver && this.driver.exitCode === null) {
      this.driver.kill("SIGTERM");
      // The safety net's timer is cleared once the driver has ended: a timer
      // still pending would hold the test's process open until it fired.
      let timer;
      await Promise.race([this.driverExit, new Promise((r) => (timer = setTimeout(r, PATIENCE_MS)))]);
      clearTimeout(timer);
    }
    writeFileSync(join(this.artefacts, "webdriver.log"), this.driverOutput || "");
    let left = [];
    for (const deadline = Date.now() + PATIENCE_MS; ; ) {
      left = markedProcesses(this.mark);
      if (left.length === 0 || Date.now() > deadline) break;
      await sleep(100);
    }
    const described = left.map((p) => `${p} ${commandLine(p)}`);
    for (const p of left) {
      try {
        process.kill(p, "SIGKILL");
      } catch {
        // already gone
      }
    }
    // The program's own log goes with the artefacts: it tells why a window
    // went away (a rebuilt view, a crash) when a scenario fails.
    for (const log of findFiles(this.home, "vorn-studio.log"))
      copyFileSync(log, join(this.artefacts, "vorn-studio.log"));
    rmSync(this.root, { recursive: true, force: true });
    if (described.length) throw new Error(`processes left behind:\n  ${described.join("\n  ")}`);
    if (unexpected.length) throw new Error(`unexpected error toasts:\n  ${[...new Set(unexpected)].join("\n  ")}`);
  }
}
