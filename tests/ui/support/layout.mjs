// Window sizes and element rectangles for the layout scenarios.

// The sizes a layout must hold at: a common laptop, and the smallest window
// the program allows (its declared minimum size, 1024x700).
export const SIZES = [
  { name: "1440x900", width: 1440, height: 900 },
  { name: "1024x700", width: 1024, height: 700 },
];

// Sets the window's size and waits until the page has taken it.
export async function setWindowSize(s, width, height) {
  const got = await s.cmd("POST", "/window/rect", { width, height });
  if (got.width !== width || got.height !== height) throw new Error(`the window took ${got.width}x${got.height}, not ${width}x${height}`);
  await s.waitUntil("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]", {
    args: [width, height],
    what: `the page at ${width}x${height}`,
  });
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
