// The MCP search server, spoken to over its standard input and output as an
// MCP client does, against the real brain engine: real brains (init + store),
// a real `serve` on loopback, real cold runs of the engine script.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { SCRIPT, newBrain, article, store, startServe, tempDir } from '../../vornbrain/test/helpers.js';

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'brain-search-server.mjs');
const TOKEN = 'mcp-test-token-0123456789';
const NO_MATCH = 'No notes match the query.';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

async function serve(brain, opts) {
  const s = await startServe(brain, { token: TOKEN, ...opts });
  cleanups.push(() => s.stop());
  return s;
}

function listensOnce(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

// A port on which nothing listens, chosen at random below the kernel's
// ephemeral range (from 20000), where no bind to port 0 and no outgoing
// connection lands: only another test that chose the same port could take it.
async function freePort() {
  let lo = 32768;
  let hi = 60999;
  try {
    [lo, hi] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  } catch {
    // the usual default
  }
  const [from, to] = lo - 1 >= 21000 ? [20000, lo - 1] : [hi + 1, 65535];
  for (let i = 0; i < 200; i++) {
    const port = from + Math.floor(Math.random() * (to - from + 1));
    if (await listensOnce(port)) return port;
  }
  throw new Error(`no free port between ${from} and ${to}`);
}

// The search server as the agent's tool starts it, with exactly the
// environment of the MCP configuration file (and PATH).
function mcpServer(env) {
  const base = { PATH: process.env.PATH, VORNBRAIN_NODE: process.execPath, VORNBRAIN_SCRIPT: SCRIPT, ...env };
  for (const k of Object.keys(base)) if (base[k] === undefined) delete base[k];
  const child = spawn(process.execPath, [SERVER], { env: base, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = new Map();
  let buf = '';
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      lines.push(line);
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        continue;
      }
      const w = waiters.get(JSON.stringify(msg.id));
      if (w) {
        waiters.delete(JSON.stringify(msg.id));
        w(msg);
      }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let nextId = 1;
  const m = {
    lines,
    stderr: () => stderr,
    rest: () => buf,
    exited,
    write(text) {
      child.stdin.write(text);
    },
    // Sends one message; resolves with the answer carrying `id`.
    answerTo(id, message, timeoutMs = 120000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no answer to ${JSON.stringify(message)}; stderr: ${stderr}`)), timeoutMs);
        waiters.set(JSON.stringify(id), (msg) => {
          clearTimeout(timer);
          resolve(msg);
        });
        if (message !== undefined) child.stdin.write(`${JSON.stringify(message)}\n`);
      });
    },
    request(method, params) {
      const id = nextId++;
      return m.answerTo(id, { jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) });
    },
    notify(method, params) {
      child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method, ...(params === undefined ? {} : { params }) })}\n`);
    },
    async search(args) {
      const r = await m.request('tools/call', { name: 'brain_search', arguments: args });
      assert.ok(r.result, `tools/call answered ${JSON.stringify(r)}; stderr: ${stderr}`);
      assert.equal(r.result.content.length, 1);
      assert.equal(r.result.content[0].type, 'text');
      return r.result;
    },
    async close() {
      if (child.exitCode === null && child.signalCode === null) child.stdin.end();
      return exited;
    },
  };
  cleanups.push(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
  });
  return m;
}

// A brain with a few notes about distinct things.
function brainWithNotes() {
  const brain = newBrain();
  store(brain, article({ id: 'wal-mode', title: 'SQLite WAL mode', tags: ['sqlite'], body: 'The index uses write-ahead logging with a busy timeout.' }));
  store(brain, article({ id: 'rg-bench', title: 'Ripgrep baseline', body: 'The bench compares the warm search with ripgrep over the same notes.' }));
  store(brain, article({ id: 'lock-file', title: 'Per-brain lock', body: 'Mutating verbs take a lock; sqlite readers do not.' }));
  return brain;
}

const titles = (text) => text.split('\n\n').map((block) => block.split('\n')[0]);

test('initialize, ping and tools/list answer as MCP asks; notifications get no answer', async () => {
  const m = mcpServer({});
  const init = await m.request('initialize', { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 't', version: '1' } });
  assert.equal(init.jsonrpc, '2.0');
  assert.equal(init.result.protocolVersion, '2024-11-05', 'a version the server knows is answered as asked');
  assert.deepEqual(init.result.capabilities, { tools: { listChanged: false } });
  assert.equal(typeof init.result.serverInfo.name, 'string');
  assert.equal(typeof init.result.serverInfo.version, 'string');

  const newer = await m.request('initialize', { protocolVersion: '2099-01-01' });
  assert.match(newer.result.protocolVersion, /^\d{4}-\d{2}-\d{2}$/);
  assert.notEqual(newer.result.protocolVersion, '2099-01-01', 'an unknown version gets the newest the server speaks');

  m.notify('notifications/initialized');
  m.notify('notifications/no-such-thing', { x: 1 });
  assert.deepEqual((await m.request('ping')).result, {});

  const list = await m.request('tools/list', {});
  assert.equal(list.result.tools.length, 1);
  const [tool] = list.result.tools;
  assert.equal(tool.name, 'brain_search');
  assert.equal(typeof tool.description, 'string');
  assert.equal(tool.inputSchema.type, 'object');
  assert.deepEqual(tool.inputSchema.required, ['query']);
  assert.equal(tool.inputSchema.properties.query.type, 'string');
  assert.equal(tool.inputSchema.properties.top.type, 'integer');

  assert.equal(m.lines.length, 4, `one answer per request, none to the notifications: ${m.lines.join('\n')}`);
  await m.close();
  assert.deepEqual(await m.exited, { code: 0, signal: null }, 'the end of the input ends the server');
});

test('malformed messages, unknown methods and bad tool calls get JSON-RPC errors', async () => {
  const m = mcpServer({});
  const cases = [
    // [what is sent, the id of the answer, the error code]
    ['{"jsonrpc":"2.0","id":1,"method":', null, -32700],
    ['[1,2]', null, -32600],
    ['{"jsonrpc":"1.0","id":2,"method":"ping"}', 2, -32600],
    ['{"jsonrpc":"2.0","id":3}', null, null],
    ['{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}', null, -32600],
    ['{"jsonrpc":"2.0","id":4,"method":"resources/list"}', 4, -32601],
    ['{"jsonrpc":"2.0","id":"s5","method":"tools/call","params":{"name":"other_tool","arguments":{"query":"x"}}}', 's5', -32602],
    ['{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"brain_search","arguments":{}}}', 6, -32602],
    ['{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"brain_search"}}', 7, -32602],
    ['{"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"brain_search","arguments":{"query":3}}}', 8, -32602],
    ['{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"brain_search","arguments":{"query":"x","top":0}}}', 9, -32602],
    ['{"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"brain_search","arguments":{"query":"x","top":51}}}', 10, -32602],
    ['{"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"brain_search","arguments":{"query":"x","top":2.5}}}', 11, -32602],
    ['{"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"brain_search","arguments":{"query":"x","top":"5"}}}', 12, -32602],
    ['{"jsonrpc":"2.0","id":13,"method":"tools/call","params":{}}', 13, -32602],
  ];
  for (const [i, [sent, id, code]] of cases.entries()) {
    const before = m.lines.length;
    const answered = id === null ? null : m.answerTo(id);
    m.write(`${sent}\n`);
    if (answered) await answered;
    // A sync point: by the ping's answer, an answer with a null id to `sent`
    // has come too.
    const ping = await m.answerTo(`sync-${i}`, { jsonrpc: '2.0', id: `sync-${i}`, method: 'ping' });
    assert.deepEqual(ping.result, {});
    const answers = m.lines.slice(before, -1).map((l) => JSON.parse(l));
    if (code === null) {
      assert.deepEqual(answers, [], `${sent} is an answer from the client: nothing comes back`);
      continue;
    }
    assert.equal(answers.length, 1, `${sent}: ${m.lines.slice(before).join(' | ')}`);
    assert.equal(answers[0].jsonrpc, '2.0');
    assert.equal(answers[0].id, id, sent);
    assert.equal(answers[0].error.code, code, `${sent}: ${JSON.stringify(answers[0])}`);
    assert.equal(typeof answers[0].error.message, 'string');
    assert.equal(answers[0].result, undefined);
  }
  await m.close();
});

test('tools/call searches the running engine, for the brain it was given', async () => {
  const brain = brainWithNotes();
  // The engine serves another brain by default: the search must still ask
  // the configured one.
  const other = newBrain();
  store(other, article({ id: 'elsewhere', title: 'Write-ahead elsewhere', body: 'write-ahead logging in another brain' }));
  const s = await serve(other);
  // No engine script: an answer can only come from the warm engine.
  const m = mcpServer({
    BRAIN_MCP_HTTP_PORT: String(s.port),
    BRAIN_MCP_HTTP_TOKEN: TOKEN,
    VORNBRAIN_BRAIN_PATH: brain,
    VORNBRAIN_SCRIPT: path.join(tempDir(), 'no-such-script.js'),
  });
  await m.request('initialize', { protocolVersion: '2025-06-18' });

  const hit = await m.search({ query: 'write-ahead logging' });
  assert.equal(hit.isError, false);
  assert.deepEqual(titles(hit.content[0].text), ['SQLite WAL mode']);
  assert.match(hit.content[0].text, /^SQLite WAL mode\n.*write-ahead/s, 'title line first, then the snippet');

  const sqlite = await m.search({ query: 'sqlite', top: 1 });
  assert.equal(titles(sqlite.content[0].text).length, 1, 'top bounds the count');
  const both = await m.search({ query: 'sqlite' });
  assert.deepEqual(titles(both.content[0].text).sort(), ['Per-brain lock', 'SQLite WAL mode']);

  // A note stored while the server runs is found.
  store(brain, article({ id: 'late', title: 'Late arrival', body: 'zeppelin' }));
  assert.deepEqual(titles((await m.search({ query: 'zeppelin' })).content[0].text), ['Late arrival']);

  // Text that would be URL or search syntax is just text.
  for (const query of ['a b&c', '"', 'x&top=200#frag', 'sqlite OR lock', '*', '']) {
    const r = await m.search({ query });
    assert.equal(r.isError, false, `${query}: ${r.content[0].text}`);
  }
  assert.equal((await m.search({ query: 'nothing-like-this-anywhere' })).content[0].text, NO_MATCH);
  assert.equal(m.stderr(), '', 'a warm search logs nothing at the default level');
  await m.close();
});

test('with no engine listening, the search runs the engine script cold and answers the same text', async () => {
  const brain = brainWithNotes();
  const s = await serve(brain);
  const warm = mcpServer({ BRAIN_MCP_HTTP_PORT: String(s.port), BRAIN_MCP_HTTP_TOKEN: TOKEN, VORNBRAIN_BRAIN_PATH: brain });
  const port = await freePort();
  const down = mcpServer({ BRAIN_MCP_HTTP_PORT: String(port), BRAIN_MCP_HTTP_TOKEN: TOKEN, VORNBRAIN_BRAIN_PATH: brain });
  const noPort = mcpServer({ VORNBRAIN_BRAIN_PATH: brain });
  for (const args of [{ query: 'sqlite' }, { query: 'ripgrep notes' }, { query: 'sqlite', top: 1 }, { query: 'nothing-like-this' }]) {
    const w = await warm.search(args);
    const c = await down.search(args);
    const n = await noPort.search(args);
    assert.equal(c.isError, false, c.content[0].text);
    assert.equal(c.content[0].text, w.content[0].text, `cold and warm agree on ${JSON.stringify(args)}`);
    assert.equal(n.content[0].text, w.content[0].text);
  }
  assert.deepEqual(titles((await down.search({ query: 'ripgrep' })).content[0].text), ['Ripgrep baseline']);
  await Promise.all([warm.close(), down.close(), noPort.close()]);
});

test('a query cannot reach the engine script as an option', async () => {
  const brain = brainWithNotes();
  const secret = newBrain();
  store(secret, article({ id: 'secret', title: 'Other brain secret', body: 'marmalade' }));
  const m = mcpServer({ BRAIN_MCP_HTTP_PORT: String(await freePort()), VORNBRAIN_BRAIN_PATH: brain });
  // Searched as words, these find nothing of the other brain and are no usage error.
  for (const query of [`--brain ${secret} marmalade`, `--brain=${secret} marmalade`, '--top 1000 sqlite', '--top=0 sqlite', '--strip']) {
    const r = await m.search({ query });
    assert.equal(r.isError, false, `${query}: ${r.content[0].text}`);
    assert.doesNotMatch(r.content[0].text, /Other brain secret/, query);
  }
  await m.close();
});

test('a wrong token is refused by the engine; the answer comes cold and the token is never logged', async () => {
  const brain = brainWithNotes();
  const s = await serve(brain);
  const wrong = 'wrong-token-abcdef';
  const m = mcpServer({ BRAIN_MCP_HTTP_PORT: String(s.port), BRAIN_MCP_HTTP_TOKEN: wrong, VORNBRAIN_BRAIN_PATH: brain });
  const r = await m.search({ query: 'ripgrep' });
  assert.equal(r.isError, false);
  assert.deepEqual(titles(r.content[0].text), ['Ripgrep baseline']);
  assert.match(m.stderr(), /401/, 'the refusal is logged');
  assert.ok(!m.stderr().includes(wrong) && !m.stderr().includes(TOKEN), m.stderr());

  // With no engine script either, the call answers a tool error, not a protocol error.
  const broken = mcpServer({
    BRAIN_MCP_HTTP_PORT: String(s.port),
    BRAIN_MCP_HTTP_TOKEN: wrong,
    VORNBRAIN_BRAIN_PATH: brain,
    VORNBRAIN_SCRIPT: path.join(tempDir(), 'no-such-script.js'),
  });
  const failed = await broken.search({ query: 'ripgrep' });
  assert.equal(failed.isError, true);
  assert.match(failed.content[0].text, /^Brain search failed: /);
  assert.ok(!failed.content[0].text.includes(wrong));
  await Promise.all([m.close(), broken.close()]);
});

test('an engine restarted on the same port is asked to open the brain again', async () => {
  const brain = brainWithNotes();
  const other = newBrain();
  let port = await freePort();
  const startOn = async () => {
    const child = spawn(process.execPath, [SCRIPT, 'serve', '--port', String(port)], {
      env: { PATH: process.env.PATH, VORNBRAIN_BRAIN_PATH: other, VORNBRAIN_SERVE_TOKEN: TOKEN },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (d) => {
      stderr += d;
      process.stderr.write(d);
    });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    cleanups.push(async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    });
    await new Promise((resolve, reject) => {
      child.stdout.once('data', resolve);
      child.once('exit', (code) => reject(Object.assign(new Error(`serve exited ${code}: ${stderr}`), { stderr })));
    });
    return async () => {
      child.kill('SIGTERM');
      await exited;
    };
  };
  // The first start chooses the port again when another test took it
  // between the choice and the engine's bind.
  let stop;
  for (let attempt = 1; !stop; attempt++) {
    try {
      stop = await startOn();
    } catch (e) {
      if (attempt >= 5 || !/EADDRINUSE/.test(e.stderr || '')) throw e;
      port = await freePort();
    }
  }
  const m = mcpServer({
    BRAIN_MCP_HTTP_PORT: String(port),
    BRAIN_MCP_HTTP_TOKEN: TOKEN,
    VORNBRAIN_BRAIN_PATH: brain,
    VORNBRAIN_SCRIPT: path.join(tempDir(), 'no-such-script.js'),
  });
  assert.deepEqual(titles((await m.search({ query: 'ripgrep' })).content[0].text), ['Ripgrep baseline']);
  await stop();
  stop = await startOn();
  const again = await m.search({ query: 'ripgrep' });
  assert.equal(again.isError, false, again.content[0].text);
  assert.deepEqual(titles(again.content[0].text), ['Ripgrep baseline']);
  await stop();
  await m.close();
});

test('standard output carries only protocol lines, even with every log on', async () => {
  const brain = brainWithNotes();
  const s = await serve(brain);
  const env = { VORNBRAIN_BRAIN_PATH: brain, VORNBRAIN_LOG_LEVEL: 'debug' };
  const warm = mcpServer({ ...env, BRAIN_MCP_HTTP_PORT: String(s.port), BRAIN_MCP_HTTP_TOKEN: TOKEN });
  const cold = mcpServer({ ...env, BRAIN_MCP_HTTP_PORT: String(await freePort()), BRAIN_MCP_HTTP_TOKEN: TOKEN });
  const badPort = mcpServer({ ...env, BRAIN_MCP_HTTP_PORT: 'not-a-port' });
  for (const m of [warm, cold, badPort]) {
    await m.request('initialize', { protocolVersion: '2025-06-18' });
    m.notify('notifications/initialized');
    await m.request('tools/list');
    await m.search({ query: 'sqlite' });
    await m.search({ query: 'nothing-like-this' });
    await m.close();
    assert.equal(m.rest(), '', 'every line ends with a line break');
    assert.equal(m.lines.length, 4, m.lines.join('\n'));
    m.lines.forEach((line, i) => {
      const msg = JSON.parse(line);
      assert.deepEqual(Object.keys(msg).sort(), ['id', 'jsonrpc', 'result']);
      assert.equal(msg.id, i + 1);
    });
    assert.notEqual(m.stderr(), '', 'the logs went to standard error');
  }
  assert.match(cold.stderr(), /searching cold/);
  assert.match(badPort.stderr(), /not a port number/);
});
