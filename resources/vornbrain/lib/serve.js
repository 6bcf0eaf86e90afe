// The loopback server (`serve`). See the routes at the top of vornbrain.js.
import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import crypto from 'node:crypto';
import { CONFIG_FILE, cacheDir, notesDirStamp } from './brain.js';
import { log } from './common.js';
import { parseArticle } from './article.js';
import { openIndex } from './index.js';
import { search, recallTurn } from './search.js';
import { buildGraph } from './graph.js';

const MAX_BODY_BYTES = 64 * 1024;

function digest(s) {
  return crypto.createHash('sha256').update(s, 'utf8').digest();
}

// Compares the Authorization header with "Bearer <token>" in constant time
// (both sides hashed first, so their lengths say nothing either).
export function authorized(header, expected) {
  if (typeof header !== 'string') return false;
  return crypto.timingSafeEqual(digest(header), digest(expected));
}

// A brain's id: derived from its real path, so the same folder always gets
// the same id, in this run and the next.
export function brainIdFor(dir) {
  let real = path.resolve(dir);
  try {
    real = fs.realpathSync(real);
  } catch {
    /* not there (yet): its resolved path */
  }
  return `b${crypto.createHash('sha256').update(real).digest('hex').slice(0, 16)}`;
}

class ServedBrain {
  constructor(dir) {
    this.dir = dir;
    this.index = null;
    this.stamp = null;
    this.dbIno = null;
  }

  dbFile() {
    return path.join(cacheDir(this.dir), 'index.db');
  }

  // The index, up to date with the note files: reopened when its file was
  // replaced or removed (a wipe, a deleted _cache), synced when a group
  // folder of notes/ changed (a note added or removed by another process;
  // stores by other processes also write the index directly).
  fresh() {
    let ino = null;
    try {
      ino = fs.statSync(this.dbFile()).ino;
    } catch {
      /* missing: made anew below */
    }
    if (!this.index || ino === null || ino !== this.dbIno) {
      if (this.index) this.index.close();
      this.index = openIndex(this.dir);
      this.dbIno = fs.statSync(this.dbFile()).ino;
      this.stamp = null;
    }
    const stamp = notesDirStamp(this.dir);
    if (stamp !== this.stamp) {
      const changes = this.index.sync();
      if (changes) log.debug(`synced ${changes} note change(s) in ${this.dir}`);
      this.stamp = stamp;
    }
    return this.index;
  }

  close() {
    if (this.index) this.index.close();
    this.index = null;
  }
}

function send(res, status, value, extra = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(body), ...extra });
  res.end(body);
}

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function intParam(params, name, min, max, fallback) {
  const v = params.get(name);
  if (v === null || v === '') return fallback;
  if (!/^\d+$/.test(v)) throw new HttpError(400, `${name} must be a whole number`);
  return Math.min(max, Math.max(min, Number(v)));
}

// The body, up to MAX_BODY_BYTES. A longer one (announced or sent) is
// refused with 413 at once, and the rest of it is read and dropped (nothing
// of it is kept), so that a client still sending gets the answer instead of
// a closed connection. Only a client with the token gets this far.
function readBody(req) {
  return new Promise((resolve, reject) => {
    const tooLarge = () => {
      req.on('data', () => {});
      reject(new HttpError(413, 'request body too large'));
    };
    const announced = Number(req.headers['content-length']);
    if (Number.isFinite(announced) && announced > MAX_BODY_BYTES) return tooLarge();
    const chunks = [];
    let total = 0;
    let refused = false;
    req.on('data', (c) => {
      if (refused) return;
      total += c.length;
      if (total > MAX_BODY_BYTES) {
        refused = true;
        chunks.length = 0;
        tooLarge();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function decodeSegment(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    throw new HttpError(400, 'bad percent-encoding in the path');
  }
}

export function startServer({ port, token, brainDir, fd }) {
  const brains = new Map();
  const defaultId = brainIdFor(brainDir);
  brains.set(defaultId, new ServedBrain(path.resolve(brainDir)));

  const servedOf = (params) => {
    const id = params.get('brainId');
    const b = brains.get(id === null || id === '' ? defaultId : id);
    if (!b) throw new HttpError(404, `unknown brainId: ${id}`);
    return b;
  };
  const brainOf = (params) => servedOf(params).fresh();

  const noteOr404 = (index, id) => {
    const note = index.note(id);
    if (!note) throw new HttpError(404, `note not found: ${id}`);
    return note;
  };

  async function route(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const segs = url.pathname.split('/').slice(1);
    const params = url.searchParams;
    const get = () => {
      if (req.method !== 'GET') throw new HttpError(405, `method ${req.method} not allowed`);
    };

    if (url.pathname === '/brains/open') {
      if (req.method !== 'POST') throw new HttpError(405, `method ${req.method} not allowed`);
      let body;
      try {
        body = JSON.parse(await readBody(req));
      } catch (e) {
        if (e instanceof HttpError) throw e;
        throw new HttpError(400, 'the body must be a JSON object with "brainPath"');
      }
      if (!body || typeof body.brainPath !== 'string' || body.brainPath === '') throw new HttpError(400, 'the body must be a JSON object with a non-empty "brainPath"');
      const dir = path.resolve(body.brainPath);
      let cfg = null;
      try {
        cfg = fs.statSync(path.join(dir, CONFIG_FILE));
      } catch {
        /* refused below */
      }
      if (!cfg || !cfg.isFile()) throw new HttpError(404, `not a brain folder (no ${CONFIG_FILE}): ${dir}`);
      const id = brainIdFor(dir);
      if (!brains.has(id)) brains.set(id, new ServedBrain(dir));
      return send(res, 200, { brainId: id });
    }
    if (segs[0] !== '_api') throw new HttpError(404, `no route ${url.pathname}`);
    get();
    if (segs.length === 2 && segs[1] === 'search') {
      const index = brainOf(params);
      const top = intParam(params, 'top', 0, 200, 10);
      return send(res, 200, { results: search(index, params.get('q') || '', top) });
    }
    if (segs.length === 2 && segs[1] === 'recall') {
      const index = brainOf(params);
      const maxTokens = intParam(params, 'maxTokens', 1, 100000, 1500);
      return send(res, 200, recallTurn(index, { query: params.get('q') || '', maxTokens, nudge: params.get('nudge') }));
    }
    if (segs.length === 2 && segs[1] === 'graph') {
      return send(res, 200, buildGraph(brainOf(params)));
    }
    if (segs.length === 3 && segs[1] === 'note-meta') {
      const served = servedOf(params);
      const index = served.fresh();
      const id = decodeSegment(segs[2]);
      const n = noteOr404(index, id);
      // The text and the item kind come from the note's file, which the
      // index does not keep whole; the indexed text stands in when the file
      // cannot be read.
      let art = null;
      try {
        art = parseArticle(fs.readFileSync(path.join(served.dir, n.path), 'utf8'), n.id);
      } catch {
        /* gone or unreadable since it was indexed */
      }
      return send(res, 200, {
        id: n.id,
        title: n.title,
        type: n.type,
        group: n.grp,
        path: n.path,
        tags: n.tags ? n.tags.split(' ') : [],
        created: n.created,
        updated: n.updated,
        cwd: n.cwd,
        topic: n.topic,
        source: n.source,
        importance: n.importance,
        kind: art ? art.kind : '',
        text: art ? art.body : index.body(n.n),
        outgoing: index.outgoing(id).length,
        incoming: index.incoming(id).length,
      });
    }
    if (segs.length === 4 && segs[1] === 'notes' && (segs[3] === 'backlinks' || segs[3] === 'neighbors')) {
      const index = brainOf(params);
      const id = decodeSegment(segs[2]);
      noteOr404(index, id);
      const incoming = index.incoming(id).map((r) => r.id);
      if (segs[3] === 'backlinks') return send(res, 200, incoming);
      return send(res, 200, [...new Set([...index.outgoing(id).map((r) => r.id), ...incoming])].sort());
    }
    throw new HttpError(404, `no route ${url.pathname}`);
  }

  const server = http.createServer((req, res) => {
    if (!authorized(req.headers.authorization, `Bearer ${token}`)) {
      req.resume();
      return send(res, 401, { error: 'unauthorized' }, { 'WWW-Authenticate': 'Bearer' });
    }
    route(req, res).catch((e) => {
      if (e instanceof HttpError) return send(res, e.status, { error: e.message });
      log.error(`${req.method} ${req.url.split('?')[0]}: ${e.stack || e.message}`);
      if (!res.headersSent) send(res, 500, { error: e.message });
    });
  });

  const closeAll = () => {
    for (const b of brains.values()) b.close();
  };

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    const listening = () => {
      server.off('error', reject);
      const bound = server.address();
      // A handed-over socket must be the loopback listener the caller named.
      if (fd !== undefined && (!bound || bound.address !== '127.0.0.1' || (port !== 0 && bound.port !== port))) {
        server.close();
        reject(new Error(`descriptor ${fd} is not a listener on 127.0.0.1:${port}`));
        return;
      }
      resolve({ server, port: bound.port, close: () => new Promise((r) => server.close(() => (closeAll(), r()))) });
    };
    if (fd !== undefined) server.listen({ fd }, listening);
    else server.listen(port, '127.0.0.1', listening);
  });
}
