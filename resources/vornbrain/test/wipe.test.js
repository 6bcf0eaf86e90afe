// wipe: only a folder that is a brain, only the engine's own files, links
// removed as links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { run, runJson, newBrain, tempDir, article, store, countNoteFiles } from './helpers.js';

test('wipe removes the notes and _cache and keeps everything else of the brain folder', () => {
  const brain = newBrain();
  store(brain, article({ id: 'n1', body: 'x' }));
  store(brain, article({ id: 'n2', type: 'decision', body: 'y' }));
  fs.writeFileSync(path.join(brain, 'README.md'), 'mine');
  fs.mkdirSync(path.join(brain, '.git'));
  fs.writeFileSync(path.join(brain, '.git', 'HEAD'), 'ref: refs/heads/main\n');
  const report = runJson(['wipe', '--yes'], { brain });
  assert.deepEqual(report, { wiped: true, notesRemoved: 2, cleared: ['notes', '_cache'] });
  assert.equal(countNoteFiles(brain), 0);
  assert.deepEqual(fs.readdirSync(path.join(brain, '_cache')), []);
  assert.equal(fs.readFileSync(path.join(brain, 'README.md'), 'utf8'), 'mine');
  assert.ok(fs.existsSync(path.join(brain, '.git', 'HEAD')));
  assert.ok(fs.existsSync(path.join(brain, '.vornbrain-config.json')));
  assert.deepEqual(runJson(['search', 'x'], { brain }), { results: [] });
  assert.equal(runJson(['stats'], { brain }).notes, 0);
});

test('wipe refuses a folder without .vornbrain-config.json and touches nothing', () => {
  const dir = tempDir();
  fs.mkdirSync(path.join(dir, 'notes', 'g'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'notes', 'g', 'keep.html'), '<article id="keep"></article>');
  fs.mkdirSync(path.join(dir, '_cache'));
  fs.writeFileSync(path.join(dir, '_cache', 'keep'), 'k');
  // A configuration that is a folder, or a link to a file, does not count.
  for (const setup of [() => {}, () => fs.mkdirSync(path.join(dir, '.vornbrain-config.json')), () => {
    fs.rmdirSync(path.join(dir, '.vornbrain-config.json'));
    const real = path.join(tempDir(), 'cfg.json');
    fs.writeFileSync(real, '{}');
    fs.symlinkSync(real, path.join(dir, '.vornbrain-config.json'));
  }]) {
    setup();
    const r = run(['wipe', '--yes'], { brain: dir });
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, /refusing to wipe .*no \.vornbrain-config\.json/);
    assert.ok(fs.existsSync(path.join(dir, 'notes', 'g', 'keep.html')));
    assert.ok(fs.existsSync(path.join(dir, '_cache', 'keep')));
  }
  const missing = run(['wipe', '--yes'], { brain: path.join(dir, 'nope') });
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /not found/);
});

test('wipe never follows a link: linked folders and files outside stay whole', () => {
  const brain = newBrain();
  store(brain, article({ id: 'n1', body: 'x' }));
  const outside = tempDir();
  fs.mkdirSync(path.join(outside, 'dir'));
  fs.writeFileSync(path.join(outside, 'dir', 'precious.html'), 'keep me');
  fs.writeFileSync(path.join(outside, 'file.html'), article({ id: 'linked', body: 'outside' }));
  fs.symlinkSync(path.join(outside, 'dir'), path.join(brain, 'notes', 'linked-dir'));
  fs.symlinkSync(path.join(outside, 'file.html'), path.join(brain, 'notes', 'learning', 'linked.html'));
  fs.symlinkSync(outside, path.join(brain, '_cache', 'linked-cache'));
  const report = runJson(['wipe', '--yes'], { brain });
  assert.equal(report.notesRemoved, 1);
  assert.equal(fs.readFileSync(path.join(outside, 'dir', 'precious.html'), 'utf8'), 'keep me');
  assert.match(fs.readFileSync(path.join(outside, 'file.html'), 'utf8'), /outside/);
  // The engine made no link in notes/: they stay as they were; the cache's goes.
  assert.ok(fs.lstatSync(path.join(brain, 'notes', 'linked-dir')).isSymbolicLink());
  assert.ok(fs.lstatSync(path.join(brain, 'notes', 'learning', 'linked.html')).isSymbolicLink());
  assert.ok(!fs.existsSync(path.join(brain, 'notes', 'learning', 'n1.html')));
  assert.ok(!fs.existsSync(path.join(brain, '_cache', 'linked-cache')));
  fs.unlinkSync(path.join(brain, 'notes', 'learning', 'linked.html'));

  // A brain folder that is itself a link is refused.
  const link = path.join(tempDir(), 'brain-link');
  fs.symlinkSync(brain, link);
  store(brain, article({ id: 'n2', body: 'y' }));
  const r = run(['wipe', '--yes'], { brain: link });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /symbolic link/);
  assert.equal(countNoteFiles(brain), 1);
});

// A folder that was made a brain while it held the user's own files (an
// older version accepted any folder): wipe takes only the notes the engine
// filed, and says how many.
test('wipe removes only the notes the engine filed and counts them', () => {
  const brain = newBrain();
  store(brain, article({ id: 'n1', body: 'x' }));
  store(brain, article({ id: 'n2', type: 'decision', body: 'y' }));
  const notes = path.join(brain, 'notes');
  fs.writeFileSync(path.join(notes, 'diary.md'), 'dear diary');
  fs.writeFileSync(path.join(notes, 'todo.txt'), 'buy milk');
  fs.mkdirSync(path.join(notes, 'learning', 'deeper'));
  fs.writeFileSync(path.join(notes, 'learning', 'deeper', 'x.html'), article({ id: 'x' }));
  fs.writeFileSync(path.join(notes, 'learning', 'page.html'), '<html><body>my page</body></html>');
  fs.writeFileSync(path.join(notes, 'learning', 'other.html'), article({ id: 'not-other' }));
  fs.writeFileSync(path.join(notes, 'learning', 'notes.txt'), 'mine');
  const report = runJson(['wipe', '--yes'], { brain });
  assert.deepEqual(report, { wiped: true, notesRemoved: 2, cleared: ['notes', '_cache'] });
  assert.equal(fs.readFileSync(path.join(notes, 'diary.md'), 'utf8'), 'dear diary');
  assert.equal(fs.readFileSync(path.join(notes, 'todo.txt'), 'utf8'), 'buy milk');
  for (const kept of ['deeper/x.html', 'page.html', 'other.html', 'notes.txt']) {
    assert.ok(fs.existsSync(path.join(notes, 'learning', kept)), kept);
  }
  assert.ok(!fs.existsSync(path.join(notes, 'learning', 'n1.html')));
  // The group that held only engine notes is gone with them.
  assert.ok(!fs.existsSync(path.join(notes, 'decision')));
});

test('init makes only an empty folder a brain', () => {
  const docs = tempDir();
  fs.mkdirSync(path.join(docs, 'notes'));
  fs.writeFileSync(path.join(docs, 'notes', 'diary.md'), 'dear diary');
  const r = run(['init', '--brain', docs]);
  assert.equal(r.status, 1);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, /refusing to make .* a brain: it already holds notes\/diary\.md, which the engine did not make/);
  assert.ok(!fs.existsSync(path.join(docs, '.vornbrain-config.json')));
  assert.ok(!fs.existsSync(path.join(docs, '_cache')));
  // And so a wipe finds no brain there.
  assert.equal(run(['wipe', '--yes'], { brain: docs }).status, 1);
  assert.equal(fs.readFileSync(path.join(docs, 'notes', 'diary.md'), 'utf8'), 'dear diary');

  // What the application leaves before a first init does not count, nor
  // does an empty notes/; a brain stays one on a second init.
  const fresh = tempDir();
  fs.writeFileSync(path.join(fresh, '.vornbrain-init-failed'), '1700000000');
  fs.mkdirSync(path.join(fresh, '_cache'));
  fs.writeFileSync(path.join(fresh, '_cache', 'ops-status.json'), '{}');
  fs.mkdirSync(path.join(fresh, 'notes'));
  assert.deepEqual(runJson(['init', '--brain', fresh]), { initialized: true, created: true });
  store(fresh, article({ id: 'n1', body: 'x' }));
  assert.deepEqual(runJson(['init', '--brain', fresh]), { initialized: true, created: false });

  // A brain that lost its configuration holds only the engine's own notes:
  // it is marked again; one more file of the user's and it is not.
  fs.unlinkSync(path.join(fresh, '.vornbrain-config.json'));
  assert.deepEqual(runJson(['init', '--brain', fresh]), { initialized: true, created: true });
  fs.unlinkSync(path.join(fresh, '.vornbrain-config.json'));
  fs.writeFileSync(path.join(fresh, 'notes', 'learning', 'mine.txt'), 'mine');
  const refused = run(['init', '--brain', fresh]);
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /it already holds notes\/learning\/mine\.txt/);
});

test("init makes a team's clone of a shared brain a brain, but not a repository that holds more", () => {
  const clone = tempDir();
  fs.mkdirSync(path.join(clone, '.git'));
  fs.writeFileSync(path.join(clone, '.gitignore'), '_cache/\n');
  fs.writeFileSync(path.join(clone, '.gitattributes'), '* merge=union\n');
  fs.mkdirSync(path.join(clone, 'neurons'));
  fs.writeFileSync(path.join(clone, 'neurons', 'welcome.html'), '<article>Welcome</article>');
  fs.mkdirSync(path.join(clone, 'canvas'));
  fs.writeFileSync(path.join(clone, 'canvas', 'board.json'), '{}');
  assert.deepEqual(runJson(['init', '--brain', clone]), { initialized: true, created: true });
  assert.equal(fs.readFileSync(path.join(clone, 'neurons', 'welcome.html'), 'utf8'), '<article>Welcome</article>');

  const repo = tempDir();
  fs.mkdirSync(path.join(repo, '.git'));
  fs.writeFileSync(path.join(repo, 'README.md'), '# mine');
  const r = run(['init', '--brain', repo]);
  assert.equal(r.status, 1);
  assert.match(r.stderr, /it already holds README\.md, which the engine did not make/);
});
