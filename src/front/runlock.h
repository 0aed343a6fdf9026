// Run lock files: one file per workspace, project folder and Runtime kind
// under <config root>/locks, holding the record of the executor that serves
// that combination. This file names, reads, writes and judges them; the
// desktop program links it and must derive the same names.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "platform/os.h"

namespace front::runlock {

// The content of one lock file. JSON keys in this order:
// pid, started_at, proc_ident (left out when empty), workspace, path,
// device, runtime_kind (left out when empty), binary, host.
struct Owner {
  int64_t pid = 0;
  base::Time started_at;
  std::string proc_ident;
  std::string workspace;
  std::string path;
  std::string device;
  std::string kind;
  std::string binary;
  std::string host;
};

// <root>/locks with the root trimmed; empty when the trimmed root is empty.
std::string Dir(std::string_view root);

// The display form of a folder: trimmed, absolute, symbolic links resolved
// where they can be, cleaned (no ".", ".." folded, no trailing separator).
std::string DisplayPath(std::string_view path);

// DisplayPath, lower-cased for systems whose file names ignore case
// ("windows", "darwin", compared trimmed and lower-cased).
std::string CanonicalPath(std::string_view path, std::string_view platform_word);
std::string CanonicalPath(std::string_view path, platform::Os os);

// First 16 hex digits of SHA-256(workspace trimmed, NUL, canonical path, NUL,
// kind trimmed and lower-cased).
std::string Key(std::string_view workspace, std::string_view path, std::string_view kind,
                std::string_view platform_word);
std::string Key(std::string_view workspace, std::string_view path, std::string_view kind,
                platform::Os os);

// Dir(root)/run-<key>.lock; empty when Dir(root) is empty.
std::string LockPath(std::string_view root, std::string_view workspace, std::string_view path,
                     std::string_view kind, platform::Os os = platform::HostOs());

// The file's bytes for an owner: two-space indented JSON, no final newline.
std::string Serialize(const Owner& owner);
// Parses lock file bytes: "锁文件是空的" for blank content, the JSON
// reader's error for bad JSON, "锁文件里没有合法的 pid" for a pid missing
// or below 1. Unknown keys are ignored.
base::Result<Owner> Parse(std::string_view bytes);
// Reads and parses a lock file; a read failure is the file system's error.
base::Result<Owner> Read(const std::string& lock_path);

// Liveness verdict words.
inline constexpr std::string_view kAlive = "alive";
inline constexpr std::string_view kAliveUnverifiedIdent = "alive_unverified_ident";
inline constexpr std::string_view kPidReused = "pid_reused";
inline constexpr std::string_view kDead = "dead";
inline constexpr std::string_view kBadPid = "bad_pid";

struct Verdict {
  bool alive = false;      // counted as a running executor
  std::string word;        // one of the words above
  std::string detail;      // a sentence for people
};

// Judges an owner: its pid must run and, when a start identity was
// recorded, still have that identity (a reused pid is not the owner).
Verdict Liveness(const Owner& owner);

// True for the verdicts after which a lock may be removed.
bool Removable(std::string_view verdict_word);

// Creates the lock file exclusively with its whole content at once (mode
// 0600): readers never see a half-written file from this writer. An
// existing file gives an error of kind "exists". Content that cannot be
// written (a full disk) fails the call and leaves no lock behind.
base::Error CreateExclusive(const std::string& lock_path, std::string_view bytes);

// A lock file without a readable record is taken for one being written
// (never as debris) until it is this old.
inline constexpr std::chrono::seconds kUnwrittenLockFresh{10};

// Removes the lock file only if it still holds exactly `expected` bytes.
// Every remover serialises on an advisory lock of the lock folder, so of
// several processes that judged the same dead lock only the first removes
// it, and a lock created anew in the meantime is never removed. True when
// this call removed the file.
bool RemoveIfUnchanged(const std::string& lock_path, std::string_view expected);

}  // namespace front::runlock
