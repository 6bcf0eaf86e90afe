import { describe, expect, it } from "vitest";
import type { TokenPollResult } from "../api/client";
import { afterPoll, loginFromUser, timeLeft } from "./deviceFlow";

const poll = (p: Partial<TokenPollResult>): TokenPollResult => ({
  ok: false, accessToken: null, tokenType: null, scope: null, error: null, errorDescription: null, ...p,
});

describe("after a poll", () => {
  it.each([
    [poll({ ok: true, accessToken: "gho_1", tokenType: "bearer" }), 5, { kind: "done", token: "gho_1" }],
    [poll({ error: "authorization_pending" }), 5, { kind: "wait", intervalSecs: 5 }],
    [poll({ error: "slow_down" }), 5, { kind: "wait", intervalSecs: 10 }],
    [poll({ error: "expired_token" }), 5, { kind: "failed", message: "The code expired before it was entered. Start again." }],
    [poll({ error: "access_denied" }), 5, { kind: "failed", message: "The sign-in was refused on GitHub." }],
    [poll({ error: "incorrect_client_credentials", errorDescription: "The client_id is not valid." }), 5,
      { kind: "failed", message: "incorrect_client_credentials: The client_id is not valid." }],
    [poll({ ok: true }), 5, { kind: "failed", message: "GitHub answered without a token" }],
  ])("%o", (r, interval, want) => {
    expect(afterPoll(r, interval)).toEqual(want);
  });
});

describe("the login kept", () => {
  it("takes login, name and e-mail from /user", () => {
    expect(loginFromUser('{"login":"octo","name":"Octo Cat","email":null}', "t", 9)).toEqual({ token: "t", login: "octo", name: "Octo Cat", email: null, updatedAt: 9 });
  });
  it("refuses an answer without a login", () => {
    expect(() => loginFromUser("{}", "t", 0)).toThrow(/no login/);
    expect(() => loginFromUser("<html>", "t", 0)).toThrow(/not JSON/);
  });
  it("counts down the code's life", () => {
    expect(timeLeft(0, 900, 0)).toBe("15:00");
    expect(timeLeft(0, 900, 61_000)).toBe("13:59");
    expect(timeLeft(0, 10, 99_000)).toBe("0:00");
  });
});
