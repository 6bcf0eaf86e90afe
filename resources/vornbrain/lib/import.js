// The import verb: turns earlier conversations of the `claude` tool (its
// JSONL session files) or of the other editor (its chat store) into notes,
// one note per conversation.
//
//   import --source claude-code|cursor --input auto|DIR [--use-llm]
//          [--since WHEN] [--dry-run]
//
// A note's id is made from the conversation's own id, so a second import of
// the same history finds its notes and skips them. Every text that reaches a
// note passes through the shared secret redaction first. WHEN is an ISO date
// or time ("2025-01-31", "2025-01-31T10:00:00Z") or a number of days back
// ("7d"); conversations whose last message is older are left out.
//
// Output: {"imported":N,"skipped":M}; with --dry-run nothing is written and
// the output is {"estItems":N,"estTokens":T} for what an import would
// process. With --use-llm the summary of each conversation is asked of the
// `claude` tool ($VORNBRAIN_CLAUDE_BIN, else "claude" on PATH); when that
// fails, or no such tool is chosen ($VORNBRAIN_EXTRACTOR other than
// "claude-cli"), the engine's own heuristics write the summary.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { brainDirFrom, initBrain, withLock, NOTES_DIR } from './brain.js';
import { UsageError, EngineError, log, writeFileAtomic, estimateTokens, escapeHtml, nowIso } from './common.js';
import { openIndex, noteRel } from './index.js';
import { autoInput, readClaudeHistory, readCursorHistory } from './import-sources.js';
import { redactSecrets } from './redact.js';

export const SOURCES = ['claude-code', 'cursor'];
export const NOTE_TYPE = 'conversation';
const NO_LLM_BIN = '_vornbrain_no_llm_';
const LLM_TIMEOUT_MS = 120000;
const LLM_PROMPT_CHARS = 24000;

const LIMITS = { requests: 10, requestChars: 500, replies: 5, replyChars: 400, files: 50, commands: 30, commandChars: 300, titleChars: 100 };

// "7d" or an ISO date/time, as epoch milliseconds.
export function parseSince(value, now = Date.now()) {
  const v = String(value).trim();
  const days = /^(\d{1,5})d$/.exec(v);
  if (days) return now - Number(days[1]) * 86400000;
  if (/^\d{4}-\d{2}-\d{2}([T ][0-9:.]+(Z|[+-]\d{2}:?\d{2})?)?$/.test(v)) {
    const t = Date.parse(v);
    if (Number.isFinite(t)) return t;
  }
  throw new UsageError(`--since must be an ISO date or time or a number of days like 7d, got '${value}'`);
}

export function noteIdFor(source, key) {
  const h = crypto.createHash('sha1').update(`${source}\0${key}`).digest('hex').slice(0, 16);
  return `import-${source}-${h}`;
}

function clip(s, n) {
  const t = s.replace(/\s+/g, ' ').trim();
  return t.length > n ? `${t.slice(0, n - 1)}\u2026` : t;
}

function slugOf(p) {
  const base = path.basename(String(p || '').replace(/[\\/]+$/, ''));
  return base
    .toLowerCase()
    .replace(/[^a-z0-9._-]+/g, '-')
    .replace(/^-+|-+$/g, '');
}

// The text a model (or the estimate) would read of a conversation.
function transcript(conv) {
  const parts = [];
  if (conv.summary) parts.push(`Summary: ${conv.summary}`);
  const n = Math.max(conv.requests.length, conv.replies.length);
  for (let i = 0; i < n; i++) {
    if (i < conv.requests.length) parts.push(`User: ${conv.requests[i]}`);
    if (i < conv.replies.length) parts.push(`Assistant: ${conv.replies[i]}`);
  }
  if (conv.files.length) parts.push(`Files: ${conv.files.join(', ')}`);
  if (conv.commands.length) parts.push(`Commands: ${conv.commands.join(' ; ')}`);
  return parts.join('\n');
}

function heuristicSummary(conv) {
  if (conv.summary) return conv.summary;
  const first = conv.requests[0] || conv.replies[0] || '';
  const bits = [clip(first, 300)];
  if (conv.files.length) bits.push(`Touched ${conv.files.length} file${conv.files.length === 1 ? '' : 's'}.`);
  if (conv.commands.length) bits.push(`Ran ${conv.commands.length} command${conv.commands.length === 1 ? '' : 's'}.`);
  return bits.filter(Boolean).join(' ');
}

// Asks the `claude` tool for a summary; null when it cannot give one.
function llmSummary(conv, env = process.env) {
  const extractor = env.VORNBRAIN_EXTRACTOR;
  if (extractor && extractor !== 'claude-cli') return null;
  const bin = env.VORNBRAIN_CLAUDE_BIN || 'claude';
  if (bin === NO_LLM_BIN) return null;
  const prompt =
    'Summarise this coding conversation for a developer\'s knowledge base in at most five sentences: ' +
    'what was asked, what was decided or learned, and what changed. Answer with the summary only.\n\n' +
    redactSecrets(transcript(conv)).slice(0, LLM_PROMPT_CHARS);
  const r = spawnSync(bin, ['-p', '--output-format', 'json'], {
    input: prompt,
    encoding: 'utf8',
    timeout: LLM_TIMEOUT_MS,
    maxBuffer: 16 * 1024 * 1024,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  if (r.error || r.status !== 0) {
    log.warn(`the claude tool gave no summary (${r.error ? r.error.message : `exit ${r.status}`}); using heuristics`);
    return null;
  }
  const text = resultText(r.stdout);
  if (!text) {
    log.warn('the claude tool answered no summary text; using heuristics');
    return null;
  }
  return text;
}

// The "result" text of the tool's JSON answer: one object, or JSON lines of
// which the last "result" line counts.
function resultText(stdout) {
  const pick = (o) => (o && typeof o === 'object' && !o.is_error && typeof o.result === 'string' ? o.result.trim() : '');
  try {
    const t = pick(JSON.parse(stdout));
    if (t) return t;
  } catch {
    /* JSON lines */
  }
  let found = '';
  for (const line of String(stdout).split('\n')) {
    try {
      const o = JSON.parse(line);
      if (o && o.type === 'result') found = pick(o);
    } catch {
      /* not a JSON line */
    }
  }
  return found;
}

function list(items, code = false) {
  return items.map((t) => `      <li>${code ? `<code>${escapeHtml(t)}</code>` : escapeHtml(t)}</li>`).join('\n');
}

// The note article of one conversation. Every text is redacted before it
// is escaped.
export function conversationArticle({ id, source, conv, summary, topic }) {
  const r = (s) => redactSecrets(String(s));
  const created = conv.first || conv.mtime || nowIso();
  const updated = conv.last || created;
  const titleText = r(clip(conv.title || conv.summary || conv.requests[0] || conv.replies[0] || `Conversation ${conv.key}`, LIMITS.titleChars));
  const tags = ['imported', source, topic].filter(Boolean).join(' ');
  const attrs = [
    `data-cortesa-version="0.1.0"`,
    `data-cortesa-created="${escapeHtml(created)}"`,
    `data-cortesa-updated="${escapeHtml(updated)}"`,
    `data-cortesa-type="${NOTE_TYPE}"`,
    `data-cortesa-source="import:${escapeHtml(source)}"`,
    `data-cortesa-tier="working"`,
    `data-cortesa-importance="0.5"`,
    `data-cortesa-tags="${escapeHtml(tags)}"`,
  ];
  if (conv.cwd) attrs.push(`data-cortesa-cwd="${escapeHtml(r(conv.cwd))}"`);
  if (topic) attrs.push(`data-cortesa-topic="${escapeHtml(topic)}"`);
  const out = [`<article id="${escapeHtml(id)}"\n${attrs.map((a) => `         ${a}`).join('\n')}>`, '', `  <h2>${escapeHtml(titleText)}</h2>`, ''];
  out.push(`  <p data-cortesa-fact>\n    ${escapeHtml(r(summary))}\n  </p>`);
  const section = (name, heading, body) => out.push(`  <section data-cortesa-${name}>\n    <h3>${heading}</h3>\n${body}\n  </section>`);
  const requests = conv.requests.slice(0, LIMITS.requests).map((t) => r(clip(t, LIMITS.requestChars)));
  if (requests.length) section('asked', 'Asked', `    <ul>\n${list(requests)}\n    </ul>`);
  const files = conv.files.slice(0, LIMITS.files).map((t) => r(t));
  if (files.length) section('files', 'Files touched', `    <ul>\n${list(files, true)}\n    </ul>`);
  const commands = conv.commands.slice(0, LIMITS.commands).map((t) => r(clip(t, LIMITS.commandChars)));
  if (commands.length) section('commands', 'Commands run', `    <ul>\n${list(commands, true)}\n    </ul>`);
  const replies = conv.replies.slice(0, LIMITS.replies).map((t) => r(clip(t, LIMITS.replyChars)));
  if (replies.length) section('replies', 'From the assistant', replies.map((t) => `    <p>${escapeHtml(t)}</p>`).join('\n'));
  out.push('</article>', '');
  return out.join('\n');
}

// Whether a note with this id is in the brain, in any group folder.
function noteExists(brain, id) {
  let groups;
  try {
    groups = fs.readdirSync(path.join(brain, NOTES_DIR), { withFileTypes: true });
  } catch {
    return false;
  }
  return groups.some((g) => g.isDirectory() && fs.existsSync(path.join(brain, NOTES_DIR, g.name, `${id}.html`)));
}

async function readHistory(source, input) {
  if (!fs.existsSync(input)) {
    log.info(`no history at ${input}`);
    return [];
  }
  return source === 'claude-code' ? readClaudeHistory(input) : readCursorHistory(input);
}

export async function verbImport({ flags }) {
  const brain = brainDirFrom(flags);
  const source = flags.source;
  if (!source) throw new UsageError('import needs --source (claude-code or cursor)');
  if (!SOURCES.includes(source)) throw new UsageError(`unknown source '${source}' (one of: ${SOURCES.join(', ')})`);
  const inputFlag = flags.input === undefined ? 'auto' : flags.input;
  const input = inputFlag === 'auto' ? autoInput(source) : path.resolve(inputFlag);
  const since = flags.since === undefined ? null : parseSince(flags.since);
  const topic = slugOf(process.env.VORNBRAIN_PROJECT_SLUG || '') || '';

  const convs = await readHistory(source, input);
  const inRange = (c) => since === null || Date.parse(c.last || c.mtime || 0) >= since;
  const usable = (c) => c.requests.length || c.replies.length || c.summary;

  if (flags['dry-run']) {
    let estItems = 0;
    let estTokens = 0;
    for (const c of convs) {
      if (!usable(c) || !inRange(c) || noteExists(brain, noteIdFor(source, c.key))) continue;
      estItems++;
      estTokens += estimateTokens(transcript(c));
    }
    return JSON.stringify({ estItems, estTokens });
  }

  if (fs.existsSync(brain) && !fs.statSync(brain).isDirectory()) throw new EngineError(`not a folder: ${brain}`);
  fs.mkdirSync(brain, { recursive: true });
  let imported = 0;
  let skipped = 0;
  withLock(brain, () => {
    initBrain(brain);
    const index = openIndex(brain);
    try {
      index.sync();
      for (const c of convs) {
        const id = noteIdFor(source, c.key);
        if (!usable(c) || !inRange(c) || index.note(id) || noteExists(brain, id)) {
          skipped++;
          continue;
        }
        const summary = (flags['use-llm'] && llmSummary(c)) || heuristicSummary(c);
        const art = conversationArticle({ id, source, conv: c, summary, topic: topic || slugOf(c.cwd) });
        const rel = noteRel(NOTE_TYPE, id);
        fs.mkdirSync(path.dirname(path.join(brain, rel)), { recursive: true });
        writeFileAtomic(path.join(brain, rel), art);
        index.db.transaction(() => index.indexFile(rel)).immediate();
        imported++;
      }
    } finally {
      index.close();
    }
  });
  return JSON.stringify({ imported, skipped });
}
