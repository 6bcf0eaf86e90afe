#!/usr/bin/env node
// vornbrain: the brain engine.
//
//   node vornbrain.js VERB [ARGS...]
//
// A brain is a folder: .vornbrain-config.json (written by init),
// notes/<group>/<id>.html (the notes, the truth: one <article> each) and
// _cache/ (derived: index.db, graph.json, the write lock; rebuilt when
// missing). The brain folder is --brain DIR, else $VORNBRAIN_BRAIN_PATH.
//
// Output: standard output carries only the verb's result; logs go to
// standard error ($VORNBRAIN_LOG_LEVEL: error, warn (default), info, debug).
// Exit codes: 0 done; 1 the request could not be served (unknown note,
// refused wipe, brain busy, ...); 2 bad arguments or input (unknown verb or
// option, malformed article, bad selector). The reason is on standard error.
//
// Verbs (every verb also takes --brain DIR):
//   init --brain DIR             make DIR a brain (idempotent); a folder that
//                                is not a brain yet must be empty (exit 1
//                                when it holds anything the engine did not
//                                make)
//                                -> {"initialized":true,"created":bool}
//   store [--upsert-if-richer]   file the <article> read on standard input
//                                -> {"id","path","action"}; action "created",
//                                "updated" (same id: same file rewritten) or
//                                "skipped" (with the flag, when the new
//                                article has no more text than the stored one)
//   index-rebuild                make _cache/index.db anew from the notes
//                                -> {"notes","links","ms"}
//   search [--strip] [--top N] QUERY...
//                                the query comes last: every word from the
//                                first that is not an option of search on is
//                                the query, also one like "--help"
//                                -> {"results":[{"id","title","path","type",
//                                "tags","snippet","score"}]}; with --strip,
//                                plain text: per note its title line, then its
//                                snippet, notes apart by an empty line;
//                                nothing when nothing matches. N: 0..1000, 10.
//   inject-context --mode turn --query Q [--max-tokens N] [--nudge tool]
//                  [--cwd DIR] [--session-id S]
//   inject-context --mode highlights [--cwd DIR] [--max-tokens N] [--nudge tool]
//                                context text within N tokens (about 4
//                                characters each; 1500 for turn, 400 for
//                                highlights); nothing when there is none
//   stats                        -> {"notes","links","brokenLinks","orphans",
//                                "groups","types","lastUpdated"}
//   health-detail --category C   C: orphans, brokenLinks, stale, dupes
//                                -> {"category","count","items"}
//   wipe --yes                   delete the notes the engine filed
//                                (notes/<group>/<id>.html holding that
//                                article) and _cache/ of a folder that holds
//                                .vornbrain-config.json; nothing else in
//                                notes/ is touched; links are never followed
//                                -> {"wiped":true,"notesRemoved","cleared"}
//   graph [--json] [--cwd ROOT] [--format json|html|both]
//                                with --cwd, first writes one code note per
//                                git-tracked text file of ROOT (notes/code/,
//                                at most 256 KiB a file, 5,000 files);
//                                --json prints {"nodes":[...],"edges":[...]}
//                                only; without it writes _cache/graph.json
//                                and/or _cache/graph.html
//   neighbours ID [--pretty]     -> {"id","title","outgoing":[{"id","title"}],
//                                "incoming":[...]}; unknown id: exit 1
//   query SELECTOR [--pretty] [--limit N]
//                                CSS selector over the note documents
//                                -> {"count","matches":[{"note","path","tag",
//                                "text","html"}]}; N: 1..1000, 50
//   import --source S --input auto|DIR [--use-llm] [--since WHEN] [--dry-run]
//                                conversations of S (claude-code, cursor) as
//                                notes -> {"imported","skipped"}; dry run ->
//                                {"estItems","estTokens"} (lib/import.js)
//   serve --port P [--token T]   the loopback server (below)
//   Upkeep (lib/<verb>.js, each describes itself at its top): build-index
//   (_index.html), health-score (its cortesa-health tag), recompose-all,
//   dream [--synthesize], prune [--apply] --policy LIST (moves notes into
//   _cache/pruned/<date>/, never deletes), compress (exact duplicates only),
//   interlink, profile-update; each prints one JSON object.
//
// serve: listens on 127.0.0.1 only, port P (0: any free port), and prints
// one line {"listening":{"host":"127.0.0.1","port":N}} when ready. The bearer
// token comes from $VORNBRAIN_SERVE_TOKEN (keeps it off the command line,
// which every local user can read); --token T is accepted as well and wins.
// Every request needs "Authorization: Bearer <token>" (checked in constant
// time), else 401. Answers are JSON; errors are {"error": text}.
//   GET  /_api/search?q=Q&top=N        {"results":[...]} as the search verb;
//                                      top 0..200, default 10
//   GET  /_api/recall?q=Q&maxTokens=N&nudge=tool&cwd=D&sessionId=S
//                                      {"text","level"}; level "none",
//                                      "full" or "partial" (cut to budget)
//   GET  /_api/graph                   {"nodes","edges"}
//   GET  /_api/note-meta/ID            the note's metadata; 404 when unknown
//   GET  /_api/notes/ID/backlinks      ["id",...] of the notes linking to ID
//   GET  /_api/notes/ID/neighbors      ["id",...] of the notes linked either
//                                      way; both 404 when ID is unknown
//   POST /brains/open {"brainPath":D}  {"brainId":"b<16 hex>"}: the same id
//                                      for the same folder, always; 404 when
//                                      D holds no .vornbrain-config.json
// Every GET takes &brainId=ID to ask an opened brain instead of the served
// one (unknown id: 404). Notes written by other processes are seen without
// a restart.
//
// Environment: VORNBRAIN_BRAIN_PATH, VORNBRAIN_LOG_LEVEL,
// VORNBRAIN_SERVE_TOKEN, VORNBRAIN_LISTEN_FD (serve on that inherited
// listening socket, bound by the caller to 127.0.0.1:P, instead of binding
// P itself); VORNBRAIN_EMBEDDINGS=1 re-ranks search results by
// feature-hashed vectors (no model, no download); VORNBRAIN_TELEMETRY is
// accepted and nothing is collected or sent. The engine makes no network
// connection except its own loopback listener.
import { parseArgs, intArg, log, UsageError, EngineError } from './lib/common.js';
import { brainDirFrom } from './lib/brain.js';
import * as verbs from './lib/verbs.js';
import { verbBuildIndex } from './lib/build-index.js';
import { verbHealthScore } from './lib/health-score.js';
import { verbRecomposeAll } from './lib/recompose-all.js';
import { verbDream } from './lib/dream.js';
import { verbPrune } from './lib/prune.js';
import { verbCompress } from './lib/compress.js';
import { verbInterlink } from './lib/interlink.js';
import { verbProfileUpdate } from './lib/profile-update.js';

const VERBS = {
  init: { flags: {}, run: verbs.verbInit },
  store: { flags: { 'upsert-if-richer': 'bool' }, run: verbs.verbStore },
  'index-rebuild': { flags: {}, run: verbs.verbIndexRebuild },
  search: { flags: { strip: 'bool', top: 'value' }, positional: true, freeText: true, run: verbs.verbSearch },
  'inject-context': {
    flags: { mode: 'value', query: 'value', 'max-tokens': 'value', nudge: 'value', cwd: 'value', 'session-id': 'value' },
    run: verbs.verbInjectContext,
  },
  stats: { flags: {}, run: verbs.verbStats },
  'health-detail': { flags: { category: 'value' }, run: verbs.verbHealthDetail },
  wipe: { flags: { yes: 'bool' }, run: verbs.verbWipe },
  graph: { flags: { json: 'bool', cwd: 'value', format: 'value' }, run: verbs.verbGraph },
  neighbours: { flags: { pretty: 'bool' }, positional: true, run: verbs.verbNeighbours },
  query: { flags: { pretty: 'bool', limit: 'value' }, positional: true, run: verbs.verbQuery },
  import: { flags: { source: 'value', input: 'value', 'use-llm': 'bool', since: 'value', 'dry-run': 'bool' }, run: (a) => import('./lib/import.js').then((m) => m.verbImport(a)) },
  serve: { flags: { port: 'value', token: 'value' }, run: serveVerb, async: true },
  'build-index': { flags: {}, run: verbBuildIndex },
  'health-score': { flags: {}, run: verbHealthScore },
  'recompose-all': { flags: {}, run: verbRecomposeAll },
  dream: { flags: { synthesize: 'bool' }, run: verbDream },
  prune: { flags: { apply: 'bool', policy: 'value' }, run: verbPrune },
  compress: { flags: {}, run: verbCompress },
  interlink: { flags: {}, run: verbInterlink },
  'profile-update': { flags: {}, run: verbProfileUpdate },
};

async function serveVerb({ flags }) {
  const { startServer } = await import('./lib/serve.js');
  const brainDir = brainDirFrom(flags);
  if (flags.port === undefined) throw new UsageError('serve needs --port');
  const port = intArg(flags.port, 'port', 0, 65535);
  const token = flags.token !== undefined ? flags.token : process.env.VORNBRAIN_SERVE_TOKEN;
  if (!token) throw new UsageError('serve needs a bearer token: set VORNBRAIN_SERVE_TOKEN (or pass --token)');
  // A listening socket handed over by the caller (already bound to
  // 127.0.0.1:P, so that no other process can take the port meanwhile).
  const fdText = process.env.VORNBRAIN_LISTEN_FD;
  const fd = fdText === undefined || fdText === '' ? undefined : intArg(fdText, 'VORNBRAIN_LISTEN_FD', 3, 65535);
  let served;
  try {
    served = await startServer({ port, token, brainDir, fd });
  } catch (e) {
    throw new EngineError(`cannot listen on 127.0.0.1:${port}: ${e.message}`);
  }
  process.stdout.write(`${JSON.stringify({ listening: { host: '127.0.0.1', port: served.port } })}\n`);
  log.info(`serving ${brainDir} on 127.0.0.1:${served.port}`);
  const stop = () => served.close().then(() => process.exit(0));
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
  return undefined;
}

function fail(e) {
  const code = e instanceof UsageError ? 2 : 1;
  if (e instanceof UsageError || e instanceof EngineError) process.stderr.write(`vornbrain: ${e.message}\n`);
  else process.stderr.write(`vornbrain: ${e.stack || e.message}\n`);
  process.exitCode = code;
}

async function main(argv) {
  const [verb, ...rest] = argv;
  if (!verb) throw new UsageError(`no verb given (one of: ${Object.keys(VERBS).join(', ')})`);
  const def = Object.hasOwn(VERBS, verb) ? VERBS[verb] : null;
  if (!def) throw new UsageError(`unknown verb '${verb}' (one of: ${Object.keys(VERBS).join(', ')})`);
  const { flags, positional } = parseArgs(rest, { brain: 'value', ...def.flags }, { freeText: def.freeText });
  if (!def.positional && positional.length) throw new UsageError(`${verb} takes no argument '${positional[0]}'`);
  const out = await def.run({ flags, positional });
  if (out !== undefined) process.stdout.write(`${out}\n`);
}

main(process.argv.slice(2)).catch(fail);
