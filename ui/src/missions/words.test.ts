import { describe, expect, it } from "vitest";
import { elapsedWords, eventDetail, eventWords, leadingFields, stepWords, toolStepWords } from "./words";

// The summary the back end makes of a tool call: the tool's name, a blank and
// the input as compact JSON with sorted keys, cut after 80 bytes.
function summary(name: string, input: Record<string, unknown>): string {
  const sorted = Object.fromEntries(Object.entries(input).sort(([a], [b]) => (a < b ? -1 : 1)));
  const json = JSON.stringify(sorted);
  const bytes = new TextEncoder().encode(json);
  const cut = bytes.length > 80 ? new TextDecoder().decode(bytes.slice(0, 80)).replace(/\uFFFD$/, "") : json;
  return `${name} ${cut}`;
}

describe("tool steps read as the tool and its main argument", () => {
  const root = "/home/u/proj/.vorn/worktrees/m1";
  it.each([
    ["Read", { file_path: `${root}/src/greet.py` }, "Read src/greet.py"],
    ["Read", { file_path: "/etc/hosts", limit: 10, offset: 2 }, "Read /etc/hosts"],
    ["Bash", { command: "ls -la", description: "List files" }, "Bash: ls -la"],
    ["Bash", { command: "cd src\nmake all" }, "Bash: cd src…"],
    // A long path leaves no room for the strings within the 80 bytes.
    ["Edit", { file_path: `${root}/src/util.js`, old_string: "a", new_string: "b\nc\nd".repeat(9) }, "Edit src/util.js"],
    ["Write", { file_path: `${root}/notes.md`, content: "x\ny\n" }, "Write notes.md +2"],
    ["Grep", { pattern: "TODO", path: `${root}/src` }, "Grep TODO in src"],
    ["Glob", { pattern: "**/*.ts" }, "Glob **/*.ts"],
    ["TodoWrite", { todos: [{ content: "a", status: "pending" }] }, "Update the to-do list"],
    ["mcp__brain__brain_search", { query: "retry policy" }, "mcp__brain__brain_search: retry policy"],
  ])("%s %j", (name, input, words) => {
    expect(toolStepWords(name, summary(name, input), root)).toBe(words);
  });

  it("counts an edit's lines when its strings arrived whole", () => {
    expect(toolStepWords("Edit", summary("Edit", { file_path: "/w/src/util.js", old_string: "a", new_string: "b\nc\nd" }), "/w")).toBe(
      "Edit src/util.js +3 −1",
    );
  });

  it("reads an input cut short as far as it arrived, never as JSON", () => {
    const long = "x".repeat(200);
    // The edit's strings are cut: no line counts, but the file.
    expect(toolStepWords("Edit", summary("Edit", { file_path: "/r/a.js", old_string: long, new_string: long }), "/r")).toBe("Edit a.js");
    // Write's content comes before its path: the path never arrived.
    expect(toolStepWords("Write", summary("Write", { file_path: "/r/a.js", content: long }), "/r")).toBe("Write a file");
    // A long command keeps what arrived, marked as cut.
    const words = toolStepWords("Bash", summary("Bash", { command: `echo ${long}` }));
    expect(words.startsWith("Bash: echo xxx")).toBe(true);
    expect(words.endsWith("…")).toBe(true);
    // A cut inside an escape sequence loses only that sequence.
    expect(toolStepWords("Bash", 'Bash {"command":"printf \\u00')).toBe("Bash: printf…");
    expect(toolStepWords("Bash", 'Bash {"command":"a\\')).toBe("Bash: a…");
  });

  it("falls back to the tool's name when the input says nothing", () => {
    expect(toolStepWords("Read", "Read ")).toBe("Read a file");
    expect(toolStepWords("Bash", "Bash {}")).toBe("Bash");
    expect(toolStepWords("Frob", "Frob not json")).toBe("Frob");
    expect(toolStepWords("Frob", null)).toBe("Frob");
  });

  it("shows text and result steps as their text", () => {
    expect(stepWords({ kind: "text", name: null, summary: "short", text: "The whole answer." })).toBe("The whole answer.");
    expect(stepWords({ kind: "system", name: "init", summary: "Agent initialized", text: null })).toBe("Agent initialized");
    expect(stepWords({ kind: "tool", name: "Read", summary: 'Read {"file_path":"/w/a.py"}', text: null }, "/w")).toBe("Read a.py");
  });
});

describe("leadingFields", () => {
  it("keeps whole values and stops at the cut", () => {
    const f = leadingFields('{"a":1,"b":[1,{"c":"}"}],"d":"x\\"y","e":"cut');
    expect(f.get("a")).toEqual({ value: 1, cut: false });
    expect(f.get("b")).toEqual({ value: [1, { c: "}" }], cut: false });
    expect(f.get("d")).toEqual({ value: 'x"y', cut: false });
    expect(f.get("e")).toEqual({ value: "cut", cut: true });
    expect(leadingFields('{"a":12').has("a")).toBe(false);
    expect(leadingFields("[1,2]").size).toBe(0);
  });
});

describe("activity feed words", () => {
  it.each([
    ["mission.review_requested", "Ready for review"],
    ["mission.cancelled", "Stopped"],
    ["tool.called", "Tool call"],
    ["spend.tokens", "Tokens and cost"],
    ["build.finished_ok", "Build finished ok"],
  ])("%s", (type, words) => expect(eventWords(type)).toBe(words));

  it("tells what an event's payload says without showing it", () => {
    const step = JSON.stringify({ kind: "tool", name: "Bash", summary: 'Bash {"command":"npm test"}', text: null });
    expect(eventDetail("tool.called", step)).toBe("Bash: npm test");
    // The journal keeps 200 characters of the payload.
    const cut = JSON.stringify({ kind: "tool", name: "Read", summary: `Read {"file_path":"/w/${"d/".repeat(120)}f"}`, text: null }).slice(0, 200);
    expect(eventDetail("tool.called", cut, "/w").startsWith("Read d/d/")).toBe(true);
    expect(eventDetail("tool.called", cut)).not.toContain("{");
    expect(eventDetail("mission.step", JSON.stringify({ kind: "text", name: null, summary: "Looking.", text: "Looking." }))).toBe("Looking.");
    expect(eventDetail("mission.failed", JSON.stringify({ mission: { id: "m1" }, error: "boom" }))).toBe("boom");
    // A stopped run's exit code is no news to the user who stopped it.
    expect(eventDetail("mission.cancelled", JSON.stringify({ error: "'claude' exited with code -1" }))).toBe("");
    expect(eventDetail("mission.failed", JSON.stringify({ error: "'claude' exited with code 2" }))).toBe("'claude' exited with code 2");
    expect(eventDetail("mission.created", JSON.stringify({ mission: { id: "m1", task: "t" } }))).toBe("");
    expect(eventDetail("spend.tokens", JSON.stringify({ model: "sonnet", tool: "claude" }))).toBe("");
  });
});

describe("elapsedWords", () => {
  it.each([
    [0, "0s"],
    [59_999, "59s"],
    [60_000, "1m 00s"],
    [185_000, "3m 05s"],
    [3_720_000, "1h 02m"],
    [-5, "0s"],
  ])("%d ms", (ms, words) => expect(elapsedWords(ms)).toBe(words));
});
