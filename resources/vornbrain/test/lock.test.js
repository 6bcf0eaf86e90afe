// The per-brain write lock: concurrent writers all land, a lock left by a
// dead process is taken over, a live holder is waited for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { run, runAsync, runJson, newBrain, article, countNoteFiles } from './helpers.js';

test('concurrent stores and rebuilds into one brain all land, in the files and in the index', async () => {
  const brain = newBrain();
  const runs = [];
  for (let i = 0; i < 12; i++) {
    runs.push(runAsync(['store'], { brain, input: article({ id: `c${i}`, title: `Concurrent ${i}`, body: 'parallel write' }) }));
    if (i % 4 === 0) runs.push(runAsync(['index-rebuild'], { brain }));
  }
  for (const r of await Promise.all(runs)) assert.equal(r.status, 0, r.stderr);
  assert.equal(countNoteFiles(brain), 12);
  assert.equal(runJson(['search', '--top', '50', 'concurrent'], { brain }).results.length, 12);
  assert.ok(!fs.existsSync(path.join(brain, '_cache', 'write.lock')), 'the lock is released');
  const leftovers = fs.readdirSync(path.join(brain, 'notes', 'learning')).filter((f) => f.endsWith('.tmp'));
  assert.deepEqual(leftovers, []);
});

test('a lock left by a process that is gone is taken over', () => {
  const brain = newBrain();
  const dead = spawn(process.execPath, ['-e', '0']);
  const deadPid = dead.pid;
  return new Promise((resolve) => dead.on('exit', resolve)).then(() => {
    fs.writeFileSync(path.join(brain, '_cache', 'write.lock'), String(deadPid));
    const r = run(['store'], { brain, input: article({ id: 'after-crash', body: 'x' }) });
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stderr, /taking over the write lock/);
    assert.ok(!fs.existsSync(path.join(brain, '_cache', 'write.lock')));
  });
});

test('a writer waits for a live holder of the lock and goes on once it is released', async () => {
  const brain = newBrain();
  const holder = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)']);
  const lock = path.join(brain, '_cache', 'write.lock');
  fs.writeFileSync(lock, String(holder.pid));
  try {
    const started = Date.now();
    const pending = runAsync(['store'], { brain, input: article({ id: 'waited', body: 'x' }) });
    await new Promise((r) => setTimeout(r, 700));
    assert.ok(!fs.existsSync(path.join(brain, 'notes', 'learning', 'waited.html')), 'nothing written while the lock is held');
    fs.unlinkSync(lock);
    const r = await pending;
    assert.equal(r.status, 0, r.stderr);
    assert.ok(Date.now() - started >= 700);
    assert.ok(fs.existsSync(path.join(brain, 'notes', 'learning', 'waited.html')));
  } finally {
    holder.kill('SIGKILL');
  }
});
