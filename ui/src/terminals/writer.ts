// Keystrokes reach the shell in the order they were typed. Each write is a
// command of its own and the back end answers commands side by side, so two
// writes in flight can overtake each other ("stty size" arrived as "stty
// isze"): a terminal has one write in flight at a time, and what is typed
// meanwhile goes out joined in the next one.
export function orderedWriter(write: (data: string) => Promise<void>): (data: string) => void {
  let queued = "";
  let busy = false;
  const pump = async () => {
    busy = true;
    while (queued) {
      const data = queued;
      queued = "";
      try {
        await write(data);
      } catch {
        // the write reports its own failures; the next one still goes out
      }
    }
    busy = false;
  };
  return (data: string) => {
    queued += data;
    if (!busy) void pump();
  };
}

// Output on its way into a view: `write` hands a piece to the view and calls
// `done` once the view has taken it in (xterm.js parses what it is given
// later, in slices). Each piece's promise settles then, so the sender of the
// output can wait for the view instead of piling output up ahead of it; a
// view that goes away settles what it still held.
export function pacedOutput(write: (data: string, done: () => void) => void): {
  write(data: string): Promise<void>;
  release(): void;
} {
  const waiting = new Set<() => void>();
  let released = false;
  return {
    write(data: string): Promise<void> {
      if (released) return Promise.resolve();
      return new Promise((resolve) => {
        waiting.add(resolve);
        write(data, () => {
          waiting.delete(resolve);
          resolve();
        });
      });
    },
    release() {
      released = true;
      for (const resolve of waiting) resolve();
      waiting.clear();
    },
  };
}
