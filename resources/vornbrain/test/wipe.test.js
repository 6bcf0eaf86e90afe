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
  fs.writeFileSync(path.join(outside, 'file.html'), 'keep me too');
  fs.symlinkSync(path.join(outside, 'dir'), path.join(brain, 'notes', 'linked-dir'));
  fs.symlinkSync(path.join(outside, 'file.html'), path.join(brain, 'notes', 'learning', 'linked.html'));
  fs.symlinkSync(outside, path.join(brain, '_cache', 'linked-cache'));
  const report = runJson(['wipe', '--yes'], { brain });
  assert.equal(report.notesRemoved, 1);
  assert.equal(fs.readFileSync(path.join(outside, 'dir', 'precious.html'), 'utf8'), 'keep me');
  assert.equal(fs.readFileSync(path.join(outside, 'file.html'), 'utf8'), 'keep me too');
  assert.ok(!fs.existsSync(path.join(brain, 'notes', 'linked-dir')));
  assert.ok(!fs.existsSync(path.join(brain, '_cache', 'linked-cache')));

  // A brain folder that is itself a link is refused.
  const link = path.join(tempDir(), 'brain-link');
  fs.symlinkSync(brain, link);
  store(brain, article({ id: 'n2', body: 'y' }));
  const r = run(['wipe', '--yes'], { brain: link });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /symbolic link/);
  assert.equal(countNoteFiles(brain), 1);
});
