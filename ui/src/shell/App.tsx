import { useEffect, useRef } from "preact/hooks";
import { Store, useStore } from "../lib/store";
import { DialogHost } from "./dialogs";
import { lazy } from "./Lazy";
import { keysOf, request, SHORTCUT_EVENT, shortcutFor, SHORTCUTS, type ShortcutAction } from "./shortcuts";
import {
  activateProject,
  baseName,
  closeProject,
  openFolderWithDialog,
  shell,
  showSpace,
  type SpaceId,
} from "./state";
import { missions } from "../missions/missions";

const EmptyState = lazy(() => import("./EmptyState"));
const CodeSpace = lazy(() => import("../spaces/code/CodeSpace"));
const AgentsSpace = lazy(() => import("../spaces/agents/AgentsSpace"));
const ReviewSpace = lazy(() => import("../spaces/review/ReviewSpace"));
const ChatPanel = lazy(() => import("../chat/ChatPanel"));
const TerminalsSpace = lazy(() => import("../spaces/terminals/TerminalsSpace"));
const BrainSpace = lazy(() => import("../spaces/brain/BrainSpace"));
const BrowserSpace = lazy(() => import("../spaces/browser/BrowserSpace"));
const TeamSpace = lazy(() => import("../spaces/team/TeamSpace"));
const SettingsSpace = lazy(() => import("../spaces/settings/SettingsSpace"));

const SPACES: { id: SpaceId; label: string; icon: string }[] = [
  { id: "code", label: "Code", icon: "</>" },
  { id: "agents", label: "Agents", icon: "◎" },
  { id: "review", label: "Review", icon: "±" },
  { id: "terminals", label: "Terminals", icon: ">_" },
  { id: "brain", label: "Brain", icon: "✱" },
  { id: "browser", label: "Browser", icon: "◫" },
  { id: "team", label: "Team", icon: "⚑" },
];

// Spaces that work without an open project.
const WITHOUT_PROJECT = new Set<SpaceId>(["brain", "browser", "team", "settings"]);

function SpaceView({ space }: { space: SpaceId }) {
  switch (space) {
    case "code":
      return <CodeSpace />;
    case "agents":
      return <AgentsSpace />;
    case "review":
      return <ReviewSpace />;
    case "terminals":
      return <TerminalsSpace />;
    case "brain":
      return <BrainSpace />;
    case "browser":
      return <BrowserSpace />;
    case "team":
      return <TeamSpace />;
    case "settings":
      return <SettingsSpace />;
  }
}


// The shortcut list is open (F1).
const help = new Store<{ open: boolean }>({ open: false });

function onKey(e: KeyboardEvent): void {
  const action = shortcutFor(e);
  if (!action) return;
  if (action.startsWith("space.")) {
    showSpace(action.slice("space.".length) as SpaceId);
    e.preventDefault();
    return;
  }
  switch (action) {
    case "chat.toggle":
      shell.set((s) => ({ chatOpen: !s.chatOpen }));
      break;
    case "project.open":
      void openFolderWithDialog();
      break;
    case "shortcuts.show":
      help.set((h) => ({ open: !h.open }));
      break;
    case "mission.new":
      // The task box of the form, from any space.
      showSpace("agents");
      request(action);
      break;
    case "file.quickOpen":
      if (!shell.get().active) return;
      showSpace("code");
      request(action);
      break;
    default:
      window.dispatchEvent(new CustomEvent(SHORTCUT_EVENT, { detail: action }));
      return;
  }
  e.preventDefault();
}

// Every shortcut with what it does; Escape, F1 or the button closes it.
function ShortcutList() {
  const open = useStore(help, (h) => h.open);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    box.current?.focus();
    return () => before?.focus?.();
  }, [open]);
  if (!open) return null;
  const close = () => help.set({ open: false });
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && close()}>
      <div
        class="dialog shortcut-list"
        role="dialog"
        aria-label="Keyboard shortcuts"
        tabIndex={-1}
        ref={box}
        data-testid="shortcut-list"
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            close();
          }
        }}
      >
        <div class="dialog-title">Keyboard shortcuts</div>
        <table class="shortcut-table">
          <tbody>
            {SHORTCUTS.map((k) => (
              <tr data-action={k.action}>
                <td>{k.label}</td>
                <td>
                  <kbd>{k.keys}</kbd>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <div class="dialog-buttons">
          <button class="btn" data-action="close-shortcuts" onClick={close}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

function ProjectSwitcher() {
  const projects = useStore(shell, (s) => s.projects);
  const active = useStore(shell, (s) => s.active);
  if (!active) return null;
  return (
    <select
      class="project-switcher"
      title="Projects"
      value={active.id}
      onChange={(e) => void activateProject((e.target as HTMLSelectElement).value)}
    >
      {projects.map((p) => (
        <option value={p.id}>{baseName(p.root)}</option>
      ))}
    </select>
  );
}

export function App() {
  const s = useStore(shell, (st) => st);
  const running = useStore(missions, (m) => Object.values(m.byId).filter((x) => x.status === "running").length);
  useEffect(() => {
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  const hasProject = s.active !== null;
  const shown = hasProject || WITHOUT_PROJECT.has(s.space);
  return (
    <div id="app" data-ready={String(s.ready)} data-space={s.space} class={s.chatOpen ? "with-chat" : ""}>
      <nav class="rail" aria-label="Spaces">
        <div class="rail-logo" title={`${s.appName} ${s.version}`}>
          V
        </div>
        {SPACES.map((sp) => (
          <button
            class={s.space === sp.id ? "rail-button active" : "rail-button"}
            data-space={sp.id}
            title={`${sp.label} (${keysOf(`space.${sp.id}` as ShortcutAction)})`}
            onClick={() => showSpace(sp.id)}
          >
            <span class="rail-icon">{sp.icon}</span>
            <span class="rail-label">{sp.label}</span>
          </button>
        ))}
        <div class="rail-spacer" />
        <button
          class={s.space === "settings" ? "rail-button active" : "rail-button"}
          data-space="settings"
          title={`Settings (${keysOf("space.settings")})`}
          onClick={() => showSpace("settings")}
        >
          <span class="rail-icon">⚙</span>
          <span class="rail-label">Settings</span>
        </button>
        <button
          class={s.chatOpen ? "rail-button active" : "rail-button"}
          data-action="toggle-chat"
          title="Chat (Ctrl+J)"
          onClick={() => shell.set({ chatOpen: !s.chatOpen })}
        >
          <span class="rail-icon">✉</span>
          <span class="rail-label">Chat</span>
        </button>
      </nav>
      <div class="main">
        <header class="topbar">
          <span class="app-title">{s.appName}</span>
          {s.active ? (
            <>
              <span class="project-name" data-testid="project-name">
                {baseName(s.active.root)}
              </span>
              {s.branch && (
                <span class="branch" data-testid="branch" title={s.branch}>
                  ⎇ {s.branch}
                </span>
              )}
              <ProjectSwitcher />
              <button class="btn btn-small" onClick={() => void openFolderWithDialog()} title="Open folder… (Ctrl+O)">
                Open…
              </button>
              <button class="btn btn-small" onClick={() => s.active && void closeProject(s.active.id)}>
                Close project
              </button>
            </>
          ) : (
            <span class="muted">No project</span>
          )}
        </header>
        <div class="workarea">
          <section class="space" data-space-view={shown ? s.space : "empty"}>
            {!shown ? <EmptyState /> : <SpaceView space={s.space} />}
          </section>
          {s.chatOpen && (
            <aside class="chat-aside">
              <ChatPanel />
            </aside>
          )}
        </div>
        <footer class="statusline">
          {/* Keyed by the message: each one fades from its start. */}
          <span
            key={s.busy.length ? "busy" : `status-${s.statusSeq}`}
            class={s.busy.length || s.status === "Ready" ? "status-text" : "status-text status-message"}
            data-testid="status"
          >
            {s.busy.length ? `${s.busy[s.busy.length - 1]}…` : s.status}
          </span>
          {s.busy.length > 0 && <span class="spinner" aria-label="working" />}
          <span class="status-right">
            {running > 0 && <span data-testid="running-missions">{running} running</span>}
            <span id="start-mode" class="muted" data-state={s.startState || undefined}>
              {s.startMode}
            </span>
            <span class="muted">{s.version ? `v${s.version}` : ""}</span>
          </span>
        </footer>
      </div>
      <div class="toasts" aria-live="polite">
        {s.toasts.map((t) => (
          // Messages never stand in the way of a click: they let it through
          // and go by themselves.
          <div class={`toast toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
            {t.text}
          </div>
        ))}
      </div>
      <ShortcutList />
      <DialogHost />
    </div>
  );
}
