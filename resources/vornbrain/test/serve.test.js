// The loopback server, spoken to over real HTTP.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import { run, runAsync, newBrain, tempDir, article, store, startServe, httpGet, httpPost } from './helpers.js';

const servers = [];
after(async () => {
  await Promise.all(servers.map((s) => s.stop()));
});

async function serve(brain, opts) {
  const s = await startServe(brain, opts);
  servers.push(s);
  return s;
}

const ROUTES = [
  ['GET', '/_api/search?q=ping&top=1'],
  ['GET', '/_api/recall?q=x&maxTokens=1500&nudge=tool&cwd='],
  ['GET', '/_api/graph'],
  ['GET', '/_api/note-meta/n1'],
  ['GET', '/_api/notes/n1/backlinks'],
  ['GET', '/_api/notes/n1/neighbors'],
  ['POST', '/brains/open'],
  ['GET', '/no/such/route'],
];

test('every route answers 401 without the bearer token, or with a wrong one', async () => {
  const brain = newBrain();
  store(brain, article({ id: 'n1', body: 'x' }));
  const s = await serve(brain);
  const badAuth = [null, '', 'Bearer', 'Bearer ', `Bearer ${s.token}x`, `Bearer ${s.token.slice(0, -1)}`, `bearer ${s.token}`, s.token, `Basic ${s.token}`, `Bearer  ${s.token}`];
  for (const [method, p] of ROUTES) {
    for (const auth of badAuth) {
      const r = method === 'GET' ? await httpGet(s, p, { auth }) : await httpPost(s, p, { brainPath: brain }, { auth });
      assert.equal(r.status, 401, `${method} ${p} with ${JSON.stringify(auth)}`);
      assert.deepEqual(r.body, { error: 'unauthorized' });
    }
    const ok = method === 'GET' ? await httpGet(s, p) : await httpPost(s, p, { brainPath: brain });
    assert.notEqual(ok.status, 401, `${method} ${p} with the token`);
  }
});

test('an empty brain answers the readiness probe with 200 and no results', async () => {
  const brain = newBrain();
  const s = await serve(brain);
  assert.equal(s.host, '127.0.0.1');
  const r = await httpGet(s, '/_api/search?q=ping&top=1');
  assert.equal(r.status, 200);
  assert.deepEqual(r.body, { results: [] });
});

test('serve listens on the loopback address only', async () => {
  const brain = newBrain();
  const s = await serve(brain);
  const others = Object.values(os.networkInterfaces())
    .flat()
    .filter((a) => a.family === 'IPv4' && !a.internal)
    .map((a) => a.address);
  for (const addr of others) {
    const refused = await new Promise((resolve) => {
      const sock = net.connect({ host: addr, port: s.port }, () => {
        sock.destroy();
        resolve(false);
      });
      sock.on('error', () => resolve(true));
    });
    assert.ok(refused, `connection on ${addr} must be refused`);
  }
  const raw = await new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port: s.port }, () => sock.end('GET /_api/graph HTTP/1.0\r\n\r\n'));
    let data = '';
    sock.on('data', (d) => (data += d));
    sock.on('end', () => resolve(data));
    sock.on('error', reject);
  });
  assert.match(raw, /^HTTP\/1\.1 401/);
});

test('the token is taken from the environment, or from --token', async () => {
  const brain = newBrain();
  const viaEnv = await serve(brain, { token: 'env-token' });
  assert.equal((await httpGet(viaEnv, '/_api/graph')).status, 200);
  const cmdline = fs.readFileSync(`/proc/${viaEnv.pid}/cmdline`, 'utf8');
  assert.ok(!cmdline.includes('env-token'), 'the token is not on the command line');
  const viaFlag = await serve(brain, { token: 'flag-token', viaFlag: true });
  assert.equal((await httpGet(viaFlag, '/_api/graph')).status, 200);
  assert.equal((await httpGet(viaFlag, '/_api/graph', { token: 'env-token' })).status, 401);
  const none = run(['serve', '--port', '0'], { brain });
  assert.equal(none.status, 2);
  assert.match(none.stderr, /VORNBRAIN_SERVE_TOKEN/);
});

test('notes, links, metadata, backlinks, neighbours, graph and recall', async () => {
  const brain = newBrain();
  store(brain, article({ id: 'hub', title: 'Deploy pipeline', tags: ['ci'], body: 'Blue green deploys behind the load balancer.', links: ['leaf-a', 'leaf-b'] }));
  store(brain, article({ id: 'leaf-a', title: 'Load balancer', body: 'Health checks every 5 s.', links: ['hub'] }));
  store(brain, article({ id: 'leaf-b', title: 'Rollback', body: 'Flip the router back to blue.' }));
  store(brain, article({ id: 'n/1'.replace('/', '-'), title: 'Lonely', body: 'No links.' }));
  const s = await serve(brain);

  const meta = await httpGet(s, '/_api/note-meta/hub');
  assert.equal(meta.status, 200);
  assert.equal(meta.body.id, 'hub');
  assert.equal(meta.body.title, 'Deploy pipeline');
  assert.equal(meta.body.path, 'notes/learning/hub.html');
  assert.deepEqual(meta.body.tags, ['ci']);
  assert.equal(meta.body.outgoing, 2);
  assert.equal(meta.body.incoming, 1);
  // The note's own text comes with it, and the item kind when it has one.
  assert.match(meta.body.text, /^Blue green deploys behind the load balancer\./);
  assert.equal(meta.body.kind, '');

  assert.deepEqual((await httpGet(s, '/_api/notes/hub/backlinks')).body, ['leaf-a']);
  assert.deepEqual((await httpGet(s, '/_api/notes/leaf-b/backlinks')).body, ['hub']);
  assert.deepEqual((await httpGet(s, '/_api/notes/hub/neighbors')).body, ['leaf-a', 'leaf-b']);
  assert.deepEqual((await httpGet(s, '/_api/notes/n-1/neighbors')).body, []);

  for (const p of ['/_api/note-meta/nope', '/_api/notes/nope/backlinks', '/_api/notes/nope/neighbors', '/_api/note-meta/n%2F1', '/_api/search?q=x&brainId=bnotanid']) {
    const r = await httpGet(s, p);
    assert.equal(r.status, 404, p);
    assert.equal(typeof r.body.error, 'string', `${p} answers a JSON error`);
  }
  assert.equal((await httpGet(s, '/_api/search?q=x&top=lots')).status, 400);
  assert.equal((await httpGet(s, '/_api/note-meta/%E0%A4%A')).status, 400);

  const graph = await httpGet(s, '/_api/graph');
  assert.deepEqual(Object.keys(graph.body), ['nodes', 'edges']);
  assert.deepEqual(graph.body.nodes.map((n) => n.id), ['hub', 'leaf-a', 'leaf-b', 'n-1']);
  assert.deepEqual(graph.body.edges, [
    { source: 'hub', target: 'leaf-a' },
    { source: 'hub', target: 'leaf-b' },
    { source: 'leaf-a', target: 'hub' },
  ]);

  const recall = await httpGet(s, '/_api/recall?q=rollback%20router&maxTokens=1500&nudge=tool&cwd=');
  assert.equal(recall.status, 200);
  assert.deepEqual(Object.keys(recall.body), ['text', 'level']);
  assert.match(recall.body.text, /Rollback \[leaf-b\]/);
  assert.equal(recall.body.level, 'full');
  const tight = await httpGet(s, '/_api/recall?q=deploy&maxTokens=12');
  assert.ok(tight.body.text.length <= 48, tight.body.text);
  assert.equal(tight.body.level, 'partial');
  assert.deepEqual((await httpGet(s, '/_api/recall?q=zebra&maxTokens=100')).body, { text: '', level: 'none' });

  // "a" is a word of "leaf-a"; the ampersand is no syntax.
  const search = await httpGet(s, '/_api/search?q=a%20b%26c&top=5');
  assert.equal(search.status, 200);
  assert.deepEqual(search.body.results.map((r) => r.id), ['hub']);
  const quote = await httpGet(s, '/_api/search?q=%22&top=5');
  assert.deepEqual(quote.body, { results: [] });
});

test('note-meta carries the note text and its item kind from the note file', async () => {
  const brain = newBrain();
  const kinded = article({ id: 'kinded', title: 'A plain note', type: 'episodic', body: 'Remember the milk.' })
    .replace('data-cortesa-tags=""', 'data-cortesa-tags=""\n         data-cortesa-kind="note"');
  store(brain, kinded);
  store(brain, article({ id: 'plain', title: 'No kind', body: 'Line one.' }));
  const s = await serve(brain);
  const a = await httpGet(s, '/_api/note-meta/kinded');
  assert.equal(a.status, 200);
  assert.equal(a.body.type, 'episodic');
  assert.equal(a.body.kind, 'note');
  assert.equal(a.body.text, 'Remember the milk.');
  const b = await httpGet(s, '/_api/note-meta/plain');
  assert.equal(b.body.kind, '');
  assert.equal(b.body.text, 'Line one.');
});

test('/brains/open gives one stable id per brain folder, and brainId routes queries to it', async () => {
  const main = newBrain();
  store(main, article({ id: 'main-note', title: 'Main brain note', body: 'alpha' }));
  const other = newBrain();
  store(other, article({ id: 'other-note', title: 'Other brain note', body: 'alpha' }));
  const s = await serve(main);

  const a = await httpPost(s, '/brains/open', { brainPath: other });
  assert.equal(a.status, 200);
  assert.match(a.body.brainId, /^b[0-9a-f]{16}$/);
  const b = await httpPost(s, '/brains/open', { brainPath: other + path.sep });
  assert.equal(b.body.brainId, a.body.brainId);
  const link = path.join(tempDir(), 'link-to-other');
  fs.symlinkSync(other, link);
  assert.equal((await httpPost(s, '/brains/open', { brainPath: link })).body.brainId, a.body.brainId);
  const m = await httpPost(s, '/brains/open', { brainPath: main });
  assert.notEqual(m.body.brainId, a.body.brainId);

  const inOther = await httpGet(s, `/_api/search?q=alpha&top=5&brainId=${a.body.brainId}`);
  assert.deepEqual(inOther.body.results.map((r) => r.id), ['other-note']);
  const inMain = await httpGet(s, '/_api/search?q=alpha&top=5');
  assert.deepEqual(inMain.body.results.map((r) => r.id), ['main-note']);
  assert.equal((await httpGet(s, `/_api/note-meta/other-note?brainId=${a.body.brainId}`)).status, 200);
  assert.equal((await httpGet(s, '/_api/note-meta/other-note')).status, 404);

  // A restarted server gives the same id for the same folder.
  const s2 = await serve(main);
  assert.equal((await httpPost(s2, '/brains/open', { brainPath: other })).body.brainId, a.body.brainId);

  const notBrain = tempDir();
  for (const body of [{ brainPath: notBrain }, { brainPath: path.join(notBrain, 'missing') }]) {
    const r = await httpPost(s, '/brains/open', body);
    assert.equal(r.status, 404);
    assert.match(r.body.error, /not a brain folder/);
  }
  assert.ok(!fs.existsSync(path.join(notBrain, '_cache')), 'nothing is written into a folder that is not a brain');
  for (const body of [{}, { brainPath: 3 }, { brainPath: '' }, 'x']) {
    assert.equal((await httpPost(s, '/brains/open', body)).status, 400, JSON.stringify(body));
  }
  assert.equal((await httpGet(s, '/brains/open')).status, 405);
});

// POSTs `body` in pieces of `piece` bytes, each written once the one before
// it was handed to the system: the answer's status, or the error that ended
// the exchange.
function postInPieces(s, p, body, piece) {
  return new Promise((resolve) => {
    const req = http.request(
      { host: '127.0.0.1', port: s.port, path: p, method: 'POST', headers: { Authorization: `Bearer ${s.token}`, 'Content-Type': 'application/json' } },
      (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, text }));
        res.on('error', (e) => resolve({ error: e.code }));
      },
    );
    req.on('error', (e) => resolve({ error: e.code }));
    (async () => {
      for (let at = 0; at < body.length; at += piece) {
        await new Promise((done) => req.write(body.slice(at, at + piece), done));
      }
      req.end();
    })().catch(() => {});
  });
}

test('a body over 64 KiB is refused even when it comes in pieces', async () => {
  const brain = newBrain();
  const s = await serve(brain);
  // Every piece, and every read of the server, is under the limit; the
  // whole body is not.
  const over = JSON.stringify({ brainPath: brain, pad: 'x'.repeat(80 * 1024) });
  const refused = await postInPieces(s, '/brains/open', over, 8192);
  assert.equal(refused.status, 413, JSON.stringify(refused));
  assert.deepEqual(JSON.parse(refused.text), { error: 'request body too large' });
  // Much more than the limit, announced and sent in large pieces: answered
  // the same, never a dropped connection.
  const huge = JSON.stringify({ brainPath: brain, pad: 'x'.repeat(4 * 1024 * 1024) });
  const refusedHuge = await postInPieces(s, '/brains/open', huge, 256 * 1024);
  assert.equal(refusedHuge.status, 413, JSON.stringify(refusedHuge));
  // Just under the limit, in the same pieces: taken.
  const under = JSON.stringify({ brainPath: brain, pad: 'x'.repeat(60 * 1024) });
  const taken = await postInPieces(s, '/brains/open', under, 8192);
  assert.equal(taken.status, 200, JSON.stringify(taken));
  assert.match(JSON.parse(taken.text).brainId, /^b[0-9a-f]{16}$/);
});

test('notes stored or removed by other processes are seen without a restart', async () => {
  const brain = newBrain();
  const s = await serve(brain);
  assert.deepEqual((await httpGet(s, '/_api/search?q=quokka')).body, { results: [] });

  const stores = [];
  for (let i = 0; i < 4; i++) stores.push(runAsync(['store'], { brain, input: article({ id: `q${i}`, title: `Quokka ${i}`, body: 'marsupial' }) }));
  for (const r of await Promise.all(stores)) assert.equal(r.status, 0, r.stderr);
  const found = await httpGet(s, '/_api/search?q=quokka&top=10');
  assert.deepEqual(found.body.results.map((r) => r.id).sort(), ['q0', 'q1', 'q2', 'q3']);

  // A file dropped in by hand (a git pull) and one removed by hand.
  fs.writeFileSync(path.join(brain, 'notes', 'learning', 'pulled.html'), article({ id: 'pulled', title: 'Quokka pulled', body: 'from git' }));
  fs.rmSync(path.join(brain, 'notes', 'learning', 'q0.html'));
  const after = await httpGet(s, '/_api/search?q=quokka&top=10');
  assert.deepEqual(after.body.results.map((r) => r.id).sort(), ['pulled', 'q1', 'q2', 'q3']);

  // The index removed under the server (a wipe by another process) is made anew.
  fs.rmSync(path.join(brain, '_cache'), { recursive: true });
  const rebuilt = await httpGet(s, '/_api/search?q=quokka&top=10');
  assert.deepEqual(rebuilt.body.results.map((r) => r.id).sort(), ['pulled', 'q1', 'q2', 'q3']);
  assert.equal(s.stderr(), '');
});

test('serve ends cleanly on SIGTERM and refuses a port in use', async () => {
  const brain = newBrain();
  const s = await startServe(brain);
  const busy = run(['serve', '--port', String(s.port)], { brain, env: { VORNBRAIN_SERVE_TOKEN: 't' } });
  assert.equal(busy.status, 1);
  assert.match(busy.stderr, /cannot listen on 127\.0\.0\.1/);
  const end = await s.stop();
  assert.equal(end.code, 0);
});

test('serve takes over a loopback listener handed to it, and refuses one that is not what --port names', async () => {
  const brain = newBrain();
  store(brain, article({ id: 'n1', body: 'handed over' }));
  const s = await serve(brain, { handOver: { host: '127.0.0.1' } });
  assert.equal(s.host, '127.0.0.1');
  const r = await httpGet(s, '/_api/search?q=handed&top=5');
  assert.equal(r.status, 200);
  assert.deepEqual(r.body.results.map((x) => x.id), ['n1']);
  assert.equal((await httpGet(s, '/_api/graph', { auth: null })).status, 401);

  for (const [handOver, why] of [
    [{ host: '127.0.0.1', portShift: 1 }, 'another port than --port'],
    [{ host: '0.0.0.0' }, 'every address instead of the loopback one'],
  ]) {
    await assert.rejects(startServe(brain, { handOver }), /serve exited 1: vornbrain: cannot listen on 127\.0\.0\.1:\d+: descriptor 3 is not a listener on 127\.0\.0\.1/, why);
  }
});
