// The one-shot verbs. Each takes its parsed flags and positional arguments
// and answers the text to print on standard output (or nothing).
import fs from 'node:fs';
import path from 'node:path';
import { compile as compileSelector, selectAll } from 'css-select';
import { parseDocument, DomUtils } from 'htmlparser2';
import { parseArticle, isValidNoteId, groupForType } from './article.js';
import {
  CONFIG_FILE,
  CACHE_DIR,
  NOTES_DIR,
  MAX_NOTE_BYTES,
  brainDirFrom,
  cacheDir,
  initBrain,
  notesDir,
  withLock,
} from './brain.js';
import { UsageError, EngineError, intArg, writeFileAtomic, nowIso } from './common.js';
import { openIndex, noteRel } from './index.js';
import { search, stripResults, recallTurn, recallHighlights } from './search.js';
import { buildGraph, graphHtml, codeNotes, CODE_GROUP } from './graph.js';

const json = (v, pretty = false) => JSON.stringify(v, null, pretty ? 2 : 0);

function withIndex(brain, fn) {
  const index = openIndex(brain);
  try {
    return fn(index);
  } finally {
    index.close();
  }
}

export function verbInit({ flags }) {
  const brain = brainDirFrom(flags);
  if (fs.existsSync(brain) && !fs.statSync(brain).isDirectory()) throw new EngineError(`not a folder: ${brain}`);
  const foreign = foreignEntry(brain);
  if (foreign !== null) {
    throw new EngineError(
      `refusing to make ${brain} a brain: it already holds ${foreign}, which the engine did not make (choose an empty folder)`,
    );
  }
  fs.mkdirSync(brain, { recursive: true });
  return withLock(brain, () => {
    const created = initBrain(brain);
    withIndex(brain, () => {});
    return json({ initialized: true, created });
  });
}

function readStdin() {
  const chunks = [];
  let total = 0;
  const buf = Buffer.alloc(65536);
  for (;;) {
    let n;
    try {
      n = fs.readSync(0, buf, 0, buf.length, null);
    } catch (e) {
      if (e.code === 'EAGAIN') continue;
      if (e.code === 'EOF') break;
      throw e;
    }
    if (n === 0) break;
    total += n;
    if (total > MAX_NOTE_BYTES) throw new UsageError(`malformed article: more than ${MAX_NOTE_BYTES} bytes`);
    chunks.push(Buffer.from(buf.subarray(0, n)));
  }
  return Buffer.concat(chunks);
}

// Written by the application beside a brain whose init failed.
const INIT_FAILED_MARKER = '.vornbrain-init-failed';

// The first entry that keeps a folder without the engine's configuration
// from becoming a brain, or null: a folder is made one only when it holds
// nothing the engine did not make. What the application leaves before a
// first init (its failure marker, the derived _cache/) and a notes/ of the
// engine's own notes (a brain that lost its configuration) do not count.
const SHARED_BRAIN_ENTRIES = new Set(['.git', '.gitignore', '.gitattributes', 'neurons', 'canvas']);

function foreignEntry(brain) {
  try {
    if (fs.lstatSync(path.join(brain, CONFIG_FILE)).isFile()) return null;
  } catch {
    /* not marked yet */
  }
  let names;
  try {
    names = fs.readdirSync(brain);
  } catch {
    return null;
  }
  for (const name of names.sort()) {
    if (name === INIT_FAILED_MARKER || name === CACHE_DIR) continue;
    // What a brain shared through git brings along (a team's clone).
    if (SHARED_BRAIN_ENTRIES.has(name)) continue;
    if (name === NOTES_DIR) {
      const foreign = foreignNote(notesDir(brain));
      if (foreign === null) continue;
      return path.join(NOTES_DIR, foreign);
    }
    return name;
  }
  return null;
}

// The first entry of notes/ that is not a group folder of engine notes.
function foreignNote(notes) {
  try {
    if (!fs.lstatSync(notes).isDirectory()) return '.';
  } catch {
    return '.';
  }
  for (const group of fs.readdirSync(notes).sort()) {
    const dir = path.join(notes, group);
    if (!fs.lstatSync(dir).isDirectory()) return group;
    for (const name of fs.readdirSync(dir).sort()) {
      if (!isEngineNote(path.join(dir, name), name)) return path.join(group, name);
    }
  }
  return null;
}

// Files the article read from standard input. The note's id is the
// article's id; a note with that id is replaced in place (same file), or,
// with --upsert-if-richer, only when the new article says more.
export function verbStore({ flags }) {
  const brain = brainDirFrom(flags);
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(readStdin());
  } catch (e) {
    if (e instanceof UsageError) throw e;
    throw new UsageError('malformed article: the input is not UTF-8');
  }
  if (!text.trim()) throw new UsageError('malformed article: the input is empty');
  const art = parseArticle(text);
  if (!art) throw new UsageError('malformed article: no <article> element');
  if (!art.id) throw new UsageError('malformed article: the <article> element has no id');
  if (!isValidNoteId(art.id)) throw new UsageError(`malformed article: '${art.id}' is not a valid note id`);
  const content = text.endsWith('\n') ? text : `${text}\n`;
  return withLock(brain, () =>
    withIndex(brain, (index) => {
      index.sync();
      const existing = index.note(art.id);
      if (existing && flags['upsert-if-richer'] && art.richness <= existing.richness) {
        return json({ id: art.id, path: existing.path, action: 'skipped' });
      }
      const rel = existing ? existing.path : noteRel(groupForType(art.type), art.id);
      fs.mkdirSync(path.dirname(path.join(brain, rel)), { recursive: true });
      writeFileAtomic(path.join(brain, rel), content);
      index.db.transaction(() => index.indexFile(rel)).immediate();
      return json({ id: art.id, path: rel, action: existing ? 'updated' : 'created' });
    }),
  );
}

export function verbIndexRebuild({ flags }) {
  const brain = brainDirFrom(flags);
  const started = Date.now();
  return withLock(brain, () =>
    withIndex(brain, (index) => {
      const notes = index.rebuild();
      return json({ notes, links: index.counts().links, ms: Date.now() - started });
    }),
  );
}

export function verbSearch({ flags, positional }) {
  const brain = brainDirFrom(flags);
  const top = intArg(flags.top, 'top', 0, 1000, 10);
  const query = positional.join(' ');
  return withIndex(brain, (index) => {
    index.sync();
    const results = search(index, query, top);
    if (flags.strip) return results.length ? stripResults(results) : undefined;
    return json({ results });
  });
}

export function verbInjectContext({ flags }) {
  const brain = brainDirFrom(flags);
  const mode = flags.mode || 'turn';
  if (mode !== 'turn' && mode !== 'highlights') throw new UsageError(`--mode must be turn or highlights, got '${mode}'`);
  const maxTokens = intArg(flags['max-tokens'], 'max-tokens', 1, 100000, mode === 'turn' ? 1500 : 400);
  if (mode === 'turn' && flags.query === undefined) throw new UsageError('--mode turn needs --query');
  return withIndex(brain, (index) => {
    index.sync();
    const r =
      mode === 'turn'
        ? recallTurn(index, { query: flags.query, maxTokens, nudge: flags.nudge })
        : recallHighlights(index, { cwd: flags.cwd, maxTokens, nudge: flags.nudge });
    return r.text || undefined;
  });
}

function orphanRows(index) {
  return index.db
    .prepare(
      `SELECT id, title FROM notes
       WHERE id NOT IN (SELECT src FROM links WHERE dst IN (SELECT id FROM notes))
         AND id NOT IN (SELECT dst FROM links WHERE src IN (SELECT id FROM notes))
       ORDER BY id`,
    )
    .all();
}

export function verbStats({ flags }) {
  const brain = brainDirFrom(flags);
  return withIndex(brain, (index) => {
    index.sync();
    const counts = index.counts();
    const byKey = (col) => Object.fromEntries(index.db.prepare(`SELECT ${col} AS k, count(*) AS c FROM notes GROUP BY ${col} ORDER BY ${col}`).all().map((r) => [r.k, r.c]));
    return json({
      notes: counts.notes,
      links: counts.links,
      brokenLinks: counts.brokenLinks,
      orphans: orphanRows(index).length,
      groups: byKey('grp'),
      types: byKey('type'),
      lastUpdated: index.db.prepare('SELECT max(updated) FROM notes').pluck().get() || null,
    });
  });
}

const STALE_DAYS = 180;
const HEALTH_ITEMS = 200;
const HEALTH_CATEGORIES = {
  orphans: (index) => orphanRows(index),
  brokenLinks: (index) =>
    index.db.prepare('SELECT src AS source, dst AS target FROM links WHERE dst NOT IN (SELECT id FROM notes) ORDER BY src, dst').all(),
  stale: (index) => {
    const cutoff = new Date(Date.now() - STALE_DAYS * 86400000).toISOString();
    return index.db.prepare("SELECT id, title, updated FROM notes WHERE updated <> '' AND updated < ? ORDER BY updated, id").all(cutoff);
  },
  dupes: (index) =>
    index.db
      .prepare(
        `SELECT lower(title) AS key, min(title) AS title, group_concat(id, ' ') AS ids FROM notes
         WHERE title <> '' GROUP BY lower(title) HAVING count(*) > 1 ORDER BY key`,
      )
      .all()
      .map((r) => ({ title: r.title, ids: r.ids.split(' ').sort() })),
};

export function verbHealthDetail({ flags }) {
  const brain = brainDirFrom(flags);
  const category = flags.category;
  if (category === undefined) throw new UsageError('health-detail needs --category');
  const fn = HEALTH_CATEGORIES[category];
  if (!fn) throw new UsageError(`unknown category '${category}' (one of: ${Object.keys(HEALTH_CATEGORIES).join(', ')})`);
  return withIndex(brain, (index) => {
    index.sync();
    const items = fn(index);
    return json({ category, count: items.length, items: items.slice(0, HEALTH_ITEMS) });
  });
}

function removeTreeNoFollow(p) {
  let st;
  try {
    st = fs.lstatSync(p);
  } catch (e) {
    if (e.code === 'ENOENT') return 0;
    throw e;
  }
  if (!st.isDirectory()) {
    fs.unlinkSync(p);
    return /\.html$/i.test(p) && st.isFile() ? 1 : 0;
  }
  let n = 0;
  for (const name of fs.readdirSync(p)) n += removeTreeNoFollow(path.join(p, name));
  fs.rmdirSync(p);
  return n;
}

// A file the engine filed as a note: notes/<group>/<id>.html, a plain
// file (no link) that holds an article with that id.
function isEngineNote(file, name) {
  if (!name.toLowerCase().endsWith('.html')) return false;
  const id = name.slice(0, -'.html'.length);
  if (!isValidNoteId(id)) return false;
  let st;
  try {
    st = fs.lstatSync(file);
  } catch {
    return false;
  }
  if (!st.isFile() || st.size > MAX_NOTE_BYTES) return false;
  let art;
  try {
    art = parseArticle(fs.readFileSync(file, 'utf8'), id);
  } catch {
    return false;
  }
  return Boolean(art) && art.id === id;
}

// Removes the engine's notes under notes/ and the group folders they leave
// empty; anything else there (other files, links, deeper folders) stays.
// Answers the number of notes removed.
function removeEngineNotes(brain) {
  const root = notesDir(brain);
  let rootStat;
  try {
    rootStat = fs.lstatSync(root);
  } catch {
    return 0;
  }
  if (!rootStat.isDirectory()) return 0;
  let removed = 0;
  for (const group of fs.readdirSync(root)) {
    const dir = path.join(root, group);
    if (!fs.lstatSync(dir).isDirectory()) continue;
    for (const name of fs.readdirSync(dir)) {
      const file = path.join(dir, name);
      if (!isEngineNote(file, name)) continue;
      fs.unlinkSync(file);
      removed += 1;
    }
    if (fs.readdirSync(dir).length === 0) fs.rmdirSync(dir);
  }
  return removed;
}

// Empties a brain: its notes and everything derived. Only a folder that
// holds the engine's configuration file is touched, and in it only the
// notes the engine filed and _cache/; links are removed as links (in
// _cache/) or left alone (in notes/), never followed.
export function verbWipe({ flags }) {
  if (!flags.yes) throw new UsageError('wipe deletes every note of the brain: pass --yes to confirm');
  const brain = brainDirFrom(flags);
  let st;
  try {
    st = fs.lstatSync(brain);
  } catch {
    throw new EngineError(`brain folder not found: ${brain}`);
  }
  if (st.isSymbolicLink()) throw new EngineError(`refusing to wipe ${brain}: it is a symbolic link`);
  if (!st.isDirectory()) throw new EngineError(`refusing to wipe ${brain}: not a folder`);
  let cfg;
  try {
    cfg = fs.lstatSync(path.join(brain, CONFIG_FILE));
  } catch {
    cfg = null;
  }
  if (!cfg || !cfg.isFile()) throw new EngineError(`refusing to wipe ${brain}: it holds no ${CONFIG_FILE}, so it is not a brain`);
  const cacheStat = (() => {
    try {
      return fs.lstatSync(cacheDir(brain));
    } catch {
      return null;
    }
  })();
  if (cacheStat && !cacheStat.isDirectory()) fs.unlinkSync(cacheDir(brain));
  return withLock(brain, () => {
    const notesRemoved = removeEngineNotes(brain);
    for (const name of fs.readdirSync(cacheDir(brain))) {
      if (name === 'write.lock') continue;
      removeTreeNoFollow(path.join(cacheDir(brain), name));
    }
    fs.mkdirSync(notesDir(brain), { recursive: true });
    return json({ wiped: true, notesRemoved, cleared: ['notes', CACHE_DIR] });
  });
}

// Writes the code notes of a project into the brain and removes those of
// files the project no longer tracks. Answers the number written.
function storeCodeNotes(brain, index, root) {
  const notes = codeNotes(root);
  const dir = path.join(notesDir(brain), CODE_GROUP);
  fs.mkdirSync(dir, { recursive: true });
  const keep = new Set(notes.map((n) => n.id));
  const now = nowIso();
  let written = 0;
  for (const n of notes) {
    const existing = index.note(n.id);
    const rel = existing ? existing.path : noteRel(CODE_GROUP, n.id);
    const full = path.join(brain, rel);
    if (existing) {
      const same = n.article(existing.created, existing.updated);
      let old = null;
      try {
        old = fs.readFileSync(full, 'utf8');
      } catch {
        /* rewritten below */
      }
      if (old === same) continue;
    }
    writeFileAtomic(full, n.article(existing ? existing.created : now, now));
    written++;
  }
  const gone = index.db.prepare("SELECT path, id FROM notes WHERE type = 'code' AND cwd = ?").all(root);
  for (const g of gone) {
    if (keep.has(g.id)) continue;
    fs.rmSync(path.join(brain, g.path), { force: true });
  }
  index.sync();
  return written;
}

export function verbGraph({ flags }) {
  const brain = brainDirFrom(flags);
  const format = flags.format || 'json';
  if (!['json', 'html', 'both'].includes(format)) throw new UsageError(`--format must be json, html or both, got '${format}'`);
  const writes = flags.cwd !== undefined || !flags.json;
  const run = () =>
    withIndex(brain, (index) => {
      index.sync();
      if (flags.cwd !== undefined) storeCodeNotes(brain, index, path.resolve(flags.cwd));
      const graph = buildGraph(index);
      if (flags.json) return json(graph);
      if (format === 'json' || format === 'both') writeFileAtomic(path.join(cacheDir(brain), 'graph.json'), json(graph));
      if (format === 'html' || format === 'both') writeFileAtomic(path.join(cacheDir(brain), 'graph.html'), graphHtml(graph));
      return undefined;
    });
  return writes ? withLock(brain, run) : run();
}

export function verbNeighbours({ flags, positional }) {
  const brain = brainDirFrom(flags);
  if (positional.length !== 1) throw new UsageError('neighbours needs one note id');
  const id = positional[0];
  return withIndex(brain, (index) => {
    index.sync();
    const note = index.note(id);
    if (!note) throw new EngineError(`unknown note: ${id}`);
    return json({ id, title: note.title, outgoing: index.outgoing(id), incoming: index.incoming(id) }, flags.pretty);
  });
}

const MAX_MATCH_HTML = 2000;

// Runs a CSS selector over every note's document; answers the matching
// elements, at most --limit of them, in note path order.
export function verbQuery({ flags, positional }) {
  const brain = brainDirFrom(flags);
  if (positional.length !== 1) throw new UsageError('query needs one CSS selector');
  const selector = positional[0].trim();
  if (!selector) throw new UsageError('query needs a non-empty CSS selector');
  const limit = intArg(flags.limit, 'limit', 1, 1000, 50);
  let compiled;
  try {
    compiled = compileSelector(selector);
  } catch (e) {
    throw new UsageError(`bad selector '${selector}': ${e.message}`);
  }
  return withIndex(brain, (index) => {
    index.sync();
    const matches = [];
    for (const { id, path: rel } of index.db.prepare('SELECT id, path FROM notes ORDER BY path').all()) {
      if (matches.length >= limit) break;
      let html;
      try {
        html = fs.readFileSync(path.join(brain, rel), 'utf8');
      } catch {
        continue;
      }
      const doc = parseDocument(html, { lowerCaseAttributeNames: true, lowerCaseTags: true });
      for (const el of selectAll(compiled, doc)) {
        if (matches.length >= limit) break;
        const outer = DomUtils.getOuterHTML(el);
        matches.push({
          note: id,
          path: rel,
          tag: el.name,
          text: DomUtils.textContent(el).replace(/\s+/g, ' ').trim(),
          html: outer.length > MAX_MATCH_HTML ? `${outer.slice(0, MAX_MATCH_HTML)}…` : outer,
        });
      }
    }
    return json({ count: matches.length, matches }, flags.pretty);
  });
}
