// A file-system boundary for a started child: the child and everything it
// starts may open, create, remove and run only what the rules allow. On
// Linux it is a Landlock rule set, built in this process before the start
// and applied by the child right before it runs its program (a ChildStep);
// elsewhere it is not available.
//
// Rules only allow: what no rule covers is refused, and a rule covers the
// whole tree under its path. TCP connections and listening may be kept to
// given ports where the kernel can (Landlock ABI 4); other network traffic
// is not restricted. Where the kernel can scope them, the child cannot send
// signals to processes outside the boundary nor connect to abstract Unix
// sockets made outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace platform {

// Rights over a folder and everything under it, or over one file.
enum FsRight : unsigned {
  kFsRead = 1u << 0,    // open files for reading, list folders
  kFsWrite = 1u << 1,   // open files for writing, truncate them
  kFsMake = 1u << 2,    // create files, folders, links, pipes and sockets
  kFsRemove = 1u << 3,  // remove or rename entries (and move them between folders with kFsMake)
  kFsExec = 1u << 4,    // run programs
  kFsDevice = 1u << 5,  // control operations on device files (terminals)
  kFsList = 1u << 6,    // list folders (their files are not opened by it)
};

struct FsRule {
  std::string path;
  unsigned rights = 0;
  // The path names the same file from run to run (the system's trees, the
  // home's configuration files, the toolchains): this process keeps what it
  // found there for the rule sets after this one (see FsBoundary::Prepare).
  bool kept = false;
};

// The lowest Landlock ABI the boundary accepts: below it, truncation and
// moves between folders cannot be held, so the boundary is not offered.
inline constexpr int kFsBoundaryMinAbi = 3;

struct FsBoundarySupport {
  bool available = false;
  int abi = 0;              // the kernel's Landlock ABI; 0 when it has none
  bool scopes_ipc = false;  // signals and abstract sockets can be scoped
  std::string text;         // what is in force, or why nothing is
};

// Whether this system can confine a child, proven by building a rule set.
// The answer does not change while the system runs; it is worked out once.
const FsBoundarySupport& ProbeFsBoundary();

// The kernel's Landlock ABI as the kernel answers it now, without building
// a rule set. Errors keep the system's error number: kind "unsupported"
// where the kernel has no Landlock (and on systems other than Linux),
// "disabled" where it has it but did not enable it.
base::Result<int> FsBoundaryAbi();

struct FsBoundaryOptions {
  // Scope signals and abstract Unix sockets when the kernel can.
  bool scope_ipc = true;
  // The started process may read its own /proc entry (/proc/self): the
  // child adds that rule right before it confines itself, since no path
  // names it before the child exists, and keeps the entry open without
  // close-on-exec, so that it stays the entry the rule names. What the
  // process starts has no such rule: its /proc/self stays closed (unless
  // private_proc).
  bool own_proc = false;
  // With own_proc: the start gets a /proc of its own, and the rule covers
  // that whole /proc, so that every process of the tree reads its own
  // entries (and those of the tree's processes it may inspect). Linux: the
  // child runs in new user, PID and mount namespaces (its user and group
  // mapped to themselves; every one, for root), under a small init of the
  // keeper's that mounts a fresh read-only /proc there (each process seen
  // only by those that may inspect it), passes stop signals on to the tree
  // and reaps its orphans; the start's pid and exit status stay the
  // program's. Only where ProbePrivateProc says the system allows it; else
  // the start fails with the system's error.
  bool private_proc = false;
  // TCP ports the child may connect to, and listen on; null leaves that
  // open. Where the kernel has no network rules both stay open
  // (FsBoundary::ScopesTcp says so).
  std::optional<std::vector<std::uint16_t>> tcp_connect, tcp_bind;
};

struct PrivateProcSupport {
  bool available = false;
  std::string text;  // what a start gets, or why it cannot
};

// Whether a child may get a /proc of its own here
// (FsBoundaryOptions::private_proc), proven once by making one; the answer
// is kept.
const PrivateProcSupport& ProbePrivateProc();

// The identity of this process's PID namespace (inside a private /proc,
// the Runtime tree's own); 0 where there are none.
std::uint64_t OwnPidNamespace();

// The pid, as this process numbers it, of the process numbered `pid` in
// the PID namespace `ns` (OwnPidNamespace of that process, in one nested
// in this process's); `pid` itself when `ns` is 0 or this process's own;
// 0 when no such process is found.
Pid PidFromNamespace(std::uint64_t ns, Pid pid);

// A prepared rule set; pass it as a child step of a ProcessSpec. It may be
// used for any number of starts.
class FsBoundary final : public ChildStep {
 public:
  // Opens every rule's path and adds its rule. A path that does not exist
  // is left out and listed in Missing(); any other failure is an error, and
  // so is a system without the boundary (kind "unsupported").
  //
  // A kept path (FsRule::kept) is opened once per process. A later rule set
  // looks it up once (following links) and opens it again only when it
  // names another file now: a link pointed elsewhere, a folder made anew, a
  // mount on it. A kept path that was missing is opened again only when the
  // nearest entry above it that exists is another file now or was modified
  // since (its modification time), or when that time was too recent to
  // tell a later change from it, or lies on a file system whose times are
  // not kept for such changes. So the kernel gets the same rules as from
  // paths opened afresh, with fewer system calls.
  static base::Result<std::shared_ptr<FsBoundary>> Prepare(const std::vector<FsRule>& rules,
                                                           const FsBoundaryOptions& options = {});
  ~FsBoundary() override;
  FsBoundary(const FsBoundary&) = delete;
  FsBoundary& operator=(const FsBoundary&) = delete;

  int Apply() const noexcept override;
  const char* Name() const noexcept override { return "file-system boundary"; }
  std::vector<int> Descriptors() const override;

  const std::vector<std::string>& Missing() const { return missing_; }
  std::size_t RuleCount() const { return rules_; }
  // The path and the kernel's access mask of every rule added, in order.
  const std::vector<std::pair<std::string, std::uint64_t>>& KernelRules() const { return kernel_rules_; }
  int Abi() const { return abi_; }
  bool ScopesIpc() const { return scoped_; }
  // Whether the TCP ports of the options are held by the kernel.
  bool ScopesTcp() const { return tcp_; }
  // The kernel's access mask of the started process's own /proc rule; 0
  // when it gets none.
  std::uint64_t OwnProcAccess() const { return own_proc_; }
  // Whether that rule covers the whole (private) /proc.
  bool OwnProcWhole() const { return private_proc_; }

 private:
  FsBoundary() = default;
  int fd_ = -1;
  int abi_ = 0;
  bool scoped_ = false;
  bool tcp_ = false;
  std::uint64_t own_proc_ = 0;  // the kernel's access mask of the own /proc rule; 0: none
  bool private_proc_ = false;
  std::size_t rules_ = 0;
  std::vector<std::string> missing_;
  std::vector<std::pair<std::string, std::uint64_t>> kernel_rules_;
};

}  // namespace platform
