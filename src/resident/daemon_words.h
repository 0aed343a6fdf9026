// The words of `daemon`, shared by each system's form of it.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "front/io.h"
#include "resident/status.h"

namespace resident {

struct DaemonWords {
  std::string sub;  // the first positional word; "status" when there is none
  bool json = false;
  bool force = false;
};

// "--json" and "--force" anywhere, the first other word the subcommand,
// further words ignored. Usage errors (kind "usage") for --json with
// anything but status, --force with anything but install, and a
// subcommand not among `known`.
base::Result<DaemonWords> ParseDaemonWords(const front::Words& words, std::initializer_list<std::string_view> known);

// The status document with two spaces of indentation and a line end.
base::Error PrintStatusJson(const Report& r, std::ostream& out);

}  // namespace resident
