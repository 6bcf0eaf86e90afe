// The device-code sign-in as the page drives it: after each poll, what to
// do next (RFC 8628 section 3.5, as GitHub answers it).
import type { TokenPollResult } from "../api/client";

export type PollNext =
  | { kind: "wait"; intervalSecs: number }
  | { kind: "done"; token: string }
  | { kind: "failed"; message: string };

export const DEFAULT_INTERVAL_SECS = 5;

export function afterPoll(r: TokenPollResult, intervalSecs: number): PollNext {
  if (r.ok && r.accessToken) return { kind: "done", token: r.accessToken };
  switch (r.error) {
    case "authorization_pending":
      return { kind: "wait", intervalSecs };
    case "slow_down":
      return { kind: "wait", intervalSecs: intervalSecs + 5 };
    case "expired_token":
      return { kind: "failed", message: "The code expired before it was entered. Start again." };
    case "access_denied":
      return { kind: "failed", message: "The sign-in was refused on GitHub." };
    default: {
      const text = [r.error, r.errorDescription].filter(Boolean).join(": ");
      return { kind: "failed", message: text || "GitHub answered without a token" };
    }
  }
}

// The login to keep from GitHub's /user answer (its body as text).
export function loginFromUser(body: string, token: string, now: number): { token: string; login: string; name: string | null; email: string | null; updatedAt: number } {
  let v: Record<string, unknown>;
  try {
    v = JSON.parse(body);
  } catch {
    throw new Error("GitHub's answer about the user is not JSON");
  }
  if (!v || typeof v.login !== "string" || !v.login) throw new Error("GitHub's answer about the user has no login");
  const str = (x: unknown) => (typeof x === "string" && x ? x : null);
  return { token, login: v.login, name: str(v.name), email: str(v.email), updatedAt: now };
}

// "12:05" left of a code valid for `expiresIn` seconds from `startMs`.
export function timeLeft(startMs: number, expiresIn: number, nowMs: number): string {
  const left = Math.max(0, Math.round(expiresIn - (nowMs - startMs) / 1000));
  return `${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}`;
}
