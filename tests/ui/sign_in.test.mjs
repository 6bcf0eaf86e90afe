// GitHub sign-in by device code against a stand-in of GitHub on loopback
// (under GitHub's own host names, in a network namespace): the code is shown
// with a copy button, the page polls until the user has entered it, then the
// login is kept and the Team space shows it, also after the space is left
// and opened again; signed in, the organisation and the active team are kept.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { enterNamespace, httpsServer, bodyOf } from "./support/netns.mjs";
import { Studio } from "./support/studio.mjs";
import { click, showSpace } from "./support/ui.mjs";
import { PATIENCE_MS } from "./support/webdriver.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

const creds = enterNamespace(["github.com", "api.github.com"]);

const seen = [];
let entered = false;
let studio;
let server;
before(async () => {
  server = await httpsServer(creds, async (req, res) => {
    const body = await bodyOf(req);
    seen.push({ method: req.method, host: req.headers.host, url: req.url, body, auth: req.headers.authorization ?? null });
    const json = (status, v) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(v));
    };
    if (req.headers.host === "github.com" && req.url === "/login/device/code")
      return json(200, { device_code: "dc-4711", user_code: "WDJB-MJHT", verification_uri: "https://github.com/login/device", expires_in: 900, interval: 1 });
    if (req.headers.host === "github.com" && req.url === "/login/oauth/access_token")
      return json(200, entered ? { access_token: "gho_windowtest", token_type: "bearer", scope: "" } : { error: "authorization_pending", error_description: "not yet" });
    if (req.headers.host === "api.github.com" && req.url === "/user") {
      if (req.headers.authorization !== "token gho_windowtest") return json(401, { message: "Bad credentials" });
      return json(200, { login: "octo-tester", name: "Octo Tester", email: null });
    }
    json(404, { message: "Not Found" });
  });
  studio = await Studio.start({ name: "sign-in" });
});
after(async () => {
  await studio?.stop();
  await new Promise((r) => server?.close(r));
});

test("sign in to GitHub with the device code", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await showSpace(s, "team");

  await t.test("the code is shown while the page waits", async () => {
    const id = await s.waitFor("input[name='client-id']");
    await id.type("Iv1.windowtest");
    await click(s, "[data-action='sign-in']");
    const code = await s.waitFor("[data-testid='user-code']");
    assert.equal(await code.text(), "WDJB-MJHT");
    assert.equal(await (await s.find("[data-testid='verification-uri']")).text(), "https://github.com/login/device");
    await s.waitFor("[data-action='copy-code']");
    // The page polls with the device code and the client id, and keeps
    // waiting while GitHub says the code was not entered yet.
    const deadline = Date.now() + PATIENCE_MS;
    while (seen.filter((r) => r.url === "/login/oauth/access_token").length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    const polls = seen.filter((r) => r.url === "/login/oauth/access_token");
    assert.ok(polls.length >= 2, `polls: ${polls.length}`);
    assert.equal(polls[0].body, "client_id=Iv1.windowtest&device_code=dc-4711&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
    assert.equal(await (await s.find("[data-testid='sign-in']")).attr("data-phase"), "code");
    await studio.shot("01-device-code");
  });

  await t.test("once the code is entered the login is kept and shown", async () => {
    entered = true;
    const who = await s.waitFor("[data-testid='signed-in']");
    assert.equal(await who.attr("data-login"), "octo-tester");
    assert.match(await who.text(), /Signed in as octo-tester \(Octo Tester\)/);
    assert.ok(seen.some((r) => r.host === "api.github.com" && r.url === "/user" && r.auth === "token gho_windowtest"));
    await studio.shot("02-signed-in");
  });

  await t.test("the login store keeps it", async () => {
    await showSpace(s, "settings");
    await showSpace(s, "team");
    const who = await s.waitFor("[data-testid='signed-in']");
    assert.equal(await who.attr("data-login"), "octo-tester");
    // The token itself is nowhere on the page.
    assert.doesNotMatch(await s.exec("return document.body.innerHTML"), /gho_windowtest/);
    await studio.checkErrorToasts();
  });

  await t.test("the organisation and the active team are kept", async () => {
    await (await s.waitFor("input[name='org-orgSlug']")).type("acme");
    await (await s.find("input[name='org-orgId']")).type("org-1");
    await (await s.find("input[name='org-userId']")).type("user-7");
    await click(s, "[data-action='org-save']");
    await s.waitFor(".toast", { text: "Organisation saved" });
    const active = await s.find("textarea[name='active-team']");
    await active.type('{"team":"platform"}');
    await click(s, "[data-action='active-save']");
    // Read back from the team files when the space opens again.
    await showSpace(s, "settings");
    await showSpace(s, "team");
    await s.waitUntil(`const t = document.querySelector("textarea[name='active-team']"); return t && t.value.includes('"platform"')`, {
      what: "the active team read back",
    });
    await click(s, "[data-action='active-clear']");
    await s.waitFor("[data-section='active-team'] .muted", { text: "No team is active." });
    await studio.shot("03-team");
    await studio.checkErrorToasts();
  });
});
