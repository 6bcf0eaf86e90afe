import { describe, expect, it } from "vitest";
import { pageDocs, sectionOf, withSection, type DocStore } from "./pageDocs";

describe("sections of the page document", () => {
  it.each([
    [null, undefined],
    ["", undefined],
    ["not json", undefined],
    ["[1,2]", undefined],
    ['"text"', undefined],
    ['{"other":1}', undefined],
    ['{"team.sync":{"repoUrl":"https://x"}}', { repoUrl: "https://x" }],
    ['{"team.sync":null}', null],
  ])("%o reads as %o", (text, want) => {
    expect(sectionOf(text, "team.sync")).toEqual(want);
  });

  it("a write keeps the other sections and replaces its own", () => {
    const text = withSection('{"settings.secret-keys":["a"],"team.sync":{"repoUrl":"old"}}', "team.sync", { repoUrl: "new" });
    expect(JSON.parse(text)).toEqual({ "settings.secret-keys": ["a"], "team.sync": { repoUrl: "new" } });
  });

  it.each([null, "not json", "[1]"])("a write over %o starts afresh", (text) => {
    expect(JSON.parse(withSection(text, "k", 1))).toEqual({ k: 1 });
  });

  it("a section named like an object's own property is not taken from the prototype", () => {
    expect(sectionOf("{}", "constructor")).toBeUndefined();
  });
});

// A store that answers each call after the other has had its turn, as two
// bridge calls in flight would.
function slowStore(): DocStore & { saved: Map<string, string>; keys: string[] } {
  const saved = new Map<string, string>();
  const keys: string[] = [];
  const later = () => new Promise((r) => setTimeout(r, 1));
  return {
    saved,
    keys,
    load: async (k) => (keys.push(k), await later(), saved.get(k) ?? null),
    save: async (k, t) => (keys.push(k), await later(), void saved.set(k, t)),
  };
}

describe("saving sections", () => {
  it("two saves at once both keep their section, in the layout document", async () => {
    const store = slowStore();
    const docs = pageDocs(store);
    await Promise.all([docs.save("team.sync", { repoUrl: "r" }), docs.save("settings.secret-keys", ["k"])]);
    expect(JSON.parse(store.saved.get("layout")!)).toEqual({ "team.sync": { repoUrl: "r" }, "settings.secret-keys": ["k"] });
    expect(new Set(store.keys)).toEqual(new Set(["layout"]));
    expect(await docs.load("team.sync")).toEqual({ repoUrl: "r" });
  });

  it("a failed save is reported to its caller and does not stop the next", async () => {
    const store = slowStore();
    let fail = true;
    const docs = pageDocs({
      load: store.load,
      save: async (k, t) => {
        if (fail) throw new Error("disk full");
        return store.save(k, t);
      },
    });
    await expect(docs.save("a", 1)).rejects.toThrow("disk full");
    fail = false;
    await docs.save("b", 2);
    expect(JSON.parse(store.saved.get("layout")!)).toEqual({ b: 2 });
  });
});
