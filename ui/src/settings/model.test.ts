import { describe, expect, it } from "vitest";
import { formatBytes, keyringAdvice, mcpRequest, pressureText, progressPercent, savedWords, splitArgs, withKey } from "./model";

describe("download progress", () => {
  it.each([
    [null, null],
    [{ downloaded: 10, total: null }, null],
    [{ downloaded: 10, total: 0 }, null],
    [{ downloaded: 0, total: 200 }, 0],
    [{ downloaded: 199, total: 200 }, 99], // 100 only once every byte is in
    [{ downloaded: 200, total: 200 }, 100],
    [{ downloaded: 300, total: 200 }, 100],
  ])("%o -> %s", (p, want) => {
    expect(progressPercent(p)).toBe(want);
  });
});

describe("pressure", () => {
  it("reads level, CPU and memory", () => {
    expect(pressureText({ level: "Elevated", cpuPct: 71.6, availableRamMb: 2048, totalRamMb: 16384, ramLevel: "Normal" })).toBe(
      "Elevated · CPU 72% · 2.0 GB of 16.0 GB free",
    );
    expect(pressureText({ level: "Normal", cpuPct: null, availableRamMb: 512, totalRamMb: 1024, ramLevel: "Normal" })).toBe(
      "Normal · CPU unknown · 512.0 MB of 1.0 GB free",
    );
  });
  it("says so before the first sample", () => {
    expect(pressureText({ level: "Normal", cpuPct: 0, availableRamMb: 0, totalRamMb: 0, ramLevel: "Normal" })).toBe("Not sampled yet");
  });
  it("formats sizes at their unit's edges", () => {
    expect(formatBytes(1023)).toBe("1023 B");
    expect(formatBytes(1024)).toBe("1.0 KB");
    expect(formatBytes(5 * 1024 * 1024)).toBe("5.0 MB");
  });
});

describe("argument lines", () => {
  it.each([
    ["", []],
    ["server.js --port 3", ["server.js", "--port", "3"]],
    ['  "my server.js"   a\'b c\'  ', ["my server.js", "ab c"]],
    ['say "a \\"q\\"" x\\ y', ["say", 'a "q"', "x y"]],
    ['""', [""]],
    ['open "quote', null],
  ])("%j", (line, want) => {
    expect(splitArgs(line)).toEqual(want);
  });
});

describe("MCP requests", () => {
  it("writes one JSON-RPC request", () => {
    expect(JSON.parse(mcpRequest(7, " tools/list ", ""))).toEqual({ jsonrpc: "2.0", id: 7, method: "tools/list" });
    expect(JSON.parse(mcpRequest(8, "tools/call", '{"name":"x"}'))).toEqual({ jsonrpc: "2.0", id: 8, method: "tools/call", params: { name: "x" } });
  });
  it("refuses params that are no object or array", () => {
    expect(() => mcpRequest(1, "m", "{oops")).toThrow(/not JSON/);
    expect(() => mcpRequest(1, "m", "3")).toThrow(/object or array/);
  });
});

describe("remembered secret names", () => {
  it("adds, removes and keeps them sorted and unique", () => {
    expect(withKey(["b", "a"], " c ", true)).toEqual(["a", "b", "c"]);
    expect(withKey(["a", "b"], "a", true)).toEqual(["a", "b"]);
    expect(withKey(["a", "b"], "a", false)).toEqual(["b"]);
    expect(withKey(["a", ""], "  ", true)).toEqual(["a"]);
  });
});

describe("secrets in words", () => {
  it("tells the user what to do when the keyring does not answer", () => {
    for (const e of [
      "vault: write failed: Couldn't access platform secure storage: the Secret Service did not answer within 25 s; unlock the keyring",
      "Couldn't access platform secure storage: no Secret Service answers on the session bus",
    ])
      expect(keyringAdvice(e)).toMatch(/^The desktop keyring did not answer.*Unlock the keyring/);
    expect(keyringAdvice("secret_set: key is empty")).toBeNull();
    expect(keyringAdvice("vault: write failed: Platform secure storage failure: cannot write /x: No space left on device")).toBeNull();
  });
  it("says when a secret was saved", () => {
    expect(savedWords("anthropic_api_key", new Date(2026, 0, 2, 9, 5))).toBe("Saved anthropic_api_key at 09:05. The value itself is not shown again.");
  });
});
