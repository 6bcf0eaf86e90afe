import { describe, expect, it } from "vitest";
import { orderedWriter } from "./writer";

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
