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
