// Calls one tool of an MCP server many times through the official SDK
// client, one at a time and with a number of calls in flight, and prints
// the calls per second as JSON.
//
//   node mcp_bench.mjs SDK_DIR SPEC.json
//
// SPEC: {"command": "...", "args": [...], "env": {...}, "tool": "...",
//        "arguments": {...}, "calls": N, "inflight": [1, 16]}
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [sdkDir, specPath] = process.argv.slice(2);
const load = (rel) => import(pathToFileURL(join(sdkDir, "dist/esm", rel)).href);
const { Client } = await load("client/index.js");
const { StdioClientTransport } = await load("client/stdio.js");
const spec = JSON.parse(readFileSync(specPath, "utf8"));

const client = new Client({ name: "vt-bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: spec.command, args: spec.args, env: spec.env, stderr: "ignore" }));
const call = async () => {
  const r = await client.callTool({ name: spec.tool, arguments: spec.arguments });
  if (r.isError) throw new Error("tool error: " + JSON.stringify(r.content));
};
for (let i = 0; i < 200; i++) await call();  // warm up
const out = {};
for (const inflight of spec.inflight) {
  const t0 = process.hrtime.bigint();
  let next = 0;
  const worker = async () => {
    while (next < spec.calls) {
      next++;
      await call();
    }
  };
  await Promise.all(Array.from({ length: inflight }, worker));
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  out["inflight_" + inflight] = spec.calls / secs;
}
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
