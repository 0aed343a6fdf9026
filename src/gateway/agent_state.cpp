/*
 * Converts agent records to and from JSON and builds the identity part of such a record. Writing
 * goes through base::JsonOut in the order of the calls, which ordered_json keeps, so moving a line
 * moves the key in the output. Reading goes through base::JsonIn, whose error is asked for once,
 * after the fields. The Decode helpers hold the field lists of the nested types and serve both the
 * top-level readers and the lists inside a larger record. AgentIdentity derives a repeatable id
 * with StableUUID, so the same workspace, device and adapter give the same agent.
 */
#include "gateway/agent_state.h"

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json_record.h"
#include "vocab/text_util.h"

namespace gateway {

using Json = nlohmann::ordered_json;

namespace {

void DecodeTool(base::JsonIn& in, AgentTool* t) {
  in.Str("name", &t->name);
  in.Bool("allowed", &t->allowed);
  in.Str("scope", &t->scope);
  in.Str("reason", &t->reason);
}

void DecodeItem(base::JsonIn& in, RuntimeInventoryItem* i) {
  in.Str("kind", &i->kind);
  in.Str("display", &i->display);
  in.Bool("installed", &i->installed);
  in.Str("auth", &i->auth);
  in.Str("usability", &i->usability);
  in.Str("version", &i->version);
  in.Str("path", &i->path);
  in.Bool("protocol", &i->protocol);
  in.Str("readiness", &i->readiness);
  in.Str("readiness_why", &i->readiness_why);
  in.Str("unlinked_path", &i->unlinked_path);
}

void DecodeInventory(base::JsonIn& in, RuntimeInventory* inv) {
  in.Time("generated_at", &inv->generated_at);
  in.List("items", "RuntimeInventoryItem", &inv->items, DecodeItem);
}

}  // namespace

Json ToJson(const AgentTool& t) {
  base::JsonOut out;
  out.Str("name", t.name);
  out.Bool("allowed", t.allowed);
  out.Str("scope", t.scope, true);
  out.Str("reason", t.reason, true);
  return out.take();
}

Json ToJson(const RuntimeInventoryItem& i) {
  base::JsonOut out;
  out.Str("kind", i.kind);
  // A trailing true leaves the key out when the value is empty or false; installed has none, so a
  // Runtime that is not installed still says so.
  out.Str("display", i.display, true);
  out.Bool("installed", i.installed);
  out.Str("auth", i.auth, true);
  out.Str("usability", i.usability, true);
  out.Str("version", i.version, true);
  out.Str("path", i.path, true);
  out.Bool("protocol", i.protocol, true);
  out.Str("readiness", i.readiness, true);
  out.Str("readiness_why", i.readiness_why, true);
  out.Str("unlinked_path", i.unlinked_path, true);
  return out.take();
}

Json ToJson(const RuntimeInventory& inv) {
  base::JsonOut out;
  out.Time("generated_at", inv.generated_at);
  out.List("items", inv.items, [](const RuntimeInventoryItem& i) { return ToJson(i); });
  return out.take();
}

Json ToJson(const AgentState& a) {
  base::JsonOut out;
  out.Str("id", a.id);
  out.Str("workspace_id", a.workspace_id);
  out.Str("agent_id", a.agent_id, true);
  out.Str("name", a.name);
  out.Str("model", a.model);
  out.Str("system_prompt", a.system_prompt, true);
  // Raw is given no such flag, so the empty map has to be tested here for the key to be left out.
  if (!a.perms.empty()) out.Raw("perms", base::BoolMapJson(a.perms));
  out.List("tools", a.tools, [](const AgentTool& t) { return ToJson(t); }, true);
  out.Str("workdir", a.workdir, true);
  out.Str("state", a.state);
  out.Str("current_task", a.current_task, true);
  out.StrList("memory_refs", a.memory_refs, true);
  out.Int("contract_version", a.contract_version, true);
  out.Str("runtime_version", a.runtime_version, true);
  if (!a.capabilities.empty()) out.Raw("capabilities", base::BoolMapJson(a.capabilities));
  out.Str("health", a.health, true);
  out.Str("health_detail", a.health_detail, true);
  out.StrList("supported_runtimes", a.supported_runtimes, true);
  out.Raw("runtime_inventory", ToJson(a.runtime_inventory));
  out.Str("device", a.device, true);
  out.Str("runtime", a.runtime, true);
  return out.take();
}

base::Error FromJson(const Json& j, AgentTool* out) {
  base::JsonIn in(j, "AgentTool");
  DecodeTool(in, out);
  return in.error();
}

base::Error FromJson(const Json& j, RuntimeInventoryItem* out) {
  base::JsonIn in(j, "RuntimeInventoryItem");
  DecodeItem(in, out);
  return in.error();
}

base::Error FromJson(const Json& j, RuntimeInventory* out) {
  base::JsonIn in(j, "RuntimeInventory");
  DecodeInventory(in, out);
  return in.error();
}

base::Error FromJson(const Json& j, AgentState* out) {
  // Decoding works on a copy, so a failed read leaves the caller's record as it was; the copy is
  // moved back only after the error check.
  AgentState a = *out;
  base::JsonIn in(j, "AgentState");
  in.Str("id", &a.id);
  in.Str("workspace_id", &a.workspace_id);
  in.Str("agent_id", &a.agent_id);
  in.Str("name", &a.name);
  in.Str("model", &a.model);
  in.Str("system_prompt", &a.system_prompt);
  in.BoolMap("perms", &a.perms);
  in.List("tools", "AgentTool", &a.tools, DecodeTool);
  in.Str("workdir", &a.workdir);
  in.Str("state", &a.state);
  in.Str("current_task", &a.current_task);
  in.StrList("memory_refs", &a.memory_refs);
  in.Int("contract_version", &a.contract_version);
  in.Str("runtime_version", &a.runtime_version);
  in.BoolMap("capabilities", &a.capabilities);
  in.Str("health", &a.health);
  in.Str("health_detail", &a.health_detail);
  in.StrList("supported_runtimes", &a.supported_runtimes);
  in.Obj("runtime_inventory", "RuntimeInventory", &a.runtime_inventory, DecodeInventory);
  in.Str("device", &a.device);
  in.Str("runtime", &a.runtime);
  if (in.error()) return in.error();
  // Applies only when the prompt is still empty after decoding: {"prompt":"x"} gives "x", but a
  // non-empty "system_prompt" beside it wins. A "prompt" of another type is ignored and raises no
  // error.
  if (a.system_prompt.empty() && j.is_object()) {
    // The older key: a text "prompt" stands for the system prompt.
    base::JsonIn alt(j, "");
    const Json* p = alt.Find("prompt");
    if (p != nullptr && p->is_string()) a.system_prompt = p->get<std::string>();
  }
  *out = std::move(a);
  return {};
}

// Works on hex characters, two per byte, so byte 6 starts at index 12 and byte 8 at index 16. Ids
// depend on this exact recipe; changing it gives existing agents new ones.
std::string StableUUID(std::string_view text) {
  std::string hex = base::Sha256Hex(text).substr(0, 32);
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  static const char* digits = "0123456789abcdef";
  // Byte 6: version 5 in the high nibble; byte 8: variant bits 10.
  hex[12] = '5';
  int b8 = nibble(hex[16]);
  // Keeps the low two bits and sets the top two to 10: "e" is 14, 14 & 3 is 2, 2 | 8 is 10, giving
  // "a". The result is one of 8, 9, a or b.
  hex[16] = digits[(b8 & 0x3) | 0x8];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

AgentState AgentIdentity(std::string_view workspace, std::string_view device, std::string_view adapter,
                         std::string_view host, std::string_view workdir, std::string_view state,
                         std::string_view current_task) {
  AgentState a;
  a.agent_id = std::string(device) + "/" + std::string(adapter);
  // agent_id must be set before this, as it is part of the hashed text. Host and workdir are not,
  // so renaming the machine or moving the folder keeps the id.
  a.id = StableUUID("marrowbay-agent:" + std::string(workspace) + ":" + a.agent_id);
  std::string h(vocab::text::TrimSpace(host));
  a.name = h.empty() ? std::string(adapter) : std::string(adapter) + " @ " + h;
  a.workdir = std::string(workdir);
  a.state = std::string(state);
  a.current_task = std::string(current_task);
  a.device = std::string(device);
  a.runtime = std::string(adapter);
  return a;
}

}  // namespace gateway
