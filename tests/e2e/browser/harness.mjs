// What the browser tests share: their checks, headless Chromium through
// puppeteer-core with the system browser, and the programs they drive
// (marrowbay-desktop as built, the real vantrel, the fake-gateway program).
// A script that imports this module skips (exit 77) when the browser or
// puppeteer-core is missing.
//
// Environment: DESKTOP_BIN, VANTREL_BIN, FAKE_GATEWAY_BIN, BROWSER_NPM (the
// npm cache folder), CHROMIUM (optional).
import {spawn} from "node:child_process";
import {createRequire} from "node:module";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

export function skip(why) { console.log("SKIP: " + why); process.exit(77); }

export const failures = [];
export function check(ok, what) {
  if (ok) console.log("ok   " + what);
  else { console.log("FAIL " + what); failures.push(what); }
  return ok;
}
// Ends the script: 0 when every check passed.
export function finish() {
  console.log(failures.length ? `${failures.length} check(s) failed` : "all checks passed");
  process.exit(failures.length ? 1 : 0);
}

// --- the browser ---------------------------------------------------------------
function findChromium() {
  for (const p of [process.env.CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"]) {
    if (p && fs.existsSync(p)) return p;
  }
  return "";
}
const chromium = findChromium();
if (!chromium) skip("chromium is not installed (scripts/install-deps.sh installs it)");
let puppeteer;
try {
  puppeteer = createRequire(path.join(process.env.BROWSER_NPM || "/nonexistent", "node_modules", "x.js"))("puppeteer-core");
} catch (e) {
  skip("puppeteer-core is not in the npm cache " + (process.env.BROWSER_NPM || "(BROWSER_NPM unset)"));
}
export function launchBrowser() {
  return puppeteer.launch({executablePath: chromium, headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"]});
}

// --- the programs --------------------------------------------------------------
const children = [];
function stopAll() {
  for (const {proc, group} of children.reverse()) {
    try { process.kill(group ? -proc.pid : proc.pid, "SIGKILL"); } catch (e) { /* already gone */ }
  }
}
process.on("exit", stopAll);

// Starts a program that this script stops when it ends (`group`: the
// program's whole process group).
export function startChild(program, args, options, group = false) {
  const proc = spawn(program, args, {...options, detached: group});
  children.push({proc, group});
  return proc;
}

export function firstLine(stream, pattern, limitMs = 60000) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({input: stream});
    const timer = setTimeout(() => reject(new Error("no line matching " + pattern)), limitMs);
    rl.on("line", line => {
      const m = line.match(pattern);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
  });
}

// The fake gateway with one workspace ("ws-page", its admin token
// "page-admin"): its address, its process, and `admin` for the user's part
// that its admin routes play (the phone's grants).
export async function startGateway(extraArgs = []) {
  const proc = startChild(process.env.FAKE_GATEWAY_BIN, ["--workspace", "ws-page:tok", "--admin-token", "page-admin", ...extraArgs],
    {stdio: ["ignore", "pipe", "inherit"]});
  const api = await firstLine(proc.stdout, /(http:\/\/\S+)/);
  const admin = (method, p, body) => fetch(api + p, {method, body: body === undefined ? undefined : JSON.stringify(body),
    headers: {"X-Fake-Admin": "page-admin", "Content-Type": "application/json"}}).then(r => r.json());
  return {api, proc, admin};
}

// The environment the console and its vantrel run with, over the folder
// `dir` (home and configuration root).
export function desktopEnv(dir, extra = {}) {
  return {
    PATH: path.dirname(process.env.VANTREL_BIN) + ":/usr/bin:/bin", HOME: dir, MARROWBAY_CONFIG_DIR: dir + "/state",
    MARROWBAY_MANAGEMENT_PORT: "1", MARROWBAY_OS_BOUNDARY: "off", ...extra,
  };
}

// Starts the console; what reaches it: the address that opens it (its key
// included, the first line of its output), its origin, and `fetch` for the
// test's own requests, which carry the key in its cookie as the page's do.
export async function startDesktop(dir, extraEnv = {}) {
  const d = startChild(process.env.DESKTOP_BIN, ["--port", "0", "--no-open"],
    {env: desktopEnv(dir, extraEnv), stdio: ["ignore", "pipe", "inherit"]}, true);
  const openUrl = await firstLine(d.stdout, /^(http:\/\/127\.0\.0\.1:\d+\/\?key=[0-9a-f]+)$/);
  const url = new URL(openUrl);
  const cookie = `marrowbay_console_${url.port}=${url.searchParams.get("key")}`;
  return {
    proc: d, openUrl, origin: url.origin, port: url.port,
    fetch: (p, init = {}) => fetch(url.origin + p, {...init, headers: {...(init.headers || {}), Cookie: cookie}}),
    post: (p, body) => fetch(url.origin + p, {method: "POST", body: JSON.stringify(body || {}),
      headers: {"Content-Type": "application/json", Origin: url.origin, Cookie: cookie}}).then(r => r.json()),
  };
}

// vantrel itself with the console's environment: its exit code and output.
export function runVantrel(dir, args, extraEnv = {}) {
  return new Promise(resolve => {
    const p = spawn(process.env.VANTREL_BIN, args, {env: desktopEnv(dir, extraEnv), stdio: ["ignore", "pipe", "pipe"]});
    let out = "";
    p.stdout.on("data", d => { out += d; });
    p.stderr.on("data", d => { out += d; });
    p.on("close", code => resolve({code, out}));
  });
}

export function sleep(ms) { return new Promise(r => setTimeout(r, ms)); }
