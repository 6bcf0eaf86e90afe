// profile-update: the brain's profile, _cache/profile.json: how many notes of
// each type, the most used tags and topics, the projects (working folders)
// the notes come from, and when the newest note was written.
import path from 'node:path';
import { brainDirFrom, cacheDir, withLock } from './brain.js';
import { writeFileAtomic, nowIso } from './common.js';
import { withIndex } from './upkeep.js';

const TOP = 10;

const ranked = (counts) =>
  [...counts]
    .sort(([a, x], [b, y]) => y - x || (a < b ? -1 : a > b ? 1 : 0))
    .slice(0, TOP)
    .map(([name, count]) => ({ name, count }));

export function verbProfileUpdate({ flags }) {
  const brain = brainDirFrom(flags);
  return withLock(brain, () =>
    withIndex(brain, (index) => {
      index.sync();
      const rows = index.db.prepare('SELECT type, tags, topic, cwd, updated FROM notes').all();
      const types = {};
      const tags = new Map();
      const topics = new Map();
      const projects = new Map();
      let lastUpdated = null;
      for (const r of rows) {
        types[r.type || 'note'] = (types[r.type || 'note'] || 0) + 1;
        for (const t of (r.tags || '').split(' ').filter(Boolean)) tags.set(t, (tags.get(t) || 0) + 1);
        if (r.topic) topics.set(r.topic, (topics.get(r.topic) || 0) + 1);
        if (r.cwd) projects.set(r.cwd, (projects.get(r.cwd) || 0) + 1);
        if (r.updated && (!lastUpdated || r.updated > lastUpdated)) lastUpdated = r.updated;
      }
      const profile = {
        updatedAt: nowIso(),
        notes: rows.length,
        types: Object.fromEntries(Object.entries(types).sort(([a], [b]) => (a < b ? -1 : 1))),
        topTags: ranked(tags),
        topTopics: ranked(topics),
        projects: ranked(projects),
        lastUpdated,
      };
      writeFileAtomic(path.join(cacheDir(brain), 'profile.json'), `${JSON.stringify(profile, null, 2)}\n`);
      return JSON.stringify({ notes: rows.length, topics: topics.size, tags: tags.size });
    }),
  );
}
