// Reading /proc/<pid>/stat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace platform::procfs {

struct Stat {
  Pid pid = 0;
  char state = '?';
  Pid ppid = 0;
  Pid pgid = 0;
  Pid session = 0;
  std::uint64_t utime = 0, stime = 0;  // clock ticks
  std::uint64_t start_ticks = 0;       // field 22
};

// Parses the text of /proc/<pid>/stat. The command name (field 2) may hold
// blanks and parentheses, so fields are counted from the last ')'.
std::optional<Stat> ParseStat(std::string_view text);
std::optional<Stat> ReadStat(Pid pid);
// Every process listed in /proc.
std::vector<Stat> Snapshot();
// /proc/sys/kernel/random/boot_id, trimmed; empty when unreadable.
std::string BootId();

}  // namespace platform::procfs
