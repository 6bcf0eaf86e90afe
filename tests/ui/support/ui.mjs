// Steps a user takes in the window, shared by the window tests.
import { Keys } from "./webdriver.mjs";

export async function click(s, css, opts) {
  const e = await s.waitFor(css, opts);
  await e.click();
  return e;
}

// Opens `path` as the project through the empty state's path entry.
export async function openProjectByPath(s, path) {
  await click(s, "[data-action='open-path']");
  const input = await s.waitFor(".dialog-input");
  await input.type(path);
  await click(s, ".dialog-ok");
  await s.waitFor("[data-testid='project-name']");
  await s.waitFor(".file-tree .tree-row");
}

// Replaces the text of a field (an input or a textarea) with `text`, as a
// user does. With `from`, it first waits until the field shows that text (a
// default the page fills in), so that nothing the page writes later lands
// on top of what was typed. The field is emptied and the page told of it in
// one step (as deleting by hand does: a page that keeps the field's text in
// its own state would otherwise put the old text back on its next render),
// then `text` is typed and the field must hold exactly that.
export async function setField(s, css, text, { from } = {}) {
  const holds = "const e = document.querySelector(arguments[0]); return !!e && e.value === arguments[1]";
  if (from !== undefined) await s.waitUntil(holds, { args: [css, from], what: `${css} showing "${from}"` });
  // A page that redraws the field while it is typed into leaves the typing
  // on a node that is gone: the field is found and typed into again.
  for (let attempt = 1; ; attempt++) {
    const e = await s.waitFor(css);
    await s.exec("const e = document.querySelector(arguments[0]); e.value = ''; e.dispatchEvent(new Event('input', { bubbles: true }));", css);
    const missed = await e.type(text).then(
      () => null,
      (err) => err,
    );
    if (missed && (!/stale/i.test(String(missed)) || attempt >= 5)) throw missed;
    if (!missed) {
      await s.waitUntil(holds, { args: [css, text], what: `${css} holding exactly "${text}"` });
      return e;
    }
  }
}

export async function showSpace(s, space) {
  await click(s, `.rail-button[data-space='${space}']`);
  await s.waitFor(`.space[data-space-view='${space}']`);
}

// Types `text` at the end of the editor's document.
export async function typeAtEnd(s, text) {
  const content = await s.waitFor(".editor-host .cm-content");
  await content.click();
  await s.actionsKeys([Keys.CONTROL, Keys.END]);
  await content.type(text);
}

export async function toasts(s) {
  return s.exec("return [...document.querySelectorAll('.toast')].map(t => t.textContent)");
}

// The messages shown as errors (a failed command reported to the user):
// every one seen since the program's window opened (Studio watches them),
// including those that have gone away since.
export async function errorToasts(s) {
  return seenErrorToasts(s);
}

// Every error toast shown from now on is kept in the page (a toast goes away
// after a while; a check at the end of a step still sees it). Studio calls
// it whenever the window opens (at the start and after a restart).
export async function watchErrorToasts(s) {
  await s.exec(`
    if (window.__seenErrorToasts) return;
    window.__seenErrorToasts = [];
    const seen = new WeakSet();
    const look = () => {
      for (const t of document.querySelectorAll('.toast-error')) {
        if (seen.has(t)) continue;
        seen.add(t);
        window.__seenErrorToasts.push(t.textContent);
      }
    };
    look();
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true });
  `);
}

// The error toasts seen since watchErrorToasts, with those still shown.
export async function seenErrorToasts(s) {
  return s.exec(`
    const seen = window.__seenErrorToasts || [];
    const now = [...document.querySelectorAll('.toast-error')].map(t => t.textContent);
    return [...new Set([...seen, ...now])];
  `);
}

// Fails when an error toast other than the expected ones (patterns) was shown.
export async function expectOnlyErrorToasts(s, expected = []) {
  const unexpected = (await seenErrorToasts(s)).filter((t) => !expected.some((re) => re.test(t)));
  if (unexpected.length) throw new Error(`unexpected error toasts:\n  ${unexpected.join("\n  ")}`);
}

// Every message the status line shows from now on is kept in the page, in
// order: a message fades and goes after a while, and a busy machine may not
// look in time, so a step checks what was shown rather than what still is.
export async function watchStatus(s) {
  await s.exec(`
    if (window.__seenStatus) return;
    window.__seenStatus = [];
    let lastElement = null, lastText = "";
    const look = () => {
      const e = document.querySelector("[data-testid='status']");
      if (!e) return;
      const text = e.textContent;
      if (e === lastElement && text === lastText) return;
      lastElement = e;
      lastText = text;
      if (text) window.__seenStatus.push(text);
    };
    look();
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
  `);
}

// How many status messages have been seen since watchStatus.
export async function statusCount(s) {
  return s.exec("return (window.__seenStatus || []).length");
}

// Waits until the status line has shown a message that matches `pattern` (a
// RegExp), among those shown after the first `after` seen; returns it.
export async function waitForStatus(s, pattern, { after = 0, timeoutMs } = {}) {
  return s.waitUntil(
    "const re = new RegExp(arguments[0], arguments[1]); return (window.__seenStatus || []).slice(arguments[2]).find((t) => re.test(t)) || null",
    {
      args: [pattern.source, pattern.flags, after],
      what: `the status line to show ${pattern}`,
      ...(timeoutMs ? { timeoutMs } : {}),
    },
  );
}
