// inject-context within its token budget, stats and health-detail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { run, runJson, newBrain, article, place } from './helpers.js';

function brainWithNotes() {
  const brain = newBrain();
  const arts = [];
  for (let i = 0; i < 12; i++) {
    arts.push(article({ id: `cache-${i}`, title: `Cache layer ${i}`, body: `Redis eviction policy number ${i}: ${'allkeys-lru keeps hot keys '.repeat(8)}` }));
  }
  arts.push(article({ id: 'here', title: 'Local build', cwd: '/work/project', body: 'Run ninja in build/.' }));
  place(brain, arts);
  return brain;
}

test('inject-context --mode turn answers the matching notes within --max-tokens', () => {
  const brain = brainWithNotes();
  const full = run(['inject-context', '--mode', 'turn', '--query', 'redis eviction', '--max-tokens', '1500', '--nudge', 'tool', '--cwd', ''], { brain });
  assert.equal(full.status, 0, full.stderr);
  assert.match(full.stdout, /Cache layer \d+ \[cache-\d+\]/);
  assert.match(full.stdout, /brain_search/);
  for (const budget of [1, 10, 40, 100, 300]) {
    const r = run(['inject-context', '--mode', 'turn', '--query', 'redis eviction', '--max-tokens', String(budget), '--nudge', 'tool', '--cwd', '/x', '--session-id', 's1'], { brain });
    assert.equal(r.status, 0);
    assert.ok(r.stdout.trimEnd().length <= budget * 4, `budget ${budget}: ${r.stdout.length} characters`);
  }
  const none = run(['inject-context', '--mode', 'turn', '--query', 'zebra', '--max-tokens', '1500', '--nudge', 'tool', '--cwd', ''], { brain });
  assert.equal(none.status, 0);
  assert.equal(none.stdout, '');
});

test('inject-context --mode highlights puts the notes of the working folder first, within budget', () => {
  const brain = brainWithNotes();
  const r = run(['inject-context', '--mode', 'highlights', '--cwd', '/work/project', '--max-tokens', '400', '--nudge', 'tool'], { brain });
  assert.equal(r.status, 0);
  const lines = r.stdout.trimEnd().split('\n');
  assert.equal(lines[0], 'Highlights from the brain:');
  assert.match(lines[1], /^- Local build: Run ninja/);
  assert.ok(r.stdout.trimEnd().length <= 1600);
  const empty = run(['inject-context', '--mode', 'highlights', '--cwd', '', '--max-tokens', '400', '--nudge', 'tool'], { brain: newBrain() });
  assert.equal(empty.status, 0);
  assert.equal(empty.stdout, '');
});

test('stats and health-detail report counts, orphans, broken links and duplicate titles as JSON', () => {
  const brain = newBrain();
  place(brain, [
    article({ id: 'a', title: 'Same title', body: 'x', links: ['b', 'missing-1'] }),
    article({ id: 'b', title: 'same TITLE', type: 'decision', body: 'y' }),
    article({ id: 'c', title: 'Alone', body: 'z [[missing-2]]' }),
  ]);
  const stats = runJson(['stats'], { brain });
  assert.deepEqual(stats, {
    notes: 3,
    links: 1,
    brokenLinks: 2,
    orphans: 1,
    groups: { decision: 1, learning: 2 },
    types: { decision: 1, learning: 2 },
    lastUpdated: '2025-01-31T10:00:00Z',
  });
  assert.deepEqual(runJson(['health-detail', '--category', 'orphans'], { brain }), { category: 'orphans', count: 1, items: [{ id: 'c', title: 'Alone' }] });
  assert.deepEqual(runJson(['health-detail', '--category', 'brokenLinks'], { brain }).items, [
    { source: 'a', target: 'missing-1' },
    { source: 'c', target: 'missing-2' },
  ]);
  assert.deepEqual(runJson(['health-detail', '--category', 'dupes'], { brain }).items, [{ title: 'Same title', ids: ['a', 'b'] }]);
  assert.equal(runJson(['health-detail', '--category', 'stale'], { brain }).count, 3);
  const empty = run(['health-detail', '--category', ''], { brain });
  assert.equal(empty.status, 2);
});
