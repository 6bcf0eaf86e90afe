// A small WebDriver client over fetch for WebKitWebDriver. The driver itself
// never gives up on a call (a browser that died or never connected makes it
// wait forever), so every call carries a time limit of its own.
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// How long a test waits for the window to reach a state, or for a call to be
// answered, before it gives up: a safety net, never the thing tested. A
// machine busy with other work runs the window many times slower.
export const PATIENCE_MS = 120000;
// How long a whole scenario may take before it is cut off: a safety net for
// a hang, far above what its steps take even on a machine busy with other
// work (each step has its own patience above). It stays below the test's
// limit in CTest so that the report names the step that hung.
export const SCENARIO_MS = 25 * 60 * 1000;

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value?.error ?? "error"}: ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.code = value?.error;
  }
}

export async function call(base, method, path, body, timeoutMs = PATIENCE_MS) {
  const res = await fetch(base + path, {
    method,
    headers: body ? { "Content-Type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await res.text();
  let value = null;
  try {
    value = JSON.parse(text).value;
  } catch {
    value = { error: "bad answer", message: text.slice(0, 500) };
  }
  if (!res.ok) throw new WebDriverError(method, path, res.status, value);
  return value;
}

// One session of the driver at `base` ("http://127.0.0.1:PORT").
export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  static async create(base, capabilities, timeoutMs = PATIENCE_MS) {
    const v = await call(base, "POST", "/session", { capabilities }, timeoutMs);
    // A script that waits for the page (an IPC call, two frames) gets the
    // same patience as every other call, not the driver's 30 s.
    await call(base, "POST", `/session/${v.sessionId}/timeouts`, { script: timeoutMs }, timeoutMs);
    return new Session(base, v.sessionId, v.capabilities);
  }

  cmd(method, path, body, timeoutMs) {
    return call(this.base, method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  title() {
    return this.cmd("GET", "/title");
  }

  // Runs `script` (a function body; `arguments` holds `args`) in the page.
  exec(script, ...args) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }

  // Runs `script` whose last argument is the callback that ends it.
  execAsync(script, args = [], timeoutMs = PATIENCE_MS) {
    return this.cmd("POST", "/execute/async", { script, args }, timeoutMs);
  }

  // Waits for two animation frames: a screenshot taken after this shows the
  // page as it is now, not an older frame.
  paint() {
    return this.execAsync("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))");
  }

  async find(css) {
    const v = await this.cmd("POST", "/element", { using: "css selector", value: css });
    return new Element(this, v[ELEMENT]);
  }

  async findAll(css) {
    const v = await this.cmd("POST", "/elements", { using: "css selector", value: css });
    return v.map((e) => new Element(this, e[ELEMENT]));
  }

  // The element of `css` once it exists (and, when asked, once its text
  // contains `text`), polling until `timeoutMs`.
  async waitFor(css, { text, timeoutMs = PATIENCE_MS, visible = true } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last = "";
    for (;;) {
      const found = await this.exec(
        `const want = arguments[1], visible = arguments[2];
         for (const e of document.querySelectorAll(arguments[0])) {
           if (visible && !(e.offsetWidth || e.offsetHeight || e.getClientRects().length)) continue;
           if (want == null || (e.textContent || "").includes(want)) return true;
         }
         return false;`,
        css,
        text ?? null,
        visible,
      );
      if (found && text == null) {
        // The page may redraw between the check and the find (an editor
        // that starts loading another file): then it is looked for again.
        try {
          return await this.find(css);
        } catch (e) {
          if (!(e instanceof WebDriverError && e.code === "no such element")) throw e;
        }
      }
      if (found && text != null) {
        const all = await this.findAll(css);
        for (const e of all) if ((await e.text()).includes(text) || (await e.prop("textContent")).includes(text)) return e;
      }
      if (Date.now() > deadline) {
        last = await this.exec("return document.body ? document.body.innerText.slice(0, 2000) : ''").catch(() => "");
        throw new Error(`timed out waiting for ${css}${text != null ? ` with text "${text}"` : ""}; the page shows:\n${last}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // Polls `script` until it returns a truthy value; returns that value.
  async waitUntil(script, { timeoutMs = PATIENCE_MS, what = script, args = [] } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const v = await this.exec(script, ...args);
      if (v) return v;
      if (Date.now() > deadline) throw new Error(`timed out waiting for: ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async screenshot() {
    return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
  }

  // Keys as WebDriver codes: "\uE007" Enter, "\uE009" Control, ...
  actionsKeys(keys) {
    const down = keys.map((k) => ({ type: "keyDown", value: k }));
    const up = [...keys].reverse().map((k) => ({ type: "keyUp", value: k }));
    return this.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
  }

  // The mouse through the viewport: to (x, y), or a drag from (x, y) by
  // (dx, dy), and a click there.
  pointerMove(x, y) {
    return this.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y) }] }] });
  }

  pointerClick(x, y) {
    const at = { type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y) };
    return this.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [at, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }] }] });
  }

  pointerDrag(x, y, dx, dy) {
    const at = (px, py) => ({ type: "pointerMove", origin: "viewport", x: Math.round(px), y: Math.round(py) });
    return this.cmd("POST", "/actions", {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [at(x, y), { type: "pointerDown", button: 0 }, at(x + dx / 2, y + dy / 2), at(x + dx, y + dy), { type: "pointerUp", button: 0 }] }],
    });
  }

  delete() {
    return this.cmd("DELETE", "");
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }
  click() {
    return this.session.cmd("POST", `/element/${this.id}/click`, {});
  }
  type(text) {
    return this.session.cmd("POST", `/element/${this.id}/value`, { text });
  }
  clear() {
    return this.session.cmd("POST", `/element/${this.id}/clear`, {});
  }
  text() {
    return this.session.cmd("GET", `/element/${this.id}/text`);
  }
  prop(name) {
    return this.session.cmd("GET", `/element/${this.id}/property/${name}`);
  }
  attr(name) {
    return this.session.cmd("GET", `/element/${this.id}/attribute/${name}`);
  }
}

export const Keys = {
  ENTER: "\uE007",
  ESCAPE: "\uE00C",
  CONTROL: "\uE009",
  SHIFT: "\uE008",
  BACKSPACE: "\uE003",
  SPACE: "\uE00D",
  END: "\uE010",
};
