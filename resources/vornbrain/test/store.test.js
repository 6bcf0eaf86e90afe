// init, store and the command line's contract: exit codes, standard output
// carrying results only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { run, runJson, newBrain, tempDir, article, store, countNoteFiles } from './helpers.js';

test('init writes a configuration without secrets or absolute paths, and is idempotent', () => {
  const brain = path.join(tempDir(), 'deep', 'brain');
  assert.deepEqual(runJson(['init', '--brain', brain]), { initialized: true, created: true });
  const cfgText = fs.readFileSync(path.join(brain, '.vornbrain-config.json'), 'utf8');
  const cfg = JSON.parse(cfgText);
  assert.equal(cfg.engine, 'vornbrain');
  assert.ok(!cfgText.includes(path.dirname(brain)), 'the brain folder is not named in its configuration');
  assert.ok(Object.values(cfg).every((v) => typeof v !== 'string' || !path.isAbsolute(v)), 'no absolute path');
  assert.ok(!/token|secret|key/i.test(Object.keys(cfg).join(' ')));
  assert.ok(fs.statSync(path.join(brain, 'notes')).isDirectory());
  assert.ok(fs.existsSync(path.join(brain, '_cache', 'index.db')));
  assert.deepEqual(runJson(['init', '--brain', brain]), { initialized: true, created: false });
  assert.equal(fs.readFileSync(path.join(brain, '.vornbrain-config.json'), 'utf8'), cfgText);
});

test('store files a note, updates it by its id, and skips a poorer one with --upsert-if-richer', () => {
  const brain = newBrain();
  const first = article({ id: 'fix-login-2025-01-31-ab12', title: 'Fix login', type: 'decision', body: 'The login page crashed on empty passwords.' });
  const created = store(brain, first);
  assert.deepEqual(created, { id: 'fix-login-2025-01-31-ab12', path: 'notes/decision/fix-login-2025-01-31-ab12.html', action: 'created' });
  assert.equal(fs.readFileSync(path.join(brain, created.path), 'utf8'), first);
  assert.equal(countNoteFiles(brain), 1);

  const second = article({ id: 'fix-login-2025-01-31-ab12', title: 'Fix login', type: 'decision', body: 'The login page crashed on empty passwords; fixed by a guard.' });
  assert.equal(store(brain, second).action, 'updated');
  assert.equal(countNoteFiles(brain), 1);
  assert.equal(fs.readFileSync(path.join(brain, created.path), 'utf8'), second);

  // The same id under another type stays in its file.
  const retyped = article({ id: 'fix-login-2025-01-31-ab12', title: 'Fix login', type: 'learning', body: 'Guard empty passwords before hashing them, always.' });
  assert.deepEqual(store(brain, retyped), { ...created, action: 'updated' });
  assert.equal(countNoteFiles(brain), 1);

  const poorer = article({ id: 'fix-login-2025-01-31-ab12', title: 'Fix login', type: 'learning', body: 'Short.' });
  assert.equal(store(brain, poorer, ['--upsert-if-richer']).action, 'skipped');
  assert.equal(fs.readFileSync(path.join(brain, created.path), 'utf8'), retyped);

  const richer = article({ id: 'fix-login-2025-01-31-ab12', title: 'Fix login', type: 'learning', body: 'Guard empty passwords before hashing them, always; the guard lives in auth/session.ts.' });
  assert.equal(store(brain, richer, ['--upsert-if-richer']).action, 'updated');
  assert.equal(fs.readFileSync(path.join(brain, created.path), 'utf8'), richer);

  // An unknown id with the flag is simply created.
  assert.equal(store(brain, article({ id: 'new-one', body: 'x' }), ['--upsert-if-richer']).action, 'created');
  assert.equal(countNoteFiles(brain), 2);
  // The write left no temporary file behind.
  assert.deepEqual(fs.readdirSync(path.join(brain, 'notes', 'decision')), ['fix-login-2025-01-31-ab12.html']);
});

test('store refuses malformed input with exit 2, a reason on stderr, and writes nothing', () => {
  const brain = newBrain();
  const cases = [
    ['empty input', '', /empty/],
    ['white space only', '  \n', /empty/],
    ['no article element', '<div id="x"><h2>t</h2></div>', /no <article>/],
    ['article without id', '<article><h2>t</h2><p>b</p></article>', /no id/],
    ['empty id', '<article id=""><h2>t</h2></article>', /no id/],
    ['id with a path', '<article id="../../etc/passwd"><h2>t</h2></article>', /not a valid note id/],
    ['id with a slash', '<article id="a/b"><h2>t</h2></article>', /not a valid note id/],
    ['id starting with a dot', '<article id=".hidden"><h2>t</h2></article>', /not a valid note id/],
    ['invalid UTF-8', Buffer.from([0x3c, 0x61, 0x72, 0x74, 0xff, 0xfe]), /not UTF-8/],
  ];
  for (const [name, input, reason] of cases) {
    const r = run(['store'], { brain, input });
    assert.equal(r.status, 2, `${name}: exit code`);
    assert.equal(r.stdout, '', `${name}: nothing on stdout`);
    assert.match(r.stderr, reason, name);
  }
  assert.equal(countNoteFiles(brain), 0);
});

test('store keeps Unicode ids and escapes nothing on its way to the file', () => {
  const brain = newBrain();
  const art = article({ id: 'заметка-1', title: 'Заметка & <b>', body: 'текст' });
  const r = store(brain, art);
  assert.equal(r.path, 'notes/learning/заметка-1.html');
  assert.equal(fs.readFileSync(path.join(brain, r.path), 'utf8'), art);
});

test('bad arguments and unknown verbs exit 2 with the reason on stderr', () => {
  const brain = newBrain();
  const cases = [
    [['build-indexes'], /unknown verb 'build-indexes'/],
    [['daydream'], /unknown verb 'daydream'/],
    [['prune', '--apply'], /prune needs --policy/],
    [['prune', '--policy', 'everything'], /unknown policy 'everything'/],
    [['dream', '--synthesize=yes'], /takes no value/],
    [['frobnicate'], /unknown verb 'frobnicate'/],
    [[], /no verb/],
    [['search', '--top', 'many', 'x'], /--top must be a whole number/],
    [['search', '--top', '-1', 'x'], /unknown option --top|--top must be/],
    [['stats', '--nope'], /unknown option --nope/],
    [['graph', '--json=yes'], /takes no value/],
    [['stats', 'extra'], /takes no argument/],
    [['health-detail'], /needs --category/],
    [['health-detail', '--category', 'moods'], /unknown category 'moods'/],
    [['inject-context', '--mode', 'dream'], /--mode must be turn or highlights/],
    [['neighbours'], /needs one note id/],
    [['query'], /needs one CSS selector/],
    [['query', '   '], /non-empty CSS selector/],
    [['query', 'article', '--limit', '0'], /--limit must be between 1 and 1000/],
    [['serve', '--port', '70000'], /--port must be between 0 and 65535/],
    [['serve'], /serve needs --port/],
    [['wipe'], /--yes/],
  ];
  for (const [args, reason] of cases) {
    const r = run(args, { brain });
    assert.equal(r.status, 2, `${args.join(' ')}: exit code (stderr: ${r.stderr})`);
    assert.equal(r.stdout, '', `${args.join(' ')}: nothing on stdout`);
    assert.match(r.stderr, reason, args.join(' '));
  }
  const noBrain = run(['stats']);
  assert.equal(noBrain.status, 2);
  assert.match(noBrain.stderr, /VORNBRAIN_BRAIN_PATH/);
});

test('logs go to stderr and stdout holds only the result', () => {
  const brain = newBrain();
  const r = run(['store'], { brain, input: article({ id: 'n1', body: 'b' }), env: { VORNBRAIN_LOG_LEVEL: 'debug' } });
  assert.equal(r.status, 0);
  assert.deepEqual(JSON.parse(r.stdout), { id: 'n1', path: 'notes/learning/n1.html', action: 'created' });
  // A note file the index cannot take is reported on stderr, not stdout.
  fs.writeFileSync(path.join(brain, 'notes', 'learning', 'junk.html'), '<p>no article here</p>');
  const s = run(['stats'], { brain });
  assert.equal(s.status, 0);
  assert.equal(JSON.parse(s.stdout).notes, 1);
  assert.match(s.stderr, /junk\.html: no <article>/);
});
