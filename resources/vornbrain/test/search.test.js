// Search: the index is derived (rebuilt from the notes alone), user text is
// never FTS syntax, and the ranking puts titles before tags before bodies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { run, runJson, newBrain, tempDir, article, store, place } from './helpers.js';

function seed(brain, { viaStore = false } = {}) {
  const arts = [
    // The body hit says "kerberos" most often and in the fewest words, so
    // only the column weights put the title and tag hits above it.
    article({ id: 'in-title', title: 'Notes on how the office realm hands out kerberos tickets to laptops', body: 'How the realm hands out credentials to every machine on the network, with renewals.' }),
    article({ id: 'in-tags', title: 'Realm notes', tags: ['kerberos', 'auth', 'office'], body: 'Session set-up for the office network and its printers and its laptops.' }),
    article({ id: 'in-body', title: 'Network outage', body: 'The kerberos server clock drifted and kerberos logins failed for an hour.' }),
    article({ id: 'unrelated', title: 'Coffee machine', body: 'Descale it every month.' }),
    article({ id: 'amp', title: 'Build & release', body: 'Tag a b&c release after the changelog.' }),
  ];
  if (viaStore) for (const a of arts) store(brain, a);
  else place(brain, arts);
}

const ids = (r) => r.results.map((x) => x.id);

test('title matches rank above tag matches above body matches', () => {
  const brain = newBrain();
  seed(brain, { viaStore: true });
  for (const env of [{}, { VORNBRAIN_EMBEDDINGS: '1' }]) {
    const r = runJson(['search', '--top', '10', 'kerberos'], { brain, env });
    assert.deepEqual(ids(r), ['in-title', 'in-tags', 'in-body'], JSON.stringify(env));
    for (const hit of r.results) {
      assert.deepEqual(Object.keys(hit), ['id', 'title', 'path', 'type', 'tags', 'snippet', 'score']);
    }
  }
});

test('every word must match first; notes with some of the words follow', () => {
  const brain = newBrain();
  seed(brain);
  assert.deepEqual(ids(runJson(['search', 'kerberos', 'clock'], { brain })).slice(0, 1), ['in-body']);
  assert.deepEqual(ids(runJson(['search', '--top', '1', 'kerberos', 'clock'], { brain })), ['in-body']);
  assert.deepEqual(ids(runJson(['search', 'descale'], { brain })), ['unrelated']);
  assert.deepEqual(ids(runJson(['search', 'zebra'], { brain })), []);
  assert.deepEqual(ids(runJson(['search', '--top', '0', 'kerberos'], { brain })), []);
});

test('query text is never FTS syntax: operators, quotes and stray punctuation are plain words', () => {
  const brain = newBrain();
  seed(brain);
  const queries = ['a b&c', '"', '""', "'", '*', 'kerberos*', 'NEAR(kerberos clock)', 'title:kerberos', 'kerberos OR coffee', 'AND', 'NOT kerberos', '-kerberos', '^kerberos', '(', 'a"b', '{title}: x', ':', '   ', 'ünïcödé ∑'];
  for (const q of queries) {
    const r = run(['search', q], { brain });
    assert.equal(r.status, 0, `'${q}': ${r.stderr}`);
    assert.equal(r.stderr, '', `'${q}'`);
    assert.ok(Array.isArray(JSON.parse(r.stdout).results));
  }
  // The query comes last and may look like an option.
  for (const q of ['--help', '--nope x', '--top', '--brain']) {
    const r = run(['search', '--strip', '--top', '5', ...q.split(' ')], { brain });
    assert.equal(r.status, 0, `'${q}': ${r.stderr}`);
  }
  store(brain, article({ id: 'dashes', title: 'Flags', body: 'Pass --verbose to see more.' }));
  assert.deepEqual(ids(runJson(['search', '--top', '3', '--verbose'], { brain })), ['dashes']);
  // "a b&c" finds the note holding that text, and OR is a word, not an operator.
  assert.equal(ids(runJson(['search', 'a b&c'], { brain }))[0], 'amp');
  assert.deepEqual(ids(runJson(['search', 'title:kerberos'], { brain })), []);
});

test('deleting _cache and running index-rebuild gives the same search results', () => {
  const brain = newBrain();
  seed(brain);
  const queries = [['kerberos'], ['kerberos', 'clock'], ['release'], ['realm'], ['a b&c']];
  const before = queries.map((q) => runJson(['search', '--top', '5', ...q], { brain }));
  fs.rmSync(path.join(brain, '_cache'), { recursive: true });
  const rebuilt = runJson(['index-rebuild'], { brain });
  assert.equal(rebuilt.notes, 5);
  assert.ok(fs.existsSync(path.join(brain, '_cache', 'index.db')));
  assert.deepEqual(queries.map((q) => runJson(['search', '--top', '5', ...q], { brain })), before);
  // index-rebuild on a present index gives the same again.
  runJson(['index-rebuild'], { brain });
  assert.deepEqual(queries.map((q) => runJson(['search', '--top', '5', ...q], { brain })), before);
});

test('a brain cloned without _cache, or with a damaged index, is searchable at once', () => {
  const brain = newBrain();
  seed(brain);
  const expected = runJson(['search', 'kerberos'], { brain });
  const clone = path.join(tempDir(), 'clone');
  fs.cpSync(brain, clone, { recursive: true, filter: (src) => !src.includes(`${path.sep}_cache`) });
  assert.ok(!fs.existsSync(path.join(clone, '_cache')));
  assert.deepEqual(runJson(['search', 'kerberos'], { brain: clone }), expected);

  fs.writeFileSync(path.join(brain, '_cache', 'index.db'), 'this is not a database');
  for (const f of ['index.db-wal', 'index.db-shm']) fs.rmSync(path.join(brain, '_cache', f), { force: true });
  assert.deepEqual(runJson(['search', 'kerberos'], { brain }), expected);
});

test('notes added, changed or removed by hand are picked up by the next run', () => {
  const brain = newBrain();
  seed(brain);
  fs.mkdirSync(path.join(brain, 'notes', 'pulled'), { recursive: true });
  fs.writeFileSync(path.join(brain, 'notes', 'pulled', 'git-pulled.html'), article({ id: 'git-pulled', title: 'Zeppelin mooring', body: 'Pulled from a teammate.' }));
  assert.deepEqual(ids(runJson(['search', 'zeppelin'], { brain })), ['git-pulled']);
  fs.writeFileSync(path.join(brain, 'notes', 'learning', 'unrelated.html'), article({ id: 'unrelated', title: 'Coffee grinder', body: 'Burrs last years.' }));
  assert.deepEqual(ids(runJson(['search', 'descale'], { brain })), []);
  assert.deepEqual(ids(runJson(['search', 'burrs'], { brain })), ['unrelated']);
  fs.rmSync(path.join(brain, 'notes', 'pulled', 'git-pulled.html'));
  assert.deepEqual(ids(runJson(['search', 'zeppelin'], { brain })), []);
});

test('search --strip prints plain text: each title first, then its snippet', () => {
  const brain = newBrain();
  seed(brain);
  const r = run(['search', '--strip', '--top', '5', 'kerberos'], { brain });
  assert.equal(r.status, 0);
  const blocks = r.stdout.trimEnd().split('\n\n');
  assert.equal(blocks.length, 3);
  assert.deepEqual(
    blocks.map((b) => b.split('\n')[0]),
    ['Notes on how the office realm hands out kerberos tickets to laptops', 'Realm notes', 'Network outage'],
  );
  assert.match(blocks[2], /kerberos server clock drifted/);
  assert.doesNotMatch(r.stdout, /[<>{}]/);
  const none = run(['search', '--strip', '--top', '5', 'zebra'], { brain });
  assert.equal(none.status, 0);
  assert.equal(none.stdout, '');
});

test('the hashed vectors of the re-rank make near spellings and shared word parts close', async () => {
  const { hashedVector } = await import('../lib/search.js');
  const cos = (a, b) => a.reduce((s, x, i) => s + x * b[i], 0);
  const q = hashedVector('deploy pipeline');
  const near = cos(q, hashedVector('deployment pipelines for the service'));
  const far = cos(q, hashedVector('coffee machine descaling'));
  assert.ok(near > 0.3, `near ${near}`);
  assert.ok(far < 0.15, `far ${far}`);
  assert.ok(Math.abs(cos(q, q) - 1) < 1e-9);
  assert.deepEqual([...hashedVector('Deploy  PIPELINE')], [...q]);
});
