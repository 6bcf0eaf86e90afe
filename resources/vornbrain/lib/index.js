// The derived index of a brain, _cache/index.db (SQLite, WAL): one row per
// note, its links, and a full-text table over title, tags and body. It is
// made from the note files when it is missing, when its schema is older, or
// when it cannot be read; `index-rebuild` makes it anew.
import fs from 'node:fs';
import path from 'node:path';
import Database from 'better-sqlite3';
import { parseArticle } from './article.js';
import { cacheDir, ensureCacheDir, listNoteFiles, readNoteFile, NOTES_DIR } from './brain.js';
import { log } from './common.js';

const SCHEMA_VERSION = 1;
const BUSY_TIMEOUT_MS = 15000;

const SCHEMA = `
CREATE TABLE notes (
  n INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  path TEXT NOT NULL UNIQUE,
  grp TEXT NOT NULL,
  title TEXT NOT NULL,
  tags TEXT NOT NULL,
  type TEXT NOT NULL,
  created TEXT NOT NULL,
  updated TEXT NOT NULL,
  cwd TEXT NOT NULL,
  topic TEXT NOT NULL,
  source TEXT NOT NULL,
  importance REAL NOT NULL,
  richness INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  size INTEGER NOT NULL
);
CREATE INDEX notes_updated ON notes(updated);
CREATE TABLE links (
  src TEXT NOT NULL,
  dst TEXT NOT NULL,
  PRIMARY KEY (src, dst)
) WITHOUT ROWID;
CREATE INDEX links_dst ON links(dst);
CREATE VIRTUAL TABLE notes_fts USING fts5(
  title, tags, body,
  tokenize = 'porter unicode61 remove_diacritics 2'
);
`;

function dbPath(brain) {
  return path.join(cacheDir(brain), 'index.db');
}

function removeDbFiles(file) {
  for (const suffix of ['', '-wal', '-shm']) fs.rmSync(file + suffix, { force: true });
}

function openRaw(file) {
  const db = new Database(file);
  db.pragma(`busy_timeout = ${BUSY_TIMEOUT_MS}`);
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = NORMAL');
  return db;
}

// Opens the index of a brain, making it from the notes when it is missing,
// of another schema, or unreadable.
export function openIndex(brain) {
  ensureCacheDir(brain);
  const file = dbPath(brain);
  let db;
  try {
    db = openRaw(file);
    db.prepare('SELECT count(*) FROM sqlite_master').get();
  } catch (e) {
    if (db) db.close();
    log.warn(`index unreadable (${e.message}); making it anew`);
    removeDbFiles(file);
    db = openRaw(file);
  }
  const index = new Index(brain, db);
  index.ensureSchema();
  return index;
}

export class Index {
  constructor(brain, db) {
    this.brain = brain;
    this.db = db;
    this.stmts = null;
  }

  close() {
    this.db.close();
  }

  // Creates the tables and fills them from the notes when the index is new
  // or of another schema. The check and the fill are one write transaction,
  // so two processes opening a missing index fill it once.
  ensureSchema() {
    const version = this.db.pragma('user_version', { simple: true });
    if (version === SCHEMA_VERSION) return;
    const build = this.db.transaction(() => {
      if (this.db.pragma('user_version', { simple: true }) === SCHEMA_VERSION) return false;
      const tables = this.db
        .prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'notes_fts_%'")
        .pluck()
        .all();
      for (const name of tables) this.db.exec(`DROP TABLE IF EXISTS "${name.replace(/"/g, '""')}"`);
      this.db.exec(SCHEMA);
      this.db.pragma(`user_version = ${SCHEMA_VERSION}`);
      this.prepare();
      this.fillFromNotes();
      return true;
    });
    if (build.immediate()) log.info(`index of ${this.brain} made from its notes`);
  }

  prepare() {
    if (this.stmts) return this.stmts;
    const db = this.db;
    this.stmts = {
      byId: db.prepare('SELECT * FROM notes WHERE id = ?'),
      byPath: db.prepare('SELECT * FROM notes WHERE path = ?'),
      insert: db.prepare(`INSERT INTO notes (id, path, grp, title, tags, type, created, updated, cwd, topic, source, importance, richness, mtime, size)
        VALUES (@id, @path, @grp, @title, @tags, @type, @created, @updated, @cwd, @topic, @source, @importance, @richness, @mtime, @size)`),
      deleteNote: db.prepare('DELETE FROM notes WHERE n = ?'),
      insertFts: db.prepare('INSERT INTO notes_fts (rowid, title, tags, body) VALUES (?, ?, ?, ?)'),
      deleteFts: db.prepare('DELETE FROM notes_fts WHERE rowid = ?'),
      insertLink: db.prepare('INSERT OR IGNORE INTO links (src, dst) VALUES (?, ?)'),
      deleteLinks: db.prepare('DELETE FROM links WHERE src = ?'),
      allPaths: db.prepare('SELECT n, id, path, mtime, size FROM notes'),
      body: db.prepare('SELECT body FROM notes_fts WHERE rowid = ?'),
    };
    return this.stmts;
  }

  // Empties the index and fills it from the note files (inside the caller's
  // transaction). Answers the number of notes indexed.
  fillFromNotes() {
    const db = this.db;
    db.exec('DELETE FROM notes; DELETE FROM links; DELETE FROM notes_fts;');
    let count = 0;
    for (const rel of listNoteFiles(this.brain)) {
      if (this.indexFile(rel)) count++;
    }
    return count;
  }

  rebuild() {
    this.prepare();
    return this.db.transaction(() => this.fillFromNotes()).immediate();
  }

  // Reads one note file and puts it into the index in place of whatever the
  // index held for that path or that id. A file whose id another file
  // already holds is left out (the first path in sorted order keeps it).
  indexFile(rel, known) {
    const s = this.prepare();
    let file;
    try {
      file = readNoteFile(this.brain, rel);
    } catch (e) {
      if (e.code !== 'ENOENT') log.warn(`cannot read ${rel}: ${e.message}`);
      this.removePath(rel);
      return false;
    }
    if (!file) {
      this.removePath(rel);
      return false;
    }
    const fileId = path.basename(rel).replace(/\.html$/i, '');
    const art = parseArticle(file.text, fileId);
    if (!art || !art.id) {
      log.warn(`skipping ${rel}: no <article> with an id`);
      this.removePath(rel);
      return false;
    }
    const old = known || s.byPath.get(rel);
    if (old) this.removeRow(old);
    const clash = s.byId.get(art.id);
    if (clash) {
      if (clash.path < rel) {
        log.warn(`skipping ${rel}: note id '${art.id}' is already ${clash.path}`);
        return false;
      }
      this.removeRow(clash);
    }
    const grp = rel.split('/').length > 2 ? rel.split('/')[1] : '';
    const row = {
      id: art.id,
      path: rel,
      grp,
      title: art.title,
      tags: art.tags.join(' '),
      type: art.type,
      created: art.created,
      updated: art.updated,
      cwd: art.cwd,
      topic: art.topic,
      source: art.source,
      importance: art.importance,
      richness: art.richness,
      mtime: file.mtimeMs,
      size: file.size,
    };
    const { lastInsertRowid } = s.insert.run(row);
    s.insertFts.run(lastInsertRowid, art.title, row.tags, art.body);
    for (const dst of art.links) s.insertLink.run(art.id, dst);
    return true;
  }

  removeRow(row) {
    const s = this.prepare();
    s.deleteNote.run(row.n);
    s.deleteFts.run(row.n);
    s.deleteLinks.run(row.id);
  }

  removePath(rel) {
    const row = this.prepare().byPath.get(rel);
    if (row) this.removeRow(row);
  }

  // Brings the index in line with the note files: new and changed files are
  // read, rows of removed files dropped. With `groups`, only those group
  // folders are looked at. Answers the number of changes.
  sync(groups = null) {
    const s = this.prepare();
    return this.db
      .transaction(() => {
        let changes = 0;
        const rows = new Map();
        for (const r of s.allPaths.all()) {
          if (groups && !groups.has(r.path.split('/')[1])) continue;
          rows.set(r.path, r);
        }
        const files = listNoteFiles(this.brain).filter((rel) => !groups || groups.has(rel.split('/')[1]));
        for (const rel of files) {
          const row = rows.get(rel);
          rows.delete(rel);
          let st;
          try {
            st = fs.lstatSync(path.join(this.brain, rel));
          } catch {
            continue;
          }
          if (row && row.mtime === Math.trunc(st.mtimeMs) && row.size === st.size) continue;
          this.indexFile(rel, row && { n: row.n, id: row.id });
          changes++;
        }
        for (const row of rows.values()) {
          this.removeRow(row);
          changes++;
        }
        return changes;
      })
      .immediate();
  }

  note(id) {
    return this.prepare().byId.get(id) || null;
  }

  noteByPath(rel) {
    return this.prepare().byPath.get(rel) || null;
  }

  body(n) {
    const r = this.prepare().body.get(n);
    return r ? r.body : '';
  }

  counts() {
    const one = (sql) => this.db.prepare(sql).pluck().get();
    return {
      notes: one('SELECT count(*) FROM notes'),
      links: one('SELECT count(*) FROM links WHERE dst IN (SELECT id FROM notes)'),
      brokenLinks: one('SELECT count(*) FROM links WHERE dst NOT IN (SELECT id FROM notes)'),
    };
  }

  outgoing(id) {
    return this.db.prepare('SELECT l.dst AS id, n.title FROM links l JOIN notes n ON n.id = l.dst WHERE l.src = ? ORDER BY l.dst').all(id);
  }

  incoming(id) {
    return this.db.prepare('SELECT l.src AS id, n.title FROM links l JOIN notes n ON n.id = l.src WHERE l.dst = ? ORDER BY l.src').all(id);
  }
}

export function noteRel(group, id) {
  return `${NOTES_DIR}/${group}/${id}.html`;
}
