import { describe, expect, it } from "vitest";
import { chordOf, shortcutFor, type KeyLike } from "./shortcuts";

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
    expect(shortcutFor(key("m", { ctrlKey: true }))).toBeNull();
    expect(shortcutFor(key("s", { ctrlKey: true, altKey: true }))).toBeNull();
  });

  it("names chords in a fixed order", () => {
    expect(chordOf(key("x", { shiftKey: true, altKey: true, ctrlKey: true }))).toBe("Ctrl+Alt+Shift+X");
    expect(chordOf(key("Escape"))).toBe("Escape");
  });
});
