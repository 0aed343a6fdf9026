// Running git on folders that a coding agent can write. Every run ignores
// what the repository's own configuration could make git start: the file
// system monitor, hooks, external diff drivers, textconv, clean and smudge
// filters, transports, replace refs, the system configuration and GIT_*
// variables inherited from our own environment. Standard output is captured
// up to a cap; the run ends at the context's deadline or cancellation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gateway/clock.h"

namespace changes {

// Cancellation and an optional deadline (steady clock).
using Ctx = gateway::Ctx;
using Duration = std::chrono::nanoseconds;

// A context ending at the earlier of the parent's deadline and now + d.
Ctx WithTimeout(const Ctx& parent, Duration d);
// Cancelled, or its deadline has passed.
bool Expired(const Ctx& ctx);

// Where git comes from and the environment it starts from.
struct GitSetup {
  std::string program = "git";  // a path, or a name looked up on the environment's PATH
  // The base environment; this process's own when absent. GIT_* entries
  // other than GIT_CONFIG_GLOBAL, GIT_CEILING_DIRECTORIES and
  // GIT_DISCOVERY_ACROSS_FILESYSTEM are dropped from it either way.
  std::optional<std::vector<std::string>> env;
};

struct GitRequest {
  std::string dir;                // working folder
  std::vector<std::string> args;  // the subcommand and its arguments
  std::vector<std::string> env;   // NAME=VALUE entries added after the base
  // Configuration keys that switch off the filter drivers the repository
  // defines (NeutralFilterConfig). When absent and the command reads
  // work-tree content through git's conversion (diff without --no-index,
  // status), the runner asks git for them first.
  std::optional<std::vector<std::string>> filter_off;
  std::string stdin_path;               // file given as standard input; null device when empty
  std::size_t max_output = 64u << 20;   // bytes of standard output kept
};

struct GitResult {
  std::string out;    // standard output (also on failure)
  base::Error err;    // kinds: "git_unavailable", "deadline", "canceled", "git_exit"
  bool truncated = false;  // output passed max_output; the rest was dropped
  bool ok() const { return err.ok(); }
};

GitResult RunGit(const Ctx& ctx, const GitSetup& setup, const GitRequest& req);

// The error says git could not be started at all (missing or not runnable);
// false for no error and for every failure of a git that ran.
bool GitUnavailable(const base::Error& err);

// "key=value" pairs that disable every filter driver the configuration of
// `dir` defines (clean, smudge and process emptied, required off). Empty
// when there are none or git cannot say.
std::vector<std::string> NeutralFilterConfig(const Ctx& ctx, const GitSetup& setup, const std::string& dir,
                                             const std::vector<std::string>& env = {});

// NeutralFilterConfig's answer, and from the same read whether git compares
// work-tree files with the index the plain way: core.ignoreCase,
// core.precomposeUnicode and core.sparseCheckout off, core.checkStat
// "default", core.trustCtime on (false also when git cannot say).
struct ConfigFacts {
  std::vector<std::string> filter_off;
  bool plain_stat = false;
};
ConfigFacts ReadConfigFacts(const Ctx& ctx, const GitSetup& setup, const std::string& dir,
                            const std::vector<std::string>& env = {});

// Git processes started by RunGit in this process so far.
uint64_t GitRuns();

// The command line RunGit gives git after the program name (for tests and
// diagnostics).
std::vector<std::string> SafeGitArgs(const std::vector<std::string>& args);
// The environment RunGit starts git with, before the request's own entries
// and the filter overrides.
std::vector<std::string> SafeGitEnv(const GitSetup& setup);

}  // namespace changes
