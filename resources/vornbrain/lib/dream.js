// dream [--synthesize]: gathers the notes of each topic (a note's topic, else
// its first tag; code notes and overviews aside) into _cache/dream.json; with
// --synthesize, also writes one overview note per topic of two notes or more
// (notes/overview/overview-<topic>.html) linking its notes. Running it again
// on unchanged notes changes nothing. No language model is ever run: the
// overviews are put together from the notes' own titles.
import fs from 'node:fs';
import path from 'node:path';
import { brainDirFrom, cacheDir, notesDir, withLock } from './brain.js';
import { escapeHtml, writeFileAtomic, nowIso } from './common.js';
import { withIndex } from './upkeep.js';

export const OVERVIEW_GROUP = 'overview';

function topicSlug(topic) {
  return String(topic)
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 60)
    .replace(/-+$/, '');
}

// topic -> notes ({id, title}), topics and notes in a fixed order.
export function topicsOf(index) {
  const rows = index.db
    .prepare("SELECT id, title, tags, topic FROM notes WHERE grp NOT IN ('code', ?) AND type <> 'overview' ORDER BY id")
    .all(OVERVIEW_GROUP);
  const topics = new Map();
  for (const r of rows) {
    const topic = r.topic || (r.tags ? r.tags.split(' ')[0] : '');
    if (!topic || !topicSlug(topic)) continue;
    if (!topics.has(topic)) topics.set(topic, []);
    topics.get(topic).push({ id: r.id, title: r.title });
  }
  return new Map([...topics].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
}

function overviewArticle(topic, notes, created, updated) {
  const id = `overview-${topicSlug(topic)}`;
  const items = notes.map((n) => `    <li><a href="#${escapeHtml(n.id)}">${escapeHtml(n.title || n.id)}</a></li>\n`).join('');
  return (
    `<article id="${id}"\n` +
    `         data-cortesa-version="0.1.0"\n` +
    `         data-cortesa-created="${created}"\n` +
    `         data-cortesa-updated="${updated}"\n` +
    `         data-cortesa-type="overview"\n` +
    `         data-cortesa-source="vornbrain:dream"\n` +
    `         data-cortesa-tier="working"\n` +
    `         data-cortesa-importance="0.7"\n` +
    `         data-cortesa-tags="overview"\n` +
    `         data-cortesa-topic="${escapeHtml(topic)}">\n` +
    `\n  <h2>Overview: ${escapeHtml(topic)}</h2>\n\n` +
    `  <p data-cortesa-fact data-cortesa-extracted-by="engine">\n    ${notes.length} notes on ${escapeHtml(topic)}.\n  </p>\n` +
    `  <ul>\n${items}  </ul>\n</article>\n`
  );
}

const attrOf = (text, name) => {
  const m = new RegExp(`${name}="([^"]*)"`).exec(text);
  return m ? m[1] : null;
};

// Writes the overview of a topic unless the file already says the same.
// Answers true when it wrote.
function writeOverview(brain, topic, notes, now) {
  const file = path.join(notesDir(brain), OVERVIEW_GROUP, `overview-${topicSlug(topic)}.html`);
  let old = null;
  try {
    old = fs.readFileSync(file, 'utf8');
  } catch {
    /* a new overview */
  }
  if (old !== null) {
    const created = attrOf(old, 'data-cortesa-created') || now;
    const updated = attrOf(old, 'data-cortesa-updated') || now;
    if (overviewArticle(topic, notes, created, updated) === old) return false;
    writeFileAtomic(file, overviewArticle(topic, notes, created, now));
    return true;
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  writeFileAtomic(file, overviewArticle(topic, notes, now, now));
  return true;
}

export function verbDream({ flags }) {
  const brain = brainDirFrom(flags);
  return withLock(brain, () =>
    withIndex(brain, (index) => {
      index.sync();
      const topics = topicsOf(index);
      const dream = {};
      let notes = 0;
      for (const [topic, members] of topics) {
        dream[topic] = members.map((m) => m.id);
        notes += members.length;
      }
      writeFileAtomic(path.join(cacheDir(brain), 'dream.json'), JSON.stringify({ topics: dream }));
      let written = 0;
      let overviews = 0;
      if (flags.synthesize) {
        const now = nowIso();
        for (const [topic, members] of topics) {
          if (members.length < 2) continue;
          overviews++;
          if (writeOverview(brain, topic, members, now)) written++;
        }
        if (written) index.sync();
      }
      return JSON.stringify({ topics: topics.size, notes, overviews, written });
    }),
  );
}
