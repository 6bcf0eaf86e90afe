// The shared redaction table, through the engine's reading of it: the same
// cases the application's tests run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { redactSecrets, escapeHtml, TABLE } from '../lib/redact.js';

const CASES = JSON.parse(fs.readFileSync(new URL('./redaction-cases.json', import.meta.url), 'utf8'));

const join = (parts) => parts.map((p) => (typeof p === 'string' ? p : p.repeat.repeat(p.times))).join('');

test('redactSecrets answers every shared case', () => {
  for (const c of CASES.redact) assert.equal(redactSecrets(join(c.in)), join(c.out), c.name);
});

test('escapeHtml answers every shared case', () => {
  for (const c of CASES.escape) assert.equal(escapeHtml(c.in), c.out, c.name);
});

test('every rule of the table compiles and is used in table order', () => {
  assert.equal(TABLE.marker, '[REDACTED]');
  assert.ok(TABLE.rules.length >= 9);
  // An assignment whose value is a token: the token rule runs first, then the
  // assignment rule takes keyword, separator and marker together.
  const token = 'gh' + 'p_' + 'z'.repeat(36);
  assert.equal(redactSecrets(`secret: ${token} tail`), '[REDACTED] tail');
});
