// The workspace verbs that change where a workspace lives: `detach` (this
// machine forgets it), `archive` / `restore` / `delete` (its state on the
// gateway), and the fixture mark a new test workspace gets on the gateway.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "front/io.h"
#include "platform/cancel.h"
#include "workspaces/archive.h"

namespace workspaces {

// The local workspace named by a typed id or prefix; fails when none matches.
base::Result<WsEntry> ResolveLocalWorkspace(std::string_view text);

// A workspace's archive file as a JSON object.
base::Result<nlohmann::ordered_json> LoadSnapshot(std::string_view ws);

// One JSON request to the gateway with Content-Type and X-Device-Id and the
// given headers, within 30 s. 2xx answers are decoded into `answer` when
// given; others fail with the status and the gateway's text.
base::Error LifecycleCall(const platform::CancelToken& ctx, std::string_view method, const std::string& url,
                          const std::map<std::string, std::string>& headers, const nlohmann::ordered_json* body,
                          nlohmann::ordered_json* answer);

// Tells the gateway that a newly created workspace is a test fixture when the
// environment says so (nothing otherwise); success is reported on io.out.
base::Error StampFixtureOnServer(const platform::CancelToken& ctx, std::string_view api, std::string_view ws,
                                 std::string_view token, front::Io& io);

base::Error RunWorkspaceDetach(const front::Words& args, front::Io& io);
// verb: "archive", "restore" or "delete".
base::Error LifecycleVerb(std::string_view verb, const front::Words& args, front::Io& io);

// Removes the workspace keys from config.json when it holds `ws`.
base::Error ForgetCurrentConfig(std::string_view ws);

}  // namespace workspaces
