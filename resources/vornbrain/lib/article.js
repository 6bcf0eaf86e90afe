// Reading a note: one HTML article whose attributes carry the note's
// metadata (id, type, tags, dates, working folder ...), whose first heading is
// its title and whose text is its body. Links to other notes are anchors
// ("#id", "note:id", "<group>/<id>.html") and [[id]] in the text.
import { parseDocument, DomUtils } from 'htmlparser2';

const MAX_ID_BYTES = 200;

// A note id names a file: letters and digits of any script, then letters,
// digits, ".", "_" or "-"; never a path separator, never "..".
export function isValidNoteId(id) {
  if (typeof id !== 'string' || id.length === 0) return false;
  if (Buffer.byteLength(id, 'utf8') > MAX_ID_BYTES) return false;
  if (id.includes('..')) return false;
  return /^[\p{L}\p{N}][\p{L}\p{N}._-]*$/u.test(id);
}

// The folder of a note under notes/: its type as a plain slug.
export function groupForType(type) {
  const slug = String(type || '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 40)
    .replace(/-+$/, '');
  return slug || 'note';
}

function findFirst(nodes, pred) {
  return DomUtils.findOne(pred, nodes, true);
}

function collapse(s) {
  return s.replace(/\s+/g, ' ').trim();
}

function linkTargetOf(href) {
  const h = href.trim();
  if (!h) return null;
  if (/^[a-z][a-z0-9+.-]*:/i.test(h) && !h.toLowerCase().startsWith('note:')) return null; // http:, mailto: ...
  let t = h;
  if (t.toLowerCase().startsWith('note:')) t = t.slice(5);
  else if (t.startsWith('#')) t = t.slice(1);
  else {
    t = t.split(/[?#]/)[0];
    const last = t.split('/').pop();
    if (!/\.html?$/i.test(last)) return null;
    t = last.replace(/\.html?$/i, '');
  }
  try {
    t = decodeURIComponent(t);
  } catch {
    return null;
  }
  return isValidNoteId(t) ? t : null;
}

// Parses an article. Answers null when the text holds no <article> element.
// `fallbackId` stands in for a missing id attribute (a note file's name).
export function parseArticle(html, fallbackId = null) {
  const doc = parseDocument(html, { lowerCaseAttributeNames: true, lowerCaseTags: true });
  const article = findFirst(doc.children, (el) => el.name === 'article');
  if (!article) return null;
  const attr = article.attribs || {};
  const id = attr.id !== undefined ? attr.id.trim() : fallbackId;
  const meta = {};
  for (const [k, v] of Object.entries(attr)) {
    if (k.startsWith('data-cortesa-')) meta[k.slice('data-cortesa-'.length)] = v;
  }
  const heading = findFirst(article.children, (el) => /^h[1-6]$/.test(el.name));
  const title = collapse(heading ? DomUtils.textContent(heading) : meta.title || id || '');
  const bodyParts = [];
  const walk = (nodes) => {
    for (const n of nodes) {
      if (n === heading) continue;
      if (n.type === 'text') bodyParts.push(n.data);
      else if (n.children && n.name !== 'script' && n.name !== 'style') {
        walk(n.children);
        if (n.type === 'tag') bodyParts.push(' ');
      }
    }
  };
  walk(article.children);
  const body = collapse(bodyParts.join(''));
  const links = new Set();
  for (const a of DomUtils.findAll((el) => el.name === 'a' && el.attribs && el.attribs.href !== undefined, article.children)) {
    const t = linkTargetOf(a.attribs.href);
    if (t) links.add(t);
  }
  for (const m of body.matchAll(/\[\[([^\]\s|]+)(?:\|[^\]]*)?\]\]/g)) {
    if (isValidNoteId(m[1])) links.add(m[1]);
  }
  if (id) links.delete(id);
  const tags = collapse(meta.tags || '')
    .split(' ')
    .filter(Boolean);
  return {
    id,
    title,
    body,
    tags,
    type: meta.type || '',
    kind: meta.kind || '',
    created: meta.created || '',
    updated: meta.updated || meta.created || '',
    cwd: meta.cwd || '',
    topic: meta.topic || '',
    source: meta.source || '',
    importance: Number.isFinite(Number(meta.importance)) && meta.importance !== undefined && meta.importance !== '' ? Number(meta.importance) : 0.5,
    links: [...links],
    // How much a note says: the length of its text. A stored article that
    // says less than the note it would replace is "poorer".
    richness: title.length + body.length,
  };
}
