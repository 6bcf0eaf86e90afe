// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { chordOf, request, shortcutFor, SHORTCUTS, takeRequest, type KeyLike } from "./shortcuts";

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});

describe("shortcuts", () => {
  it.each([
    [key("1", { ctrlKey: true }), "space.code"],
    [key("2", { ctrlKey: true }), "space.agents"],
    [key("3", { metaKey: true }), "space.review"],
    [key("4", { ctrlKey: true }), "space.terminals"],
    [key("5", { ctrlKey: true }), "space.brain"],
    [key("6", { ctrlKey: true }), "space.browser"],
    [key("7", { ctrlKey: true }), "space.team"],
    [key(",", { ctrlKey: true }), "space.settings"],
    [key("p", { ctrlKey: true }), "file.quickOpen"],
    [key("F1"), "shortcuts.show"],
    [key("j", { ctrlKey: true }), "chat.toggle"],
    [key("o", { ctrlKey: true }), "project.open"],
    [key("M", { ctrlKey: true, shiftKey: true }), "mission.new"],
    [key("s", { ctrlKey: true }), "file.save"],
  ])("%o gives %s", (e, action) => {
    expect(shortcutFor(e)).toBe(action);
  });

  it("plain typing and near misses are no shortcut", () => {
    expect(shortcutFor(key("s"))).toBeNull();
    expect(shortcutFor(key("1"))).toBeNull();
    expect(shortcutFor(key("p"))).toBeNull();
    expect(shortcutFor(key("P", { ctrlKey: true, shiftKey: true }))).toBeNull();
    expect(shortcutFor(key("F1", { ctrlKey: true }))).toBeNull();
    expect(shortcutFor(key("m", { ctrlKey: true }))).toBeNull();
    expect(shortcutFor(key("s", { ctrlKey: true, altKey: true }))).toBeNull();
  });

  it("names chords in a fixed order", () => {
    expect(chordOf(key("x", { shiftKey: true, altKey: true, ctrlKey: true }))).toBe("Ctrl+Alt+Shift+X");
    expect(chordOf(key("Escape"))).toBe("Escape");
  });

  it("gives every space of the rail a key of its own", () => {
    const spaces = SHORTCUTS.filter((s) => s.action.startsWith("space."));
    expect(spaces.map((s) => s.action).sort()).toEqual(
      ["agents", "brain", "browser", "code", "review", "settings", "team", "terminals"].map((s) => `space.${s}`),
    );
    const chords = SHORTCUTS.map((s) => s.keys);
    expect(new Set(chords).size).toBe(chords.length);
  });

  it("a request is taken once, and only for its own action", () => {
    request("mission.new");
    expect(takeRequest("file.quickOpen")).toBe(false);
    expect(takeRequest("mission.new")).toBe(true);
    expect(takeRequest("mission.new")).toBe(false);
  });
});
