// The child side of a process start on Linux.
//
// Every child that StartProcess starts gets a keeper of its own: a small
// process forked from this one that makes itself a child subreaper, forks
// the real child and execs the program there. Whatever the child leaves
// behind (daemons that called setsid, orphaned grandchildren) re-parents to
// the keeper, never to this process or to init, so the keeper knows the
// whole tree of one start and nothing else. The keeper
//   - reports the child's pid as soon as the child exists, and its exit
//     status once the tree is gone (the child's exec, or why it failed, the
//     owner reads from the child's own exec-report pipe: the keeper never
//     waits for it, so an exec that hangs holds up nothing but its start);
//   - stops the rest of the tree as soon as the child exits (SIGTERM, then
//     SIGKILL after a short grace), as closing a kill-on-close job does on
//     Windows;
//   - stops the whole tree on request (a command on its pipe), when its
//     owner goes away (end of input on that pipe), or on SIGTERM/SIGHUP
//     (a detached keeper keeps the tree when its owner goes, and ignores
//     SIGHUP);
//   - removes the start's own folder (Args::owned_folder) once the tree is
//     empty, and only then exits.
// It signals only its own descendants, checked against their start time, and
// reaps them itself, so no pid of the tree can have been reused when it is
// signalled.
//
// Everything here runs in a forked copy of a multi-threaded process, or in
// the spawner's memory beside other keepers: only system calls and
// async-signal-safe functions, no allocation, no locks, no globals.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "platform/posix/child_calls.h"
#include "platform/process.h"

namespace platform::keeper {

// Keeper → owner, on the status pipe (16 bytes, one write each). The
// first message comes as soon as the child exists (before it executed the
// program; the exec-report pipe tells that), or when no child could be
// made; the spawner writes a kStartFailed itself when it could not make the
// keeper.
struct Msg {
  std::int32_t type;
  // kStarted: the keeper's pid; kStartFailed: errno; kExited: the raw wait
  // status
  std::int32_t value;
  // kStarted: the program's pid (the child's; with a private /proc, that
  // of the init's child, as this side numbers it); kStartFailed: the
  // keeper's pid (0: none was made)
  std::int64_t pid;
};
enum : std::int32_t { kStarted = 1, kStartFailed = 2, kExited = 3 };

// Owner → keeper, on the command pipe.
struct Cmd {
  std::int32_t type;
  std::int32_t grace_ms;  // kStop: time between SIGTERM and SIGKILL
};
enum : std::int32_t { kStop = 1 };

// Graces of the keeper's own stops: what the child left running when it
// exited, and the tree of an owner that went away.
inline constexpr int kLeftoverGraceMs = 200;
inline constexpr int kOwnerGoneGraceMs = 500;
inline constexpr int kSignalledGraceMs = 1000;

// How the child's exec went, on the exec-report pipe (nothing on success).
struct ExecReport {
  // 1 chdir, 2 exec, 3 descriptor set-up, 4 a ChildStep (index in `step`),
  // 5 the private /proc (ProcessSpec::private_proc)
  int stage;
  int err;
  int step;
};

// What a keeper made by the spawner shares with it: such a keeper runs in
// the spawner's memory (made without a copy of it, as a thread is, though
// a process of its own with its own descriptors, folder and signals), so
// it keeps to its own stack and the two stacks of the slot; the request's
// memory stays the slot's until both it and its child are done with it.
struct Shared {
  // The child's pid while it runs in this memory: set when it is made,
  // cleared (and woken) by the system once it executed the program or
  // ended.
  int child_tid = 0;
  // The top of the child's stack, in the spawner's slot.
  char* child_stack_top = nullptr;
  // The tree scans' memory once the keeper mapped it (the spawner unmaps
  // what a killed keeper left).
  void* scratch = nullptr;
  std::size_t scratch_len = 0;
};

// Everything the keeper and the child need, prepared before the fork.
struct Args {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: stay
  int src[3];       // the child's standard streams (-1: closed)
  int exec_report_w;
  int status_w;
  int cmd_r;
  const ChildStep* const* steps;
  std::size_t nsteps;
  // Per step, the system calls that stand for it (ChildCallsOf) and their
  // number; a step with none runs Apply.
  const ChildCall* const* step_calls;
  const std::size_t* step_ncalls;
  // Descriptors the steps use: kept open, under their numbers, until the
  // program is executed. The keeper's own slots start at slot_base (at
  // least 3, above every kept descriptor).
  const int* keep_fds;
  std::size_t nkeep;
  int slot_base;
  // Null for a keeper forked from its owner. Set: every signal's
  // disposition is the default already, and what the pointers above lead
  // to stays in place until the keeper ended and `shared->child_tid` is
  // clear.
  Shared* shared = nullptr;
  // A detached start (ProcessSpec::detached): the keeper leads a session of
  // its own, and its owner going away (end of input on the command pipe,
  // a hang-up) leaves the tree running.
  int detached = 0;
  // ProcessSpec::owned_folder (an absolute path), removed once the tree is
  // gone; null: none.
  const char* owned_folder = nullptr;
  // ProcessSpec::private_proc: the keeper's child is the first process of
  // new user, PID and mount namespaces with a /proc of their own, and
  // starts the program as its only child (see InitMain in keeper.cpp).
  int private_proc = 0;
};

// The keeper's body; never returns. The caller forks with every signal
// blocked (BlockAllSignals), so that no handler of this process runs in the
// keeper before its dispositions are its own.
[[noreturn]] void Main(const Args& a);

// Makes the calling process's /proc its own: in new user, PID and mount
// namespaces that it just entered (by clone with CLONE_NEWUSER,
// CLONE_NEWPID and CLONE_NEWNS), maps `uid` and `gid` to themselves, keeps
// its mounts from propagating and mounts a fresh read-only /proc there that
// shows a process only to those that may inspect it. 0, or the errno of
// the step that failed. System calls only.
int EnterPrivateProc(unsigned uid, unsigned gid);
// The mounts of EnterPrivateProc alone, for a process whose maps were
// written from outside.
int MountOwnProc();

// Blocks every signal of the calling thread; `old` receives the mask to
// restore.
void BlockAllSignals(sigset_t* old);

}  // namespace platform::keeper
