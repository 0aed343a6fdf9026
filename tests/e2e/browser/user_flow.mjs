// The console used as a user uses it, in headless Chromium, against the
// fake gateway and a stand-in Runtime: a task created on the page, an
// executor started on the page that claims it, the task's progress and
// result on the page, the permission card its run files answered on the
// page; then what goes wrong, each shown on the page as a clear message
// with nothing left waiting: the executor killed, the gateway gone, and a
// vantrel that fails.
//
// Environment: as harness.mjs, and FAKE_RUNTIMES_DIR (tests/fakes/runtimes).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {check, finish, launchBrowser, sleep, startDesktop, startGateway} from "./harness.mjs";

const ANSWER = "the README now says how to build";
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vt-flow-"));
const project = path.join(dir, "proj");
fs.mkdirSync(project);
// The run asks for make, which needs a tier the phone did not grant.
fs.writeFileSync(path.join(project, "Makefile"), "check:\n\t@echo checked > checked.txt\n");
fs.writeFileSync(path.join(dir, "scenario.json"), JSON.stringify({base: "ok", before: [{sh: "make -s check > .check.log 2>&1"}]}));

const gw = await startGateway();
const device = "cli-flow";
const desk = await startDesktop(dir, {
  MARROWBAY_DEVICE: device, MARROWBAY_RUNTIME: path.join(process.env.FAKE_RUNTIMES_DIR, "claude"),
  MARROWBAY_TOOL_CHANNEL_PROBE: "off", VT_FAKE_SCENARIO: path.join(dir, "scenario.json"), VT_FAKE_ANSWER: ANSWER,
});
const paired = await desk.post("/api/pair", {api: gw.api, path: project});
if (!check(!paired.err && !paired.err_code, "paired: " + JSON.stringify(paired).slice(0, 200))) finish();
// The phone grants reading and writing, not running commands.
const workspace = (await desk.fetch("/api/summary").then(r => r.json())).current.workspace;
check(!!(await gw.admin("POST", `/__fake/workspaces/${workspace}/grants`, {device, tiers: ["read", "write"]})), "read and write granted");
const table = await desk.fetch("/api/i18n").then(r => r.json());
const en = key => table.strings[key].en;

// --- the page's helpers ----------------------------------------------------------
const browser = await launchBrowser();
const page = await browser.newPage();
await page.setViewport({width: 1400, height: 1000});
const errors = [];
page.on("pageerror", e => errors.push(String(e)));
page.on("dialog", d => d.dismiss().catch(() => {}));
const shots = process.env.SHOTS || dir;
async function tab(name) {
  await page.evaluate(t => { location.hash = t; }, name);
  await page.waitForFunction(t => document.getElementById("tab-" + t).classList.contains("on"), {}, name);
  await page.waitForNetworkIdle({idleTime: 300, timeout: 120000}).catch(() => {});
}
const text = sel => page.$eval(sel, e => e.innerText).catch(() => "");
// Clicks `button` until `sel` shows what `want` accepts, up to `seconds`.
async function until(sel, want, seconds, button) {
  for (const end = Date.now() + seconds * 1000; Date.now() < end;) {
    if (button) await page.click(button);
    await page.waitForNetworkIdle({idleTime: 300, timeout: 120000}).catch(() => {});
    const now = await text(sel);
    if (want(now)) return now;
    await sleep(1500);
  }
  return text(sel);
}
// Nothing on the tab still says it is loading or working, and no key or
// placeholder is left unfilled.
async function settled(name) {
  const t = await text("#tab-" + name);
  return !t.includes(en("common.loading")) && !t.includes(en("runctl.working")) && !t.includes(en("start.sending")) &&
    !t.includes("⟦") && !/\{\d\}/.test(t);
}

try {
  await page.goto(desk.openUrl, {waitUntil: "domcontentloaded"});
  await page.waitForFunction(() => document.body.dataset.loaded === "1", {timeout: 120000});

  // A task created on the home tab.
  await tab("home");
  await page.type("#start-text", "write a README for the project");
  await page.click("#start-btn");
  const created = await until("#start-out", t => t.includes(en("code.task_create.created")), 120);
  check(created.includes(en("code.task_create.created")), "the task is created from the page: " + created);
  const tasks = await desk.fetch("/api/tasks").then(r => r.json());
  const id = (tasks.tasks || [])[0]?.id || "";
  check(id !== "", "the gateway holds it");

  // The executor started on the page claims it.
  await tab("runtime");
  await page.click("#run-start");
  const started = await until("#runctl-out", t => !t.includes(en("runctl.working")), 180);
  check(/Executor started/.test(started), "the executor is started from the page: " + started.split("\n")[0]);
  await page.screenshot({path: path.join(shots, "flow-started.png"), fullPage: true});

  await tab("tasks");
  await page.$eval("#run-id", (e, v) => { e.value = v; }, id);
  const claimed = await until("#run-out", t => t.includes(device) && t.includes(en("code.task_phase.WORKING")), 180, "#run-load");
  check(claimed.includes(device) && claimed.includes(en("code.task_phase.WORKING")), "the page shows the task at work on this machine: " + claimed.slice(0, 200));

  // The run needs make: the card it files is answered on the approval tab.
  await tab("approval");
  const listed = await until("#approval-list", t => t.includes(id.slice(0, 8)), 180, "#approval-refresh");
  check(listed.includes(id.slice(0, 8)), "the permission card of the task is listed: " + listed.slice(0, 300));
  const cardId = await page.$$eval("#approval-list tr", (rows, taskHead) => {
    const row = rows.find(r => r.innerText.includes(taskHead));
    return row ? row.querySelector("code").title : "";
  }, id.slice(0, 8));
  await page.$eval("#approval-id", (e, v) => { e.value = v; }, cardId);
  await page.click("#approval-approve");
  const approved = await until("#approval-out", t => t.trim() !== "", 120);
  check(approved.trim() !== "" && !(await page.$("#approval-out .red")), "the card is approved from the page: " + approved.slice(0, 200));
  await page.screenshot({path: path.join(shots, "flow-approved.png"), fullPage: true});

  // The task ends; the page shows its result and its progress.
  await tab("tasks");
  // The answer shows in the task's progress before the task is done: wait
  // for both.
  const done = await until("#run-out", t => t.includes(ANSWER) && t.includes(en("code.task_phase.DONE")), 300, "#run-load");
  const record = await gw.admin("GET", `/__fake/workspaces/${workspace}/tasks/${id}`);
  check(done.includes(ANSWER) && done.includes(en("code.task_phase.DONE")), "the page shows the task done with its result: " + done.slice(0, 300) +
    " / " + JSON.stringify(record).slice(0, 3000));
  check(done.includes(en("recovery.last_progress")), "and when it last showed progress");
  check(fs.existsSync(path.join(project, "checked.txt")), "the approved command ran");
  await page.screenshot({path: path.join(shots, "flow-done.png"), fullPage: true});

  // The executor killed: the page says none runs, and start is offered again.
  const local = await desk.fetch("/api/agent/local").then(r => r.json());
  const executor = (local.agents || []).find(a => a.serves_current);
  check(executor && executor.pid > 0, "the executor serves the workspace: " + JSON.stringify(local).slice(0, 200));
  if (executor) process.kill(executor.pid, "SIGKILL");
  await tab("runtime");
  const gone = await until("#runctl-state", t => t.includes(en("runctl.state_none")), 60, "#run-stop");
  check(gone.includes(en("runctl.state_none")), "after the executor was killed the page says none runs: " + gone.slice(0, 200));
  check(!(await page.$eval("#run-start", b => b.disabled)), "and start can be pressed again");
  check(await settled("runtime"), "nothing on the runtime tab is left waiting");

  // The gateway gone: the task list and a new task say so.
  gw.proc.kill("SIGKILL");
  await tab("tasks");
  const unreachable = await until("#tasks-list", t => t.includes(gw.api.replace("http://", "")), 60, "#tasks-refresh");
  check(unreachable.includes(en("tasks.list_failed")) && unreachable.includes(gw.api.replace("http://", "")),
    "with the gateway down the task list says it could not be read, naming the gateway: " + unreachable.slice(0, 300));
  await tab("home");
  await page.type("#start-text", "one more task");
  await page.click("#start-btn");
  const refused = await until("#start-out", t => !t.includes(en("start.sending")), 120);
  check(!refused.includes(en("code.task_create.created")) && (await page.$("#start-out .amber, #start-out .red")) !== null,
    "a task created while the gateway is down is not reported as sent: " + refused.slice(0, 300));
  check(await settled("home") && await settled("tasks"), "nothing on the home and task tabs is left waiting");
  await page.screenshot({path: path.join(shots, "flow-gateway-down.png"), fullPage: true});

  // A vantrel that fails: a console that finds only such a program.
  const broken = path.join(dir, "broken");
  fs.mkdirSync(broken);
  fs.writeFileSync(path.join(broken, "vantrel"), "#!/bin/sh\necho '错误: 配置坏了（测试）' >&2\nexit 1\n", {mode: 0o755});
  const bad = await startDesktop(path.join(dir, "other"), {PATH: broken + ":/usr/bin:/bin"});
  await page.goto(bad.openUrl, {waitUntil: "domcontentloaded"});
  await page.waitForFunction(() => document.body.dataset.loaded === "1", {timeout: 120000});
  await tab("tasks");
  const failing = await until("#tasks-list", t => t.includes("配置坏了"), 60, "#tasks-refresh");
  check(failing.includes(en("tasks.list_failed")) && failing.includes("配置坏了"), "a failing vantrel's own words reach the task list: " + failing.slice(0, 200));
  await tab("runtime");
  await page.click("#run-start");
  const noStart = await until("#runctl-out", t => !t.includes(en("runctl.working")), 60);
  check((await page.$("#runctl-out .red")) !== null, "starting with a failing vantrel says why: " + noStart.slice(0, 200));
  check(await settled("tasks") && await settled("runtime"), "nothing is left waiting with a failing vantrel");
  await page.screenshot({path: path.join(shots, "flow-vantrel-fails.png"), fullPage: true});
  check(errors.length === 0, "no script error on the page: " + errors.slice(0, 3).join(" | "));
} finally {
  await browser.close();
  await desk.post("/api/agent/run/stop").catch(() => {});
  fs.rmSync(dir, {recursive: true, force: true});
}
finish();
