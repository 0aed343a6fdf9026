// Gateway calls about the workspace rather than one task: the workspace
// object and its agents, the permission-record refresh, the agent record,
// the file manifest and conflicts, and the environment report.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "gateway/agent_state.h"
#include "gateway/client.h"
#include "vocab/file_conflict.h"
#include "vocab/manifest.h"

namespace gateway {

// The workspace object (any JSON object).
base::Result<nlohmann::ordered_json> Workspace(Client& c, const platform::CancelToken& ctx);
base::Result<nlohmann::ordered_json> Agents(Client& c, const platform::CancelToken& ctx);
base::Error Resume(Client& c, const platform::CancelToken& ctx);
base::Error PutAgent(Client& c, const platform::CancelToken& ctx, const AgentState& agent);

// The shard count the gateway reports (0 on error).
base::Result<int64_t> PutManifest(Client& c, const platform::CancelToken& ctx,
                                  const vocab::FileManifestPayload& manifest);

struct ManifestAnswer {
  std::string source_device;
  std::optional<vocab::FileManifestPayload> manifest;
};
// The manifest of `device`, or the gateway's choice when it is empty.
base::Result<ManifestAnswer> GetManifest(Client& c, const platform::CancelToken& ctx, const std::string& device = "");

// Sends nothing and answers 0 for an empty list.
base::Result<int64_t> ReportConflicts(Client& c, const platform::CancelToken& ctx, const std::string& source_device,
                                      const std::vector<vocab::FileConflict>& conflicts);

// The environment report is posted as the provisioning layer built it.
base::Error ReportEnv(Client& c, const platform::CancelToken& ctx, const nlohmann::ordered_json& report);

struct EnvInstructions {
  std::vector<nlohmann::ordered_json> instructions;  // bootstrap instructions, as sent
  std::vector<std::string> warnings;
  std::vector<nlohmann::ordered_json> deferred;  // deferred needs, as sent
};
base::Result<EnvInstructions> GetEnvInstructions(Client& c, const platform::CancelToken& ctx,
                                                 const std::string& device_id);

}  // namespace gateway
