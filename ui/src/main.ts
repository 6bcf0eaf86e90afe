import "./style.css";
import { invoke, listen, ready } from "./bridge";

interface StartupRecoveryState {
  state: "clean" | "recovered" | "safe_mode";
  consecutive: number;
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
}

function describeStartMode(s: StartupRecoveryState): string {
  switch (s.state) {
    case "clean":
      return "Normal start";
    case "recovered":
      return `Recovered after an unclean exit (${s.consecutive} recent)`;
    case "safe_mode":
      return `Safe mode: background services are held back (${s.consecutive} unclean starts)`;
    default:
      return String((s as { state: unknown }).state);
  }
}

function errorText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e);
}

async function mount(root: HTMLElement): Promise<void> {
  const header = el("header", "app-header");
  const title = el("h1", "app-title", "Vorn");
  const version = el("span", "app-version", "");
  header.append(title, version);

  const status = el("section", "app-status");
  const mode = el("p", "start-mode", "Checking start mode…");
  mode.id = "start-mode";
  status.append(mode);

  // Later views (projects, files, missions, journal) mount here.
  const views = el("main", "app-views");
  views.id = "views";
  views.append(el("p", "app-empty", "No project is open."));

  root.replaceChildren(header, status, views);

  const [name, ver] = await Promise.all([
    invoke<string>("plugin:app|name").catch(() => "Vorn"),
    invoke<string>("plugin:app|version").catch(() => ""),
  ]);
  title.textContent = name;
  version.textContent = ver ? `v${ver}` : "";

  try {
    const s = await invoke<StartupRecoveryState>("get_startup_recovery_state");
    mode.textContent = describeStartMode(s);
    mode.dataset.state = s.state;
  } catch (e) {
    mode.textContent = `Start mode unavailable: ${errorText(e)}`;
    mode.dataset.state = "unknown";
  }
}

const root = document.getElementById("root");
if (root) {
  listen("app.startupStalled", () => {
    document.body.dataset.stalled = "true";
  });
  ready();
  void mount(root);
}
