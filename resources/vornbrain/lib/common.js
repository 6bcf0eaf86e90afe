// Small shared pieces: the failure kinds that decide the exit code, logging
// to standard error, argument parsing, and the atomic file writer.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

// Bad arguments or input: exit code 2.
export class UsageError extends Error {}
// A well-formed request that cannot be served (unknown note, refused wipe,
// busy brain): exit code 1.
export class EngineError extends Error {}

const LEVELS = { error: 0, warn: 1, info: 2, debug: 3 };

function logThreshold() {
  const v = (process.env.VORNBRAIN_LOG_LEVEL || 'warn').toLowerCase();
  return v in LEVELS ? LEVELS[v] : LEVELS.warn;
}

// Every log record goes to standard error; standard output carries results only.
export const log = {
  error: (...m) => emit('error', m),
  warn: (...m) => emit('warn', m),
  info: (...m) => emit('info', m),
  debug: (...m) => emit('debug', m),
};

function emit(level, parts) {
  if (LEVELS[level] > logThreshold()) return;
  process.stderr.write(`vornbrain ${level}: ${parts.join(' ')}\n`);
}

// Parses the arguments after the verb against a table of the verb's flags:
// { name: 'bool' | 'value' }. `--flag value` and `--flag=value` are both
// accepted; anything that starts with "--" and is not in the table is a
// usage error. Everything else is positional (a lone "--" ends the flags).
// With `freeText` (a verb whose positional words are the user's text, given
// last), the first positional word and everything after it are text, and
// so is a word that merely looks like an unknown option.
export function parseArgs(argv, spec, { freeText = false } = {}) {
  const flags = {};
  const positional = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--') {
      positional.push(...argv.slice(i + 1));
      break;
    }
    if (!a.startsWith('--') || a === '-') {
      if (freeText) {
        positional.push(...argv.slice(i));
        break;
      }
      positional.push(a);
      continue;
    }
    const eq = a.indexOf('=');
    const name = eq >= 0 ? a.slice(2, eq) : a.slice(2);
    const kind = spec[name];
    if (!kind && freeText) {
      positional.push(...argv.slice(i));
      break;
    }
    if (!kind) throw new UsageError(`unknown option --${name}`);
    if (kind === 'bool') {
      if (eq >= 0) throw new UsageError(`option --${name} takes no value`);
      flags[name] = true;
    } else {
      let value;
      if (eq >= 0) value = a.slice(eq + 1);
      else {
        if (i + 1 >= argv.length) {
          if (freeText) {
            positional.push(a);
            break;
          }
          throw new UsageError(`option --${name} needs a value`);
        }
        value = argv[++i];
      }
      if (name in flags) throw new UsageError(`option --${name} given twice`);
      flags[name] = value;
    }
  }
  return { flags, positional };
}

// A whole number within [min, max], or a usage error naming the option.
export function intArg(value, name, min, max, fallback) {
  if (value === undefined) return fallback;
  if (!/^\d+$/.test(value)) throw new UsageError(`--${name} must be a whole number, got '${value}'`);
  const n = Number(value);
  if (n < min || n > max) throw new UsageError(`--${name} must be between ${min} and ${max}, got ${value}`);
  return n;
}

// Writes a file by a temporary sibling and a rename, so that a reader sees
// the old content or the new one, never a part. The temporary file is
// created exclusively and never through a link.
export function writeFileAtomic(target, data) {
  const dir = path.dirname(target);
  const tmp = path.join(dir, `.${path.basename(target)}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`);
  const fd = fs.openSync(tmp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW, 0o644);
  try {
    fs.writeSync(fd, data);
    fs.fsyncSync(fd);
  } catch (e) {
    fs.closeSync(fd);
    fs.rmSync(tmp, { force: true });
    throw e;
  }
  fs.closeSync(fd);
  try {
    fs.renameSync(tmp, target);
  } catch (e) {
    fs.rmSync(tmp, { force: true });
    throw e;
  }
}

export function sleepSync(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

export function nowIso() {
  return new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// Rough token count of a text, as a model would see it (about four characters a token).
export function estimateTokens(text) {
  return Math.ceil(text.length / 4);
}

export function escapeHtml(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}
