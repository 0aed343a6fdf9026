// The console page in headless Chromium, driven by puppeteer-core with the
// system browser, against marrowbay-desktop as built, the real vantrel and the
// fake-gateway program. Exit 0 passed, 1 failed, 77 skipped (no browser or no
// puppeteer-core in the npm cache).
//
// Environment: DESKTOP_BIN, VANTREL_BIN, FAKE_GATEWAY_BIN, BROWSER_NPM (the
// npm cache folder), CHROMIUM (optional), SHOTS (folder for screenshots).
import {execFileSync} from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {check, failures, launchBrowser, startDesktop, startGateway} from "./harness.mjs";

const shots = process.env.SHOTS || fs.mkdtempSync(path.join(os.tmpdir(), "vt-page-shots-"));
fs.mkdirSync(shots, {recursive: true});

// A hostile device name and project folder: both reach the page from the
// configuration, and must be shown as the characters they are.
const HOSTILE_DEVICE = "cli-<img src=x onerror=window.__pwned=1>";
const HOSTILE_DIR = "proj-<script>window.__pwned=2</script>-\u001b[31mred";

// --- the run -----------------------------------------------------------------
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vt-page-"));
const project = path.join(dir, HOSTILE_DIR);
fs.mkdirSync(project, {recursive: true});
const {api} = await startGateway();
const desk = await startDesktop(dir, {MARROWBAY_DEVICE: HOSTILE_DEVICE});
const {openUrl, origin} = desk;
const consoleFetch = desk.fetch;
check((await fetch(origin + "/api/version")).status === 403, "without the key the console answers 403");
const pair = await desk.post("/api/pair", {api, path: project});
check(!pair.err && !pair.err_code, "pairing through the console: " + JSON.stringify(pair).slice(0, 200));
const table = await consoleFetch("/api/i18n").then(r => r.json());

const browser = await launchBrowser();
let status = 1;
try {
  const page = await browser.newPage();
  await page.setViewport({width: 1400, height: 1000});
  const requests = [], errors = [], dialogs = [];
  page.on("request", r => requests.push(r.url()));
  page.on("pageerror", e => errors.push(String(e)));
  let acceptDialogs = false;
  page.on("dialog", d => { dialogs.push(d.message()); (acceptDialogs ? d.accept() : d.dismiss()).catch(() => {}); });

  // Load: first useful paint is the translated header and tabs.
  const started = Date.now();
  await page.goto(openUrl, {waitUntil: "domcontentloaded"});
  check(page.url() === origin + "/", "the key leaves the address bar once the console keeps it: " + page.url());
  await page.waitForFunction(() => document.querySelectorAll("#tabs a").length === 10, {timeout: 30000});
  await page.waitForFunction(() => document.body.dataset.loaded === "1", {timeout: 120000});
  const timing = await page.evaluate(() => {
    const r = x => Math.round(x);
    const nav = performance.getEntriesByType("navigation")[0];
    const i18n = performance.getEntriesByType("resource").find(e => e.name.endsWith("/api/i18n"));
    return {paint: r(performance.getEntriesByName("mb.first-paint")[0].startTime), page: r(nav.responseEnd),
      i18nStart: r(i18n.startTime), i18nEnd: r(i18n.responseEnd)};
  });
  console.log(`figure: navigation to the translated page ${timing.paint} ms (page clock; page received at ${timing.page} ms, ` +
    `translation table asked at ${timing.i18nStart} ms and received at ${timing.i18nEnd} ms), to every start-up answer ${Date.now() - started} ms`);
  check(await page.evaluate(() => document.documentElement.lang) === "en", "English on a clean machine");

  const visibleText = () => page.evaluate(() => document.body.innerText);
  const TABS = ["home", "workspace", "tasks", "approval", "employees", "runtime", "env", "perms", "diag", "help"];
  async function visitTabs(lang) {
    for (const tab of TABS) {
      await page.evaluate(t => { location.hash = t; }, tab);
      await page.waitForFunction(t => document.getElementById("tab-" + t).classList.contains("on"), {}, tab);
      await page.waitForNetworkIdle({idleTime: 300, timeout: 120000}).catch(() => {});
      await page.screenshot({path: path.join(shots, `${lang}-${tab}.png`), fullPage: true});
      const text = await page.evaluate(t => document.getElementById("tab-" + t).innerText, tab);
      check(!text.includes("⟦") && !/\{\d\}/.test(text), `${lang} ${tab}: no missing key and no unfilled placeholder`);
      check(text.trim().length > 0, `${lang} ${tab}: the tab shows something`);
    }
  }
  await visitTabs("en");

  // Hostile names are text.
  const device = await page.$eval("#pill-device", e => e.textContent);
  check(device === HOSTILE_DEVICE, "the hostile device name is shown as its characters");
  const ws = await page.$eval("#ws-current", e => e.textContent);
  check(ws.includes(HOSTILE_DIR.slice(0, 20)), "the hostile folder name is shown as its characters");
  check(await page.evaluate(() => window.__pwned === undefined && document.querySelectorAll("main img[onerror], main script, header img").length === 0),
    "no script of a name ran and no element came from a name");

  // The pairing session started from the page, for the gateway typed into
  // its field: the code drawn on the page is the link vantrel made.
  await page.evaluate(() => { location.hash = "workspace"; });
  await page.type("#qr-api", api);
  await page.click("#pairsess-start");
  const qr = await page.waitForFunction(() => { const i = document.querySelector("#pairsess img.qr"); return i && i.complete && i.naturalWidth > 0 && i; },
    {timeout: 120000}).catch(() => null);
  const session = await consoleFetch("/api/pair/session").then(r => r.json());
  if (qr && session.session && session.session.link) {
    const png = path.join(shots, "pairing-session-qr.png");
    await qr.asElement().screenshot({path: png});
    let read = "";
    try { read = execFileSync("zbarimg", ["-q", "--raw", png]).toString().trim(); } catch (e) { read = "(zbarimg: " + e.message + ")"; }
    check(read === session.session.link, "zbarimg reads the session link from the page's screenshot: " + read.slice(0, 60));
    check((await page.$eval("#pairsess", e => e.innerText)).includes(session.session.link), "the page shows the same link as text");
  } else {
    check(false, "the page shows the pairing session's code: " + JSON.stringify(session).slice(0, 200));
  }
  await page.screenshot({path: path.join(shots, "en-workspace-session.png"), fullPage: true});

  // Each language changes every static text to that language's own.
  for (const lang of ["zh-CN", "zh-TW", "en"]) {
    await page.select("#lang", lang);
    await page.waitForFunction(l => document.documentElement.lang === l, {timeout: 30000}, lang);
    await page.waitForNetworkIdle({idleTime: 300, timeout: 120000}).catch(() => {});
    const wrong = await page.evaluate((strings, l) => {
      const bad = [];
      document.querySelectorAll("[data-i18n]").forEach(n => { if (n.textContent !== strings[n.dataset.i18n][l]) bad.push(n.dataset.i18n); });
      document.querySelectorAll("[data-i18n-ph]").forEach(n => { if (n.placeholder !== strings[n.dataset.i18nPh][l]) bad.push(n.dataset.i18nPh); });
      return bad;
    }, table.strings, lang);
    check(wrong.length === 0, `${lang}: every static text in ${lang} ${wrong.slice(0, 5).join(" ")}`);
    const tabs = await page.$$eval("#tabs a", as => as.map(a => a.textContent));
    check(tabs[0] === table.strings["tab.home"][lang], `${lang}: tab labels follow the language`);
    if (lang !== "en") await visitTabs(lang);
  }
  const prefs = await consoleFetch("/api/prefs").then(r => r.json());
  check(prefs.language === "en", "the last choice is kept on disk");

  // Executor start and stop from the runtime tab.
  await page.evaluate(() => { location.hash = "runtime"; });
  await page.waitForNetworkIdle({idleTime: 300, timeout: 120000}).catch(() => {});
  await page.click("#run-start");
  await page.waitForFunction(() => document.querySelector("#runctl-out .box, #runctl-out .red"), {timeout: 120000});
  const startText = await page.$eval("#runctl-out", e => e.innerText);
  check(/Executor started|already serves/.test(startText), "start from the page: " + startText.split("\n")[0]);
  await page.screenshot({path: path.join(shots, "en-runtime-started.png"), fullPage: true});
  await page.waitForFunction(() => !document.getElementById("run-stop").disabled, {timeout: 60000}).catch(() => {});
  await page.click("#run-stop");
  await page.waitForFunction(() => /Stopped|Nothing to stop/.test(document.getElementById("runctl-out").innerText), {timeout: 120000}).catch(() => {});
  check(/Stopped/.test(await page.$eval("#runctl-out", e => e.innerText)), "stop from the page");

  // Granting the danger tier takes a confirmation that names it: declined,
  // nothing is sent; confirmed, the grant goes with the confirmation.
  await page.evaluate(() => { location.hash = "perms"; });
  const dangerGrant = async () => {
    await page.waitForFunction(() => [...document.querySelectorAll("#perm-cards .box")].some(b => b.querySelector("code")?.textContent === "danger" && b.querySelector("button.grant:not([disabled])")), {timeout: 120000});
    await page.evaluate(() => [...document.querySelectorAll("#perm-cards .box")].find(b => b.querySelector("code").textContent === "danger").querySelector("button.grant").click());
  };
  const grantsSent = () => requests.filter(u => u.includes("/api/perm-grant")).length;
  const dialogsBefore = dialogs.length;
  await dangerGrant();
  for (let i = 0; i < 100 && dialogs.length === dialogsBefore; i++) await new Promise(r => setTimeout(r, 20));
  await new Promise(r => setTimeout(r, 300));  // a grant, were one sent, would have left by now
  check(dialogs.length === dialogsBefore + 1 && dialogs.at(-1).includes("“danger”") && dialogs.at(-1).includes(table.strings["code.perm_key.danger"].en),
    "granting danger asks first, naming the tier: " + (dialogs.at(-1) || "(no dialog)"));
  check(grantsSent() === 0, "a declined confirmation sends no grant");
  acceptDialogs = true;
  const granted = page.waitForResponse(r => r.url().includes("/api/perm-grant"), {timeout: 120000});
  await dangerGrant();
  const grantAnswer = await granted.catch(() => null);
  acceptDialogs = false;
  check(grantAnswer && grantAnswer.url().includes("confirm=danger") && grantAnswer.status() === 200,
    "a confirmed grant of danger is sent with its confirmation and taken: " + (grantAnswer ? grantAnswer.url() + " " + grantAnswer.status() : "no answer"));
  await page.waitForNetworkIdle({idleTime: 300, timeout: 120000}).catch(() => {});

  // Views drawn from answers of the documented shapes, names and texts hostile.
  const evil = "<img src=x onerror=window.__pwned=3><script>window.__pwned=4</script>\u001b]0;title\u0007";
  const fixtures = {
    "/api/tasks": {tasks: [{id: "0123456789abcdef", status: "failed", machine: evil, issued_at: "2026-01-02T03:04:05Z", text: evil}]},
    "/api/approvals": {approvals: [{id: "a1b2c3d4e5", category: "permission", task_id: "0123456789", what: evil}]},
    "/api/task/run": {id: "0123456789abcdef", status: "failed", phase: "FAILED", phase_known: true,
      recovery: {device: evil, runtime: "claude", failure_kind: "timeout"}, result: {status: "failed", summary: evil}, diff: evil, gaps: []},
    "/api/employee-view?view=account": {roles: [{template_id: "t1", name: evil, role: evil, description: evil, hireable: true}],
      mine: [{id: "e1", name: evil, template_id: "t1", assigned_here: true}], mine_total: 1, mine_shown: 1, principal_id: evil, workspace: "ws"},
  };
  await page.setRequestInterception(true);
  page.on("request", r => {
    const u = new URL(r.url());
    const body = fixtures[u.pathname + u.search] || fixtures[u.pathname];
    if (body) r.respond({status: 200, contentType: "application/json", body: JSON.stringify(body)});
    else r.continue();
  });
  // A fresh start of the page: the views it drew from the real answers
  // above (the account view is kept once read) are read again.
  await page.reload();
  await page.evaluate(() => { location.hash = "tasks/0123456789abcdef"; });
  await page.waitForFunction(() => document.querySelector("#tasks-list table") && document.querySelector("#run-out pre"), {timeout: 60000});
  await page.evaluate(() => { location.hash = "approval"; });
  await page.waitForFunction(() => document.querySelector("#approval-list table"), {timeout: 60000});
  await page.evaluate(() => { location.hash = "employees"; });
  await page.waitForFunction(() => document.querySelector("#emp-available .box"), {timeout: 60000});
  await page.screenshot({path: path.join(shots, "injection-employees.png"), fullPage: true});
  const drawn = await page.evaluate(() => ({
    pwned: window.__pwned, injected: document.querySelectorAll("main img:not(.qr), main script").length,
    task: document.querySelector("#tasks-list table").innerText, approval: document.querySelector("#approval-list table").innerText,
    title: document.title,
  }));
  check(drawn.pwned === undefined && drawn.injected === 0, "hostile task, approval and employee texts run nothing");
  check(drawn.task.includes("<script>window.__pwned=4</script>") && drawn.approval.includes("<img src=x"), "hostile texts are shown as their characters");
  check(!drawn.title.includes("title"), "a terminal title sequence does not reach the window title");

  // Nothing left the machine.
  const outside = requests.filter(u => !u.startsWith(origin + "/") && !u.startsWith("data:"));
  check(outside.length === 0, "every request went to the console: " + outside.slice(0, 3).join(" "));
  check(errors.length === 0, "no script error on the page: " + errors.slice(0, 3).join(" | "));
  console.log("screenshots: " + shots);
  status = failures.length ? 1 : 0;
} finally {
  await browser.close();
  fs.rmSync(dir, {recursive: true, force: true});
}
console.log(failures.length ? `${failures.length} check(s) failed` : "all checks passed");
process.exit(status);
