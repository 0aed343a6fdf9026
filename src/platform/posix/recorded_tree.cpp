#include "platform/recorded_tree.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>

#include "platform/liveness.h"
#include "platform/posix/procfs.h"

namespace platform {
namespace {

// The processes of the tree: the leader, its process group and every
// descendant of those by parent pid; this process never.
std::vector<Pid> TreeOf(Pid leader) {
  const Pid self = ::getpid();
  std::vector<procfs::Stat> all = procfs::Snapshot();
  std::set<Pid> in;
  for (const auto& st : all) {
    if (st.pid != self && (st.pid == leader || st.pgid == leader)) in.insert(st.pid);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& st : all) {
      if (st.pid != self && st.pid > 1 && !in.count(st.pid) && in.count(st.ppid)) {
        in.insert(st.pid);
        grew = true;
      }
    }
  }
  return {in.begin(), in.end()};
}

// Signals the leader through a descriptor of the process itself where the
// system has them, so that the pid checked is the pid signalled.
bool SignalLeader(Pid pid, const std::string& identity, int sig) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) {
    bool same = SameProcess(pid, identity);
    if (same) ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), sig, nullptr, 0);
    ::close(static_cast<int>(fd));
    return same;
  }
#endif
  if (!SameProcess(pid, identity)) return false;
  ::kill(static_cast<pid_t>(pid), sig);
  return true;
}

}  // namespace

bool SignalRecordedTree(Pid pid, const std::string& identity, TreeSignal how) {
  if (pid < 2 || pid == ::getpid()) return false;
  const int sig = how == TreeSignal::kForce ? SIGKILL : SIGTERM;
  // The members are listed while the leader is known to be the recorded
  // process: its group id and its children cannot be another's then.
  if (!SameProcess(pid, identity)) return false;
  std::vector<Pid> members = TreeOf(pid);
  if (!SignalLeader(pid, identity, sig)) return false;
  if (::getpgid(static_cast<pid_t>(pid)) == pid && pid != ::getpgrp()) ::kill(static_cast<pid_t>(-pid), sig);
  for (Pid m : members) {
    if (m == pid) continue;
    ::kill(static_cast<pid_t>(m), sig);
    if (sig == SIGTERM) ::kill(static_cast<pid_t>(m), SIGCONT);
  }
  if (sig == SIGTERM) ::kill(static_cast<pid_t>(pid), SIGCONT);
  return true;
}

}  // namespace platform
