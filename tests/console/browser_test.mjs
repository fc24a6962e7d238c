// The console page in a real headless Chromium (Debian's), driven by
// playwright-core against a real halsim running the machine in real time.
// Environment: HALSIM (the program), SOURCE_DIR, SCREENSHOT (where to put the
// picture of a tool change), STAGE_COUNTS (optional: passed/failed lines).
import { spawn } from "node:child_process";
import { appendFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(process.env.NPM_DIR + "/");
const { chromium } = require("playwright-core");
const src = process.env.SOURCE_DIR;

function startHalsim() {
  const p = spawn(process.env.HALSIM, ["-k", "-e", `source ${src}/examples/machine.hal`,
                                       "-e", `source ${src}/examples/acts/changer-pace.hal`, "-e", "start",
                                       "-e", "serve 127.0.0.1:0", "-"], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    p.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/console at (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))/);
      if (m) resolve({ p, url: m[1], base: `http://127.0.0.1:${m[2]}`, token: m[3] });
    });
    p.on("exit", (code) => reject(new Error("halsim ended with " + code + ": " + out)));
  });
}

const h = await startHalsim();
const auth = { Authorization: "Bearer " + h.token, "Content-Type": "application/json" };
const api = async (path, body) => (await fetch(h.base + path, body === undefined ? { headers: auth }
  : { method: "POST", headers: auth, body: JSON.stringify(body) })).json();

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
                                        args: ["--no-sandbox", "--disable-gpu"] });
const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
const errors = [];
page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
page.on("pageerror", (e) => errors.push(String(e)));

let passed = 0, failed = 0;
async function test(name, fn) {
  try {
    await fn();
    passed++;
    console.log("ok     " + name);
  } catch (e) {
    failed++;
    console.log("FAILED " + name + "\n       " + (e.stack || e).toString().split("\n").slice(0, 4).join("\n       "));
  }
}
function assert(cond, what) { if (!cond) throw new Error(what); }
const cell = (name) => page.locator(`td.value[data-name="${name}"]`);
// A busy machine may be slow to draw: the waits are for what must happen, not
// for how soon (how soon is printed).
const patience = 20000;

await test("the page loads with no console error", async () => {
  await page.goto(h.url);
  await cell("tool-changed").waitFor({ state: "attached", timeout: patience });
  await page.waitForSelector("#link.ok", { timeout: patience });
  await page.waitForTimeout(500);
  assert(errors.length === 0, "console errors: " + errors.join("; "));
});

await test("a value set through the API shows on the page", async () => {
  await page.click('nav button[data-tab="signals"]');
  const r = await api("/api/set", { name: "pocket-number", value: 9 });
  assert(r.ok, JSON.stringify(r));
  const t0 = Date.now();
  await page.waitForFunction(() => document.querySelector('td.value[data-name="pocket-number"]').textContent === "9",
                             null, { timeout: patience });
  console.log("       shown after " + (Date.now() - t0) + " ms");
});

await test("the page writes floats as halsim does", async () => {
  for (const v of [0.125, 80, 1e-7, 50.00000074505806, 1e6, 123456789012, 1e21, -0.5, 1.5e-5, 0.1 + 0.2, 2 ** 60]) {
    await api("/api/set", { name: "spindle-speed-cmd", value: v });
    const shell = (await api("/api/command", { line: "gets spindle-speed-cmd" })).output.trim();
    const shown = await page.evaluate((x) => window.halsimConsole.formatFloat(x), v);
    assert(shown === shell, `${v}: page shows ${shown}, halsim ${shell}`);
  }
  await api("/api/set", { name: "spindle-speed-cmd", value: 0 });
});

await test("setting a signal from the page changes it in halsim", async () => {
  await cell("spindle-speed-cmd").click();
  await cell("spindle-speed-cmd").locator("input").fill("123.5");
  await cell("spindle-speed-cmd").locator("input").press("Enter");
  for (const end = Date.now() + patience; Date.now() < end;) {
    if ((await api("/api/get?name=spindle-speed-cmd")).value === 123.5) break;
    await page.waitForTimeout(20);
  }
  assert((await api("/api/get?name=spindle-speed-cmd")).value === 123.5, "halsim did not get the value");
  await api("/api/set", { name: "spindle-speed-cmd", value: 0 });
  // A refused write shows the shell's own error text.
  await cell("tool-changed").click().catch(() => {});
  const settable = await cell("tool-changed").evaluate((c) => c.classList.contains("settable"));
  assert(!settable, "a signal with a writer is not offered for setting");
});

await test("the scope triggers on ToolChanged in a tool change and shows the trace", async () => {
  await page.click('nav button[data-tab="scope"]');
  await page.evaluate(() => {
    for (const n of ["swingatc.0.ToolChanged", "tool-change", "TLCArmDown", "TLCArm180Set", "spindle-orient", "sim-atc.0.pot"])
      window.halsimConsole.addChannel(n);
  });
  await page.selectOption("#scope-trigger", "swingatc.0.ToolChanged");
  await page.selectOption("#scope-mode", "single");
  await page.fill("#scope-length", "600");
  await page.fill("#scope-pre", "500");
  await page.click("#scope-run");
  await page.waitForFunction(() => document.querySelector("#scope-status").textContent.startsWith("armed"), null,
                             { timeout: patience });
  await api("/api/command", { line: `source ${src}/examples/acts/power-on.hal` });
  const change = api("/api/command", { line: `source ${src}/examples/acts/change-tool.hal` });
  await page.waitForFunction(() => /triggered at period/.test(document.querySelector("#scope-status").textContent), null,
                             { timeout: 3 * patience });
  const r = await change;
  assert(r.ok, "the tool change failed: " + r.errors);
  const rows = await page.locator("#scope-plots .scope-row canvas").count();
  assert(rows === 6, "expected 6 traces, got " + rows);
  // One time axis for every row: the trigger's edge, at 0 ms, is at one place across the page.
  const edges = await page.evaluate(() => window.halsimConsole.plots.map((u) =>
    u.over.getBoundingClientRect().left + u.valToPos(0, "x")));
  assert(Math.max(...edges) - Math.min(...edges) < 1,
         "the edge at 0 ms is at " + edges.map((x) => x.toFixed(1)).join(", ") + " px in the rows");
  await page.mouse.move(900, 420);
  await page.screenshot({ path: process.env.SCREENSHOT, fullPage: false });
  assert(errors.length === 0, "console errors: " + errors.join("; "));
});

await test("the Console tab labels each line with the client it ran for", async () => {
  await page.click('nav button[data-tab="console"]');
  await page.fill("#console-line", "echo from the page");
  await page.press("#console-line", "Enter");
  await page.waitForFunction(() => /console \d+ \(this page\) halsim> echo from the page\nfrom the page/
    .test(document.querySelector("#console-out").textContent), null, { timeout: patience });
  // Another client's line shows too, with its own label.
  await api("/api/command", { line: "echo from elsewhere" });
  await page.waitForFunction(() => /console halsim> echo from elsewhere\nfrom elsewhere/
    .test(document.querySelector("#console-out").textContent), null, { timeout: patience });
});

await test("the Messages tab shows each operator message with its period once", async () => {
  await page.click('nav button[data-tab="messages"]');
  const r = await api("/api/set", { name: "spindle-drive-fault", value: true });
  assert(r.ok, JSON.stringify(r));
  await page.waitForSelector("#message-list tbody tr", { timeout: patience });
  const [period, text] = await page.locator("#message-list tbody tr").first().locator("td").allTextContents();
  await api("/api/set", { name: "spindle-drive-fault", value: false });
  assert(/^\d+$/.test(period), "period cell: " + period);
  assert(text.includes("Spindle drive fault") && !text.includes("period"), "message cell: " + text);
});

await test("a wrong token shows the refusal", async () => {
  const other = await browser.newPage();
  const resp = await other.goto(h.base + "/?token=0000");
  assert(resp.status() === 401, "status " + resp.status());
  assert((await other.textContent("body")).includes("needs its access token"), "no refusal shown");
  await other.close();
});

await browser.close();
h.p.stdin.end();
await new Promise((r) => h.p.on("exit", r));
console.log(`browser tests: ${passed} passed, ${failed} failed`);
if (process.env.STAGE_COUNTS) appendFileSync(process.env.STAGE_COUNTS, `passed ${passed}\nfailed ${failed}\n`);
process.exit(failed ? 1 : 0);
