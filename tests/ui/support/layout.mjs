// Window sizes and element rectangles for the layout scenarios.

import { PATIENCE_MS } from "./webdriver.mjs";

// The sizes a layout must hold at: a common laptop, and the smallest window
// the program allows (its declared minimum size, 1024x700).
export const SIZES = [
  { name: "1440x900", width: 1440, height: 900 },
  { name: "1024x700", width: 1024, height: 700 },
];

// Sets the window's size and waits until the page has taken it.
// The driver answers with the size the window has when its wait for the
// resize ends; on a busy machine that can still be the old one, so the
// request is repeated until the window and the page have the new size.
export async function setWindowSize(s, width, height) {
  const deadline = Date.now() + PATIENCE_MS;
  for (;;) {
    const got = await s.cmd("POST", "/window/rect", { width, height });
    const taken = got.width === width && got.height === height;
    const page = await s
      .waitUntil("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]", {
        args: [width, height],
        timeoutMs: 5000,
        what: `the page at ${width}x${height}`,
      })
      .then(
        () => true,
        () => false,
      );
    if (taken && page) break;
    if (Date.now() > deadline) throw new Error(`the window took ${got.width}x${got.height}, not ${width}x${height}`);
  }
  await s.paint();
}

// The bounding rectangle of the first element of `css` ({left, top, right,
// bottom, width, height}), or null.
export async function rectOf(s, css) {
  return s.exec(
    `const e = document.querySelector(arguments[0]);
     if (!e) return null;
     const r = e.getBoundingClientRect();
     return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };`,
    css,
  );
}
