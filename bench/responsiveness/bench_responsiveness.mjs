// Whether calls that need no work stay quick while other calls work, through
// the real window (vorn-studio under WebKitWebDriver) and through the IPC
// harness (vorn-ipc --concurrent), on the same fixed mix. Each round sends
// its work at once and, until the last of it has answered, the no-work calls
// one after the other (each at least once a round):
//   work: git_status, git_log and git_diff on a
//     repository of 2,000 commits, brain_stats, brain_health_detail,
//     brain_fetch_graph, journal_emit, journal_activity_feed,
//     journal_query_events, and a run_shell of a script that sleeps 1 s
//     (a long synchronous body);
//   no work, each timed from sending to its answer: get_cwd, argument
//     errors of git_log, brain_fetch_search, journal_emit and
//     journal_query_events, vorn_agent_delete {}, get_startup_recovery_state.
// Prints, for each side, p50/p99/max of the no-work answers within the mix
// beside the same calls sent alone just before it, and for the
// window the longest gap of its main loop's heartbeat (a 16 ms timer) over
// the mix, split into the loop thread's time on a processor and its time
// ready to run but waiting for one (a busy machine, not the program); then
// the ratios window / harness. Goals: longest gap under 50 ms, max no-work
// answer under 100 ms, on an idle machine.
//
//   xvfb-run -a node bench/responsiveness/bench_responsiveness.mjs
//   (VORN_BINARY_DIR=<build folder>, default ./build;
//    VORN_BENCH_ROUNDS=5 rounds of the mix, default 20;
//    VORN_BENCH_ONLY=window or ipc for one side)
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { BINARY_DIR, Studio } from "../../tests/ui/support/studio.mjs";
import { makeRepo } from "../../tests/ui/support/repo.mjs";

const ROUNDS = Number(process.env.VORN_BENCH_ROUNDS ?? 20);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * p))];
};
// Spreading tens of thousands of samples into Math.max overflows the stack.
const largest = (xs) => xs.reduce((a, b) => (b > a ? b : a), -Infinity);
const ms = (x) => `${x.toFixed(1)} ms`;

// A repository with a history long enough that git does some work.
function bigRepo(dir, gitconfig) {
  const git = makeRepo(dir, { "README.md": "# bench\n" }, gitconfig);
  const env = { ...process.env, GIT_CONFIG_GLOBAL: gitconfig, GIT_CONFIG_NOSYSTEM: "1" };
  // 2,000 commits through fast-import, in one process.
  let stream = "";
  for (let i = 0; i < 2000; i++) {
    const body = `line ${i}\n`.repeat(20);
    stream += `commit refs/heads/main\ncommitter Bench <b@vorn.invalid> ${1700000000 + i} +0000\n`;
    stream += `data ${`c${i}`.length}\nc${i}\n`;
    if (i === 0) stream += "from refs/heads/main^0\n";
    stream += `M 100644 inline f${i % 200}.txt\ndata ${Buffer.byteLength(body)}\n${body}\n`;
  }
  execFileSync("git", ["fast-import", "--quiet"], { cwd: dir, env, input: stream });
  git("reset", "-q", "--hard", "main");
  writeFileSync(join(dir, "README.md"), "# bench, changed\n");
  writeFileSync(join(dir, "slow.sh"), "sleep 1\n");
}

function mix(repo) {
  const event = { ts_ms: 1, project_id: "bench", mission_id: "m1", actor: "ui", type: "mission.created", payload: "{}" };
  const work = [
    ["git_status", { repoPath: repo }],
    ["git_log", { repoPath: repo, limit: 2000 }],
    ["git_diff", { repoPath: repo, filePath: "README.md" }],
    ["brain_stats", {}],
    ["brain_health_detail", { category: "orphans" }],
    ["brain_fetch_graph", {}],
    ["journal_emit", { event }],
    ["journal_activity_feed", { limit: 200 }],
    ["journal_query_events", { limit: 500 }],
    ["run_shell", { command: "sh slow.sh", cwd: repo, timeoutMs: 60000 }],
  ];
  const noWork = [
    ["get_cwd", {}],
    ["git_log", { repoPath: 5 }],
    ["brain_fetch_search", {}],
    ["journal_emit", {}],
    ["journal_query_events", { limit: 2.5 }],
    ["vorn_agent_delete", {}],
    ["get_startup_recovery_state", {}],
  ];
  return { work, noWork };
}

// ---- the window
async function windowSide(studio, repo) {
  const s = studio.session;
  const { work, noWork } = mix(repo);
  await s.execAsync(
    `const [path, done] = arguments;
     window.__VORN_IPC__.invoke("project_register", { path }).then(() => done(1), (e) => done(String(e)));`,
    [repo],
    120000,
  );
  return await s.execAsync(
    `const [work, noWork, rounds, done] = arguments;
     const ipc = window.__VORN_IPC__;
     (async () => {
       const alone = [];
       for (let r = 0; r < rounds; r++) {
         for (const [cmd, args] of noWork) {
           const t0 = performance.now();
           await ipc.invoke(cmd, args).catch(() => {});
           alone.push(performance.now() - t0);
         }
       }
       const aloneBeat = await ipc.heartbeat(true);
       const times = [];
       const names = [];
       for (let r = 0; r < rounds; r++) {
         let left = work.length;
         const round = work.map(([cmd, args]) => ipc.invoke(cmd, args).catch(() => {}).finally(() => left--));
         for (let i = 0; left > 0 || i < noWork.length; i++) {
           const [cmd, args] = noWork[i % noWork.length];
           const t0 = performance.now();
           await ipc.invoke(cmd, args).catch(() => {});
           times.push(performance.now() - t0);
           names.push(cmd);
         }
         await Promise.all(round);
       }
       const during = await ipc.heartbeat(false);
       const all = await ipc.heartbeat(false);
       done({ alone, aloneGap: aloneBeat.longestGapMs, times, names, gapDuring: during.longestGapMs, gapAll: all.longestGapMs, beats: all.beats,
              gapCpu: all.longestGapOnCpuMs, gapRunnable: all.longestGapRunnableMs });
     })().catch((e) => done({ error: String(e) }));`,
    [work, noWork, ROUNDS],
    600000,
  );
}

// ---- the harness
async function harnessSide(repo, home) {
  const env = {
    ...process.env,
    HOME: home,
    LOCALAPPDATA: join(home, "l"),
    APPDATA: join(home, "r"),
    XDG_CONFIG_HOME: join(home, "c"),
    XDG_DATA_HOME: join(home, "d"),
    XDG_CACHE_HOME: join(home, "k"),
    DBUS_SESSION_BUS_ADDRESS: "disabled:",
  };
  delete env.VORN_HEADLESS;
  const child = spawn(join(BINARY_DIR, "tools/vorn-ipc/vorn-ipc"), ["--concurrent"], {
    env,
    stdio: ["pipe", "pipe", "ignore"],
  });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const m = JSON.parse(line);
    if (m.id !== undefined && waiting.has(m.id)) {
      waiting.get(m.id)(m);
      waiting.delete(m.id);
    }
  });
  let nextId = 1;
  const call = (cmd, args) =>
    new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  await call("project_register", { path: repo });
  const { work, noWork } = mix(repo);
  const alone = [];
  for (let r = 0; r < ROUNDS; r++) {
    for (const [cmd, args] of noWork) {
      const t0 = performance.now();
      await call(cmd, args);
      alone.push(performance.now() - t0);
    }
  }
  const times = [];
  const names = [];
  for (let r = 0; r < ROUNDS; r++) {
    let left = work.length;
    const round = work.map(([cmd, args]) => call(cmd, args).finally(() => left--));
    for (let i = 0; left > 0 || i < noWork.length; i++) {
      const [cmd, args] = noWork[i % noWork.length];
      const t0 = performance.now();
      await call(cmd, args);
      times.push(performance.now() - t0);
      names.push(cmd);
    }
    await Promise.all(round);
  }
  child.stdin.end();
  await new Promise((r) => child.on("exit", r));
  return { alone, times, names };
}

function line(name, { alone, times, names }) {
  const slowest = times
    .map((t, i) => [t, names[i]])
    .sort((a, b) => b[0] - a[0])
    .slice(0, 3)
    .map(([t, n]) => `${n} ${ms(t)}`)
    .join(", ");
  const figures = (xs) => `p50 ${ms(pct(xs, 0.5))}, p99 ${ms(pct(xs, 0.99))}, max ${ms(largest(xs))}`;
  return (
    `${name.padEnd(9)} no-work answers (${times.length}) within the mix: ${figures(times)} (slowest: ${slowest})\n` +
    `${name.padEnd(9)} the same calls alone: ${figures(alone)}; ratio within / alone: p50 ${(pct(times, 0.5) / pct(alone, 0.5)).toFixed(2)}, max ${(largest(times) / largest(alone)).toFixed(2)}`
  );
}

const ONLY = process.env.VORN_BENCH_ONLY ?? "";
const root = mkdtempSync(join(tmpdir(), "vorn-bench-resp-"));
let studio;
try {
  let w = null;
  let h = null;
  if (ONLY !== "ipc") {
    studio = await Studio.start({ name: "bench-responsiveness" });
    const windowRepo = join(studio.work, "big");
    bigRepo(windowRepo, studio.gitconfig);
    // Let the start-up's own work settle, as a user would see it.
    await sleep(6000);
    w = await windowSide(studio, windowRepo);
    if (w.error) throw new Error(w.error);
    await studio.stop();
    studio = null;
  }
  if (ONLY !== "window") {
    const home = join(root, "home");
    mkdirSync(home, { recursive: true });
    const gitconfig = join(root, "gitconfig");
    writeFileSync(gitconfig, "[user]\n\tname = Bench\n\temail = b@vorn.invalid\n[commit]\n\tgpgsign = false\n");
    const harnessRepo = join(root, "big");
    process.env.GIT_CONFIG_GLOBAL = gitconfig;
    process.env.GIT_CONFIG_NOSYSTEM = "1";
    bigRepo(harnessRepo, gitconfig);
    h = await harnessSide(harnessRepo, home);
  }

  console.log(`rounds ${ROUNDS}: ${mix("").work.length} work calls each, no-work calls sent while they run`);
  if (w) console.log(line("window", w));
  if (h) console.log(line("vorn-ipc", h));
  if (w)
    console.log(
      `window    main loop: longest gap ${ms(w.gapDuring)} during the mix, ${ms(w.gapAll)} until its work ended (${w.beats} beats); ` +
        `of that gap ${ms(w.gapCpu)} on a processor, ${ms(w.gapRunnable)} ready but waiting for one (machine load)`,
    );
  if (w && h)
    console.log(
      `ratio window / vorn-ipc: p50 ${(pct(w.times, 0.5) / pct(h.times, 0.5)).toFixed(2)}, p99 ${(pct(w.times, 0.99) / pct(h.times, 0.99)).toFixed(2)}, max ${(largest(w.times) / largest(h.times)).toFixed(2)}`,
    );
  const met = (ok) => (ok ? "met" : "NOT met");
  const goals = [];
  if (w) goals.push(`longest gap < 50 ms: ${met(w.gapAll < 50)}`, `window max no-work answer < 100 ms: ${met(largest(w.times) < 100)}`);
  if (h) goals.push(`vorn-ipc max no-work answer < 100 ms: ${met(largest(h.times) < 100)}`);
  console.log(`goals: ${goals.join("; ")}`);
} finally {
  await studio?.stop().catch(() => {});
  rmSync(root, { recursive: true, force: true });
}
