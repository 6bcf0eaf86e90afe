import { describe, expect, it } from "vitest";
import { agentFromJson, agentJson, agentProblem, cronProblem, describeSchedule, emptyAgent } from "./agentFile";

describe("cron schedules", () => {
  it.each(["* * * * *", "0 9 * * 1-5", "*/15 * * * *", "0,30 8-18 * * *", "5 4 1 1 0", "0 0 * * 7"])("%s is read", (e) => {
    expect(cronProblem(e)).toBeNull();
  });

  it.each([
    ["* * * *", "5 fields"],
    ["* * * * * *", "5 fields"],
    ["60 * * * *", "minute field allows 0 to 59"],
    ["* 24 * * *", "hour field allows 0 to 23"],
    ["* * 0 * *", "day of month field allows 1 to 31"],
    ["* * * 13 *", "month field allows 1 to 12"],
    ["5-1 * * * *", "minute field allows"],
    ["*/0 * * * *", "step of 0"],
    ["mon * * * *", "not understood"],
  ])("%s is refused (%s)", (e, why) => {
    expect(cronProblem(e)).toContain(why);
  });

  it("describes common forms", () => {
    const d = (cron: string, scheduled = true) => describeSchedule({ cron, scheduled });
    expect(d("30 7 * * *", false)).toBe("Not scheduled");
    expect(d("")).toBe("Not scheduled");
    expect(d("30 7 * * *")).toBe("Every day at 07:30 UTC");
    expect(d("5 * * * *")).toBe("Every hour at minute 5 (UTC)");
    expect(d("0 9 * * 1-5")).toBe("Cron 0 9 * * 1-5 (UTC)");
  });
});

describe("agent files", () => {
  it("reads what it can of any JSON value, the schedule under triggers", () => {
    expect(agentFromJson([1])).toBeNull();
    expect(agentFromJson("x")).toBeNull();
    const a = { id: "a", name: "Reviewer", triggers: { schedule: { enabled: true, cron: "0 9 * * *" } } };
    expect(agentFromJson(a)).toMatchObject({ id: "a", name: "Reviewer", modelTier: "sonnet", scheduled: true, cron: "0 9 * * *" });
    // Only enabled: true, and only the local mode, schedule the agent here.
    expect(agentFromJson({ ...a, triggers: { schedule: { enabled: "yes", cron: "* * * * *" } } })?.scheduled).toBe(false);
    expect(agentFromJson({ ...a, triggers: { schedule: { enabled: true, mode: "cloud", cron: "* * * * *" } } })?.scheduled).toBe(false);
  });

  it("keeps the file's other keys and writes the schedule where the scheduler reads it", () => {
    const def = { ...emptyAgent("id1"), name: " Nightly ", scheduled: true, cron: " 0 3 * * * " };
    const out = JSON.parse(agentJson(def, { custom: [1, 2], name: "Old", triggers: { other: 1, schedule: { note: "x" } } }));
    expect(out.custom).toEqual([1, 2]);
    expect(out.name).toBe("Nightly");
    expect(out.triggers).toEqual({ other: 1, schedule: { note: "x", enabled: true, mode: "local", cron: "0 3 * * *" } });
    expect(out).not.toHaveProperty("permissionMode");
  });

  it("refuses agents the back end or the scheduler would refuse", () => {
    expect(agentProblem({ ...emptyAgent("x"), name: "  " })).toContain("needs a name");
    expect(agentProblem({ ...emptyAgent("x"), name: "!!!" })).toContain("letter or digit");
    expect(agentProblem({ ...emptyAgent("x"), name: "Ok", scheduled: true, cron: "* *" })).toContain("5 fields");
    expect(agentProblem({ ...emptyAgent("x"), name: "Ok", scheduled: false, cron: "* *" })).toBeNull();
  });
});
