// The interface's scripts stay small: every .js file of the web build,
// Brotli-compressed as the program embeds it, adds up to less than 1.5 MB.
// The grammars (.wasm under /tree-sitter-wasms/) are not scripts: they load
// when a file of their language opens, and none of them is in a script.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { test } from "node:test";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const BINARY_DIR = process.env.VORN_BINARY_DIR ?? "build";
const DIST = join(BINARY_DIR, "ui-dist");
const LIMIT = 1.5 * 1024 * 1024;

function files(dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

test("the scripts of the web build are under 1.5 MB compressed", () => {
  const all = files(DIST);
  const scripts = all.filter((p) => p.endsWith(".js"));
  assert.ok(scripts.length > 0, `no scripts in ${DIST}`);
  let brotli = 0;
  let gzip = 0;
  let raw = 0;
  for (const p of scripts) {
    const bytes = readFileSync(p);
    raw += bytes.length;
    brotli += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    gzip += gzipSync(bytes, { level: 9 }).length;
  }
  const grammars = all.filter((p) => relative(DIST, p).startsWith("tree-sitter-wasms/"));
  console.log(
    `scripts: ${scripts.length} files, ${raw} bytes, ${brotli} bytes brotli, ${gzip} bytes gzip; ` +
      `grammars: ${grammars.length} files outside the scripts`,
  );
  assert.ok(brotli < LIMIT, `the scripts take ${brotli} bytes compressed, over ${LIMIT}`);
  assert.ok(gzip < LIMIT, `the scripts take ${gzip} bytes gzip, over ${LIMIT}`);
  // Grammars load on demand: none is inlined into a script.
  for (const p of scripts) assert.ok(!readFileSync(p, "latin1").includes("\0asm"), `${p} holds WebAssembly`);
  assert.ok(grammars.length >= 30, `only ${grammars.length} grammars in the build`);
});
