// The files a tool server of a peer test works with: its configuration
// folder, a gate granting read, write and exec in the project, and an empty
// journal.
#pragma once

#include <filesystem>
#include <string>

#include "platform/atomic_file.h"
#include "enforce/gate_files.h"

namespace peer {

struct ServerFiles {
  std::string cfg, gate, journal;
};

// Made under `root` for the task "peer-task"; false when a file cannot be
// written.
inline bool MakeServerFiles(const std::string& root, const std::string& project, ServerFiles& f) {
  f.cfg = root + "/cfg";
  f.gate = f.cfg + "-gate/t-peer/gate.json";
  f.journal = f.cfg + "-gate/tj-peer/tool.jsonl";
  std::filesystem::create_directories(f.cfg + "-gate/t-peer");
  std::filesystem::create_directories(f.cfg + "-gate/tj-peer");
  enforce::GateContext c;
  c.task_id = "peer-task";
  c.scope_root = project;
  c.granted = {{"read", true}, {"write", true}, {"exec", true}};
  return enforce::WriteGateContext(f.gate, c).ok() && platform::WriteFileAtomic(f.journal, "").ok();
}

}  // namespace peer
