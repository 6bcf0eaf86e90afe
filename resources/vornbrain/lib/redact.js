// Secret redaction and HTML escaping, from the redaction table the
// application shares (../redaction-rules.json): the same rules, in the same
// order, on both sides.
import fs from 'node:fs';

const TABLE_URL = new URL('../redaction-rules.json', import.meta.url);

export const TABLE = JSON.parse(fs.readFileSync(TABLE_URL, 'utf8'));
export const MARKER = TABLE.marker;

function expand(pattern) {
  return pattern.replaceAll('{WS}', `[${TABLE.whiteSpace}]`).replaceAll('{NWS}', `[^${TABLE.whiteSpace}]`);
}

const RULES = TABLE.rules.map((r) => ({ name: r.name, re: new RegExp(expand(r.pattern), r.ignoreCase ? 'giu' : 'gu') }));

// Every match of every rule, in table order, becomes the marker.
export function redactSecrets(text) {
  let out = String(text);
  for (const { re } of RULES) out = out.replace(re, () => MARKER);
  return out;
}

// The five HTML special characters as entities, the ampersand first.
export function escapeHtml(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}
