// Keyboard shortcuts of the shell. The editor handles its own keys (save,
// undo, search) while it has the focus; these work everywhere else too.
export type ShortcutAction =
  | "space.code"
  | "space.agents"
  | "space.review"
  | "chat.toggle"
  | "project.open"
  | "mission.new"
  | "file.save"
  | "tab.close";

// Shortcuts the shell itself answers; the spaces listen for the rest
// ("file.save", "tab.close", "mission.new") through this window event.
export const SHORTCUT_EVENT = "vorn-shortcut";

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export const SHORTCUTS: { keys: string; action: ShortcutAction; label: string }[] = [
  { keys: "Ctrl+1", action: "space.code", label: "Code" },
  { keys: "Ctrl+2", action: "space.agents", label: "Agents" },
  { keys: "Ctrl+3", action: "space.review", label: "Review" },
  { keys: "Ctrl+J", action: "chat.toggle", label: "Chat panel" },
  { keys: "Ctrl+O", action: "project.open", label: "Open folder…" },
  { keys: "Ctrl+Shift+M", action: "mission.new", label: "New mission" },
  { keys: "Ctrl+S", action: "file.save", label: "Save file" },
  { keys: "Ctrl+W", action: "tab.close", label: "Close tab" },
];

// "Ctrl+Shift+M" for an event, in the form of SHORTCUTS' keys.
export function chordOf(e: KeyLike): string {
  const parts: string[] = [];
  if (e.ctrlKey || e.metaKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  let key = e.key;
  if (key.length === 1) key = key.toUpperCase();
  parts.push(key);
  return parts.join("+");
}

export function shortcutFor(e: KeyLike): ShortcutAction | null {
  // Shift+1 gives "!" on most layouts: digits are read without Shift only.
  const chord = chordOf(e);
  const hit = SHORTCUTS.find((s) => s.keys === chord);
  return hit ? hit.action : null;
}
