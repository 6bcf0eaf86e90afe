import { useEffect, useRef, useState } from "preact/hooks";
import { api, type DeviceCodeResult, type GitHubTokenStore } from "../../api/client";
import { presentError } from "../../api/errors";
import { reportError, toast } from "../../shell/state";
import { afterPoll, DEFAULT_INTERVAL_SECS, loginFromUser, timeLeft } from "../../team/deviceFlow";

// The OAuth app of this build (a build setting); without it the user gives
// the client id of their own GitHub OAuth app.
const BUILD_CLIENT_ID: string = (import.meta.env.VITE_VORN_GITHUB_CLIENT_ID as string | undefined) ?? "";
const GITHUB_USER_URL = "https://api.github.com/user";

type Phase =
  | { kind: "idle" }
  | { kind: "asking" }
  | { kind: "code"; code: DeviceCodeResult; startMs: number }
  | { kind: "finishing" }
  | { kind: "failed"; message: string };

// GitHub sign-in by device code: the code with a copy button, polling until
// the user has entered it, then the login kept in the login store.
export function SignIn({ onSignedIn }: { onSignedIn: (login: GitHubTokenStore) => void }) {
  const [clientId, setClientId] = useState(BUILD_CLIENT_ID);
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [now, setNow] = useState(Date.now());
  const cancelled = useRef(false);

  useEffect(() => () => void (cancelled.current = true), []);
  useEffect(() => {
    if (phase.kind !== "code") return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [phase.kind]);

  const finish = async (token: string) => {
    setPhase({ kind: "finishing" });
    const user = await api.githubApiGet(GITHUB_USER_URL, token);
    if (!user.ok) throw new Error(user.error ?? `GitHub answered ${user.status} about the user`);
    const login = loginFromUser(user.body, token, Math.floor(Date.now() / 1000));
    await api.githubTokenWrite(login);
    toast("info", `Signed in as ${login.login}`);
    onSignedIn(login);
  };

  const poll = async (id: string, code: DeviceCodeResult, startMs: number) => {
    let interval = code.interval ?? DEFAULT_INTERVAL_SECS;
    for (;;) {
      await new Promise((r) => setTimeout(r, interval * 1000));
      if (cancelled.current) return;
      if (code.expiresIn && Date.now() - startMs > code.expiresIn * 1000)
        return setPhase({ kind: "failed", message: "The code expired before it was entered. Start again." });
      const r = await api.githubPollToken(id, code.deviceCode!);
      if (cancelled.current) return;
      const next = afterPoll(r, interval);
      if (next.kind === "wait") interval = next.intervalSecs;
      else if (next.kind === "failed") return setPhase({ kind: "failed", message: next.message });
      else return finish(next.token);
    }
  };

  const start = async () => {
    const id = clientId.trim();
    if (!id) return setPhase({ kind: "failed", message: "Give the client id of the GitHub OAuth app to sign in with." });
    cancelled.current = false;
    setPhase({ kind: "asking" });
    try {
      const code = await api.githubDeviceCode(id);
      if (!code.ok || !code.deviceCode || !code.userCode) return setPhase({ kind: "failed", message: code.error ?? "GitHub gave no code" });
      const startMs = Date.now();
      setPhase({ kind: "code", code, startMs });
      await poll(id, code, startMs);
    } catch (e) {
      setPhase({ kind: "failed", message: presentError(e) });
      reportError("Sign in", e);
    }
  };

  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      toast("info", "Code copied");
    } catch (e) {
      reportError("Copy", e);
    }
  };

  return (
    <div class="sign-in" data-testid="sign-in" data-phase={phase.kind}>
      <h2>Sign in with GitHub</h2>
      <p class="muted">Team brains and shared settings live in GitHub repositories of your organisation.</p>
      {!BUILD_CLIENT_ID && (
        <label class="field">
          <span>OAuth app client id</span>
          <input name="client-id" value={clientId} onInput={(e) => setClientId((e.target as HTMLInputElement).value)} />
        </label>
      )}
      {(phase.kind === "idle" || phase.kind === "failed") && (
        <button class="btn btn-primary" data-action="sign-in" onClick={() => void start()}>
          Sign in with GitHub
        </button>
      )}
      {phase.kind === "asking" && <div class="muted">Asking GitHub for a code…</div>}
      {phase.kind === "code" && (
        <div class="device-code">
          <p>
            Open <a href={phase.code.verificationUri ?? "#"} target="_blank" rel="noreferrer" data-testid="verification-uri">{phase.code.verificationUri}</a> and enter
            this code:
          </p>
          <div class="user-code-row">
            <code class="user-code" data-testid="user-code">
              {phase.code.userCode}
            </code>
            <button class="btn btn-small" data-action="copy-code" onClick={() => void copy(phase.code.userCode!)}>
              Copy
            </button>
          </div>
          <div class="muted small">
            <span class="spinner" /> Waiting for GitHub… {phase.code.expiresIn ? `(${timeLeft(phase.startMs, phase.code.expiresIn, now)} left)` : ""}
          </div>
          <button class="btn btn-small" data-action="cancel-sign-in" onClick={() => ((cancelled.current = true), setPhase({ kind: "idle" }))}>
            Cancel
          </button>
        </div>
      )}
      {phase.kind === "finishing" && <div class="muted">Reading your GitHub account…</div>}
      {phase.kind === "failed" && <div class="error-box" data-testid="sign-in-error">{phase.message}</div>}
    </div>
  );
}
