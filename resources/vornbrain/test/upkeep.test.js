// The upkeep verbs: build-index, health-score, recompose-all, dream, prune,
// compress, interlink and profile-update, against real brain folders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { run, runJson, newBrain, tempDir, article, place, store, countNoteFiles } from './helpers.js';

const NO_LLM = { VORNBRAIN_CLAUDE_BIN: '_vornbrain_no_llm_' };

// The health figures the application reads from _index.html: the content
// attribute after name="cortesa-health", HTML-unescaped.
function healthTag(brain) {
  const page = fs.readFileSync(path.join(brain, '_index.html'), 'utf8');
  const at = page.indexOf('name="cortesa-health"');
  assert.ok(at >= 0, 'the page has a health tag');
  const m = /content="([^"]*)"/.exec(page.slice(at));
  return JSON.parse(m[1].replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&'));
}

function listTree(dir) {
  const out = [];
  const walk = (d, rel) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) walk(path.join(d, e.name), r);
      else out.push(r);
    }
  };
  if (fs.existsSync(dir)) walk(dir, '');
  return out.sort();
}

test('health-score writes the health tag into _index.html and build-index keeps it', () => {
  const brain = newBrain();
  place(brain, [
    article({ id: 'a', title: 'Alpha note', body: 'see b', links: ['b'] }),
    article({ id: 'b', title: 'Beta note', body: 'b' }),
    article({ id: 'lonely', title: 'Lonely & <odd>', body: 'nobody links here', links: ['missing-note'] }),
  ]);
  const figures = runJson(['health-score'], { brain });
  assert.deepEqual(
    { ...figures, score: undefined },
    { score: undefined, totalNotes: 3, totalLinks: 1, orphans: 1, brokenLinks: 1, stale: 3, dupes: 0 },
  );
  assert.ok(figures.score > 0 && figures.score < 100, `score ${figures.score}`);
  assert.deepEqual(healthTag(brain), figures);

  // build-index makes the page anew with every note, and the tag stays.
  assert.deepEqual(runJson(['build-index'], { brain }), { notes: 3, page: '_index.html' });
  const page = fs.readFileSync(path.join(brain, '_index.html'), 'utf8');
  assert.match(page, /<a href="notes\/learning\/lonely.html">Lonely &amp; &lt;odd&gt;<\/a>/);
  assert.deepEqual(healthTag(brain), figures);

  // A second score replaces the tag rather than adding one.
  place(brain, [article({ id: 'c', title: 'Gamma', body: 'links a', links: ['a', 'lonely'] })]);
  const again = runJson(['health-score'], { brain });
  assert.equal(again.orphans, 0);
  const after = fs.readFileSync(path.join(brain, '_index.html'), 'utf8');
  assert.equal(after.split('name="cortesa-health"').length, 2);
  assert.deepEqual(healthTag(brain), again);
});

test('health-score on an empty brain scores 0 and makes the page', () => {
  const brain = newBrain();
  assert.deepEqual(runJson(['health-score'], { brain }), { score: 0, totalNotes: 0, totalLinks: 0, orphans: 0, brokenLinks: 0, stale: 0, dupes: 0 });
  assert.equal(healthTag(brain).score, 0);
});

test('recompose-all makes index, graph, page and health tag anew from the notes', () => {
  const brain = newBrain();
  place(brain, [article({ id: 'a', title: 'A', body: 'x', links: ['b'] }), article({ id: 'b', title: 'B', body: 'y' })]);
  fs.rmSync(path.join(brain, '_cache', 'index.db'));
  const r = runJson(['recompose-all'], { brain });
  assert.equal(r.notes, 2);
  assert.equal(r.edges, 1);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(brain, '_cache', 'graph.json'), 'utf8')).edges, [{ source: 'a', target: 'b' }]);
  assert.equal(healthTag(brain).totalNotes, 2);
  assert.equal(runJson(['stats'], { brain }).notes, 2);
});

test('dream gathers topics; --synthesize writes one overview per topic and is idempotent, without any model', () => {
  const brain = newBrain();
  // A claude that would leave a mark if anything ran it.
  const bin = tempDir();
  const mark = path.join(bin, 'ran');
  fs.writeFileSync(path.join(bin, 'claude'), `#!/bin/sh\ntouch ${mark}\n`, { mode: 0o755 });
  const env = { ...NO_LLM, PATH: `${bin}:${process.env.PATH}` };
  place(brain, [
    article({ id: 'l1', title: 'Login guard', body: 'guard empty passwords', extra: '' }).replace('data-cortesa-tags=""', 'data-cortesa-tags="" data-cortesa-topic="auth"'),
    article({ id: 'l2', title: 'Session cookie', body: 'same site lax' }).replace('data-cortesa-tags=""', 'data-cortesa-tags="" data-cortesa-topic="auth"'),
    article({ id: 't1', title: 'Flaky test', tags: ['testing'], body: 'retry the runner' }),
    article({ id: 't2', title: 'Fixture sizes', tags: ['testing', 'perf'], body: 'keep them small' }),
    article({ id: 'solo', title: 'Alone', tags: ['misc'], body: 'one of a kind' }),
  ]);
  const plain = runJson(['dream'], { brain, env });
  assert.deepEqual(plain, { topics: 3, notes: 5, overviews: 0, written: 0 });
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(brain, '_cache', 'dream.json'), 'utf8')).topics, {
    auth: ['l1', 'l2'],
    misc: ['solo'],
    testing: ['t1', 't2'],
  });
  assert.equal(countNoteFiles(brain), 5, 'without --synthesize no note is written');

  const first = runJson(['dream', '--synthesize'], { brain, env });
  assert.deepEqual(first, { topics: 3, notes: 5, overviews: 2, written: 2 });
  assert.deepEqual(fs.readdirSync(path.join(brain, 'notes', 'overview')).sort(), ['overview-auth.html', 'overview-testing.html']);
  const auth = fs.readFileSync(path.join(brain, 'notes', 'overview', 'overview-auth.html'), 'utf8');
  assert.match(auth, /<a href="#l1">Login guard<\/a>/);
  assert.match(auth, /<a href="#l2">Session cookie<\/a>/);
  assert.deepEqual(runJson(['neighbours', 'overview-auth'], { brain }).outgoing.map((o) => o.id), ['l1', 'l2']);

  const before = listTree(path.join(brain, 'notes')).map((f) => fs.readFileSync(path.join(brain, 'notes', f), 'utf8'));
  const second = runJson(['dream', '--synthesize'], { brain, env });
  assert.deepEqual(second, { topics: 3, notes: 5, overviews: 2, written: 0 });
  const after = listTree(path.join(brain, 'notes')).map((f) => fs.readFileSync(path.join(brain, 'notes', f), 'utf8'));
  assert.deepEqual(after, before, 'a second run changes no byte');

  // A new note of a topic rewrites that overview only, keeping its creation time.
  place(brain, [article({ id: 't3', title: 'Slow suite', tags: ['testing'], body: 'split it' })]);
  const third = runJson(['dream', '--synthesize'], { brain, env });
  assert.equal(third.written, 1);
  const testing = fs.readFileSync(path.join(brain, 'notes', 'overview', 'overview-testing.html'), 'utf8');
  assert.match(testing, /3 notes on testing/);
  assert.equal(fs.existsSync(mark), false, 'no model was run');
});

test('prune --apply moves what the policies name into _cache/pruned/<date>/ and deletes nothing', () => {
  const brain = newBrain();
  const keep = article({ id: 'keep', title: 'Real note', body: 'real content here' });
  const placeholder = article({ id: 'todo-note', title: 'Later', body: 'TODO' });
  const empty = article({ id: 'empty-note', title: 'Nothing', body: '' });
  const observer = article({ id: 'obs-1', title: 'Observed', body: 'the tool saw a thing' }).replace('vorn-studio:capture', 'claude-mem:observer');
  const dream = article({ id: 'session-dream-42', title: 'Dreamt', body: 'a dream of a session' });
  place(brain, [keep, placeholder, empty, observer, dream]);
  const backupDir = path.join(brain, 'notes', 'learning.bak');
  fs.mkdirSync(backupDir, { recursive: true });
  const backup = article({ id: 'old-copy', title: 'Old copy', body: 'from a backup' });
  fs.writeFileSync(path.join(backupDir, 'old-copy.html'), backup);
  const policy = 'claude-mem-observer,placeholder-noise,session-dream,backup-dirs';

  // Without --apply it only lists.
  const dry = runJson(['prune', '--policy', policy], { brain });
  assert.equal(dry.applied, false);
  assert.equal(dry.notes.length, 5);
  assert.equal(countNoteFiles(brain), 6);

  const r = runJson(['prune', '--apply', '--policy', policy], { brain });
  const date = new Date().toISOString().slice(0, 10);
  assert.equal(r.dir, `_cache/pruned/${date}`);
  assert.deepEqual(r.byPolicy, { 'claude-mem-observer': 1, 'placeholder-noise': 2, 'session-dream': 1, 'backup-dirs': 1 });
  assert.equal(r.moved, 5);
  assert.deepEqual(listTree(path.join(brain, 'notes')), ['learning/keep.html']);
  const pruned = path.join(brain, '_cache', 'pruned', date);
  assert.deepEqual(listTree(pruned), [
    'learning.bak/old-copy.html',
    'learning/empty-note.html',
    'learning/obs-1.html',
    'learning/session-dream-42.html',
    'learning/todo-note.html',
  ]);
  // Moved whole, byte for byte.
  assert.equal(fs.readFileSync(path.join(pruned, 'learning', 'obs-1.html'), 'utf8'), observer);
  assert.equal(fs.readFileSync(path.join(pruned, 'learning.bak', 'old-copy.html'), 'utf8'), backup);
  assert.equal(runJson(['stats'], { brain }).notes, 1);

  // A second note of the same name the same day does not overwrite the first.
  place(brain, [placeholder]);
  runJson(['prune', '--apply', '--policy', 'placeholder-noise'], { brain });
  assert.deepEqual(listTree(path.join(pruned, 'learning')).filter((f) => f.startsWith('todo-note')), ['todo-note.html', 'todo-note.html.1']);

  // Only the policies named are applied.
  place(brain, [dream]);
  assert.equal(runJson(['prune', '--apply', '--policy', 'backup-dirs'], { brain }).moved, 0);
  assert.equal(countNoteFiles(brain), 2);
});

test('compress merges exact duplicates only', () => {
  const brain = newBrain();
  const a = article({ id: 'dup-a', title: 'Same title', body: 'exactly the same text' });
  const b = article({ id: 'dup-b', title: 'Same title', body: 'exactly   the same\ntext' });
  const near = article({ id: 'near', title: 'Same title', body: 'exactly the same text!' });
  const otherType = article({ id: 'dup-c', title: 'Same title', type: 'decision', body: 'exactly the same text' });
  place(brain, [a, b, near, otherType]);
  const r = runJson(['compress'], { brain });
  assert.deepEqual(r, { merged: 1, groups: [{ kept: 'dup-a', dropped: ['dup-b'] }] });
  assert.deepEqual(listTree(path.join(brain, 'notes')), ['decision/dup-c.html', 'learning/dup-a.html', 'learning/near.html']);
  const date = new Date().toISOString().slice(0, 10);
  assert.equal(fs.readFileSync(path.join(brain, '_cache', 'pruned', date, 'learning', 'dup-b.html'), 'utf8'), b);
  assert.deepEqual(runJson(['compress'], { brain }), { merged: 0, groups: [] });
});

test('interlink links notes to the notes whose titles they mention, once', () => {
  const brain = newBrain();
  place(brain, [
    article({ id: 'guard', title: 'Password guard', body: 'reject empty passwords early' }),
    article({ id: 'login', title: 'Login page', body: 'the login page uses the password guard before hashing' }),
    article({ id: 'cache', title: 'Caching', body: 'unrelated text about caching layers' }),
    article({ id: 'short', title: 'Page', body: 'one short word title' }),
  ]);
  const r = runJson(['interlink'], { brain });
  assert.deepEqual(r, { linked: 1, notes: 1 });
  assert.deepEqual(runJson(['neighbours', 'login'], { brain }).outgoing.map((o) => o.id), ['guard']);
  const login = fs.readFileSync(path.join(brain, 'notes', 'learning', 'login.html'), 'utf8');
  assert.match(login, /<ul data-cortesa-related>\n    <li><a href="#guard">Password guard<\/a><\/li>\n  <\/ul>\n<\/article>\n$/);
  // Nothing more to do the second time, and no byte changes.
  assert.deepEqual(runJson(['interlink'], { brain }), { linked: 0, notes: 0 });
  assert.equal(fs.readFileSync(path.join(brain, 'notes', 'learning', 'login.html'), 'utf8'), login);
});

test('profile-update writes the brain profile', () => {
  const brain = newBrain();
  place(brain, [
    article({ id: 'a', title: 'A', tags: ['x', 'y'], body: 'a', cwd: '/w/one' }),
    article({ id: 'b', title: 'B', tags: ['x'], type: 'decision', body: 'b', cwd: '/w/one' }),
  ]);
  assert.deepEqual(runJson(['profile-update'], { brain, env: NO_LLM }), { notes: 2, topics: 0, tags: 2 });
  const p = JSON.parse(fs.readFileSync(path.join(brain, '_cache', 'profile.json'), 'utf8'));
  assert.deepEqual(p.types, { decision: 1, learning: 1 });
  assert.deepEqual(p.topTags, [{ name: 'x', count: 2 }, { name: 'y', count: 1 }]);
  assert.deepEqual(p.projects, [{ name: '/w/one', count: 2 }]);
  assert.equal(p.lastUpdated, '2025-01-31T10:00:00Z');
});
