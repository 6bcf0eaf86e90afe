// Work that can wait until a newly shown document is on screen: handing a
// large text to the syntax parser or the language server costs a copy of it
// on the page's thread, which would otherwise come before the first paint.
// Resolves once a frame has been drawn (or after `fallbackMs` when the page
// draws none, as while it is hidden).
export function afterPaint(fallbackMs = 250): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      resolve();
    };
    requestAnimationFrame(() => setTimeout(go, 0));
    setTimeout(go, fallbackMs);
  });
}
