// The agent record that the executor posts to the gateway: who this agent
// is, what it runs, its state and the inventory of Runtimes on the machine.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace gateway {

struct AgentTool {
  std::string name;
  bool allowed = false;
  std::string scope;   // omitted when empty
  std::string reason;  // omitted when empty
};

struct RuntimeInventoryItem {
  std::string kind;
  std::string display;  // omitted when empty
  bool installed = false;
  std::string auth;
  std::string usability;
  std::string version;
  std::string path;
  bool protocol = false;  // omitted when false
  std::string readiness;
  std::string readiness_why;
  std::string unlinked_path;
};

struct RuntimeInventory {
  base::Time generated_at;
  std::vector<RuntimeInventoryItem> items;
};

struct AgentState {
  std::string id;
  std::string workspace_id;  // always written
  std::string agent_id;
  std::string name;
  std::string model;  // always written
  std::string system_prompt;
  std::map<std::string, bool> perms;
  std::vector<AgentTool> tools;
  std::string workdir;
  std::string state;  // "idle" or "running"
  std::string current_task;
  std::vector<std::string> memory_refs;
  int contract_version = 0;
  std::string runtime_version;
  std::map<std::string, bool> capabilities;
  std::string health;
  std::string health_detail;
  std::vector<std::string> supported_runtimes;
  RuntimeInventory runtime_inventory;  // always written
  std::string device;
  std::string runtime;
};

nlohmann::ordered_json ToJson(const AgentTool& t);
nlohmann::ordered_json ToJson(const RuntimeInventoryItem& i);
nlohmann::ordered_json ToJson(const RuntimeInventory& inv);
nlohmann::ordered_json ToJson(const AgentState& a);
base::Error FromJson(const nlohmann::ordered_json& j, AgentTool* out);
base::Error FromJson(const nlohmann::ordered_json& j, RuntimeInventoryItem* out);
base::Error FromJson(const nlohmann::ordered_json& j, RuntimeInventory* out);
// Also accepts "prompt" in place of "system_prompt".
base::Error FromJson(const nlohmann::ordered_json& j, AgentState* out);

// A name-based identifier: SHA-256 of the text, first 16 bytes, version 5
// and variant bits set, printed 8-4-4-4-12 in lower-case hex.
std::string StableUUID(std::string_view text);

// The identity fields of an executor's agent record: id, agent_id, name,
// workdir, device and runtime, with the given state and task.
AgentState AgentIdentity(std::string_view workspace, std::string_view device, std::string_view adapter,
                         std::string_view host, std::string_view workdir, std::string_view state,
                         std::string_view current_task);

}  // namespace gateway
