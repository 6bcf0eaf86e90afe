// interlink: links every note to the notes whose title its text mentions
// (whole words, any case; titles of two words or more, or one word of six
// letters or more), as a list of related notes at the end of the article
// (<ul data-cortesa-related>, at most 20 links). Links the note already has
// are not repeated; running it again on unchanged notes changes nothing.
import fs from 'node:fs';
import path from 'node:path';
import { brainDirFrom, withLock } from './brain.js';
import { escapeHtml, writeFileAtomic } from './common.js';
import { withIndex } from './upkeep.js';

const MAX_TITLE_WORDS = 8;
const MAX_RELATED = 20;
const RELATED_BLOCK = /  <ul data-cortesa-related>\n(?:.*\n)*?  <\/ul>\n/;

const words = (text) => String(text).toLowerCase().split(/[^\p{L}\p{N}]+/u).filter(Boolean);

export function verbInterlink({ flags }) {
  const brain = brainDirFrom(flags);
  return withLock(brain, () =>
    withIndex(brain, (index) => {
      index.sync();
      const rows = index.db.prepare("SELECT n, id, path, title FROM notes WHERE grp <> 'code' ORDER BY id").all();
      const byTitle = new Map();
      for (const r of rows) {
        const w = words(r.title);
        if (!w.length || w.length > MAX_TITLE_WORDS) continue;
        if (w.length === 1 && w[0].length < 6) continue;
        const key = w.join(' ');
        if (!byTitle.has(key)) byTitle.set(key, r);
      }
      const byId = new Map(rows.map((r) => [r.id, r]));
      let linked = 0;
      let notesChanged = 0;
      for (const r of rows) {
        const existing = new Set(index.outgoing(r.id).map((o) => o.id));
        const body = words(index.body(r.n));
        const related = new Map();
        for (let i = 0; i < body.length && related.size < MAX_RELATED; i++) {
          let key = '';
          for (let len = 1; len <= MAX_TITLE_WORDS && i + len <= body.length; len++) {
            key = len === 1 ? body[i] : `${key} ${body[i + len - 1]}`;
            const hit = byTitle.get(key);
            if (hit && hit.id !== r.id && !existing.has(hit.id) && !related.has(hit.id)) related.set(hit.id, hit);
          }
        }
        const file = path.join(brain, r.path);
        let text;
        try {
          text = fs.readFileSync(file, 'utf8');
        } catch {
          continue;
        }
        // Links written by an earlier run count as the note's own only when
        // they are still found; the block is made anew.
        const old = RELATED_BLOCK.exec(text);
        const oldIds = new Set(old ? [...old[0].matchAll(/href="#([^"]+)"/g)].map((m) => m[1].replace(/&amp;/g, '&')) : []);
        for (const id of oldIds) {
          const hit = byId.get(id);
          if (hit && !related.has(id)) related.set(id, hit);
        }
        const base = old ? text.replace(RELATED_BLOCK, '') : text;
        let next = base;
        if (related.size) {
          const items = [...related.values()]
            .sort((a, b) => (a.id < b.id ? -1 : 1))
            .map((h) => `    <li><a href="#${escapeHtml(h.id)}">${escapeHtml(h.title)}</a></li>\n`)
            .join('');
          const at = base.lastIndexOf('</article>');
          if (at < 0) continue;
          next = `${base.slice(0, at)}  <ul data-cortesa-related>\n${items}  </ul>\n${base.slice(at)}`;
        }
        if (next === text) continue;
        writeFileAtomic(file, next);
        notesChanged++;
        linked += [...related.keys()].filter((id) => !oldIds.has(id)).length;
      }
      if (notesChanged) index.sync();
      return JSON.stringify({ linked, notes: notesChanged });
    }),
  );
}
