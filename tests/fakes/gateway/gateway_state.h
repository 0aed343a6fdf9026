// Inside the fake gateway: its data, the route table types and small helpers.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tests/fakes/gateway/fake_gateway.h"

namespace fakes::internal {

std::string NowRFC3339(std::chrono::seconds from_now = std::chrono::seconds(0));
std::string NewUuid();
std::string RandomHex(std::size_t bytes);
bool IsSha256Hex(std::string_view s);
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);
// Compact JSON; invalid UTF-8 is replaced rather than thrown on.
std::string Dump(const Json& j);
std::string DumpIndent(const Json& j);
// A text member of an object, or "" when absent or not a text.
std::string Str(const Json& obj, const char* key);

// Everything the gateway knows. Workspaces are plain JSON so that the state
// file and the /__fake/state view are the same document:
//   workspaces[id] = {id, name, token, created_at, principal, local_paths,
//     devices[], strict_devices, tasks{id: task record}, task_logs{id: ...},
//     perms{device: ...}, agents{}, manifests{device: ...}, conflicts[],
//     env_reports{device: ...}, env_instructions[], resumes{device: time}}
struct State {
  Json workspaces = Json::object();
  Json pair_sessions = Json::object();
  std::map<std::string, std::map<std::string, std::string>> blobs;  // ws -> hash -> bytes, of an older state file
  // Blobs are files of this folder (one folder a workspace, one file a key)
  // and never part of the state document: beside the state file, or, without
  // one, a temporary folder made for the first blob (`blob_dir_is_temp`) and
  // removed with the fake. A blob kept in the fake's own memory cost a fresh
  // page of memory for every 4 KiB it held, more than the file's write.
  std::string blob_dir;
  bool blob_dir_is_temp = false;
  long manifest_seq = 0;

  base::Error PutBlob(const std::string& ws, const std::string& key, std::string bytes);
  std::optional<std::string> GetBlob(const std::string& ws, const std::string& key) const;
  // The file a blob is kept in (the blob folder made when there is none):
  // a blob's file is written and read without the state's lock, since a
  // key names one content and each file is put in place by a rename.
  base::Result<std::string> BlobFile(const std::string& ws, const std::string& key);
  // Where a blob would be; empty when no blob was ever kept in a file.
  std::string BlobFileIfAny(const std::string& ws, const std::string& key) const;
  // A blob held in memory (an older state file's), when there is one.
  const std::string* MemoryBlob(const std::string& ws, const std::string& key) const;
  // Moves the blobs held in memory (an older state file's) into blob_dir.
  base::Error MoveBlobsToDir();
  // Removes the temporary blob folder, when one was made.
  void DropTempBlobs();

  Json* Workspace(const std::string& id);
  const Json* Workspace(const std::string& id) const;
  // Creates the workspace, or sets a new token (and name, when given).
  Json& PutWorkspace(const std::string& id, const std::string& token, const std::string& name);
  static void AddDevice(Json& ws, const std::string& device);
  static Json* Task(Json& ws, const std::string& id);
  static Json& TaskLog(Json& ws, const std::string& id);
  // {granted: [tiers], pending: [tiers], tasks: {id: {granted, awaiting_approval, boundary_ack}}}
  static Json& Perms(Json& ws, const std::string& device);
  static Json& TaskPerms(Json& ws, const std::string& device, const std::string& task);
  // Adds a task record, filling what a new task lacks; fails on a record
  // that is not an object or whose id is taken.
  static base::Result<std::string> AddTask(Json& ws, Json task);

  Json ToJson() const;
  base::Error FromJson(const Json& doc);
};

// A blob's file, written (put in place by a rename) or read; none when it
// cannot be read.
base::Error WriteBlobFile(const std::string& file, std::string_view bytes);
std::optional<std::string> ReadBlobFile(const std::string& file);

struct Reply {
  int status = 200;
  std::string body;
  // With the charset named, the HTTP library sends the body as it is: it
  // compresses plain "application/json" with brotli at its slowest
  // setting, which costs the machine more than the client under test
  // spends on the same request. Scripted answers keep the plain type, so
  // compressed replies still reach the clients.
  std::string content_type = "application/json; charset=utf-8";
  // Whether the state document changed (false: nothing to save).
  bool changes_state = true;
  // The rest of the answer, which needs none of the state: run once the
  // state's lock is released (a blob's file written or read), so requests
  // on several connections do their file work side by side.
  std::function<void(Reply&)> unlocked{};
};
Reply Ok(const Json& body, int status = 200);
Reply Fail(int status, const std::string& message);  // {"error": message}

// Who may call a route.
enum class Access {
  kPublic,          // anybody
  kWorkspaceToken,  // the workspace's bearer token
  kWorkspace,       // the token and an X-Device-Id header
  kAdmin,           // the fake's admin token (X-Fake-Admin)
};

// What a route takes as body.
enum class Body {
  kNone,   // ignored
  kJson,   // a JSON object, or nothing (json is then null)
  kBytes,  // raw bytes
};

struct Call {
  std::string method;
  std::string path;
  std::string device;  // X-Device-Id
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> params;  // the {name} parts of the route
  std::multimap<std::string, std::string> query;
  std::string_view body;  // the request's own bytes, alive for the call
  std::string* owned_body = nullptr;  // the same bytes, which a route may take
  std::string body_sha256;  // of a blob upload's body, hashed before the lock
  Json json;              // the parsed body of a Body::kJson route
  Json* ws = nullptr;     // the workspace of a workspace route
  State* state = nullptr; // locked for the length of the call

  std::string Header(const std::string& name) const;  // case-insensitive
  std::string Bearer() const;  // the token of "Authorization: Bearer <token>"
  std::string Param(const std::string& name) const;
  std::string Query(const std::string& name) const;
  bool HasQuery(const std::string& name) const;
  // The body's bytes, moved out when the call owns them (a copy otherwise).
  std::string TakeBody();
};

using Handler = std::function<Reply(Call&)>;

struct Route {
  std::string method;
  std::string pattern;  // "/api/workspaces/{ws}/commands/{id}/claim"
  Access access;
  Body body;
  Handler handler;
};

// Matches a path against a pattern of exact segments, {name} segments (one
// non-empty segment each) or a trailing "*" (any rest). Fills params.
bool MatchPattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>* params);

// The path of a blob's bytes: /api/workspaces/{ws}/blobs/{sha}.
bool IsBlobPath(std::string_view path);

// The gateway's own endpoints.
std::vector<Route> GatewayRoutes();
// The device settings, tier confirmations and card refusals (perms_routes.cpp).
std::vector<Route> PermsRoutes();
// Admin routes of the executor's tests (executor_routes.cpp).
std::vector<Route> ExecutorRoutes();
// Workspace lifecycle and account endpoints (workspace_routes.cpp).
std::vector<Route> WorkspaceRoutes();
std::vector<Route> WorkflowRoutes();
// Progress lists, interventions, feed, employees (workforce_routes.cpp).
std::vector<Route> WorkforceRoutes();

}  // namespace fakes::internal
