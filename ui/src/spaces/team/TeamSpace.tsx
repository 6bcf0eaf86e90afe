import { useEffect, useState } from "preact/hooks";
import { api, type GitHubTokenStore, type OrgContext, type TeamRepoSyncResult } from "../../api/client";
import { presentError } from "../../api/errors";
import { confirmAction } from "../../shell/dialogs";
import { pageDoc } from "../../shell/pageDocs";
import { reportError, shell, toast, track } from "../../shell/state";
import { useStore } from "../../lib/store";
import { SignIn } from "./SignIn";
import { teamsHealthWords } from "../../lib/statusWords";

const SYNC_DOC = "team.sync";

function Health({ token }: { token: string }) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const check = async () => {
    try {
      setText(await api.teamsHealth(token));
      setError(null);
    } catch (e) {
      setText(null);
      setError(presentError(e));
    }
  };
  useEffect(() => void check(), [token]);
  const health = text === null ? null : teamsHealthWords(text);
  return (
    <section class="settings-section" data-section="team-health">
      <h2>Teams server</h2>
      {health && (
        <div class="small status-words" data-testid="teams-health" data-up={health.up === null ? "" : String(health.up)}>
          {health.lines.map((line) => (
            <div>{line}</div>
          ))}
        </div>
      )}
      {error && <div class="error-box" data-testid="teams-health-error">{error}</div>}
      <button class="btn btn-small" data-action="teams-health" onClick={() => void check()}>
        Check again
      </button>
    </section>
  );
}

function OrgContextForm() {
  const [ctx, setCtx] = useState<OrgContext>({ userId: "", orgId: "", orgSlug: "", isOrgAdmin: false, teams: [], depts: [] });
  const save = () => track("Saving the organisation", () => api.teamsResync(ctx).then(() => toast("info", "Organisation saved")));
  const field = (k: "userId" | "orgId" | "orgSlug", label: string) => (
    <label class="field">
      <span>{label}</span>
      <input name={`org-${k}`} value={ctx[k]} onInput={(e) => setCtx({ ...ctx, [k]: (e.target as HTMLInputElement).value })} />
    </label>
  );
  return (
    <section class="settings-section" data-section="org">
      <h2>Organisation</h2>
      <div class="form-grid">
        {field("orgSlug", "Organisation")}
        {field("orgId", "Organisation id")}
        {field("userId", "Your user id")}
        <label class="check-row">
          <input type="checkbox" checked={ctx.isOrgAdmin} onChange={(e) => setCtx({ ...ctx, isOrgAdmin: (e.target as HTMLInputElement).checked })} /> Administrator
        </label>
      </div>
      <button class="btn btn-small" data-action="org-save" onClick={() => void save()}>
        Save
      </button>
    </section>
  );
}

function ActiveConfig() {
  const [text, setText] = useState<string>("");
  const [stored, setStored] = useState<string | null | undefined>(undefined);
  const load = async () => {
    try {
      const v = await api.teamsActiveConfigRead();
      setStored(v);
      setText(v ?? "");
    } catch (e) {
      reportError("Active team", e);
    }
  };
  useEffect(() => void load(), []);
  const save = async () => {
    try {
      JSON.parse(text);
    } catch (e) {
      return reportError("Active team", `not JSON: ${presentError(e)}`);
    }
    await track("Saving the active team", async () => (await api.teamsActiveConfigWrite(text), await load()));
  };
  return (
    <section class="settings-section" data-section="active-team">
      <h2>Active team</h2>
      {stored === null && <div class="muted small">No team is active.</div>}
      <textarea name="active-team" rows={4} value={text} placeholder='{"team":"…"}' onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      <div class="button-row">
        <button class="btn btn-small" data-action="active-save" onClick={() => void save()}>
          Save
        </button>
        <button class="btn btn-small" data-action="active-clear" disabled={!stored} onClick={() => void track("Clearing the active team", async () => (await api.teamsActiveConfigClear(), await load()))}>
          Clear
        </button>
      </div>
    </section>
  );
}

function BrainSync({ login }: { login: GitHubTokenStore }) {
  const [repoUrl, setRepoUrl] = useState("");
  const [localDir, setLocalDir] = useState("");
  const [message, setMessage] = useState("Update the team brain");
  const [result, setResult] = useState<TeamRepoSyncResult | null>(null);
  const needsPush = useStore(shell, (s) => s.teamNeedsPush);
  useEffect(() => {
    pageDoc.load(SYNC_DOC).then(
      (v) => {
        if (v && typeof v === "object") {
          const o = v as Record<string, unknown>;
          if (typeof o.repoUrl === "string") setRepoUrl(o.repoUrl);
          if (typeof o.localDir === "string") setLocalDir(o.localDir);
        }
      },
      () => {},
    );
  }, []);
  const remember = () => pageDoc.save(SYNC_DOC, { repoUrl, localDir }).catch((e) => reportError("Remember the team repository", e));
  const run = async (what: "pull" | "push") => {
    if (!repoUrl.trim() || !localDir.trim()) return reportError("Team brain", "give the repository and the local folder");
    void remember();
    const r = await track(what === "pull" ? "Pulling the team brain" : "Pushing the team brain", () =>
      what === "pull"
        ? api.teamsPullRepo(repoUrl.trim(), localDir.trim(), login.token)
        : api.teamsPushRepo(repoUrl.trim(), localDir.trim(), login.token, login.name ?? login.login, login.email ?? `${login.login}@users.noreply.github.com`, message),
    );
    if (r) {
      setResult(r);
      if (what === "push" && r.ok) shell.set({ teamNeedsPush: false });
      if (!r.ok) reportError(`Team brain ${what}`, r.message);
    }
  };
  return (
    <section class="settings-section" data-section="team-sync">
      <h2>Team brain</h2>
      {needsPush && <div class="info-box" data-testid="needs-push">The team brain has changes that are not pushed yet.</div>}
      <div class="form-grid">
        <label class="field">
          <span>Repository (https)</span>
          <input name="team-repo" value={repoUrl} onInput={(e) => setRepoUrl((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span>Local folder</span>
          <input name="team-dir" value={localDir} onInput={(e) => setLocalDir((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span>Commit message</span>
          <input name="team-message" value={message} onInput={(e) => setMessage((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <div class="button-row">
        <button class="btn btn-small" data-action="team-pull" onClick={() => void run("pull")}>
          Pull
        </button>
        <button class="btn btn-small" data-action="team-push" onClick={() => void run("push")}>
          Push
        </button>
      </div>
      {result && (
        <div class={result.ok ? "info-box" : "error-box"} data-testid="sync-result" data-ok={String(result.ok)} data-action={result.action}>
          {result.action}: {result.message}
        </div>
      )}
    </section>
  );
}

export default function TeamSpace() {
  const [login, setLogin] = useState<GitHubTokenStore | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api.githubTokenRead().then(setLogin, (e) => {
      setLogin(null);
      setError(presentError(e));
    });
  }, []);
  const signOut = async () => {
    if (!(await confirmAction("Sign out of GitHub? The stored login is removed from this computer.", "Sign out"))) return;
    await track("Signing out", async () => (await api.githubTokenClear(), setLogin(null)));
  };
  if (login === undefined) return <div class="loading">Loading…</div>;
  return (
    <div class="team-space scroll-page">
      {error && <div class="error-box">The stored login could not be read: {error}</div>}
      {!login ? (
        <SignIn onSignedIn={setLogin} />
      ) : (
        <>
          <section class="settings-section" data-section="account">
            <h2>GitHub</h2>
            <div class="row-line" data-testid="signed-in" data-login={login.login}>
              <span>
                Signed in as <strong>{login.login}</strong>
                {login.name ? ` (${login.name})` : ""}
              </span>
              <button class="btn btn-small" data-action="sign-out" onClick={() => void signOut()}>
                Sign out
              </button>
            </div>
          </section>
          <OrgContextForm />
          <ActiveConfig />
          <BrainSync login={login} />
          <Health token={login.token} />
        </>
      )}
    </div>
  );
}
