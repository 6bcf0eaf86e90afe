import { describe, expect, it } from "vitest";
import { assistantTurn, reasoningOf, REASONING_PREFIX, requestMessages, userTurn, withChunk } from "./chatModel";

const P = REASONING_PREFIX;

describe("chat stream", () => {
  it("tells reasoning blocks from answer text", () => {
    expect(reasoningOf(`${P}first\n${P}\n${P}second\n`)).toBe("first\n\nsecond");
    expect(reasoningOf("plain [reasoning] text")).toBeNull();
    expect(reasoningOf("\n")).toBeNull();
  });

  it("adds chunks to the answer and reasoning apart", () => {
    let t = assistantTurn();
    for (const c of ["Hel", `${P}think A\n`, "lo", "\n\n", "World", `${P}think B\n`]) t = withChunk(t, c);
    expect(t.content).toBe("Hello\n\nWorld");
    expect(t.reasoning).toBe("think A\nthink B");
  });

  it("sends the finished conversation, leaving out failed or empty answers", () => {
    const done = { ...withChunk(assistantTurn(), "B"), state: "done" as const };
    const failed = { ...withChunk(assistantTurn(), "partial"), state: "error" as const };
    const empty = { ...assistantTurn(), state: "done" as const };
    expect(requestMessages([userTurn("A"), done, userTurn("C"), failed, empty, userTurn("D")])).toEqual([
      { role: "user", content: "A" },
      { role: "assistant", content: "B" },
      { role: "user", content: "C" },
      { role: "user", content: "D" },
    ]);
  });
});
