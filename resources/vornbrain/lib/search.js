// Search and recall over the index.
//
// The user's text never reaches FTS5 as syntax: it is cut into words at
// white space and every word becomes one quoted phrase (inner quotes
// doubled), so `a b&c`, `"`, `NEAR(`, `title:x` or `*` are plain text.
// Words are first all required; when that finds fewer notes than asked,
// notes holding any of them follow. Ranking is BM25 with the title weighing
// more than the tags and the tags more than the body.
//
// With VORNBRAIN_EMBEDDINGS=1 the best candidates are re-ranked by the
// cosine of feature-hashed vectors (words and character trigrams), which
// rewards near spellings and shared word parts; no model is loaded.
import { estimateTokens } from './common.js';

const TITLE_WEIGHT = 10.0;
const TAGS_WEIGHT = 5.0;
const BODY_WEIGHT = 1.0;
const MAX_WORDS = 32;
const VECTOR_DIM = 512;

export function queryWords(text) {
  return String(text || '')
    .split(/\s+/u)
    .filter((w) => /[\p{L}\p{N}]/u.test(w))
    .slice(0, MAX_WORDS);
}

export function ftsExpression(words, op) {
  return words.map((w) => `"${w.replace(/"/g, '""')}"`).join(` ${op} `);
}

function embeddingsOn() {
  return process.env.VORNBRAIN_EMBEDDINGS === '1';
}

// FNV-1a over the feature's UTF-16 units: the slot, and a sign from a
// higher bit so that collisions cancel rather than pile up.
function hashIndex(feature) {
  let h = 0x811c9dc5;
  for (let k = 0; k < feature.length; k++) {
    h ^= feature.charCodeAt(k);
    h = Math.imul(h, 0x01000193);
  }
  h >>>= 0;
  return { i: h % VECTOR_DIM, sign: h & 0x80000000 ? 1 : -1 };
}

// A feature-hashed vector of a text: its lower-cased words and the
// character trigrams of each word, normalised to length 1.
export function hashedVector(text) {
  const v = new Float64Array(VECTOR_DIM);
  const words = String(text).toLowerCase().match(/[\p{L}\p{N}]+/gu) || [];
  for (const w of words.slice(0, 400)) {
    const { i, sign } = hashIndex(`w:${w}`);
    v[i] += 2 * sign;
    const padded = ` ${w} `;
    for (let k = 0; k + 3 <= padded.length; k++) {
      const t = hashIndex(`t:${padded.slice(k, k + 3)}`);
      v[t.i] += t.sign;
    }
  }
  let norm = 0;
  for (const x of v) norm += x * x;
  norm = Math.sqrt(norm) || 1;
  for (let k = 0; k < v.length; k++) v[k] /= norm;
  return v;
}

function cosine(a, b) {
  let s = 0;
  for (let k = 0; k < a.length; k++) s += a[k] * b[k];
  return s;
}

const RANK_SQL = `
  SELECT rowid AS n, bm25(notes_fts, ${TITLE_WEIGHT}, ${TAGS_WEIGHT}, ${BODY_WEIGHT}) AS rank
  FROM notes_fts WHERE notes_fts MATCH ? ORDER BY rank LIMIT ?`;
const SNIPPET_SQL = `
  SELECT snippet(notes_fts, 2, '', '', '…', 24) FROM notes_fts WHERE notes_fts MATCH ? AND rowid = ?`;

// The best `top` notes for a text: [{id, title, path, type, tags, snippet, score}].
export function search(index, text, top) {
  const words = queryWords(text);
  if (words.length === 0 || top <= 0) return [];
  const rerank = embeddingsOn();
  const want = rerank ? Math.max(top * 4, 40) : top;
  const rank = index.db.prepare(RANK_SQL);
  const and = ftsExpression(words, 'AND');
  let expr = and;
  const rows = rank.all(and, want);
  if (rows.length < want && words.length > 1) {
    expr = ftsExpression(words, 'OR');
    const seen = new Set(rows.map((r) => r.n));
    for (const r of rank.all(expr, want)) {
      if (rows.length >= want) break;
      if (!seen.has(r.n)) rows.push(r);
    }
  }
  const byN = index.db.prepare('SELECT id, title, path, type, tags FROM notes WHERE n = ?');
  let results = rows.map((r) => {
    const note = byN.get(r.n);
    return {
      n: r.n,
      id: note.id,
      title: note.title,
      path: note.path,
      type: note.type,
      tags: note.tags ? note.tags.split(' ') : [],
      snippet: '',
      score: -r.rank,
    };
  });
  if (rerank && results.length > 1) {
    const q = hashedVector(words.join(' '));
    const best = Math.max(...results.map((r) => r.score)) || 1;
    for (const r of results) {
      const doc = hashedVector(`${r.title} ${r.tags.join(' ')} ${index.body(r.n).slice(0, 1000)}`);
      r.score = 0.85 * (r.score / best) + 0.15 * cosine(q, doc);
    }
    results.sort((a, b) => b.score - a.score);
  }
  results = results.slice(0, top);
  // Snippets only for the notes answered (the OR expression matches every
  // note the AND one does).
  const snippet = index.db.prepare(SNIPPET_SQL).pluck();
  for (const r of results) {
    r.snippet = snippet.get(expr, r.n) || '';
    delete r.n;
    r.score = Number(r.score.toPrecision(6));
  }
  return results;
}

// Plain text of search results: each note's title on a line of its own,
// then its snippet, notes apart by an empty line.
export function stripResults(results) {
  return results.map((r) => (r.snippet ? `${r.title}\n${r.snippet}` : r.title)).join('\n\n');
}

// Keeps whole lines while they fit `maxChars`; the first line that does not
// fit is cut with an ellipsis. Answers { text, cut }.
function fitLines(lines, maxChars) {
  let out = '';
  for (const line of lines) {
    const next = out ? `${out}\n${line}` : line;
    if (next.length <= maxChars) {
      out = next;
      continue;
    }
    const room = maxChars - (out ? out.length + 1 : 0) - 1;
    if (room > 20) out = `${out ? out + '\n' : ''}${line.slice(0, room)}…`;
    return { text: out, cut: true };
  }
  return { text: out, cut: false };
}

const NUDGE = 'More in the brain: search it with the brain_search tool.';

// Context for one turn of a conversation: the notes that match the query,
// within `maxTokens`. Answers { text, level }: level "none" (nothing
// found), "full" (every match fit) or "partial" (cut to the budget).
export function recallTurn(index, { query, maxTokens, nudge }) {
  const hits = search(index, query, 8);
  if (hits.length === 0) return { text: '', level: 'none' };
  const lines = ['Notes from the brain that bear on this:'];
  for (const h of hits) lines.push(`- ${h.title} [${h.id}]${h.snippet ? `: ${h.snippet}` : ''}`);
  return budgeted(lines, maxTokens, nudge);
}

// The notes worth knowing at the start of a session: those of the working
// folder first, then by importance and recency.
export function recallHighlights(index, { cwd, maxTokens, nudge }) {
  const rows = index.db
    .prepare(
      `SELECT n, id, title FROM notes
       ORDER BY (cwd = ? AND cwd <> '') DESC, importance DESC, updated DESC, id
       LIMIT 20`,
    )
    .all(cwd || '');
  if (rows.length === 0) return { text: '', level: 'none' };
  const lines = ['Highlights from the brain:'];
  for (const r of rows) {
    const body = index.body(r.n);
    lines.push(`- ${r.title}${body ? `: ${body.length > 160 ? body.slice(0, 159) + '…' : body}` : ''}`);
  }
  return budgeted(lines, maxTokens, nudge);
}

function budgeted(lines, maxTokens, nudge) {
  const maxChars = Math.max(0, maxTokens * 4);
  const fitted = fitLines(lines, maxChars);
  let text = fitted.text;
  if (nudge === 'tool' && text && estimateTokens(`${text}\n${NUDGE}`) <= maxTokens) text = `${text}\n${NUDGE}`;
  if (!text) return { text: '', level: 'none' };
  return { text, level: fitted.cut ? 'partial' : 'full' };
}
