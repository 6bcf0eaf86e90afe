import { useEffect, useState } from "preact/hooks";
import { useStore } from "../../lib/store";
import { SHORTCUT_EVENT, takeRequest } from "../../shell/shortcuts";
import { activateProject, baseName, closeProject, shell } from "../../shell/state";
import { EditorPane } from "./EditorPane";
import { FileTree } from "./FileTree";
import { GitPanel } from "./GitPanel";
import { QuickOpen } from "./QuickOpen";
import { TestsPanel } from "./TestsPanel";

function ProjectsList() {
  const projects = useStore(shell, (s) => s.projects);
  return (
    <div class="projects-list">
      <div class="panel-header">
        <span>Projects</span>
      </div>
      {projects.map((p) => (
        <div class={`project-row${p.active ? " active" : ""}`} data-project={p.root} title={p.root}>
          <span class="project-row-name" onClick={() => !p.active && void activateProject(p.id)}>
            {baseName(p.root)}
          </span>
          <button class="btn btn-tiny" title="Close project" onClick={() => void closeProject(p.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

export default function CodeSpace() {
  const root = useStore(shell, (s) => s.active?.root ?? null);
  const [quickOpen, setQuickOpen] = useState(false);
  // Go to file (Ctrl+P), also when the key brought the space up.
  useEffect(() => {
    if (takeRequest("file.quickOpen")) setQuickOpen(true);
    const onShortcut = (e: Event) => {
      if ((e as CustomEvent).detail === "file.quickOpen" && takeRequest("file.quickOpen")) setQuickOpen(true);
    };
    window.addEventListener(SHORTCUT_EVENT, onShortcut);
    return () => window.removeEventListener(SHORTCUT_EVENT, onShortcut);
  }, []);
  if (!root) return null;
  return (
    <div class="code-space">
      <div class="code-left">
        <ProjectsList />
        <FileTree key={root} root={root} />
      </div>
      <div class="code-center">
        <EditorPane />
      </div>
      <div class="code-right">
        <GitPanel key={root} root={root} />
        <TestsPanel key={`tests-${root}`} root={root} />
      </div>
      {quickOpen && <QuickOpen root={root} onClose={() => setQuickOpen(false)} />}
    </div>
  );
}
