/*
 * Turns the kernel's text about processes into records. ReadStat loads one stat file and passes it
 * to ParseStat, and Snapshot does this for each numbered entry of /proc. A process can end between
 * the listing and the read, so Snapshot leaves out those that cannot be read or parsed, and its
 * records are not all of one instant.
 */
#include "platform/posix/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform::procfs {
namespace {

std::optional<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An error in mid-file ends the loop like the end of the file: the caller gets what had
    // arrived, possibly nothing.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<Stat> ParseStat(std::string_view text) {
  std::size_t open = text.find('(');
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  Stat st;
  // Before the parenthesis stands the pid: of "42 (sh) S 1" this takes "42 ", and the conversion
  // stops at the blank.
  st.pid = std::strtoll(std::string(text.substr(0, open)).c_str(), nullptr, 10);
  // Fields after the name, numbered as in proc(5): 3 is the state.
  std::vector<std::string_view> f;
  std::size_t i = close + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    if (j > i) f.push_back(text.substr(i, j - i));
    i = j;
  }
  if (f.size() < 20) return std::nullopt;  // need up to field 22 = f[19]
  // Field 3 is f[0], so field 14 is f[11]. Asking for a field above 22 needs a higher minimum in
  // the size check above.
  auto num = [&](int field) {
    return std::strtoull(std::string(f[static_cast<std::size_t>(field - 3)]).c_str(), nullptr, 10);
  };
  auto snum = [&](int field) {
    return std::strtoll(std::string(f[static_cast<std::size_t>(field - 3)]).c_str(), nullptr, 10);
  };
  st.state = f[0].empty() ? '?' : f[0][0];
  st.ppid = snum(4);
  st.pgid = snum(5);
  st.session = snum(6);
  st.utime = num(14);
  st.stime = num(15);
  st.start_ticks = num(22);
  // Text without a leading number converts to 0 and is refused here.
  if (st.pid <= 0) return std::nullopt;
  return st;
}

std::optional<Stat> ReadStat(Pid pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return ParseStat(*text);
}

std::vector<Stat> Snapshot() {
  std::vector<Stat> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    // Passes over names such as "." and "self"; the check of end below drops those that merely
    // begin with digits.
    if (*n < '1' || *n > '9') continue;
    char* end = nullptr;
    long long pid = std::strtoll(n, &end, 10);
    if (*end != '\0') continue;
    if (auto st = ReadStat(pid)) out.push_back(*st);
  }
  ::closedir(d);
  return out;
}

std::string BootId() {
  auto text = ReadSmallFile("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  std::string s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace platform::procfs
