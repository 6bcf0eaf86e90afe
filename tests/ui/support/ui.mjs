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

// The messages shown as errors (a failed command reported to the user).
export async function errorToasts(s) {
  return s.exec("return [...document.querySelectorAll('.toast-error')].map(t => t.textContent)");
}
