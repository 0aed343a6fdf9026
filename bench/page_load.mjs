// The console page's load in headless Chromium on loopback: a paired
// marrowbay-desktop (with the real vantrel and the fake-gateway program)
// beside the reference, the same page and the same translation table served
// as static files by `python3 -m http.server`. Each load is in a fresh
// browser context (nothing cached), the two servers taking turns, and
// prints per server the median and the best of:
//   - first contentful paint (the browser's own figure);
//   - the translated view drawn: the frame after the page has put every
//     static text of the translation table in place (header, tabs, the
//     home tab's cards), which is the first screen a person can use;
//   - the desktop only: every start-up answer in (the summary, the pairing
//     code, the home tab's system check: seven vantrel commands).
// Goal: the translated view drawn under 300 ms.
//
//   node bench/page_load.mjs [LOADS]
//
// Environment: DESKTOP_BIN, VANTREL_BIN, FAKE_GATEWAY_BIN, BROWSER_NPM (a
// folder whose node_modules holds puppeteer-core, as the browser tests
// install it), CHROMIUM (optional). The bench's build target
// (vt_bench_page_load) sets them.
import {spawn} from "node:child_process";
import {createRequire} from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const LOADS = Number(process.argv[2] || 15);
const chromium = [process.env.CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"].find(p => p && fs.existsSync(p));
if (!chromium) { console.log("page_load: chromium is not installed"); process.exit(77); }
let puppeteer;
try {
  puppeteer = createRequire(path.resolve(process.env.BROWSER_NPM || "/nonexistent", "node_modules", "x.js"))("puppeteer-core");
} catch (e) {
  console.log("page_load: puppeteer-core is not in " + (process.env.BROWSER_NPM || "(BROWSER_NPM unset)"));
  process.exit(77);
}

const children = [];
process.on("exit", () => {
  for (const c of children.reverse()) { try { process.kill(-c.pid, "SIGKILL"); } catch (e) { /* gone */ } }
});
function start(bin, args, env, pattern, from) {
  const p = spawn(bin, args, {env, stdio: ["ignore", from === "stdout" ? "pipe" : "ignore", from === "stderr" ? "pipe" : "ignore"], detached: true});
  children.push(p);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(bin + ": no start line")), 60000);
    readline.createInterface({input: p[from]}).on("line", line => {
      const m = line.match(pattern);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
  });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vt-bench-page-"));
fs.mkdirSync(path.join(dir, "proj"));
const api = await start(process.env.FAKE_GATEWAY_BIN, ["--workspace", "ws-page:tok"], {PATH: "/usr/bin:/bin"}, /(http:\/\/\S+)/, "stdout");
const desktopEnv = {PATH: path.dirname(process.env.VANTREL_BIN) + ":/usr/bin:/bin", HOME: dir, MARROWBAY_CONFIG_DIR: dir + "/state",
  MARROWBAY_MANAGEMENT_PORT: "1", MARROWBAY_OS_BOUNDARY: "off"};
const desktopPort = await start(process.env.DESKTOP_BIN, ["--port", "0", "--no-open"], desktopEnv, /http:\/\/127\.0\.0\.1:(\d+)/, "stderr");
const desktop = "http://127.0.0.1:" + desktopPort;
const paired = await fetch(desktop + "/api/pair", {method: "POST", headers: {"Content-Type": "application/json", Origin: desktop},
  body: JSON.stringify({api, path: path.join(dir, "proj")})}).then(r => r.json());
if (paired.err_code || paired.error_code) { console.log("page_load: pairing failed: " + JSON.stringify(paired)); process.exit(1); }

// The reference serves what the desktop served, byte for byte.
const site = path.join(dir, "site");
fs.mkdirSync(path.join(site, "api"), {recursive: true});
fs.writeFileSync(path.join(site, "index.html"), Buffer.from(await (await fetch(desktop + "/")).arrayBuffer()));
fs.writeFileSync(path.join(site, "api", "i18n"), Buffer.from(await (await fetch(desktop + "/api/i18n")).arrayBuffer()));
const staticPort = await start("python3", ["-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", site], {PATH: "/usr/bin:/bin:" + process.env.PATH},
  /port (\d+)/, "stdout");
const reference = "http://127.0.0.1:" + staticPort;

// Installed before the page's own script: the frame drawn after the page
// marks its translated view ready, and the first contentful paint.
function watchPaint() {
  window.__figures = {};
  new PerformanceObserver(list => {
    for (const e of list.getEntries()) {
      if (e.name === "first-contentful-paint") window.__figures.fcp = e.startTime;
    }
  }).observe({type: "paint", buffered: true});
  new PerformanceObserver(list => {
    for (const e of list.getEntries()) {
      if (e.name !== "mb.first-paint") continue;
      window.__figures.ready = e.startTime;
      // The next frame's callbacks run before it is drawn; a task queued
      // from them runs once it has been.
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => { window.__figures.drawn = performance.now(); };
        ch.port2.postMessage(0);
      });
    }
  }).observe({type: "mark", buffered: true});
  new MutationObserver(() => {
    if (document.body && document.body.dataset.loaded === "1" && window.__figures.loaded === undefined) window.__figures.loaded = performance.now();
  }).observe(document, {subtree: true, attributes: true, attributeFilter: ["data-loaded"]});
}

async function load(browser, origin, waitLoaded) {
  const context = await browser.createBrowserContext();
  try {
    const page = await context.newPage();
    await page.setViewport({width: 1400, height: 1000});
    await page.evaluateOnNewDocument(watchPaint);
    await page.goto(origin + "/", {waitUntil: "load"});
    await page.waitForFunction(() => window.__figures.drawn !== undefined && window.__figures.fcp !== undefined, {timeout: 30000});
    if (waitLoaded) await page.waitForFunction(() => window.__figures.loaded !== undefined, {timeout: 120000});
    return await page.evaluate(() => ({...window.__figures,
      html: performance.getEntriesByType("navigation")[0].responseEnd,
      i18nAsked: (performance.getEntriesByType("resource").find(e => e.name.endsWith("/api/i18n")) || {}).startTime,
      i18n: (performance.getEntriesByType("resource").find(e => e.name.endsWith("/api/i18n")) || {}).responseEnd}));
  } finally {
    await context.close();
  }
}

const browser = await puppeteer.launch({executablePath: chromium, headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"]});
const runs = {desktop: [], reference: []};
try {
  // One load of each first: the browser's own start is not the page's.
  await load(browser, desktop, true);
  await load(browser, reference, false);
  for (let i = 0; i < LOADS; ++i) {
    runs.desktop.push(await load(browser, desktop, true));
    runs.reference.push(await load(browser, reference, false));
  }
} finally {
  await browser.close();
}

const median = xs => { const s = xs.filter(x => x !== undefined).sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN; };
const best = xs => Math.min(...xs.filter(x => x !== undefined));
const ms = x => (Number.isFinite(x) ? x.toFixed(1).padStart(7) : "      -") + " ms";
const row = (what, key) => {
  const d = runs.desktop.map(r => r[key]), r = runs.reference.map(r => r[key]);
  console.log(`${what.padEnd(34)} desktop ${ms(median(d))} (best ${ms(best(d))})   static ${ms(median(r))} (best ${ms(best(r))})`);
};
console.log(`page_load: ${LOADS} loads each, fresh browser context per load, loopback; load ${os.loadavg().map(x => x.toFixed(2)).join(" ")}`);
console.log(`page ${fs.statSync(path.join(site, "index.html")).size} bytes, translation table ${fs.statSync(path.join(site, "api", "i18n")).size} bytes`);
console.log("medians; reference: the same files from python3 -m http.server\n");
row("page received", "html");
row("translation table asked", "i18nAsked");
row("translation table received", "i18n");
row("first contentful paint", "fcp");
row("translated view ready", "ready");
row("translated view drawn", "drawn");
console.log(`${"every start-up answer in".padEnd(34)} desktop ${ms(median(runs.desktop.map(r => r.loaded)))}`);
const drawn = median(runs.desktop.map(r => r.drawn));
console.log(`\ngoal: translated view drawn under 300 ms: ${drawn < 300 ? "met" : "NOT met"} (${drawn.toFixed(1)} ms)`);
fs.rmSync(dir, {recursive: true, force: true});
process.exit(0);
