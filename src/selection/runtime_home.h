// The home folder a Runtime gets for one run: kept per task under the
// configuration root (so a later turn of the same task finds its sessions
// again), or a new temporary folder that is removed after the run.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace selection {

struct RuntimeHomeRequest {
  std::string kind;
  std::string task_id;      // the --task value of the run; empty: temporary home
  std::string workspace;    // the --workspace value
  std::string config_root;  // empty: temporary home
  std::string tmp_dir;
  std::string prefix;       // of the temporary folder's name
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

struct RuntimeHome {
  std::string dir;
  bool kept = false;
  std::function<void()> cleanup;  // never empty; does nothing for a kept home
};

// A kept home is created with mode 0700 after kept homes untouched for 14
// days were swept; a temporary one is removed by its clean-up.
base::Result<RuntimeHome> RuntimeHomeFor(const RuntimeHomeRequest& req);

}  // namespace selection
