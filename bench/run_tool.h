// Runs a reference tool of a benchmark (jq and the like) found on PATH, with
// its standard output sent to a file.
#pragma once

#include <string>
#include <vector>

#include "platform/direct_start.h"

namespace bench {

// True when the tool ran and exited with 0. Its output goes to `out_path`
// (created or truncated); its standard input and error are ours.
inline bool RunTool(std::vector<std::string> args, const std::string& out_path) {
  platform::ProcessSpec spec;
  spec.program = args[0];
  spec.args.assign(args.begin() + 1, args.end());
  spec.in = platform::Stdio::Inherit();
  spec.out = platform::Stdio::File(out_path);
  spec.err = platform::Stdio::Inherit();
  auto child = platform::StartDirect(spec);
  if (!child.ok()) return false;
  auto status = (*child)->Wait();
  return status.ok() && status->ok();
}

}  // namespace bench
