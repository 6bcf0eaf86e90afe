import "./style.css";
import { h, render } from "preact";
import { api, events } from "./api/client";
import { presentError } from "./api/errors";
import { listen, ready } from "./bridge";
import { App } from "./shell/App";
import { refreshProjects, reportError, shell } from "./shell/state";
import { describeStartMode } from "./shell/startMode";
import { initMissions } from "./missions/missions";
import { restoreWorkspace } from "./shell/restore";

async function start(): Promise<void> {
  const [name, version] = await Promise.all([
    api.appName().catch(() => "Vorn"),
    api.appVersion().catch(() => ""),
  ]);
  shell.set({ appName: name, version });
  try {
    const mode = await api.startupRecoveryState();
    shell.set({ startMode: describeStartMode(mode), startState: mode.state });
  } catch (e) {
    shell.set({ startMode: `Start mode unavailable: ${presentError(e)}`, startState: "unknown" });
  }
  try {
    await refreshProjects();
  } catch (e) {
    reportError("Projects", e);
  }
  await initMissions();
  await restoreWorkspace();
  shell.set({ ready: true });
}

const root = document.getElementById("root");
if (root) {
  listen("app.startupStalled", () => {
    document.body.dataset.stalled = "true";
  });
  // Another road (a link, the agents' set_project) made a project active:
  // every view follows without a reload.
  events.projectChanged((root) => {
    if (shell.get().active?.root !== root) refreshProjects().catch((e) => reportError("Projects", e));
  });
  events.teamBrainNeedsPush(() => shell.set({ teamNeedsPush: true }));
  render(h(App, {}), root);
  ready();
  void start();
}
