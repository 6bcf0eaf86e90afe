import { askText } from "./dialogs";
import { createProject, openFolderWithDialog, openProject, shell } from "./state";
import { useStore } from "../lib/store";

// What the window shows while no project is open.
export default function EmptyState() {
  const projects = useStore(shell, (s) => s.projects);
  const newProject = async () => {
    const path = await askText("New project: the folder to create (a git repository is made in it)", "", "Create");
    if (path) await createProject(path);
  };
  const openPath = async () => {
    const path = await askText("Open folder: the path of a folder", "", "Open");
    if (path) await openProject(path);
  };
  return (
    <div class="empty-state" data-testid="empty-state">
      <h1>No project is open</h1>
      <p class="muted">Open a folder with a git repository, or create a new project.</p>
      <div class="empty-actions">
        <button class="btn btn-primary" data-action="open-folder" onClick={() => void openFolderWithDialog()}>
          Open folder…
        </button>
        <button class="btn" data-action="new-project" onClick={() => void newProject()}>
          New project…
        </button>
        <button class="btn btn-link" data-action="open-path" onClick={() => void openPath()}>
          Type a path…
        </button>
      </div>
      {projects.length > 0 && (
        <div class="empty-recent">
          <div class="muted">Registered projects</div>
          {projects.map((p) => (
            <button class="btn btn-link" onClick={() => void openProject(p.root)}>
              {p.root}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
