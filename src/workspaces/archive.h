// The workspace archive: one JSON file per workspace this machine has held,
// in the archive folder beside config.json, and the shared operations on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "front/io.h"

namespace workspaces {

// A registry entry built from one archive file.
struct WsEntry {
  std::string ws;
  std::string name;
  std::string api;
  std::string path;
  std::string archived_at;
  std::string token;
  bool current = false;
  std::string fixture_origin;  // trimmed
};

bool IsFixtureSnapshot(const WsEntry& e);

// The first 8 bytes of a workspace id.
std::string Short(std::string_view ws);

// The archive folder, or "" when no root is known.
std::string WorkspacesDir();
// The archive files (*.json) in `dir`, in name order.
std::vector<std::string> ArchiveFiles(const std::string& dir);
// The archive file of a workspace; an error when the id is not safe as a
// file name (it comes from files and answers we do not control).
base::Result<std::string> ArchiveFilePath(std::string_view ws);

// A text value of a configuration object ("" when absent or not text).
std::string Text(const nlohmann::ordered_json& obj, const char* key);

// Writes the archive file of the configuration (every key kept; archived_at
// set when it has none). Nothing happens without workspace and token.
base::Error ArchiveConfig(const nlohmann::ordered_json& cfg);

// Archives the configuration in config.json unless it already belongs to
// `next_ws`. Reports on io (never fails).
void ArchiveCurrentConfig(std::string_view next_ws, front::Io& io, std::string_view prog_name);

// The registry entries, newest first, read from the archive folder only.
base::Result<std::vector<WsEntry>> ScanArchivedRegistry();

// The registry after archiving the current configuration, and the current id.
struct Listing {
  std::vector<WsEntry> entries;
  std::string current;
};
base::Result<Listing> ListArchived();

// The one entry whose id starts with the trimmed, lower-cased text.
base::Result<std::optional<WsEntry>> MatchWorkspaceIn(const std::vector<WsEntry>& entries, std::string_view text);
base::Result<std::optional<WsEntry>> MatchLocalWorkspace(std::string_view text);

bool IsolatedConfigDir();
std::string FixtureOrigin();
void StampFixtureOrigin(front::Io& io);
// A workspace id and token proving account ownership to the gateway at `api`.
std::pair<std::string, std::string> PrincipalProof(std::string_view api);

}  // namespace workspaces
