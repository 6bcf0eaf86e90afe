import { describe, expect, it } from "vitest";
import { orderedWriter, pacedOutput } from "./writer";

// Waits until `cond` holds: the writes finish on timers, whose turn comes
// late on a busy machine.
async function until(cond: () => boolean) {
  while (!cond()) await new Promise((r) => setTimeout(r, 5));
}

describe("terminal input", () => {
  it("arrives in the order typed, one write in flight at a time, even when answers come back out of order", async () => {
    const received: string[] = [];
    let inFlight = 0;
    let most = 0;
    let n = 0;
    const write = orderedWriter(async (data) => {
      inFlight++;
      most = Math.max(most, inFlight);
      // Later writes would be answered sooner: the delay shrinks.
      await new Promise((r) => setTimeout(r, Math.max(0, 12 - 3 * n++)));
      received.push(data);
      inFlight--;
    });
    for (const ch of "stty size\r") write(ch);
    await until(() => received.join("").length >= "stty size\r".length);
    write("x");
    await until(() => received.join("").length >= "stty size\rx".length);
    expect(received.join("")).toBe("stty size\rx");
    expect(most).toBe(1);
    // What was typed while the first write was out went in one piece.
    expect(received.slice(0, 2)).toEqual(["s", "tty size\r"]);
  });

  it("goes on after a write that failed", async () => {
    const received: string[] = [];
    const write = orderedWriter(async (data) => {
      if (data === "a") throw new Error("gone");
      received.push(data);
    });
    write("a");
    write("b");
    await until(() => received.length >= 1);
    write("c");
    await until(() => received.length >= 2);
    expect(received).toEqual(["b", "c"]);
  });
});

describe("terminal output", () => {
  it("settles each piece once the view has taken it in, in order, and everything held when the view goes", async () => {
    const taken: string[] = [];
    const later: (() => void)[] = [];
    const out = pacedOutput((data, done) => {
      taken.push(data);
      later.push(done);
    });
    const settled: string[] = [];
    const a = out.write("a").then(() => settled.push("a"));
    const b = out.write("b").then(() => settled.push("b"));
    const c = out.write("c").then(() => settled.push("c"));
    expect(taken).toEqual(["a", "b", "c"]);
    await Promise.resolve();
    expect(settled).toEqual([]);
    later[0]();
    await a;
    expect(settled).toEqual(["a"]);
    // The view is closed with b and c still in it: both settle, and later
    // output settles at once without reaching the view.
    out.release();
    await Promise.all([b, c, out.write("d")]);
    expect(settled).toEqual(["a", "b", "c"]);
    expect(taken).toEqual(["a", "b", "c"]);
    later[1]();
  });
});
