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
import crypto from 'node:crypto';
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

function hashIndex(feature) {
  const h = crypto.createHash('md5').update(feature).digest();
  return { i: h.readUInt32LE(0) % VECTOR_DIM, sign: h[4] & 1 ? 1 : -1 };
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

const SEARCH_SQL = `
  SELECT n.n, n.id, n.title, n.path, n.type, n.tags, n.updated,
         bm25(notes_fts, ${TITLE_WEIGHT}, ${TAGS_WEIGHT}, ${BODY_WEIGHT}) AS rank,
         snippet(notes_fts, 2, '', '', '…', 24) AS snippet
  FROM notes_fts JOIN notes n ON n.n = notes_fts.rowid
  WHERE notes_fts MATCH ?
  ORDER BY rank
  LIMIT ?`;

// The best `top` notes for a text: [{id, title, path, type, tags, snippet, score}].
export function search(index, text, top) {
  const words = queryWords(text);
  if (words.length === 0 || top <= 0) return [];
  const rerank = embeddingsOn();
  const want = rerank ? Math.max(top * 4, 40) : top;
  const stmt = index.db.prepare(SEARCH_SQL);
  const rows = stmt.all(ftsExpression(words, 'AND'), want);
  if (rows.length < want && words.length > 1) {
    const seen = new Set(rows.map((r) => r.n));
    for (const r of stmt.all(ftsExpression(words, 'OR'), want)) {
      if (rows.length >= want) break;
      if (!seen.has(r.n)) rows.push(r);
    }
  }
  let results = rows.map((r) => ({
    n: r.n,
    id: r.id,
    title: r.title,
    path: r.path,
    type: r.type,
    tags: r.tags ? r.tags.split(' ') : [],
    snippet: r.snippet || '',
    score: -r.rank,
  }));
  if (rerank && results.length > 1) {
    const q = hashedVector(words.join(' '));
    const best = Math.max(...results.map((r) => r.score)) || 1;
    for (const r of results) {
      const doc = hashedVector(`${r.title} ${r.tags.join(' ')} ${index.body(r.n).slice(0, 2000)}`);
      r.score = 0.85 * (r.score / best) + 0.15 * cosine(q, doc);
    }
    results.sort((a, b) => b.score - a.score);
  }
  results = results.slice(0, top);
  for (const r of results) {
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
