// A brain folder:
//   .vornbrain-config.json   written by `init`; marks the folder as a brain
//   notes/<group>/<id>.html  the notes, one article each: the truth
//   _cache/                  everything derived (index.db, graph.json, the
//                            write lock); rebuilt when missing
import fs from 'node:fs';
import path from 'node:path';
import { EngineError, UsageError, log, sleepSync, writeFileAtomic, nowIso } from './common.js';

export const CONFIG_FILE = '.vornbrain-config.json';
export const NOTES_DIR = 'notes';
export const CACHE_DIR = '_cache';
const LOCK_FILE = 'write.lock';
const LOCK_WAIT_MS = 20000;
export const MAX_NOTE_BYTES = 4 * 1024 * 1024;

// The brain folder of a run: --brain, else VORNBRAIN_BRAIN_PATH.
export function brainDirFrom(flags) {
  const dir = flags.brain !== undefined ? flags.brain : process.env.VORNBRAIN_BRAIN_PATH;
  if (!dir) throw new UsageError('no brain folder: pass --brain DIR or set VORNBRAIN_BRAIN_PATH');
  return path.resolve(dir);
}

export function notesDir(brain) {
  return path.join(brain, NOTES_DIR);
}

export function cacheDir(brain) {
  return path.join(brain, CACHE_DIR);
}

export function ensureCacheDir(brain) {
  fs.mkdirSync(cacheDir(brain), { recursive: true });
}

// Writes the configuration file when missing. It names the engine and the
// layout only: no secret and no absolute path, so a brain can be cloned.
export function initBrain(brain) {
  fs.mkdirSync(notesDir(brain), { recursive: true });
  ensureCacheDir(brain);
  const cfg = path.join(brain, CONFIG_FILE);
  let created = false;
  if (!fs.existsSync(cfg)) {
    const body = { engine: 'vornbrain', layout: 1, notes: 'notes/<group>/<id>.html', createdAt: nowIso() };
    writeFileAtomic(cfg, JSON.stringify(body, null, 2) + '\n');
    created = true;
  }
  return created;
}

function pidAlive(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// The per-brain write lock: _cache/write.lock, created exclusively, holding
// the owner's pid. A lock whose owner has died is taken over; a live owner
// is waited for up to 20 s. Answers the release function.
export function acquireLock(brain) {
  ensureCacheDir(brain);
  const file = path.join(cacheDir(brain), LOCK_FILE);
  const deadline = Date.now() + LOCK_WAIT_MS;
  for (;;) {
    try {
      const fd = fs.openSync(file, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW, 0o644);
      fs.writeSync(fd, String(process.pid));
      fs.closeSync(fd);
      let released = false;
      const release = () => {
        if (released) return;
        released = true;
        try {
          if (fs.readFileSync(file, 'utf8') === String(process.pid)) fs.unlinkSync(file);
        } catch {
          /* already gone */
        }
      };
      process.once('exit', release);
      return release;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
    let owner = NaN;
    try {
      owner = Number.parseInt(fs.readFileSync(file, 'utf8'), 10);
    } catch {
      continue; // released meanwhile
    }
    if (!pidAlive(owner)) {
      log.warn(`taking over the write lock of a process that is gone (pid ${owner})`);
      try {
        fs.unlinkSync(file);
      } catch {
        /* another waiter took it */
      }
      continue;
    }
    if (Date.now() >= deadline) throw new EngineError(`brain is busy: its write lock is held by pid ${owner}`);
    sleepSync(25);
  }
}

export function withLock(brain, fn) {
  const release = acquireLock(brain);
  try {
    return fn();
  } finally {
    release();
  }
}

// Every note file under notes/, as paths relative to the brain ("notes/a/b.html"),
// sorted. Links are not followed; dot files and temporary files are skipped.
export function listNoteFiles(brain) {
  const out = [];
  const root = notesDir(brain);
  const walk = (dir, rel) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch (e) {
      if (e.code !== 'ENOENT' && e.code !== 'ENOTDIR') log.warn(`cannot read ${dir}: ${e.message}`);
      return;
    }
    for (const ent of entries) {
      if (ent.name.startsWith('.')) continue;
      const r = rel ? `${rel}/${ent.name}` : ent.name;
      if (ent.isDirectory()) walk(path.join(dir, ent.name), r);
      else if (ent.isFile() && /\.html$/i.test(ent.name)) out.push(`${NOTES_DIR}/${r}`);
    }
  };
  walk(root, '');
  return out.sort();
}

// The group folders of notes/ with their modification times, used by the
// server to notice notes that another process added or removed.
export function notesDirStamp(brain) {
  const root = notesDir(brain);
  const parts = [];
  const visit = (dir, rel, depth) => {
    let st;
    try {
      st = fs.lstatSync(dir, { bigint: true });
    } catch {
      parts.push(`${rel}:-`);
      return;
    }
    parts.push(`${rel}:${st.mtimeNs}:${st.ino}`);
    if (depth > 0 || !st.isDirectory()) return;
    let entries = [];
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const ent of entries) if (ent.isDirectory() && !ent.name.startsWith('.')) visit(path.join(dir, ent.name), ent.name, depth + 1);
  };
  visit(root, '', 0);
  return parts.join('|');
}

export function readNoteFile(brain, rel) {
  const full = path.join(brain, rel);
  const st = fs.lstatSync(full);
  if (!st.isFile()) return null;
  if (st.size > MAX_NOTE_BYTES) {
    log.warn(`skipping ${rel}: ${st.size} bytes is over the ${MAX_NOTE_BYTES}-byte limit of a note`);
    return null;
  }
  return { text: fs.readFileSync(full, 'utf8'), mtimeMs: Math.trunc(st.mtimeMs), size: st.size };
}

export function requireBrainFolder(brain) {
  if (!fs.existsSync(brain)) throw new EngineError(`brain folder not found: ${brain}`);
}
