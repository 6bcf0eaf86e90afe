// The Settings space's own actions: a secret is kept and listed with its
// masked hint only, then deleted; a local MCP server is started, answers a
// call shown in the page, and is stopped.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { click, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

// A line-based JSON-RPC server: answers every request with its method.
const SERVER = `process.stdin.setEncoding("utf8");
let buf = "";
process.stdin.on("data", (d) => {
  buf += d;
  let i;
  while ((i = buf.indexOf("\\n")) >= 0) {
    const line = buf.slice(0, i); buf = buf.slice(i + 1);
    if (!line.trim()) continue;
    const m = JSON.parse(line);
    process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id: m.id, result: { echoed: m.method, params: m.params ?? null } }) + "\\n");
  }
});`;

let studio;
let serverFile;
before(async () => {
  studio = await Studio.start({ name: "settings-actions" });
  serverFile = join(studio.work, "echo-server.js");
  writeFileSync(serverFile, SERVER);
});
after(async () => {
  await studio?.stop();
});

test("secrets and MCP servers from Settings", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await showSpace(s, "settings");

  await t.test("a secret is kept, shown masked, and deleted", async () => {
    await (await s.waitFor("input[name='secret-key']")).type("deploy_token");
    await (await s.find("input[name='secret-value']")).type("s3cr3t-value-9876");
    await click(s, "[data-action='secret-set']");
    const row = await s.waitFor("tr[data-secret='deploy_token'][data-present='true']");
    const shown = await row.text();
    assert.match(shown, /9876/);
    assert.doesNotMatch(await s.exec("return document.body.innerHTML"), /s3cr3t-value/);
    // The name is remembered for the next visit without a complaint.
    await studio.checkErrorToasts();
    await showSpace(s, "team");
    await showSpace(s, "settings");
    await s.waitFor("tr[data-secret='deploy_token'][data-present='true']");
    await studio.shot("01-secret");
    await click(s, "tr[data-secret='deploy_token'] [data-action='secret-delete']");
    await click(s, ".dialog .dialog-ok");
    await s.waitUntil(`return !document.querySelector("tr[data-secret='deploy_token']")`, { what: "the secret gone" });
  });

  await t.test("an MCP server starts, answers a call and stops", async () => {
    await (await s.find("input[name='mcp-id']")).type("echo");
    await (await s.find("input[name='mcp-args']")).type(serverFile);
    await click(s, "[data-action='mcp-add']");
    await s.waitFor(".mcp-server[data-mcp='echo'][data-running='true']");
    await click(s, ".mcp-server[data-mcp='echo'] [data-action='mcp-call']");
    const reply = await s.waitFor(".mcp-server[data-mcp='echo'] .mcp-reply");
    assert.deepEqual(JSON.parse(await reply.text()).result, { echoed: "tools/list", params: null });
    await studio.shot("02-mcp");
    await click(s, ".mcp-server[data-mcp='echo'] [data-action='mcp-stop']");
    await s.waitFor(".mcp-server[data-mcp='echo'][data-running='false']");
    await studio.checkErrorToasts();
  });
});
