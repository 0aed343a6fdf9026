// What the stream peer tests share: a throw-away tree (home, workspace with
// notes.txt and a Makefile whose `make test` fails on case_two), a loopback
// stand-in for a model API, and one run of a real program through our own
// launcher with a time limit.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "runtimes/adapter.h"

namespace peerstreams {

// A fresh folder under the system's temporary folder, removed with the
// object. home/ is the programs' HOME; proj/ the workspace.
class Tree {
 public:
  Tree();
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string proj() const { return root_ + "/proj"; }
  // HOME, the XDG folders and the no-proxy list for loopback, pointing
  // every per-user folder of the programs into this tree.
  std::map<std::string, std::string> Env() const;

 private:
  std::string root_;
};

// One of our stand-in servers (python scripts in src/runtimes/testdata),
// bound to 127.0.0.1 on a port of the system's choice. Stopped with the
// object.
class StandIn {
 public:
  // `script` is the file name in the testdata folder (or an absolute path
  // of a script that imports the ones there); `args` follow the port
  // file on its command line; `env` is added to its environment.
  StandIn(const std::string& script, const std::vector<std::string>& args, const std::string& logDir,
          const std::map<std::string, std::string>& env = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  // Empty when it started; otherwise why not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests the server logged (one JSON line each) when started with
  // a log file; used to show what the program asked when a test fails.
  std::string Log() const;

 private:
  std::unique_ptr<platform::Process> proc_;
  std::string error_;
  std::string log_;
  int port_ = 0;
};

// The environment that points Claude Code at a stand-in: its address, a
// dummy key, its configuration inside the tree, no outside traffic, and the
// sandbox mark its permission-bypass switch wants when run as root.
std::map<std::string, std::string> ClaudeStandInEnv(const Tree& tree, const StandIn& server);

struct RunResult {
  std::string startError;  // the launcher refused or could not start
  bool timedOut = false;
  int exitCode = -1;
  std::string out, err;
  // Progress items (kind, action, detail) as the launcher reported them.
  std::vector<runtimes::ProgressItem> items;
  // What went on the command line, for failure messages.
  std::string commandLine;
};

// Runs `spec` through the launcher with `adapter`, stopping the whole tree
// after `limit`. Progress items are collected for a streamed run only.
RunResult RunReal(runtimes::RuntimeAdapter& adapter, const runtimes::RunSpec& spec, std::chrono::seconds limit);

// The real program's launcher in the npm cache.
std::string Program(const std::string& name);

// The testdata folder of the source tree.
std::string TestdataDir();

// With VT_PEER_RECORD=1: writes `data` over the fixture `name` in the
// testdata folder. Otherwise does nothing. Returns whether it wrote.
bool MaybeRecord(const std::string& name, const std::string& data);

// Lines of `s` (without their line feeds).
std::vector<std::string> Lines(const std::string& s);

// A short account of a run for failure messages: the command line, exit,
// and the tails of both streams.
std::string Describe(const RunResult& r);

}  // namespace peerstreams
