#!/usr/bin/env node
// brain-search-server: the MCP server that lets an agent search a brain.
//
//   node brain-search-server.mjs
//
// Speaks JSON-RPC 2.0 on standard input and output, one JSON message per
// line (the MCP stdio transport). Standard output carries only protocol
// lines; logs go to standard error ($VORNBRAIN_LOG_LEVEL: error, warn
// (default), info, debug).
//
// Methods: initialize, ping, tools/list, tools/call. Notifications (no "id")
// are never answered. Anything else is a JSON-RPC error.
//
// One tool, "brain_search" {"query": text, "top": 1..50 (default 10)}: the
// notes that match the query, best first, as text: per note its title line,
// then its snippet, notes apart by an empty line (what `vornbrain search
// --strip` prints).
//
// Where it searches:
//   warm  the running engine on 127.0.0.1:$BRAIN_MCP_HTTP_PORT with
//         "Authorization: Bearer $BRAIN_MCP_HTTP_TOKEN": POST /brains/open
//         for $VORNBRAIN_BRAIN_PATH (once; its id is kept), then
//         GET /_api/search?q=Q&top=N&brainId=ID
//   cold  when the engine cannot be reached or refuses (no port, connection
//         refused, a non-2xx status, a malformed answer, no answer in time):
//         $VORNBRAIN_NODE $VORNBRAIN_SCRIPT search --strip --top N -- Q with
//         $VORNBRAIN_BRAIN_PATH as the brain ($VORNBRAIN_NODE defaults to the
//         Node.js running this server)
// The token is never logged.
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';

const SERVER_NAME = 'vorn-brain';
const SERVER_VERSION = '0.1.0';
// Newest first: the answer to an initialize that asks for none of these.
const PROTOCOL_VERSIONS = ['2025-06-18', '2025-03-26', '2024-11-05'];

const TOOL_NAME = 'brain_search';
const TOP_MIN = 1;
const TOP_MAX = 50;
const TOP_DEFAULT = 10;
const WARM_TIMEOUT_MS = 5000;
const COLD_TIMEOUT_MS = 60000;
const NO_MATCH_TEXT = 'No notes match the query.';

const TOOL = {
  name: TOOL_NAME,
  title: 'Brain search',
  description:
    "Full-text search of the brain, the project's knowledge store of notes. " +
    'Answers the matching notes, best first: per note its title line, then a snippet of the matching text.',
  inputSchema: {
    type: 'object',
    properties: {
      query: { type: 'string', description: 'Words to look for (plain text; no search syntax needed).' },
      top: {
        type: 'integer',
        minimum: TOP_MIN,
        maximum: TOP_MAX,
        default: TOP_DEFAULT,
        description: `How many notes to answer at most (${TOP_MIN}..${TOP_MAX}, default ${TOP_DEFAULT}).`,
      },
    },
    required: ['query'],
    additionalProperties: false,
  },
};

// ---------------------------------------------------------------- logging

const LEVELS = { error: 0, warn: 1, info: 2, debug: 3 };
const threshold = (() => {
  const v = (process.env.VORNBRAIN_LOG_LEVEL || 'warn').toLowerCase();
  return v in LEVELS ? LEVELS[v] : LEVELS.warn;
})();

function log(level, message) {
  if (LEVELS[level] <= threshold) process.stderr.write(`brain-search-server ${level}: ${message}\n`);
}

// ---------------------------------------------------------------- settings

function settings(env) {
  const portText = env.BRAIN_MCP_HTTP_PORT ?? '';
  const port = /^\d{1,5}$/.test(portText) && Number(portText) >= 1 && Number(portText) <= 65535 ? Number(portText) : null;
  if (portText !== '' && port === null) log('warn', `BRAIN_MCP_HTTP_PORT is not a port number: '${portText}'; searching cold`);
  const brain = env.VORNBRAIN_BRAIN_PATH ? path.resolve(env.VORNBRAIN_BRAIN_PATH) : null;
  return {
    port,
    token: env.BRAIN_MCP_HTTP_TOKEN ?? '',
    brain,
    node: env.VORNBRAIN_NODE || process.execPath,
    script: env.VORNBRAIN_SCRIPT || null,
  };
}

const config = settings(process.env);

// ---------------------------------------------------------------- warm search

// A warm attempt that did not give an answer; the call then searches cold.
class WarmMiss extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });

// One request to the engine: resolves { status, body } (body parsed as JSON,
// or null when it is not JSON); rejects with a WarmMiss when there is no answer.
function engineRequest(method, pathAndQuery, body) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? null : Buffer.from(JSON.stringify(body), 'utf8');
    const headers = { Authorization: `Bearer ${config.token}`, Accept: 'application/json' };
    if (payload) {
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = payload.length;
    }
    const req = http.request(
      { host: '127.0.0.1', port: config.port, method, path: pathAndQuery, headers, agent, timeout: WARM_TIMEOUT_MS },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          let parsed = null;
          try {
            parsed = JSON.parse(Buffer.concat(chunks).toString('utf8'));
          } catch {
            /* not JSON: judged by the caller */
          }
          resolve({ status: res.statusCode, body: parsed });
        });
        res.on('error', (e) => reject(new WarmMiss(`reading the answer failed: ${e.message}`)));
      },
    );
    req.on('timeout', () => req.destroy(new Error(`no answer within ${WARM_TIMEOUT_MS} ms`)));
    req.on('error', (e) => reject(new WarmMiss(e.code ? `${e.code} ${e.message}` : e.message)));
    req.end(payload ?? undefined);
  });
}

let cachedBrainId = null;

async function openBrain() {
  const r = await engineRequest('POST', '/brains/open', { brainPath: config.brain });
  if (r.status !== 200 || !r.body || typeof r.body.brainId !== 'string') {
    throw new WarmMiss(`POST /brains/open answered ${r.status}${r.body && r.body.error ? `: ${r.body.error}` : ''}`, r.status);
  }
  return r.body.brainId;
}

// The engine's results for the query, or a WarmMiss. The brain is named by
// the id the engine gives for VORNBRAIN_BRAIN_PATH, so the warm search asks
// the same brain as the cold one even when the engine serves another by
// default; an engine that no longer knows the id (restarted on the same
// port) is asked to open the brain again, once.
async function warmSearch(query, top) {
  if (config.port === null) throw new WarmMiss('no engine port (BRAIN_MCP_HTTP_PORT)');
  for (let attempt = 0; ; attempt++) {
    const fresh = config.brain !== null && cachedBrainId === null;
    if (fresh) cachedBrainId = await openBrain();
    const params = new URLSearchParams({ q: query, top: String(top) });
    if (cachedBrainId !== null) params.set('brainId', cachedBrainId);
    const r = await engineRequest('GET', `/_api/search?${params}`);
    if (r.status === 404 && cachedBrainId !== null && !fresh && attempt === 0) {
      cachedBrainId = null;
      continue;
    }
    if (r.status !== 200) {
      throw new WarmMiss(`GET /_api/search answered ${r.status}${r.body && r.body.error ? `: ${r.body.error}` : ''}`, r.status);
    }
    if (!r.body || !Array.isArray(r.body.results)) throw new WarmMiss('GET /_api/search answered no "results" array');
    return r.body.results;
  }
}

// The results as `vornbrain search --strip` prints them.
function stripResults(results) {
  return results
    .map((r) => {
      const title = String(r.title ?? r.id ?? '');
      return r.snippet ? `${title}\n${r.snippet}` : title;
    })
    .join('\n\n');
}

// ---------------------------------------------------------------- cold search

// Runs the engine script once. The query follows "--", so no query text can
// be read as an option; no shell is involved.
function coldSearch(query, top) {
  return new Promise((resolve, reject) => {
    if (!config.script) return reject(new Error('the brain engine script is not configured (VORNBRAIN_SCRIPT)'));
    if (!config.brain) return reject(new Error('no brain folder is configured (VORNBRAIN_BRAIN_PATH)'));
    const args = [config.script, 'search', '--strip', '--top', String(top), '--', query];
    const env = { ...process.env, VORNBRAIN_BRAIN_PATH: config.brain };
    delete env.BRAIN_MCP_HTTP_TOKEN;
    let child;
    try {
      child = spawn(config.node, args, { env, stdio: ['ignore', 'pipe', 'pipe'], windowsHide: true });
    } catch (e) {
      return reject(new Error(`cannot start ${config.node}: ${e.message}`));
    }
    const out = [];
    let err = '';
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => {
      if (err.length < 16384) err += c;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), COLD_TIMEOUT_MS);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${config.node}: ${e.message}`));
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) return resolve(Buffer.concat(out).toString('utf8').replace(/\n+$/, ''));
      const reason = err.trim().split('\n').pop() || (signal ? `killed by ${signal}` : `exit code ${code}`);
      reject(new Error(`the cold search failed: ${reason}`));
    });
  });
}

// ---------------------------------------------------------------- the tool

class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function toolArguments(args) {
  if (args === undefined || args === null || typeof args !== 'object' || Array.isArray(args)) {
    throw new RpcError(-32602, `${TOOL_NAME} needs an arguments object with "query"`);
  }
  if (typeof args.query !== 'string') throw new RpcError(-32602, `${TOOL_NAME}: "query" must be a string`);
  let top = TOP_DEFAULT;
  if (args.top !== undefined && args.top !== null) {
    if (!Number.isInteger(args.top) || args.top < TOP_MIN || args.top > TOP_MAX) {
      throw new RpcError(-32602, `${TOOL_NAME}: "top" must be a whole number from ${TOP_MIN} to ${TOP_MAX}`);
    }
    top = args.top;
  }
  return { query: args.query, top };
}

async function brainSearch(args) {
  const { query, top } = toolArguments(args);
  let text;
  try {
    text = stripResults(await warmSearch(query, top));
    log('debug', `warm search on port ${config.port}`);
  } catch (e) {
    if (!(e instanceof WarmMiss)) throw e;
    log(e.status === 401 ? 'warn' : 'info', `warm search unavailable (${e.message}); searching cold`);
    try {
      text = await coldSearch(query, top);
    } catch (cold) {
      log('error', cold.message);
      return { content: [{ type: 'text', text: `Brain search failed: ${cold.message}` }], isError: true };
    }
  }
  return { content: [{ type: 'text', text: text || NO_MATCH_TEXT }], isError: false };
}

// ---------------------------------------------------------------- JSON-RPC

function negotiate(requested) {
  return PROTOCOL_VERSIONS.includes(requested) ? requested : PROTOCOL_VERSIONS[0];
}

async function dispatch(method, params) {
  switch (method) {
    case 'initialize':
      return {
        protocolVersion: negotiate(params && params.protocolVersion),
        capabilities: { tools: { listChanged: false } },
        serverInfo: { name: SERVER_NAME, version: SERVER_VERSION },
      };
    case 'ping':
      return {};
    case 'tools/list':
      return { tools: [TOOL] };
    case 'tools/call': {
      if (!params || typeof params !== 'object' || typeof params.name !== 'string') {
        throw new RpcError(-32602, 'tools/call needs a tool "name"');
      }
      if (params.name !== TOOL_NAME) throw new RpcError(-32602, `unknown tool: ${params.name}`);
      return brainSearch(params.arguments);
    }
    default:
      throw new RpcError(-32601, `method not found: ${method}`);
  }
}

function send(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

const isId = (id) => typeof id === 'string' || (typeof id === 'number' && Number.isFinite(id));

const pending = new Set();

function onLine(line) {
  if (line.trim() === '') return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch (e) {
    log('warn', `a line that is not JSON: ${e.message}`);
    return send({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'parse error' } });
  }
  const isObject = msg !== null && typeof msg === 'object' && !Array.isArray(msg);
  const hasId = isObject && Object.hasOwn(msg, 'id');
  if (!isObject || msg.jsonrpc !== '2.0' || typeof msg.method !== 'string' || (hasId && !isId(msg.id))) {
    // An answer from the client to a request of ours: we send none, so none is expected.
    if (isObject && msg.jsonrpc === '2.0' && msg.method === undefined && isId(msg.id)) return;
    return send({ jsonrpc: '2.0', id: hasId && isId(msg.id) ? msg.id : null, error: { code: -32600, message: 'invalid request' } });
  }
  if (!hasId) {
    log('debug', `notification ${msg.method}`);
    return;
  }
  const job = dispatch(msg.method, msg.params)
    .then(
      (result) => send({ jsonrpc: '2.0', id: msg.id, result }),
      (e) => {
        if (!(e instanceof RpcError)) log('error', `${msg.method}: ${e.stack || e.message}`);
        const error = e instanceof RpcError ? { code: e.code, message: e.message } : { code: -32603, message: 'internal error' };
        send({ jsonrpc: '2.0', id: msg.id, error });
      },
    )
    .finally(() => pending.delete(job));
  pending.add(job);
}

// A client that has gone away closes our output: end quietly.
process.stdout.on('error', (e) => {
  if (e.code === 'EPIPE') process.exit(0);
  throw e;
});

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', onLine);
// End of input: answer what is still running, then end (nothing else keeps
// the process alive).
input.on('close', async () => {
  await Promise.allSettled([...pending]);
  agent.destroy();
});
