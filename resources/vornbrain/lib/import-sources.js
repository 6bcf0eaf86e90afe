// Reading the conversation histories that `import` turns into notes. Each
// reader answers a list of conversations:
//   { key, title, summary, requests: [text], replies: [text], files: [path],
//     commands: [text], cwd, first, last, bytes, malformed }
// `key` is stable for one conversation across runs (it names the note);
// `first` and `last` are ISO times or ''. Malformed input is counted and
// passed over, never fatal.
import fs from 'node:fs';
import path from 'node:path';
import { log } from './common.js';

const MAX_SESSION_BYTES = 256 * 1024 * 1024;

// The history folder of a source when --input is "auto".
export function autoInput(source, env = process.env) {
  if (source === 'claude-code') {
    const home = env.USERPROFILE || env.HOME || '.';
    return path.join(home, '.claude', 'projects');
  }
  if (source === 'cursor') {
    const base = env.APPDATA || `${env.HOME || '.'}/.config`;
    return path.join(base, 'Cursor', 'User', 'workspaceStorage');
  }
  return null;
}

function readDirSafe(dir) {
  try {
    return fs.readdirSync(dir, { withFileTypes: true });
  } catch (e) {
    if (e.code !== 'ENOENT') log.warn(`cannot read ${dir}: ${e.message}`);
    return [];
  }
}

function isDir(p) {
  try {
    return fs.statSync(p).isDirectory();
  } catch {
    return false;
  }
}

// The session files of a projects folder: "*.jsonl" directly inside it and
// inside each of its folders, nothing deeper (the application counts the
// same files). Sorted, so runs are repeatable.
export function claudeSessionFiles(root) {
  const out = [];
  for (const ent of readDirSafe(root)) {
    const p = path.join(root, ent.name);
    if (isDir(p)) {
      for (const inner of readDirSafe(p)) if (path.extname(inner.name) === '.jsonl') out.push(path.join(p, inner.name));
    } else if (path.extname(ent.name) === '.jsonl') out.push(p);
  }
  return out.sort();
}

// The text parts of a message's content: a plain string, or the "text"
// blocks of a list. Tool results and images are left out.
function contentTexts(content) {
  if (typeof content === 'string') return [content];
  if (!Array.isArray(content)) return [];
  const out = [];
  for (const block of content) {
    if (block && block.type === 'text' && typeof block.text === 'string') out.push(block.text);
  }
  return out;
}

// The file a tool use touched, under any of the names the tools use.
function toolFile(input) {
  for (const k of ['file_path', 'notebook_path', 'path']) {
    if (input && typeof input[k] === 'string' && input[k].trim()) return input[k].trim();
  }
  return null;
}

function isoOrEmpty(v) {
  if (typeof v !== 'string') return '';
  const t = Date.parse(v);
  return Number.isFinite(t) ? new Date(t).toISOString().replace(/\.\d{3}Z$/, 'Z') : '';
}

// A conversation before its lines are read.
function emptyConversation(key, title, bytes) {
  return { key, title, summary: '', requests: [], replies: [], files: [], commands: [], cwd: '', first: '', last: '', bytes, malformed: 0 };
}

// One session file of the `claude` tool: JSON lines of kinds "summary",
// "user" and "assistant" (others are ignored). A line that is not a JSON
// object is malformed and skipped.
export function readClaudeSession(file) {
  const st = fs.statSync(file);
  const conv = {
    ...emptyConversation(path.basename(file, '.jsonl'), '', st.size),
    mtime: new Date(st.mtimeMs).toISOString().replace(/\.\d{3}Z$/, 'Z'),
  };
  if (st.size > MAX_SESSION_BYTES) {
    log.warn(`skipping ${file}: ${st.size} bytes is over the ${MAX_SESSION_BYTES}-byte limit of a session`);
    conv.malformed = 1;
    return conv;
  }
  const files = new Set();
  const text = fs.readFileSync(file, 'utf8');
  let sessionId = '';
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    let rec;
    try {
      rec = JSON.parse(line);
    } catch {
      conv.malformed++;
      continue;
    }
    if (!rec || typeof rec !== 'object' || Array.isArray(rec)) {
      conv.malformed++;
      continue;
    }
    if (!sessionId && typeof rec.sessionId === 'string' && rec.sessionId) sessionId = rec.sessionId;
    if (!conv.cwd && typeof rec.cwd === 'string') conv.cwd = rec.cwd;
    const ts = isoOrEmpty(rec.timestamp);
    if (ts) {
      if (!conv.first || ts < conv.first) conv.first = ts;
      if (!conv.last || ts > conv.last) conv.last = ts;
    }
    if (rec.type === 'summary') {
      if (typeof rec.summary === 'string' && rec.summary.trim()) conv.summary = rec.summary.trim();
      continue;
    }
    const msg = rec.message && typeof rec.message === 'object' ? rec.message : null;
    if (!msg) continue;
    if (rec.type === 'user') {
      for (const t of contentTexts(msg.content)) if (t.trim()) conv.requests.push(t.trim());
    } else if (rec.type === 'assistant') {
      for (const t of contentTexts(msg.content)) if (t.trim()) conv.replies.push(t.trim());
      if (Array.isArray(msg.content)) {
        for (const block of msg.content) {
          if (!block || block.type !== 'tool_use') continue;
          const input = block.input && typeof block.input === 'object' ? block.input : {};
          const f = toolFile(input);
          if (f) files.add(f);
          if (typeof input.command === 'string' && input.command.trim()) conv.commands.push(input.command.trim());
        }
      }
    }
  }
  if (sessionId) conv.key = sessionId;
  conv.files = [...files];
  if (conv.malformed) log.warn(`${file}: ${conv.malformed} malformed line(s) skipped`);
  return conv;
}

export function readClaudeHistory(root) {
  const out = [];
  for (const file of claudeSessionFiles(root)) {
    try {
      out.push(readClaudeSession(file));
    } catch (e) {
      log.warn(`cannot read ${file}: ${e.message}`);
    }
  }
  return out;
}

// The chat store of the other editor: one folder per workspace under
// workspaceStorage, each with a SQLite file "state.vscdb" whose table
// ItemTable(key, value) holds, under CHAT_KEY, a JSON document
// {"tabs":[{"tabId","chatTitle","lastSendTime","bubbles":[{"type":"user"|"ai","text"|"rawText"}]}]}.
export const CURSOR_CHAT_KEY = 'workbench.panel.aichat.view.aichat.chatdata';

export async function readCursorHistory(root) {
  const { default: Database } = await import('better-sqlite3');
  const out = [];
  for (const ent of readDirSafe(root).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))) {
    const dbFile = path.join(root, ent.name, 'state.vscdb');
    if (!fs.existsSync(dbFile)) continue;
    let value;
    let db;
    try {
      db = new Database(dbFile, { readonly: true, fileMustExist: true });
      const row = db.prepare('SELECT value FROM ItemTable WHERE key = ?').get(CURSOR_CHAT_KEY);
      value = row ? row.value : null;
    } catch (e) {
      log.warn(`cannot read ${dbFile}: ${e.message}`);
      continue;
    } finally {
      if (db) db.close();
    }
    if (value === null || value === undefined) continue;
    const text = Buffer.isBuffer(value) ? value.toString('utf8') : String(value);
    let doc;
    try {
      doc = JSON.parse(text);
    } catch {
      log.warn(`${dbFile}: the chat data is not JSON; skipped`);
      continue;
    }
    const tabs = doc && Array.isArray(doc.tabs) ? doc.tabs : [];
    for (const tab of tabs) {
      if (!tab || typeof tab !== 'object') continue;
      const conv = emptyConversation(
        `${ent.name}/${typeof tab.tabId === 'string' ? tab.tabId : ''}`,
        typeof tab.chatTitle === 'string' ? tab.chatTitle.trim() : '',
        0,
      );
      const when = Number(tab.lastSendTime);
      if (Number.isFinite(when) && when > 0) conv.first = conv.last = new Date(when).toISOString().replace(/\.\d{3}Z$/, 'Z');
      for (const b of Array.isArray(tab.bubbles) ? tab.bubbles : []) {
        if (!b || typeof b !== 'object') {
          conv.malformed++;
          continue;
        }
        const t = typeof b.text === 'string' && b.text.trim() ? b.text : typeof b.rawText === 'string' ? b.rawText : '';
        conv.bytes += Buffer.byteLength(t);
        if (!t.trim()) continue;
        if (b.type === 'user') conv.requests.push(t.trim());
        else if (b.type === 'ai') conv.replies.push(t.trim());
      }
      if (conv.requests.length || conv.replies.length) out.push(conv);
    }
  }
  return out;
}
