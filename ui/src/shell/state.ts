// The shell's state: the open projects and the active one, its branch, the
// space on show, the status line, progress and the messages to the user.
import { api, type ProjectEntry } from "../api/client";
import { presentError } from "../api/errors";
import { Store } from "../lib/store";

export type SpaceId = "code" | "agents" | "review" | "terminals" | "brain" | "browser" | "team" | "settings";

export interface Toast {
  id: number;
  kind: "error" | "info";
  text: string;
}

export interface ShellState {
  ready: boolean;
  appName: string;
  version: string;
  projects: ProjectEntry[];
  active: ProjectEntry | null;
  branch: string | null;
  space: SpaceId;
  chatOpen: boolean;
  status: string;
  // Counts the messages shown, so that a message shown again fades anew.
  statusSeq: number;
  busy: string[];
  toasts: Toast[];
  // The mission whose worktree the Review space shows.
  reviewMission: string | null;
  // What the crash guard made of this start ("Normal start"), and its state.
  startMode: string;
  startState: string;
  // The team brain got changes that are not pushed yet ("team-brain-needs-push",
  // which may come while another space shows); a successful push clears it.
  teamNeedsPush: boolean;
}

export const shell = new Store<ShellState>({
  ready: false,
  appName: "Vorn",
  version: "",
  projects: [],
  active: null,
  branch: null,
  space: "code",
  chatOpen: false,
  status: "Ready",
  statusSeq: 0,
  busy: [],
  toasts: [],
  reviewMission: null,
  startMode: "Checking start mode…",
  startState: "",
  teamNeedsPush: false,
});

let nextToast = 1;

export function toast(kind: Toast["kind"], text: string, ms = kind === "error" ? 12000 : 4000): void {
  const id = nextToast++;
  shell.set((s) => ({ toasts: [...s.toasts, { id, kind, text }] }));
  setTimeout(() => dismissToast(id), ms);
}

export function dismissToast(id: number): void {
  shell.set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}

// How long a message stays in the status line: it tells what just happened,
// and fades (the line's style) and goes once that is old news.
export const STATUS_SHOWN_MS = 10000;
let statusTimer: ReturnType<typeof setTimeout> | null = null;

// Shows a failed command to the user: "<what>: <the command's error>".
export function reportError(what: string, e: unknown): void {
  const text = `${what}: ${presentError(e)}`;
  setStatus(text);
  toast("error", text);
}

export function setStatus(text: string): void {
  shell.set((s) => ({ status: text, statusSeq: s.statusSeq + 1 }));
  if (statusTimer) clearTimeout(statusTimer);
  statusTimer = setTimeout(() => {
    statusTimer = null;
    shell.set({ status: "" });
  }, STATUS_SHOWN_MS);
}

// Runs `work` as long work: its label shows in the status line while it runs,
// and its failure reaches the user. Resolves with the work's value, or
// undefined when it failed.
export async function track<T>(label: string, work: () => Promise<T>): Promise<T | undefined> {
  shell.set((s) => ({ busy: [...s.busy, label] }));
  try {
    const v = await work();
    return v;
  } catch (e) {
    reportError(label, e);
    return undefined;
  } finally {
    shell.set((s) => {
      const i = s.busy.indexOf(label);
      const busy = i < 0 ? s.busy : [...s.busy.slice(0, i), ...s.busy.slice(i + 1)];
      return { busy };
    });
  }
}

export function showSpace(space: SpaceId): void {
  shell.set({ space });
}

// ---- projects

export async function refreshProjects(): Promise<void> {
  const list = await api.projectList();
  const active = list.find((p) => p.active) ?? null;
  shell.set({ projects: list, active });
  await refreshBranch();
}

export async function refreshBranch(): Promise<void> {
  const active = shell.get().active;
  if (!active) {
    shell.set({ branch: null });
    return;
  }
  try {
    shell.set({ branch: await api.gitCurrentBranch(active.root) });
  } catch {
    shell.set({ branch: null });
  }
}

export async function openProject(path: string): Promise<void> {
  await track(`Opening ${path}`, async () => {
    const entry = await api.projectRegister(path);
    await api.projectSetActive(entry.id);
    await refreshProjects();
    setStatus(`Opened ${entry.root}`);
    showSpace("code");
  });
}

export async function createProject(path: string): Promise<void> {
  await track(`Creating ${path}`, async () => {
    const entry = await api.projectCreate(path);
    await api.projectSetActive(entry.id);
    await refreshProjects();
    setStatus(entry.gitInitNote ? entry.gitInitNote : `Created ${entry.root}`);
    showSpace("code");
  });
}

export async function activateProject(id: string): Promise<void> {
  await track("Switching project", async () => {
    await api.projectSetActive(id);
    await refreshProjects();
  });
}

export async function closeProject(id: string): Promise<void> {
  await track("Closing project", async () => {
    await api.projectClose(id);
    await refreshProjects();
  });
}

export async function openFolderWithDialog(): Promise<void> {
  try {
    const path = await api.openFolderDialog("Open folder");
    if (path) await openProject(path);
  } catch (e) {
    reportError("Open folder", e);
  }
}

// The last path segment of a folder ("/a/b/repo" -> "repo").
export function baseName(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}
