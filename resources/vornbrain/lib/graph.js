// The link graph of a brain, and code notes: one note per git-tracked text
// file of a project, linked to the files it imports.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { escapeHtml, log, EngineError } from './common.js';

const CODE_GROUP = 'code';
const MAX_CODE_FILES = 5000;
const MAX_CODE_FILE_BYTES = 256 * 1024;
const EXCERPT_CHARS = 4000;

// { nodes: [{id, title, type, group, tags}], edges: [{source, target}] };
// edges only between notes that exist.
export function buildGraph(index) {
  const nodes = index.db
    .prepare('SELECT id, title, type, grp, tags, cwd FROM notes ORDER BY id')
    .all()
    .map((r) => {
      const node = { id: r.id, title: r.title, type: r.type, group: r.grp, tags: r.tags ? r.tags.split(' ') : [] };
      if (r.cwd) node.cwd = r.cwd;
      return node;
    });
  const edges = index.db
    // One pass over the links, each end looked up once (two IN lists made
    // SQLite walk every pair of notes).
    .prepare(
      'SELECT l.src AS source, l.dst AS target FROM links l JOIN notes a ON a.id = l.src JOIN notes b ON b.id = l.dst ORDER BY l.src, l.dst',
    )
    .all();
  return { nodes, edges };
}

export function graphHtml(graph) {
  const items = graph.nodes
    .map((n) => {
      const out = graph.edges.filter((e) => e.source === n.id).map((e) => `<a href="#${escapeHtml(e.target)}">${escapeHtml(e.target)}</a>`);
      return `  <li id="${escapeHtml(n.id)}">${escapeHtml(n.title)}${out.length ? ` → ${out.join(', ')}` : ''}</li>`;
    })
    .join('\n');
  return `<!doctype html>\n<meta charset="utf-8">\n<title>Brain graph</title>\n<ul>\n${items}\n</ul>\n`;
}

function slug(text, max) {
  return String(text)
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, max)
    .replace(/-+$/, '');
}

export function projectSlug(root) {
  const parts = root.split(/[\\/]+/).filter(Boolean);
  let name = parts.length ? parts[parts.length - 1] : 'root';
  if (['src', 'app', 'code', 'project'].includes(name.toLowerCase()) && parts.length > 1) name = parts[parts.length - 2];
  return slug(name, 40) || 'project';
}

// A code note's id: stable for a project folder and a file path.
export function codeNoteId(root, rel) {
  const h = crypto.createHash('sha1').update(`${root}\0${rel}`).digest('hex').slice(0, 10);
  return `code-${projectSlug(root)}-${slug(rel, 60) || 'file'}-${h}`;
}

// The project's tracked files (git ls-files), as paths relative to its root.
function trackedFiles(root) {
  const r = spawnSync('git', ['-c', 'core.quotepath=off', 'ls-files', '-z', '--cached'], {
    cwd: root,
    encoding: 'buffer',
    env: { ...process.env, GIT_TERMINAL_PROMPT: '0' },
    maxBuffer: 64 * 1024 * 1024,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  if (r.error) throw new EngineError(`cannot run git: ${r.error.message}`);
  if (r.status !== 0) throw new EngineError(`git ls-files failed in ${root}: ${r.stderr.toString('utf8').trim()}`);
  return r.stdout
    .toString('utf8')
    .split('\0')
    .filter((p) => p && !p.split('/').includes('..'));
}

function readTextFile(full) {
  let st;
  try {
    st = fs.lstatSync(full);
  } catch {
    return null;
  }
  if (!st.isFile() || st.size > MAX_CODE_FILE_BYTES) return null;
  const buf = fs.readFileSync(full);
  if (buf.subarray(0, 8192).includes(0)) return null;
  const text = buf.toString('utf8');
  if (text.includes('\uFFFD')) return null;
  return text;
}

const IMPORT_LINE = /\b(?:import|from|require|include|use|mod)\b[^\n]*?["'<]([^"'<>\n]+)["'>]/g;
const RESOLVE_SUFFIXES = ['', '.js', '.mjs', '.cjs', '.ts', '.tsx', '.jsx', '.py', '.h', '.hpp', '.c', '.cc', '.cpp', '/index.js', '/index.ts'];

// The tracked files that a file names in its import lines.
function importsOf(text, rel, tracked) {
  const found = new Set();
  const dir = path.posix.dirname(rel);
  for (const m of text.matchAll(IMPORT_LINE)) {
    const spec = m[1];
    const bases = spec.startsWith('.') ? [path.posix.normalize(path.posix.join(dir, spec))] : [path.posix.normalize(spec), path.posix.normalize(path.posix.join(dir, spec))];
    for (const base of bases) {
      if (base.startsWith('..')) continue;
      const hit = RESOLVE_SUFFIXES.map((s) => base + s).find((c) => tracked.has(c) && c !== rel);
      if (hit) {
        found.add(hit);
        break;
      }
    }
  }
  return [...found];
}

export function codeArticle({ id, root, rel, text, links, created, updated }) {
  const excerpt = text.length > EXCERPT_CHARS ? text.slice(0, EXCERPT_CHARS) + '\n…' : text;
  const lines = [
    `<article id="${id}"`,
    `         data-cortesa-version="0.1.0"`,
    `         data-cortesa-created="${created}"`,
    `         data-cortesa-updated="${updated}"`,
    `         data-cortesa-type="code"`,
    `         data-cortesa-source="vornbrain:graph"`,
    `         data-cortesa-tier="working"`,
    `         data-cortesa-importance="0.3"`,
    `         data-cortesa-tags="code ${escapeHtml(path.posix.extname(rel).slice(1) || 'file')}"`,
    `         data-cortesa-cwd="${escapeHtml(root)}"`,
    `         data-cortesa-topic="${escapeHtml(projectSlug(root))}"`,
    `         data-cortesa-space="code"`,
    `         data-cortesa-file="${escapeHtml(rel)}">`,
    '',
    `  <h2>${escapeHtml(rel)}</h2>`,
    '',
  ];
  if (links.length) {
    lines.push('  <ul>');
    for (const l of links) lines.push(`    <li><a href="#${l.id}">${escapeHtml(l.rel)}</a></li>`);
    lines.push('  </ul>');
  }
  lines.push(`  <pre><code>${escapeHtml(excerpt)}</code></pre>`, '</article>', '');
  return lines.join('\n');
}

// The code notes of a project: { id, rel, article(created, updated) } for
// each tracked text file within the size limits (at most 5,000 files).
export function codeNotes(root) {
  if (!fs.existsSync(root) || !fs.statSync(root).isDirectory()) throw new EngineError(`project folder not found: ${root}`);
  const all = trackedFiles(root);
  const tracked = new Set(all);
  const texts = new Map();
  for (const rel of all) {
    if (texts.size >= MAX_CODE_FILES) {
      log.warn(`code notes: stopping at ${MAX_CODE_FILES} files`);
      break;
    }
    const text = readTextFile(path.join(root, rel));
    if (text !== null) texts.set(rel, text);
  }
  const out = [];
  for (const [rel, text] of texts) {
    const id = codeNoteId(root, rel);
    const links = importsOf(text, rel, tracked)
      .filter((t) => texts.has(t))
      .map((t) => ({ id: codeNoteId(root, t), rel: t }));
    out.push({ id, rel, article: (created, updated) => codeArticle({ id, root, rel, text, links, created, updated }) });
  }
  return out;
}

export { CODE_GROUP };
