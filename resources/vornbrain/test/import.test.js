// import: conversations of the `claude` tool and of the other editor's chat
// store as notes, on a home folder made at test time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run, runJson, newBrain, tempDir, countNoteFiles } from './helpers.js';
import { makeHistoryHome, FAKE_SECRETS } from './fixtures/history-home.js';

const FAKE_AGENT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'tests', 'fakes', 'fake_agent.py');

function home({ cursor = true } = {}) {
  const h = tempDir();
  makeHistoryHome(h, { cursor });
  return h;
}

function notesText(brain) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(d, e.name));
      else out.push(fs.readFileSync(path.join(d, e.name), 'utf8'));
    }
  };
  walk(path.join(brain, 'notes'));
  return out;
}

const importArgs = (brain, ...more) => ['import', '--source', 'claude-code', '--input', 'auto', '--brain', brain, ...more];

test('the three sessions become three notes once; a second import skips them', () => {
  const h = home({ cursor: false });
  const brain = newBrain();
  const env = { HOME: h };
  const dry = runJson(importArgs(brain, '--dry-run'), { env });
  assert.equal(dry.estItems, 3);
  assert.ok(dry.estTokens > 0);
  assert.equal(countNoteFiles(brain), 0, 'a dry run writes nothing');

  const first = run(importArgs(brain), { env });
  assert.equal(first.status, 0, first.stderr);
  assert.deepEqual(JSON.parse(first.stdout), { imported: 3, skipped: 0 });
  assert.match(first.stderr, /1 malformed line\(s\) skipped/);
  assert.equal(countNoteFiles(brain), 3);
  assert.deepEqual(runJson(importArgs(brain), { env }), { imported: 0, skipped: 3 });
  assert.equal(runJson(importArgs(brain, '--dry-run'), { env }).estItems, 0);

  const texts = notesText(brain).join('\n');
  // The summary line titles its session; tool uses give files and commands.
  assert.match(texts, /<h2>Fix the login crash on empty passwords<\/h2>/);
  assert.match(texts, /<code>\/work\/alpha\/src\/login\.ts<\/code>/);
  assert.match(texts, /<code>bash scripts\/deploy\.sh --dry-run<\/code>/);
  assert.match(texts, /data-cortesa-source="import:claude-code"/);
  // The session two folders down and the upper-case extension were not read.
  assert.doesNotMatch(texts, /too deep|upper case/);
  for (const s of FAKE_SECRETS) assert.ok(!texts.includes(s), 'a fixture secret reached a note');
  // The notes are in the index: search finds them.
  const found = runJson(['search', 'deploy', 'role'], { brain });
  assert.ok(found.results.some((r) => r.id.startsWith('import-claude-code-')));
});

test('--since leaves out older conversations; a bad value is a usage error', () => {
  const h = home({ cursor: false });
  const brain = newBrain();
  assert.deepEqual(runJson(importArgs(brain, '--since', '2025-04-01'), { env: { HOME: h } }), { imported: 1, skipped: 2 });
  assert.equal(runJson(importArgs(brain, '--since', '2025-02-01T00:00:00Z', '--dry-run'), { env: { HOME: h } }).estItems, 1);
  for (const bad of ['yesterday', '2025-13-45', '']) {
    const r = run(importArgs(brain, '--since', bad), { env: { HOME: h } });
    assert.equal(r.status, 2, bad);
    assert.match(r.stderr, /--since must be/);
  }
});

test('the other editor\'s chat store gives one note per chat; missing history imports nothing', () => {
  const h = home();
  const brain = newBrain();
  assert.deepEqual(runJson(['import', '--source', 'cursor', '--input', 'auto', '--brain', brain], { env: { HOME: h } }), {
    imported: 2,
    skipped: 0,
  });
  const texts = notesText(brain).join('\n');
  assert.match(texts, /Paginate the orders table/);
  assert.match(texts, /keyset pagination/);
  assert.match(texts, /data-cortesa-source="import:cursor"/);
  const empty = tempDir();
  assert.deepEqual(runJson(['import', '--source', 'cursor', '--input', 'auto', '--brain', newBrain()], { env: { HOME: empty } }), {
    imported: 0,
    skipped: 0,
  });
  // An explicit folder instead of auto.
  const other = newBrain();
  assert.deepEqual(runJson(['import', '--source', 'claude-code', '--input', path.join(h, '.claude', 'projects'), '--brain', other], { env: { HOME: empty } }), {
    imported: 3,
    skipped: 0,
  });
});

test('bad arguments: unknown source, missing source', () => {
  const brain = newBrain();
  const unknown = run(['import', '--source', 'vscode', '--brain', brain]);
  assert.equal(unknown.status, 2);
  assert.match(unknown.stderr, /unknown source 'vscode'/);
  assert.equal(run(['import', '--brain', brain]).status, 2);
});

function fakeClaude(scenario) {
  const bin = tempDir();
  fs.symlinkSync(FAKE_AGENT, path.join(bin, 'claude'));
  const record = path.join(bin, 'runs.jsonl');
  return {
    env: { PATH: `${bin}:${process.env.PATH}`, VORN_FAKE_AGENT_RECORD: record, VORN_FAKE_AGENT_SCENARIO: scenario },
    runs: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []),
  };
}

test('--use-llm takes the claude tool\'s summary and falls back to heuristics when it fails', () => {
  const h = home({ cursor: false });
  const said = 'Model summary: a guard now stops empty passwords before hashing.';
  const ok = fakeClaude(JSON.stringify([{ out: JSON.stringify({ type: 'result', is_error: false, result: said }) }]));
  const brain = newBrain();
  assert.deepEqual(runJson(importArgs(brain, '--use-llm'), { env: { HOME: h, VORNBRAIN_EXTRACTOR: 'claude-cli', ...ok.env } }), {
    imported: 3,
    skipped: 0,
  });
  assert.match(notesText(brain).join('\n'), /Model summary: a guard now stops empty passwords/);
  const runs = ok.runs();
  assert.equal(runs.length, 3);
  assert.deepEqual(runs[0].args, ['-p', '--output-format', 'json']);
  for (const r of runs) for (const s of FAKE_SECRETS) assert.ok(!r.stdin.includes(s), 'a secret reached the model');

  const failing = fakeClaude('fail:4');
  const brain2 = newBrain();
  const r = run(importArgs(brain2, '--use-llm'), { env: { HOME: h, ...failing.env } });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { imported: 3, skipped: 0 });
  assert.match(r.stderr, /using heuristics/);
  assert.match(notesText(brain2).join('\n'), /<h2>Fix the login crash on empty passwords<\/h2>/);

  // Another extractor chosen (the API): the tool is not asked.
  const unused = fakeClaude('ok');
  assert.equal(runJson(importArgs(newBrain(), '--use-llm'), { env: { HOME: h, VORNBRAIN_EXTRACTOR: 'anthropic-api', ...unused.env } }).imported, 3);
  assert.equal(unused.runs().length, 0);
});
