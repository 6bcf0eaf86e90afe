import { describe, expect, it } from "vitest";
import { keyWords, runnerWords, teamsHealthWords } from "./statusWords";

describe("runnerWords", () => {
  it.each([
    [{ enabled: false, running: false }, ["The runner daemon is turned off on this machine (it starts only when VORN_RUNNER=1 is set)."]],
    [{ enabled: true, running: false }, ["The runner daemon is not running."]],
    [{ enabled: true, port: 4711, running: false }, ["The runner daemon is not running; it last used port 4711."]],
    [
      { enabled: true, health: { missions: 1, pid: 321, port: 4711, uptime: 185 }, port: 4711, running: true },
      ["The runner daemon is running on port 4711.", "Process 321.", "Up for 3m 05s.", "It holds 1 mission."],
    ],
    [null, []],
  ])("%j", (status, lines) => expect(runnerWords(status)).toEqual(lines));
});

describe("teamsHealthWords", () => {
  it("reads the server's health answer as sentences", () => {
    const answer = JSON.stringify({ status: "ok", service: "vorn-teams", authMode: "github", jwtSecret: false, dataDir: "/d" });
    expect(teamsHealthWords(answer)).toEqual({
      up: true,
      lines: ["The teams server is up.", "Service: vorn-teams.", "Sign-in mode: github.", "Its token signing secret is not set.", "It keeps its data in /d."],
    });
  });
  it("says what it cannot read as words", () => {
    expect(teamsHealthWords(JSON.stringify({ status: "degraded", queue_depth: 3 }))).toEqual({
      up: false,
      lines: ["The teams server reports: degraded.", "Queue depth: 3."],
    });
    expect(teamsHealthWords("OK\n")).toEqual({ up: null, lines: ["OK"] });
    expect(teamsHealthWords("[1,2]")).toEqual({ up: null, lines: ["The teams server answered: 1, 2."] });
    expect(teamsHealthWords("").lines).toEqual(["The teams server answered with nothing."]);
  });
  it("turns keys into words", () => {
    expect(keyWords("authMode")).toBe("auth mode");
    expect(keyWords("data_dir")).toBe("data dir");
  });
});
