// How missions and their journal read to a person: a step as the tool and
// its main argument, an event type as words, an elapsed time. Pure functions.
import type { AgentStepPayload } from "../api/client";
import { presentError } from "../api/errors";

// A field of a tool's input; `cut` when the text ended inside its value.
interface Field {
  value: unknown;
  cut: boolean;
}

// The fields at the start of a JSON object whose text may be cut short (the
// back end keeps only the first bytes of a tool's input). Complete values are
// parsed; a string that was cut keeps what arrived of it; anything after the
// cut is absent.
export function leadingFields(text: string): Map<string, Field> {
  const out = new Map<string, Field>();
  let i = 0;
  const ws = () => {
    while (i < text.length && /\s/.test(text[i])) i++;
  };
  // A JSON string starting at i; null when it is cut (with what arrived).
  const str = (): { value: string; cut: boolean } | null => {
    if (text[i] !== '"') return null;
    let j = i + 1;
    while (j < text.length) {
      if (text[j] === "\\") j += 2;
      else if (text[j] === '"') break;
      else j++;
    }
    if (j >= text.length) {
      const raw = text.slice(i + 1).replace(/\\(u[0-9a-fA-F]{0,3})?$/, "");
      i = text.length;
      try {
        return { value: JSON.parse(`"${raw}"`) as string, cut: true };
      } catch {
        return { value: raw, cut: true };
      }
    }
    const token = text.slice(i, j + 1);
    i = j + 1;
    try {
      return { value: JSON.parse(token) as string, cut: false };
    } catch {
      return null;
    }
  };
  ws();
  if (text[i] !== "{") return out;
  i++;
  for (;;) {
    ws();
    const key = str();
    if (!key || key.cut) return out;
    ws();
    if (text[i] !== ":") return out;
    i++;
    ws();
    if (text[i] === '"') {
      const v = str();
      if (!v) return out;
      out.set(key.value, v);
      if (v.cut) return out;
    } else {
      // A number, literal, array or object: up to the comma or brace that
      // ends it at this depth.
      const start = i;
      let depth = 0;
      while (i < text.length) {
        const c = text[i];
        if (c === '"') {
          if (!str()) return out;
          continue;
        }
        if (c === "{" || c === "[") depth++;
        else if (c === "}" || c === "]") {
          if (depth === 0) break;
          depth--;
        } else if (c === "," && depth === 0) break;
        i++;
      }
      if (i >= text.length) return out;
      try {
        out.set(key.value, { value: JSON.parse(text.slice(start, i)), cut: false });
      } catch {
        return out;
      }
    }
    ws();
    if (text[i] === ",") {
      i++;
      continue;
    }
    return out;
  }
}

// A path as the user knows it: relative to the mission's worktree when it
// lies inside it.
function shortPath(p: string, root: string | null): string {
  if (root) {
    const r = root.endsWith("/") ? root : `${root}/`;
    if (p.startsWith(r) && p.length > r.length) return p.slice(r.length);
  }
  return p;
}

function lineCount(s: string): number {
  if (!s) return 0;
  return s.replace(/\n$/, "").split("\n").length;
}

// One line of a text, with an ellipsis when more followed.
function oneLine(s: string, cut: boolean): string {
  const first = s.split("\n")[0];
  return first.length < s.replace(/\n+$/, "").length || cut ? `${first.trimEnd()}…` : first;
}

// A tool step as the tool and its main argument: "Read src/greet.py",
// "Bash: ls -la", "Edit src/util.js +3 −1". The input that follows the tool's
// name in the step's summary is read as far as it arrived.
export function toolStepWords(name: string, summary: string | null, root: string | null = null): string {
  let input = summary ?? "";
  if (input.startsWith(`${name} `)) input = input.slice(name.length + 1);
  else if (input === name) input = "";
  const f = leadingFields(input);
  const text = (k: string): Field | null => {
    const v = f.get(k);
    return v && typeof v.value === "string" && v.value ? v : null;
  };
  const path = (k: string) => {
    const v = text(k);
    return v ? shortPath(v.value as string, root) + (v.cut ? "…" : "") : null;
  };
  const file = path("file_path") ?? path("notebook_path") ?? path("path");
  switch (name) {
    case "Read":
      return file ? `Read ${file}` : "Read a file";
    case "Write": {
      const content = text("content");
      if (!file) return "Write a file";
      return content && !content.cut ? `Write ${file} +${lineCount(content.value as string)}` : `Write ${file}`;
    }
    case "Edit":
    case "MultiEdit":
    case "NotebookEdit": {
      if (!file) return "Edit a file";
      const added = f.get("new_string");
      const removed = f.get("old_string");
      const whole = (v: Field | undefined) => v !== undefined && !v.cut && typeof v.value === "string";
      if (name === "Edit" && whole(added) && whole(removed))
        return `Edit ${file} +${lineCount(added!.value as string)} −${lineCount(removed!.value as string)}`;
      return `Edit ${file}`;
    }
    case "Bash": {
      const c = text("command");
      return c ? `Bash: ${oneLine(c.value as string, c.cut)}` : "Bash";
    }
    case "Grep":
    case "Glob": {
      const p = text("pattern");
      if (!p) return name;
      const where = path("path");
      return `${name} ${oneLine(p.value as string, p.cut)}${where ? ` in ${where}` : ""}`;
    }
    case "WebFetch":
      return text("url") ? `Fetch ${oneLine(text("url")!.value as string, text("url")!.cut)}` : "Fetch a page";
    case "WebSearch":
      return text("query") ? `Search the web: ${oneLine(text("query")!.value as string, text("query")!.cut)}` : "Search the web";
    case "TodoWrite":
      return "Update the to-do list";
    case "Task": {
      const d = text("description");
      return d ? `Task: ${oneLine(d.value as string, d.cut)}` : "Task";
    }
  }
  if (file) return `${name} ${file}`;
  // Another tool: its name and its first text argument.
  for (const v of f.values()) {
    if (typeof v.value === "string" && v.value) return `${name}: ${oneLine(v.value, v.cut)}`;
  }
  return name;
}

// A step of a mission as a line of words.
export function stepWords(step: AgentStepPayload, root: string | null = null): string {
  if (step.kind === "tool") return toolStepWords(step.name ?? "tool", step.summary, root);
  return (step.text ?? step.summary ?? "").trim();
}

const EVENT_WORDS: Record<string, string> = {
  "mission.created": "Mission created",
  "mission.new": "Mission created",
  "mission.queued": "Queued",
  "mission.started": "Started",
  "mission.step": "Step",
  "tool.called": "Tool call",
  "spend.tokens": "Tokens and cost",
  "mission.review_requested": "Ready for review",
  "mission.completed": "Completed",
  "mission.approved": "Merged",
  "mission.failed": "Failed",
  "mission.cancelled": "Stopped",
  "mission.discarded": "Work discarded",
  "mission.reverted": "Merge reverted",
  "mission.paused": "Paused",
  "mission.resumed": "Resumed",
  "mission.intervened": "You stepped in",
  "mission.proof_attached": "Proof attached",
  "agent.scheduled_run": "Scheduled run",
  "agent.run_completed": "Scheduled run finished",
  "agent.run_failed": "Scheduled run failed",
  "agent.message": "Message",
  "frontend.error": "Interface error",
};

// The words of a journal event type; an unknown one reads as its own words
// ("build.finished" → "Build finished").
export function eventWords(type: string): string {
  const known = EVENT_WORDS[type];
  if (known) return known;
  const words = type.replace(/[._-]+/g, " ").trim();
  return words ? words[0].toUpperCase() + words.slice(1) : "Event";
}

// What an activity feed event says, from its payload's first characters
// (cut short by the journal): a step's words, a spend's figures, a mission's
// error. Empty when nothing in it reads as words.
export function eventDetail(type: string, preview: string, root: string | null = null): string {
  const f = leadingFields(preview);
  const s = (k: string) => {
    const v = f.get(k);
    return v && typeof v.value === "string" ? oneLine(v.value, v.cut) : "";
  };
  if (type === "tool.called" || type === "mission.step") {
    const kind = s("kind");
    const name = f.get("name");
    if (kind === "tool" && name && typeof name.value === "string" && !name.cut) {
      const summary = f.get("summary");
      const text = summary && typeof summary.value === "string" ? summary.value : null;
      return toolStepWords(name.value, text, root);
    }
    return s("text") || s("summary");
  }
  if (type === "agent.scheduled_run") return s("summary");
  if (type === "mission.cancelled") return "";
  if (f.has("error")) return s("error") && presentError(s("error"));
  if (!preview.trimStart().startsWith("{") && !preview.trimStart().startsWith("[")) return preview.trim();
  return "";
}

// An elapsed time: "42s", "3m 05s", "1h 02m".
export function elapsedWords(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${String(s % 60).padStart(2, "0")}s`;
  return `${Math.floor(m / 60)}h ${String(m % 60).padStart(2, "0")}m`;
}

// The word for a mission's status as the user sees it.
export function statusWords(status: string): string {
  switch (status) {
    case "review":
      return "ready for review";
    case "done":
      return "merged";
    case "cancelled":
      return "stopped";
    default:
      return status;
  }
}
