
'use strict';
// The browser controller: drives one Chromium through Playwright for the
// application, which writes this file into its private temporary folder and
// runs it with `node`.
//
// Protocol, one JSON object per line:
//   in  (stdin):  {"action": NAME, "id": N, "params": {...}}
//   out (stdout): {"id": N, "result": {...}}  or  {"id": N, "error": TEXT}
// A line that is not JSON gets no reply. Messages are handled as they arrive;
// replies go out in the order the actions finish. Nothing else is written to
// stdout. At the end of stdin the browser is closed and the program exits 0.
//
// Actions: open {headless}, openPersistent {userDataDir, headless},
// runStep {step, guards, secret}, navigate {url}, click {ref | text |
// selector}, fill {selector, value}, screenshot (a description of the page,
// never an image), snapshot (the accessibility tree as indented text), close.
//
// Environment:
//   NODE_PATH            the application's bundled node_modules folder(s):
//                        playwright-core is loaded from there by absolute
//                        path only, never by a search from this file's folder
//   VORN_CHROMIUM_PATH   the Chromium executable Playwright launches
//
// A step of runStep sent with "secret": true carries a credential in "value":
// the value is kept in memory only, every text this program sends back has
// the value masked, and no screenshot is taken of the page it was typed into
// (that step's and every later step's) until that page has been left for
// another document: a page may show what was typed.

const path = require('path');
const readline = require('readline');

function loadPlaywright() {
  const dirs = (process.env.NODE_PATH || '').split(path.delimiter).filter((d) => path.isAbsolute(d));
  for (const dir of dirs) {
    let found = null;
    try {
      found = require.resolve(path.join(dir, 'playwright-core'));
    } catch (_) {
      continue;
    }
    return require(found);
  }
  throw new Error('playwright-core is not in the bundled modules (NODE_PATH)');
}

const { chromium } = loadPlaywright();
const EXECUTABLE = process.env.VORN_CHROMIUM_PATH || undefined;

let browser = null;
let context = null;
let page = null;
// Credentials typed by secret steps of the current browser.
let secrets = [];

const MASK = '[redacted]';
// Set on the window of a document a secret was typed into; a new document
// has a fresh window, so leaving the page ends the ban on screenshots.
const SECRET_TYPED_MARK = '__vornSecretTyped';
const DEFAULT_STEP_TIMEOUT_MS = 10000;
const STEP_GRACE_MS = 2000;
// After a step: the guards get at least this long, the screenshot at least
// its own limit (each also what the step and those before left of their
// time), so a page that stopped answering still gets its result to the
// application (which waits the step's time-out plus 5000 ms) in time.
const GUARDS_BUDGET_MS = 1000;
const SCREENSHOT_TIMEOUT_MS = 1500;
// Roles of the elements a snapshot gives a ref, for click by ref.
const REF_ROLES = new Set([
  'button', 'link', 'textbox', 'searchbox', 'checkbox', 'radio', 'combobox', 'listbox', 'option',
  'menuitem', 'menuitemcheckbox', 'menuitemradio', 'tab', 'switch', 'slider', 'spinbutton', 'treeitem',
]);

function mask(text) {
  if (typeof text !== 'string') return text;
  let out = text;
  for (const s of secrets) out = out.split(s).join(MASK);
  return out;
}

function write(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function launchOptions(headless) {
  const options = { headless: headless === true };
  if (EXECUTABLE) options.executablePath = EXECUTABLE;
  return options;
}

async function closeAll() {
  const b = browser;
  const c = context;
  browser = null;
  context = null;
  page = null;
  secrets = [];
  if (c) await c.close().catch(() => {});
  if (b) await b.close().catch(() => {});
}

function requirePage() {
  if (!page) throw new Error('Browser not open');
}

// A CSS string literal for an attribute selector.
function cssString(value) {
  let out = '"';
  for (const ch of String(value)) {
    const code = ch.codePointAt(0);
    if (ch === '"' || ch === '\\') out += '\\' + ch;
    else if (code < 0x20 || code === 0x7f) out += '\\' + code.toString(16) + ' ';
    else out += ch;
  }
  return out + '"';
}

async function bodyText() {
  return page.evaluate(() => (document.body ? document.body.innerText : ''));
}

// ---- snapshot -------------------------------------------------------------

function walk(node, visit, depth = 0) {
  if (!node) return;
  visit(node, depth);
  for (const child of node.children || []) walk(child, visit, depth + 1);
}

// Gives the elements behind the snapshot's interactive nodes a data-ref
// attribute ("e1", "e2", ... in tree order) and the nodes their ref. The
// nodes are matched in order, by role and name, with the browser's own
// accessibility tree, which knows the element of each node.
async function assignRefs(tree) {
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('[data-ref]')) {
      if (/^e\d+$/.test(el.getAttribute('data-ref'))) el.removeAttribute('data-ref');
    }
  });
  const wanted = [];
  walk(tree, (node) => {
    if (REF_ROLES.has(node.role)) wanted.push(node);
  });
  if (wanted.length === 0) return;
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    if (!nodes || nodes.length === 0) return;
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const ordered = [];
    const stack = [nodes[0]];
    while (stack.length) {
      const n = stack.pop();
      if (!n) continue;
      if (!n.ignored && n.role && REF_ROLES.has(n.role.value) && n.backendDOMNodeId !== undefined) {
        ordered.push({ role: n.role.value, name: (n.name && n.name.value) || '', backend: n.backendDOMNodeId });
      }
      const kids = (n.childIds || []).map((id) => byId.get(id));
      for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]);
    }
    const matched = [];
    let cursor = 0;
    for (const node of wanted) {
      const name = node.name || '';
      for (let k = cursor; k < ordered.length; k++) {
        if (ordered[k].role === node.role && ordered[k].name === name) {
          matched.push({ node, backend: ordered[k].backend });
          cursor = k + 1;
          break;
        }
      }
    }
    if (matched.length === 0) return;
    await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeIds } = await cdp.send('DOM.pushNodesByBackendIdsToFrontend', {
      backendNodeIds: matched.map((m) => m.backend),
    });
    let next = 1;
    for (let i = 0; i < matched.length; i++) {
      if (!nodeIds[i]) continue;
      const ref = 'e' + next;
      try {
        await cdp.send('DOM.setAttributeValue', { nodeId: nodeIds[i], name: 'data-ref', value: ref });
      } catch (_) {
        continue;
      }
      matched[i].node.ref = ref;
      next++;
    }
  } finally {
    await cdp.detach().catch(() => {});
  }
}

function snapshotText(tree) {
  const lines = [];
  walk(tree, (node, depth) => {
    let line = '  '.repeat(depth) + (node.role || '?');
    if (node.name) line += ' "' + node.name + '"';
    line += ' ';
    if (node.ref) line += '[ref=' + node.ref + ']';
    lines.push(line);
  });
  return lines.join('\n');
}

// ---- recipe steps -----------------------------------------------------------

function withTimeout(promise, ms) {
  let timer = null;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('step timed out after ' + ms + 'ms')), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

async function isVisible(selector) {
  try {
    return await page.locator(selector).first().isVisible();
  } catch (_) {
    return false;
  }
}

async function runRecipeStepKind(step, timeout) {
  switch (step.kind) {
    case 'navigate': {
      if (!step.url) throw new Error('navigate requires "url"');
      await page.goto(step.url, { waitUntil: 'domcontentloaded', timeout });
      return 'navigated to ' + page.url();
    }
    case 'waitFor': {
      if (step.text) {
        await page.getByText(step.text).first().waitFor({ state: 'visible', timeout });
      } else if (step.selector) {
        await page.waitForSelector(step.selector, { state: 'visible', timeout });
      } else {
        throw new Error('waitFor requires "selector" or "text"');
      }
      return 'condition met';
    }
    case 'click': {
      if (step.selector) await page.click(step.selector, { timeout });
      else if (step.text) await page.getByText(step.text).first().click({ timeout });
      else throw new Error('click requires "selector" or "text"');
      return 'clicked';
    }
    case 'fill': {
      if (!step.selector) throw new Error('fill requires "selector"');
      const value = step.value === undefined || step.value === null ? '' : step.value;
      await page.fill(step.selector, value, { timeout });
      return 'filled';
    }
    case 'upload': {
      if (!step.selector) throw new Error('upload requires "selector"');
      if (!step.filePath) throw new Error('upload requires "filePath"');
      await page.setInputFiles(step.selector, step.filePath, { timeout });
      return 'file attached';
    }
    case 'assert': {
      let passed;
      if (step.expect === 'visible' && step.selector) passed = await isVisible(step.selector);
      else if (step.expect === 'hidden' && step.selector) passed = !(await isVisible(step.selector));
      else if (step.expect === 'textContains' && step.text) passed = (await bodyText()).includes(step.text);
      else throw new Error('assert requires a supported "expect" + matching field');
      if (!passed) throw new Error('assertion failed: ' + step.expect);
      return 'assertion passed';
    }
    default:
      throw new Error('Unknown step kind: ' + step.kind);
  }
}

async function firstTrippedGuard(guards) {
  for (const guard of guards) {
    if (!guard || typeof guard !== 'object') continue;
    try {
      let matches = false;
      if (guard.selector) {
        matches = await isVisible(guard.selector);
      } else if (guard.textContains) {
        matches = (await bodyText()).includes(guard.textContains);
      }
      if (matches) return guard.label || 'unnamed guard';
    } catch (_) {
      // A guard that cannot be checked is passed over.
    }
  }
  return null;
}

// Marks the current document as one a secret was typed into (its frames
// too, in case the field was in one of them).
async function markSecretTyped() {
  for (const frame of page.frames()) {
    await withTimeout(
      frame.evaluate((name) => {
        Object.defineProperty(window, name, { value: true, writable: false, configurable: false });
      }, SECRET_TYPED_MARK),
      GUARDS_BUDGET_MS,
    ).catch(() => {});
  }
}

// Whether the page still shows a document a secret was typed into; when
// that cannot be told (the page does not answer), it is taken to be so.
async function secretTypedHere() {
  if (secrets.length === 0) return false;
  for (const frame of page.frames()) {
    try {
      const marked = await withTimeout(
        frame.evaluate((name) => window[name] === true, SECRET_TYPED_MARK),
        GUARDS_BUDGET_MS,
      );
      if (marked) return true;
    } catch (_) {
      return true;
    }
  }
  return false;
}

async function runStep(params) {
  requirePage();
  const step = params.step && typeof params.step === 'object' ? params.step : {};
  const guards = Array.isArray(params.guards) ? params.guards : [];
  const secret = params.secret === true;
  if (secret && typeof step.value === 'string' && step.value !== '' && !secrets.includes(step.value)) {
    secrets.push(step.value);
  }
  const t = step.timeoutMs;
  const timeout = typeof t === 'number' && Number.isFinite(t) && t > 0 ? t : DEFAULT_STEP_TIMEOUT_MS;

  // The guards may use what the step left of its time (and always get their
  // own budget), so that a busy machine still checks them; the answer still
  // comes within the application's wait.
  const guardsBy = Date.now() + timeout + STEP_GRACE_MS + GUARDS_BUDGET_MS;
  const screenshotBy = guardsBy + SCREENSHOT_TIMEOUT_MS;
  let detail = null;
  let error = null;
  try {
    detail = await withTimeout(runRecipeStepKind(step, timeout), timeout + STEP_GRACE_MS);
  } catch (e) {
    error = e && e.message ? e.message : String(e);
  }
  let guardTripped = null;
  try {
    guardTripped = await withTimeout(firstTrippedGuard(guards), Math.max(GUARDS_BUDGET_MS, guardsBy - Date.now()));
  } catch (_) {
    guardTripped = null;
  }
  if (secret) await markSecretTyped();
  let screenshotBase64 = null;
  if (!secret && !(await secretTypedHere())) {
    try {
      const limit = Math.max(SCREENSHOT_TIMEOUT_MS, screenshotBy - Date.now());
      const png = await page.screenshot({ type: 'png', fullPage: false, timeout: limit });
      screenshotBase64 = png.toString('base64');
    } catch (_) {
      screenshotBase64 = null;
    }
  }
  return {
    ok: error === null && guardTripped === null,
    detail: error === null ? mask(detail) : null,
    error: mask(error),
    guardTripped: mask(guardTripped),
    screenshotBase64,
  };
}

// ---- actions ---------------------------------------------------------------

async function handleMessage(msg) {
  const params = msg.params && typeof msg.params === 'object' ? msg.params : {};
  switch (msg.action) {
    case 'open': {
      await closeAll();
      browser = await chromium.launch(launchOptions(params.headless));
      page = await browser.newPage();
      return { status: 'opened' };
    }
    case 'openPersistent': {
      await closeAll();
      context = await chromium.launchPersistentContext(params.userDataDir, {
        ...launchOptions(params.headless),
        viewport: { width: 1280, height: 800 },
      });
      const pages = context.pages();
      page = pages.length > 0 ? pages[0] : await context.newPage();
      return { status: 'opened', persistent: true };
    }
    case 'runStep':
      return runStep(params);
    case 'navigate': {
      requirePage();
      await page.goto(params.url, { waitUntil: 'domcontentloaded', timeout: 30000 });
      return { title: mask(await page.title()), url: mask(page.url()) };
    }
    case 'click': {
      requirePage();
      if (params.ref) await page.click('[data-ref=' + cssString(params.ref) + ']');
      else if (params.text) await page.getByText(params.text).first().click();
      else if (params.selector) await page.click(params.selector);
      else throw new Error('No selector, text, or ref provided');
      return { status: 'clicked' };
    }
    case 'fill': {
      requirePage();
      await page.fill(params.selector, params.value);
      return { status: 'filled' };
    }
    case 'screenshot': {
      requirePage();
      const text = await bodyText();
      return { title: mask(await page.title()), url: mask(page.url()), bodyText: mask(text.slice(0, 500)) };
    }
    case 'snapshot': {
      requirePage();
      const tree = await page.accessibility.snapshot();
      if (tree) await assignRefs(tree);
      return { snapshot: mask(snapshotText(tree)) };
    }
    case 'close': {
      await closeAll();
      return { status: 'closed' };
    }
    default:
      throw new Error('Unknown action: ' + msg.action);
  }
}

const input = readline.createInterface({ input: process.stdin, terminal: false });
input.on('line', (line) => {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch (_) {
    return;
  }
  if (!msg || typeof msg !== 'object') return;
  const id = msg.id;
  handleMessage(msg)
    .then((result) => write({ id, result }))
    .catch((e) => write({ id, error: mask(e && e.message ? e.message : String(e)) }));
});
input.on('close', () => {
  closeAll();
  process.exit(0);
});
