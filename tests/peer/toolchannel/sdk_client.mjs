// Drives an MCP server over standard input and output with the official
// TypeScript SDK client, step by step, and prints one JSON document with
// the outcome of every step.
//
//   node sdk_client.mjs SDK_DIR PLAN.json
//
// PLAN: {"command": "...", "args": [...], "env": {...}, "steps": [
//   {"list": true} | {"call": "tool", "args": {...}} | {"request": "method", "params": {...}}
// ]}
// Output: {"server": {...}, "protocol": "...", "results": [ ... ]}, where a
// result is {"tools": [names]}, {"isError": b, "text": "..."} or
// {"error": {"code": n, "message": "..."}}.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [sdkDir, planPath] = process.argv.slice(2);
const load = (rel) => import(pathToFileURL(join(sdkDir, "dist/esm", rel)).href);
const { Client } = await load("client/index.js");
const { StdioClientTransport } = await load("client/stdio.js");
const types = await load("types.js");

const plan = JSON.parse(readFileSync(planPath, "utf8"));
const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args,
  env: plan.env,
  stderr: "inherit",
});
const client = new Client({ name: "vt-peer-sdk-client", version: "1.0.0" });
await client.connect(transport);

const results = [];
for (const step of plan.steps) {
  try {
    if (step.list) {
      const r = await client.listTools();
      results.push({ tools: r.tools.map((t) => t.name) });
    } else if (step.call) {
      const r = await client.callTool({ name: step.call, arguments: step.args ?? {} });
      results.push({ isError: r.isError === true, text: (r.content ?? []).map((c) => c.text).join("") });
    } else if (step.request) {
      const r = await client.request({ method: step.request, params: step.params ?? {} }, types.ResultSchema ?? undefined);
      results.push({ result: r });
    }
  } catch (e) {
    results.push({ error: { code: e.code ?? null, message: String(e.message ?? e) } });
  }
}
const out = {
  server: client.getServerVersion(),
  protocol: transport?._protocolVersion ?? client._negotiatedProtocolVersion ?? null,
  instructions: client.getInstructions?.() ?? null,
  results,
};
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
