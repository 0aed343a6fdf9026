// The toolchain manifest: the pinned developer toolchains the agent may
// install by itself into its per-user managed root (one release a tool, one
// archive a platform, each with an https address and a SHA-256 pin), and
// the tools it deliberately does not manage. The gateway publishes one; the
// agent carries a built-in one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace provision {

inline constexpr char kArchiveZip[] = "zip";
inline constexpr char kArchiveTarGz[] = "tar.gz";

struct ToolchainArtifact {
  std::string GOOS;
  std::string GOARCH;  // empty: any architecture of that system
  std::string URL;
  std::string SHA256;
  std::string Archive;  // kArchiveZip or kArchiveTarGz
  int64_t StripComponents = 0;
  std::string BinSubdir;  // "/"-separated, relative to the stripped root

  // Checks the artifact of the named tool: the first broken rule.
  base::Error Validate(const std::string& tool) const;
};

struct ToolchainRelease {
  std::string Tool;
  std::string Version;
  std::string Vendor;
  std::string Why;
  std::vector<ToolchainArtifact> Artifacts;

  base::Error Validate() const;
};

struct UnmanagedToolchain {
  std::string Tool;
  std::string Why;
  std::string Fallback;
};

struct ToolchainManifest {
  int64_t SchemaVersion = 0;
  std::string Source;
  std::vector<ToolchainRelease> Releases;
  std::vector<UnmanagedToolchain> Unmanaged;

  base::Error Validate() const;
  // The first release of the tool, and in it the artifact for exactly that
  // system and architecture, else the system's any-architecture artifact.
  std::optional<std::pair<ToolchainRelease, ToolchainArtifact>> ArtifactFor(std::string_view tool,
                                                                            std::string_view os,
                                                                            std::string_view arch) const;
  std::optional<UnmanagedToolchain> UnmanagedReason(std::string_view tool) const;
};

base::Json ToolchainArtifactToJson(const ToolchainArtifact& a);
base::Json ToolchainReleaseToJson(const ToolchainRelease& r);
base::Json UnmanagedToolchainToJson(const UnmanagedToolchain& u);
base::Json ToolchainManifestToJson(const ToolchainManifest& m);
// Reads a manifest document; a value of the wrong type is an error (the
// manifest is not validated here).
base::Result<ToolchainManifest> ParseToolchainManifest(std::string_view text);

// A fresh copy of the built-in manifest: releases sorted by tool, schema 1,
// source "builtin".
ToolchainManifest BuiltinToolchainManifest();
// The same manifest, made once for the life of the process (it is fixed at
// build time): for the lookups that every probe of a missing tool makes.
const ToolchainManifest& SharedBuiltinToolchainManifest();

}  // namespace provision
