// Line numbers that stay in view while the text scrolls sideways.
//
// A sticky gutter is as tall as the whole document, and WebKit gives a sticky
// box in a scroller a compositing layer of that size: in a long file every
// frame paid for it (a 5 MB file drew 14 frames a second instead of 45, and
// each keystroke waits for two frames). Here the gutter is an ordinary box,
// offset back into view only while the text is scrolled sideways.
import type { Extension } from "@codemirror/state";
import { EditorView, gutters, ViewPlugin, type ViewUpdate } from "@codemirror/view";

const realign = ViewPlugin.fromClass(
  class {
    private readonly onScroll = () => this.align();
    constructor(readonly view: EditorView) {
      view.scrollDOM.addEventListener("scroll", this.onScroll, { passive: true });
      this.align();
    }
    update(u: ViewUpdate) {
      // Read with the view's own measuring, not in the middle of its
      // update: reading the scroll position there forces a layout of its own.
      if (u.geometryChanged || u.viewportChanged)
        this.view.requestMeasure({ key: this, read: (v) => v.scrollDOM.scrollLeft, write: (scrolled) => this.place(scrolled) });
    }
    align() {
      this.place(this.view.scrollDOM.scrollLeft);
    }
    place(scrolled: number) {
      const gutter = this.view.scrollDOM.querySelector<HTMLElement>(":scope > .cm-gutters");
      if (!gutter) return;
      const left = scrolled > 0 ? `${Math.round(scrolled)}px` : null;
      if (gutter.style.left === (left ?? "")) return;
      // Positioned without a z-index of its own: a stacking context here
      // would make WebKit composite the tall box again.
      gutter.style.position = left ? "relative" : "";
      gutter.style.zIndex = left ? "auto" : "";
      gutter.style.left = left ?? "";
    }
    destroy() {
      this.view.scrollDOM.removeEventListener("scroll", this.onScroll);
    }
  },
);

export function sideScrollingGutter(): Extension {
  return [gutters({ fixed: false }), realign];
}
