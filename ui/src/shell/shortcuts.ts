// Keyboard shortcuts of the shell. The editor handles its own keys (save,
// undo, search) while it has the focus; these work everywhere else too.
export type ShortcutAction =
  | "space.code"
  | "space.agents"
  | "space.review"
  | "space.terminals"
  | "space.brain"
  | "space.browser"
  | "space.team"
  | "space.settings"
  | "file.quickOpen"
  | "shortcuts.show"
  | "chat.toggle"
  | "project.open"
  | "mission.new"
  | "file.save"
  | "tab.close";

// Shortcuts the shell itself answers; the spaces listen for the rest
// ("file.save", "tab.close", "mission.new") through this window event.
export const SHORTCUT_EVENT = "vorn-shortcut";

// A shortcut whose view may not be on screen yet (its space is shown by the
// same key, and mounts a moment later) leaves a request: the view takes it
// when the event reaches it, or when it mounts.
let pending: ShortcutAction | null = null;

export function request(action: ShortcutAction): void {
  pending = action;
  window.dispatchEvent(new CustomEvent(SHORTCUT_EVENT, { detail: action }));
}

// True once for a request of `action` not taken yet.
export function takeRequest(action: ShortcutAction): boolean {
  if (pending !== action) return false;
  pending = null;
  return true;
}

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
  { keys: "Ctrl+4", action: "space.terminals", label: "Terminals" },
  { keys: "Ctrl+5", action: "space.brain", label: "Brain" },
  { keys: "Ctrl+6", action: "space.browser", label: "Browser" },
  { keys: "Ctrl+7", action: "space.team", label: "Team" },
  { keys: "Ctrl+,", action: "space.settings", label: "Settings" },
  { keys: "Ctrl+P", action: "file.quickOpen", label: "Go to file…" },
  { keys: "Ctrl+J", action: "chat.toggle", label: "Chat panel" },
  { keys: "Ctrl+O", action: "project.open", label: "Open folder…" },
  { keys: "Ctrl+Shift+M", action: "mission.new", label: "New mission" },
  { keys: "Ctrl+S", action: "file.save", label: "Save file" },
  { keys: "Ctrl+W", action: "tab.close", label: "Close tab" },
  { keys: "F1", action: "shortcuts.show", label: "Keyboard shortcuts" },
];

// The keys of `action` as shown to the user ("Ctrl+2"), or "".
export function keysOf(action: ShortcutAction): string {
  return SHORTCUTS.find((s) => s.action === action)?.keys ?? "";
}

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
