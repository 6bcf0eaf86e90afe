// prune [--apply] --policy LIST: finds the notes each named policy calls
// noise and, with --apply, moves them into _cache/pruned/<date>/ (their path
// below notes/ kept). Nothing is ever deleted. Without --apply it only lists.
//   claude-mem-observer  notes an observer tool wrote (source "claude-mem...")
//   placeholder-noise    notes with no text of their own, or only a placeholder
//                        such as "TODO", "TBD", "untitled", "..."
//   session-dream        the notes a session's dream left (id "session-dream-...",
//                        or source "...session-dream")
//   backup-dirs          notes in a backup folder below notes/ ("x.bak", "x~",
//                        "x.old", "x.orig", "backup...")
import { brainDirFrom, withLock } from './brain.js';
import { UsageError } from './common.js';
import { withIndex, moveAside, today, PRUNED_DIR } from './upkeep.js';

const PLACEHOLDER = /^(?:todo|tbd|tba|placeholder|untitled|n\/a|none|null|\.{2,}|…|-+|lorem ipsum\b.*)?$/iu;
const BACKUP_DIR = /(?:\.bak|~|\.old|\.orig)$|^backups?(?:$|[-_. ])/i;

export const POLICIES = {
  'claude-mem-observer': (n) => /^claude-mem(?:[-:]|$)/i.test(n.source),
  'placeholder-noise': (n, index) => PLACEHOLDER.test(index.body(n.n).trim()),
  'session-dream': (n) => n.id.startsWith('session-dream-') || /(?:^|[:-])session-dream$/.test(n.source),
  'backup-dirs': (n) => n.path.split('/').slice(1, -1).some((d) => BACKUP_DIR.test(d)),
};

export function verbPrune({ flags }) {
  const brain = brainDirFrom(flags);
  if (flags.policy === undefined) throw new UsageError(`prune needs --policy (any of: ${Object.keys(POLICIES).join(', ')})`);
  const names = flags.policy.split(',').map((s) => s.trim()).filter(Boolean);
  if (!names.length) throw new UsageError('prune needs at least one policy');
  for (const name of names) {
    if (!Object.hasOwn(POLICIES, name)) throw new UsageError(`unknown policy '${name}' (one of: ${Object.keys(POLICIES).join(', ')})`);
  }
  return withLock(brain, () =>
    withIndex(brain, (index) => {
      index.sync();
      const rows = index.db.prepare('SELECT n, id, path, source FROM notes ORDER BY path').all();
      const byPolicy = Object.fromEntries(names.map((n) => [n, 0]));
      const hits = [];
      for (const row of rows) {
        const policy = names.find((name) => POLICIES[name](row, index));
        if (!policy) continue;
        byPolicy[policy]++;
        hits.push({ id: row.id, path: row.path, policy });
      }
      const date = today();
      if (flags.apply) {
        for (const h of hits) h.movedTo = moveAside(brain, h.path, date);
        if (hits.length) index.sync();
      }
      return JSON.stringify({ applied: !!flags.apply, moved: flags.apply ? hits.length : 0, dir: `_cache/${PRUNED_DIR}/${date}`, byPolicy, notes: hits });
    }),
  );
}
