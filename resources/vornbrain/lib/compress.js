// compress: merges exact duplicates only: notes of the same type whose title
// and text are the same (white space aside) are one note. The oldest stays
// (created, then id); the others go to _cache/pruned/<date>/ (never deleted).
// A note that differs in one character stays.
import { brainDirFrom, withLock } from './brain.js';
import { withIndex, moveAside, today } from './upkeep.js';

export function verbCompress({ flags }) {
  const brain = brainDirFrom(flags);
  return withLock(brain, () =>
    withIndex(brain, (index) => {
      index.sync();
      const rows = index.db.prepare('SELECT n, id, path, type, title, created FROM notes ORDER BY created, id').all();
      const groups = new Map();
      for (const r of rows) {
        const key = JSON.stringify([r.type, r.title.replace(/\s+/g, ' ').trim(), index.body(r.n).replace(/\s+/g, ' ').trim()]);
        if (!groups.has(key)) groups.set(key, []);
        groups.get(key).push(r);
      }
      const merged = [];
      const date = today();
      for (const members of groups.values()) {
        if (members.length < 2) continue;
        const [kept, ...dropped] = members;
        for (const d of dropped) moveAside(brain, d.path, date);
        merged.push({ kept: kept.id, dropped: dropped.map((d) => d.id) });
      }
      if (merged.length) index.sync();
      return JSON.stringify({ merged: merged.reduce((s, g) => s + g.dropped.length, 0), groups: merged });
    }),
  );
}
