// graph (with code notes of a git project), neighbours and the CSS query.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { run, runJson, newBrain, tempDir, article, place, store, countNoteFiles } from './helpers.js';

function linkedBrain() {
  const brain = newBrain();
  store(brain, article({ id: 'a', title: 'Alpha', type: 'decision', body: 'first', links: ['b', 'ghost'] }));
  store(brain, article({ id: 'b', title: 'Beta', type: 'decision', body: 'second [[c]]' }));
  store(brain, article({ id: 'c', title: 'Gamma', type: 'learning', body: 'third' }));
  store(brain, article({ id: 'd', title: 'Delta', type: 'decision', body: 'fourth' }));
  return brain;
}

test('graph --json prints only the nodes and the edges between existing notes', () => {
  const brain = linkedBrain();
  const r = run(['graph', '--json'], { brain });
  assert.equal(r.status, 0);
  assert.equal(r.stdout.trim().split('\n').length, 1);
  const g = JSON.parse(r.stdout);
  assert.deepEqual(Object.keys(g), ['nodes', 'edges']);
  assert.deepEqual(g.nodes.map((n) => n.id), ['a', 'b', 'c', 'd']);
  for (const n of g.nodes) assert.equal(typeof n.id, 'string');
  assert.deepEqual(g.edges, [
    { source: 'a', target: 'b' },
    { source: 'b', target: 'c' },
  ]);
  // --brain names the brain as well as the environment does.
  assert.deepEqual(runJson(['graph', '--json', '--brain', brain]), g);
  // Without --json the graph goes to _cache, nothing to stdout.
  const w = run(['graph', '--format', 'both'], { brain });
  assert.equal(w.status, 0);
  assert.equal(w.stdout, '');
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(brain, '_cache', 'graph.json'), 'utf8')), g);
  assert.match(fs.readFileSync(path.join(brain, '_cache', 'graph.html'), 'utf8'), /<li id="a">Alpha → <a href="#b">b<\/a><\/li>/);
  assert.equal(run(['graph', '--format', 'svg'], { brain }).status, 2);
});

test('graph of 5,000 linked notes keeps every edge between existing notes and only those', () => {
  // Each note links to up to three earlier ones and to one that does not exist.
  const brain = newBrain();
  const n = 5000;
  let seed = 42;
  const rnd = (k) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % k);
  const arts = [];
  let expected = 0;
  for (let i = 0; i < n; i++) {
    const links = i === 0 ? [] : [...new Set([rnd(i), rnd(i), rnd(i)])].map((k) => `n${k}`);
    expected += links.length;
    arts.push(article({ id: `n${i}`, body: `note ${i}`, links: [...links, `gone${i}`] }));
  }
  place(brain, arts);
  assert.equal(run(['index-rebuild'], { brain }).status, 0);
  const g = runJson(['graph', '--json'], { brain });
  assert.equal(g.nodes.length, n);
  assert.equal(g.edges.length, expected);
  assert.ok(g.edges.every((e) => !e.target.startsWith('gone')));
  // How its time grows with the notes is measured by bench/brain/graph_scale.mjs.
});

function git(cwd, ...args) {
  execFileSync('git', args, {
    cwd,
    stdio: 'pipe',
    env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@t', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@t' },
  });
}

function project() {
  const root = path.join(tempDir(), 'My App');
  fs.mkdirSync(path.join(root, 'src'), { recursive: true });
  fs.writeFileSync(path.join(root, 'src', 'main.js'), "import { helper } from './util.js';\nhelper();\n");
  fs.writeFileSync(path.join(root, 'src', 'util.js'), 'export function helper() { return "<b>&"; }\n');
  fs.writeFileSync(path.join(root, 'README.md'), '# My App\nZanzibar deployment notes.\n');
  fs.writeFileSync(path.join(root, 'logo.bin'), Buffer.from([0x89, 0x50, 0x00, 0x01, 0x02]));
  fs.writeFileSync(path.join(root, 'big.txt'), 'x'.repeat(300 * 1024));
  fs.writeFileSync(path.join(root, 'untracked.js'), 'console.log("not in git");\n');
  const outside = path.join(tempDir(), 'secret.txt');
  fs.writeFileSync(outside, 'outside the project\n');
  fs.symlinkSync(outside, path.join(root, 'link.txt'));
  git(root, 'init', '-q');
  git(root, 'add', 'src', 'README.md', 'logo.bin', 'big.txt', 'link.txt');
  git(root, 'commit', '-qm', 'init');
  return root;
}

test('graph --cwd writes a code note per tracked text file, linked by imports, and drops untracked ones later', () => {
  const brain = newBrain();
  store(brain, article({ id: 'plain', title: 'Plain note', body: 'x' }));
  const root = project();
  const r = run(['graph', '--cwd', root, '--format', 'both', '--brain', brain]);
  assert.equal(r.status, 0, r.stderr);
  const files = fs.readdirSync(path.join(brain, 'notes', 'code'));
  assert.equal(files.length, 3, files.join(', '));
  const g = runJson(['graph', '--json'], { brain });
  const code = g.nodes.filter((n) => n.type === 'code');
  assert.deepEqual(code.map((n) => n.title).sort(), ['README.md', 'src/main.js', 'src/util.js']);
  for (const n of code) assert.equal(n.cwd, root);
  const byTitle = Object.fromEntries(code.map((n) => [n.title, n.id]));
  assert.deepEqual(g.edges, [{ source: byTitle['src/main.js'], target: byTitle['src/util.js'] }]);
  assert.deepEqual(runJson(['search', 'zanzibar'], { brain }).results.map((x) => x.title), ['README.md']);
  // File content is escaped into the note.
  const util = fs.readFileSync(path.join(brain, 'notes', 'code', `${byTitle['src/util.js']}.html`), 'utf8');
  assert.match(util, /return &quot;&lt;b&gt;&amp;&quot;/);

  // A second run with nothing changed rewrites nothing; a removed file loses its note.
  const before = fs.statSync(path.join(brain, 'notes', 'code', `${byTitle['README.md']}.html`)).mtimeMs;
  git(root, 'rm', '-q', 'src/util.js');
  git(root, 'commit', '-qm', 'rm');
  assert.equal(run(['graph', '--cwd', root], { brain }).status, 0);
  assert.equal(fs.statSync(path.join(brain, 'notes', 'code', `${byTitle['README.md']}.html`)).mtimeMs, before);
  const g2 = runJson(['graph', '--json'], { brain });
  assert.deepEqual(g2.nodes.filter((n) => n.type === 'code').map((n) => n.title).sort(), ['README.md', 'src/main.js']);
  assert.ok(g2.nodes.some((n) => n.id === 'plain'));
  assert.equal(countNoteFiles(brain), 3);

  const notGit = run(['graph', '--cwd', tempDir()], { brain });
  assert.equal(notGit.status, 1);
  assert.match(notGit.stderr, /git ls-files failed/);
});

test('neighbours lists both directions and exits 1 for an unknown id', () => {
  const brain = linkedBrain();
  const r = run(['neighbours', 'b', '--pretty'], { brain });
  assert.equal(r.status, 0);
  assert.ok(r.stdout.includes('\n  "id": "b"'), 'pretty-printed');
  assert.deepEqual(JSON.parse(r.stdout), {
    id: 'b',
    title: 'Beta',
    outgoing: [{ id: 'c', title: 'Gamma' }],
    incoming: [{ id: 'a', title: 'Alpha' }],
  });
  const unknown = run(['neighbours', 'ghost', '--pretty'], { brain });
  assert.equal(unknown.status, 1);
  assert.equal(unknown.stdout, '');
  assert.match(unknown.stderr, /unknown note: ghost/);
});

test('query runs a CSS selector over the notes, honours --limit and refuses a bad selector', () => {
  const brain = linkedBrain();
  const all = runJson(['query', 'article[data-cortesa-type="decision"]', '--pretty', '--limit', '50'], { brain });
  assert.deepEqual(all.matches.map((m) => m.note), ['a', 'b', 'd']);
  assert.equal(all.count, 3);
  const two = run(['query', 'article[data-cortesa-type="decision"]', '--pretty', '--limit', '2'], { brain });
  assert.equal(two.status, 0);
  const parsed = JSON.parse(two.stdout);
  assert.equal(parsed.matches.length, 2);
  assert.deepEqual(Object.keys(parsed.matches[0]), ['note', 'path', 'tag', 'text', 'html']);
  assert.equal(parsed.matches[0].tag, 'article');
  // Matches come in note path order (notes/decision/... before notes/learning/...).
  const heads = runJson(['query', 'article > h2', '--limit', '10'], { brain });
  assert.deepEqual(heads.matches.map((m) => m.text), ['Alpha', 'Beta', 'Delta', 'Gamma']);
  assert.equal(heads.matches[0].html, '<h2>Alpha</h2>');
  assert.equal(runJson(['query', 'table.nothing'], { brain }).count, 0);
  for (const bad of ['article[', 'a::b::c', ':nosuch(x)', '>>>', 'div[data-x="unterminated]']) {
    const r = run(['query', bad, '--pretty'], { brain });
    assert.equal(r.status, 2, bad);
    assert.equal(r.stdout, '', bad);
    assert.match(r.stderr, /bad selector/, bad);
  }
});
