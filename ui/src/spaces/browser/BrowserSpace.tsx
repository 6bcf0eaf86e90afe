import { useState } from "preact/hooks";
import { api } from "../../api/client";
import { plainText, presentError } from "../../api/errors";
import { Store, useStore } from "../../lib/store";
import { reportError, setStatus, track } from "../../shell/state";
import { answerWords, isFillable, pageOf, recipeStepOf, snapshotRefs } from "./snapshot";

// The automation browser survives a switch of space.
const browser = new Store<{
  open: boolean;
  page: { title: string; url: string } | null;
  snapshot: string | null;
  screenshot: string | null;
  log: string[];
}>({ open: false, page: null, snapshot: null, screenshot: null, log: [] });

function logLine(line: string): void {
  browser.set((s) => ({ log: [...s.log.slice(-49), line] }));
}

async function step<T>(label: string, f: () => Promise<T>): Promise<T | undefined> {
  return track(label, async () => {
    const v = await f();
    logLine(`${label}: ${typeof v === "string" ? answerWords(v).slice(0, 200) : "done"}`);
    return v;
  });
}

function PlainBrowser() {
  const s = useStore(browser, (x) => x);
  const [url, setUrl] = useState("");
  const [fills, setFills] = useState<Record<string, string>>({});
  const refs = s.snapshot ? snapshotRefs(s.snapshot) : [];

  const snapshot = () => step("Snapshot", async () => {
    const text = await api.browserSnapshot();
    browser.set({ snapshot: text });
    return `${snapshotRefs(text).length} refs`;
  });
  const open = () => step("Open the browser", async () => {
    const r = await api.browserOpen(true);
    browser.set({ open: true, page: null, snapshot: null, screenshot: null });
    return r;
  });
  const navigate = () => step(`Go to ${url}`, async () => {
    const r = await api.browserNavigate(url.trim());
    browser.set({ page: pageOf(r), snapshot: null, screenshot: null });
    await snapshot();
    return r;
  });
  const close = () => step("Close the browser", async () => {
    const r = await api.browserClose();
    browser.set({ open: false, page: null, snapshot: null, screenshot: null });
    return r;
  });
  const click = (ref: string) => step(`Click ${ref}`, async () => {
    const r = await api.browserClick({ refId: ref });
    await snapshot();
    return r;
  });
  const fill = (ref: string) => step(`Fill ${ref}`, async () => {
    // The last snapshot marked its elements with their refs.
    const r = await api.browserFill(`[data-ref="${ref}"]`, fills[ref] ?? "");
    await snapshot();
    return r;
  });
  const screenshot = () => step("Page text", async () => {
    const r = await api.browserScreenshot(false);
    browser.set({ screenshot: r });
    return "taken";
  });

  let shot: { title?: string; url?: string; bodyText?: string } | null = null;
  try {
    shot = s.screenshot ? JSON.parse(s.screenshot) : null;
  } catch {
    shot = { bodyText: s.screenshot ?? "" };
  }

  return (
    <div class="browser-plain" data-open={String(s.open)}>
      <form class="inline-form" onSubmit={(e) => (e.preventDefault(), void navigate())}>
        {!s.open ? (
          <button class="btn btn-primary btn-small" type="button" data-action="browser-open" onClick={() => void open()}>
            Open browser
          </button>
        ) : (
          <button class="btn btn-small" type="button" data-action="browser-close" onClick={() => void close()}>
            Close
          </button>
        )}
        <input name="browser-url" class="grow" placeholder="https://…" value={url} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} disabled={!s.open} />
        <button class="btn btn-small" type="submit" data-action="browser-go" disabled={!s.open || !url.trim()}>
          Go
        </button>
        <button class="btn btn-small" type="button" data-action="browser-snapshot" disabled={!s.open} onClick={() => void snapshot()}>
          Snapshot
        </button>
        <button class="btn btn-small" type="button" data-action="browser-screenshot" disabled={!s.open} onClick={() => void screenshot()}
          title="The page's title, address and the start of its text: this browser gives no image of the page"
        >
          Page text
        </button>
      </form>
      {s.page && (
        <div class="muted small" data-testid="browser-page">
          {s.page.title} — {s.page.url}
        </div>
      )}
      <div class="browser-panes">
        <div class="browser-snapshot">
          <div class="panel-header">
            <span>Snapshot</span>
          </div>
          {s.snapshot === null ? <div class="muted small">No snapshot yet.</div> : <pre class="snapshot-text" data-testid="snapshot">{s.snapshot}</pre>}
        </div>
        <div class="browser-refs">
          <div class="panel-header">
            <span>Elements</span>
          </div>
          {refs.map((r) => (
            <div class="ref-row" data-ref={r.ref} data-role={r.role}>
              <span class="mono small">{r.ref}</span>
              <span>
                {r.role} {r.name && <em>“{r.name}”</em>}
              </span>
              {isFillable(r.role) ? (
                <>
                  <input class="ref-fill" value={fills[r.ref] ?? ""} onInput={(e) => setFills({ ...fills, [r.ref]: (e.target as HTMLInputElement).value })} />
                  <button class="btn btn-tiny" data-action="ref-fill" onClick={() => void fill(r.ref)}>
                    Fill
                  </button>
                </>
              ) : (
                <button class="btn btn-tiny" data-action="ref-click" onClick={() => void click(r.ref)}>
                  Click
                </button>
              )}
            </div>
          ))}
        </div>
      </div>
      {shot && (
        <div class="browser-shot" data-testid="browser-screenshot">
          <div class="panel-header">
            <span>Page text: {shot.title}</span>
          </div>
          <div class="shot-frame">
            <div class="muted small">{shot.url}</div>
            <pre>{shot.bodyText}</pre>
          </div>
        </div>
      )}
    </div>
  );
}

// Recipe sessions: a profile, then one step (JSON) at a time with its answer.
function Recipes() {
  const [session, setSession] = useState<string | null>(null);
  const [profile, setProfile] = useState("default");
  const [stepJson, setStepJson] = useState('{"kind":"navigate","url":"https://example.com"}');
  const [guards, setGuards] = useState("[]");
  const [answers, setAnswers] = useState<{ step: string; answer: string; ok: boolean }[]>([]);

  const open = async () => {
    const id = `recipe-${Date.now().toString(36)}`;
    const r = await track("Open a recipe session", () => api.recipeOpen(id, profile.trim() || "default", true));
    if (r !== undefined) {
      setSession(id);
      setAnswers([]);
      setStatus(r);
    }
  };
  const runStep = async () => {
    if (!session) return;
    try {
      JSON.parse(stepJson);
      JSON.parse(guards);
    } catch (e) {
      return reportError("Recipe step", `not JSON: ${presentError(e)}`);
    }
    try {
      const answer = await api.recipeStep(session, stepJson, guards);
      setAnswers((a) => [...a, { step: stepJson, answer, ok: true }]);
    } catch (e) {
      setAnswers((a) => [...a, { step: stepJson, answer: presentError(e), ok: false }]);
      reportError("Recipe step", e);
    }
  };
  const close = async () => {
    if (!session) return;
    await track("Close the recipe session", () => api.recipeClose(session));
    setSession(null);
  };
  return (
    <div class="browser-recipes">
      <div class="panel-header">
        <span>Recipe session</span>
      </div>
      {!session ? (
        <div class="inline-form">
          <input name="recipe-profile" placeholder="profile" value={profile} onInput={(e) => setProfile((e.target as HTMLInputElement).value)} />
          <button class="btn btn-small" data-action="recipe-open" onClick={() => void open()}>
            Start session
          </button>
        </div>
      ) : (
        <>
          <div class="muted small">Session {session}</div>
          <textarea name="recipe-step" rows={3} value={stepJson} onInput={(e) => setStepJson((e.target as HTMLTextAreaElement).value)} />
          <input name="recipe-guards" value={guards} onInput={(e) => setGuards((e.target as HTMLInputElement).value)} title="Guards (a JSON list)" />
          <div class="button-row">
            <button class="btn btn-small btn-primary" data-action="recipe-step" onClick={() => void runStep()}>
              Run step
            </button>
            <button class="btn btn-small" data-action="recipe-close" onClick={() => void close()}>
              End session
            </button>
          </div>
          <ol class="recipe-steps">
            {answers.map((a) => {
              const r = a.ok ? recipeStepOf(a.answer) : null;
              return (
                <li class="recipe-step" data-ok={String(r ? r.ok : a.ok)}>
                  <code>{a.step}</code>
                  {r ? (
                    <>
                      <div class={r.ok ? "small" : "small error-text"}>
                        {r.ok ? r.detail : r.guardTripped ? `Stopped by a guard: ${r.guardTripped}` : plainText(r.error ?? "")}
                      </div>
                      {r.screenshotBase64 && <img class="recipe-shot" alt="The page after this step" src={`data:image/png;base64,${r.screenshotBase64}`} />}
                    </>
                  ) : (
                    <pre class={a.ok ? "small" : "small error-text"}>{a.answer}</pre>
                  )}
                </li>
              );
            })}
          </ol>
        </>
      )}
    </div>
  );
}

export default function BrowserSpace() {
  const log = useStore(browser, (s) => s.log);
  return (
    <div class="browser-space scroll-page">
      <PlainBrowser />
      <Recipes />
      {log.length > 0 && (
        <details class="browser-log">
          <summary>Log</summary>
          <pre class="small">{log.join("\n")}</pre>
        </details>
      )}
    </div>
  );
}
