// Shared pieces of the upkeep verbs (health-score, build-index,
// recompose-all, dream, prune, compress, interlink, profile-update): the
// brain's index page with its health tag, the figures behind it, and moving
// notes aside into _cache/pruned/<date>/ (never deleting them).
import fs from 'node:fs';
import path from 'node:path';
import { cacheDir } from './brain.js';
import { escapeHtml, writeFileAtomic, nowIso } from './common.js';
import { openIndex } from './index.js';

export const INDEX_PAGE = '_index.html';
export const PRUNED_DIR = 'pruned';
const STALE_DAYS = 180;
const HEALTH_META = /<meta name="cortesa-health" content="[^"]*">\n?/;

export function withIndex(brain, fn) {
  const index = openIndex(brain);
  try {
    return fn(index);
  } finally {
    index.close();
  }
}

// The health figures of a brain: totals, the four problem counts, and a
// score from 0 to 100 (100 with no problem; an empty brain scores 0).
export function healthFigures(index) {
  const one = (sql, ...args) => index.db.prepare(sql).pluck().get(...args);
  const counts = index.counts();
  const orphans = one(
    `SELECT count(*) FROM notes
     WHERE id NOT IN (SELECT src FROM links WHERE dst IN (SELECT id FROM notes))
       AND id NOT IN (SELECT dst FROM links WHERE src IN (SELECT id FROM notes))`,
  );
  const cutoff = new Date(Date.now() - STALE_DAYS * 86400000).toISOString();
  const stale = one("SELECT count(*) FROM notes WHERE updated <> '' AND updated < ?", cutoff);
  const dupes = one(`SELECT coalesce(sum(c - 1), 0) FROM (SELECT count(*) AS c FROM notes WHERE title <> '' GROUP BY lower(title) HAVING c > 1)`);
  const total = counts.notes;
  let score = 0;
  if (total > 0) {
    const ratio = (n) => Math.min(1, n / total);
    const linkTotal = counts.links + counts.brokenLinks;
    const broken = linkTotal > 0 ? counts.brokenLinks / linkTotal : 0;
    score = Math.round(100 - 40 * ratio(orphans) - 30 * broken - 15 * ratio(stale) - 15 * ratio(dupes));
  }
  return { score, totalNotes: total, totalLinks: counts.links, orphans, brokenLinks: counts.brokenLinks, stale, dupes };
}

// The health tag as the application reads it: the figures as JSON, HTML-escaped,
// in the content attribute that follows name="cortesa-health".
export function healthMeta(figures) {
  return `<meta name="cortesa-health" content="${escapeHtml(JSON.stringify(figures))}">\n`;
}

function readIndexPage(brain) {
  try {
    return fs.readFileSync(path.join(brain, INDEX_PAGE), 'utf8');
  } catch {
    return null;
  }
}

// The health tag of the current page, kept when build-index writes it anew.
export function currentHealthMeta(brain) {
  const page = readIndexPage(brain);
  const m = page && HEALTH_META.exec(page);
  return m ? (m[0].endsWith('\n') ? m[0] : `${m[0]}\n`) : '';
}

// The brain's index page: every note by group, linked to its file, with the
// health tag (when there is one) in its head.
export function indexPage(index, meta) {
  const rows = index.db.prepare('SELECT id, title, grp, path FROM notes ORDER BY grp, id').all();
  const groups = new Map();
  for (const r of rows) {
    if (!groups.has(r.grp)) groups.set(r.grp, []);
    groups.get(r.grp).push(r);
  }
  let body = '';
  for (const [grp, notes] of groups) {
    body += `<section data-group="${escapeHtml(grp)}">\n<h2>${escapeHtml(grp)} (${notes.length})</h2>\n<ul>\n`;
    for (const n of notes) body += `  <li><a href="${escapeHtml(n.path)}">${escapeHtml(n.title || n.id)}</a></li>\n`;
    body += '</ul>\n</section>\n';
  }
  return `<!doctype html>\n<html>\n<head>\n<meta charset="utf-8">\n${meta}<title>Brain index</title>\n</head>\n<body>\n<h1>Brain index</h1>\n<p>${rows.length} notes</p>\n${body}</body>\n</html>\n`;
}

export function writeIndexPage(brain, index, meta = currentHealthMeta(brain)) {
  writeFileAtomic(path.join(brain, INDEX_PAGE), indexPage(index, meta));
  return index.db.prepare('SELECT count(*) FROM notes').pluck().get();
}

// Writes the health tag into the index page: replaced when the page has one,
// put into its head otherwise; a missing page is made whole.
export function writeHealthTag(brain, index, figures) {
  const meta = healthMeta(figures);
  const page = readIndexPage(brain);
  let next;
  if (page === null) next = indexPage(index, meta);
  else if (HEALTH_META.test(page)) next = page.replace(HEALTH_META, meta);
  else if (/<head>\n?/i.test(page)) next = page.replace(/<head>\n?/i, (h) => `${h.endsWith('\n') ? h : `${h}\n`}${meta}`);
  else next = `${meta}${page}`;
  writeFileAtomic(path.join(brain, INDEX_PAGE), next);
}

export function today() {
  return nowIso().slice(0, 10);
}

// Moves a note file (relative to the brain) into _cache/pruned/<date>/,
// keeping its path below notes/; a name already taken there gets ".1", ".2"
// ... Nothing is ever deleted. Answers the new path relative to the brain.
export function moveAside(brain, rel, date = today()) {
  const below = rel.replace(/^notes\//, '');
  let target = path.join(cacheDir(brain), PRUNED_DIR, date, below);
  for (let n = 1; fs.existsSync(target); n++) target = path.join(cacheDir(brain), PRUNED_DIR, date, `${below}.${n}`);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.renameSync(path.join(brain, rel), target);
  return path.relative(brain, target).split(path.sep).join('/');
}
