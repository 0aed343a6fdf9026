/*
 * Turns a system into its words and its path rules. HostOs is settled by the preprocessor at build
 * time, while the rules take the system as an argument and never ask the host. Linux is the
 * fallback: OsFromWord and HostOs return it for whatever they do not recognise.
 */
#include "platform/os.h"

#include <algorithm>
#include <cctype>

namespace platform {

std::string_view OsWord(Os os) {
  switch (os) {
    case Os::kWindows: return "windows";
    case Os::kDarwin: return "darwin";
    case Os::kLinux: break;
  }
  return "linux";
}

Os OsFromWord(std::string_view word) {
  if (word == "windows") return Os::kWindows;
  if (word == "darwin") return Os::kDarwin;
  return Os::kLinux;
}

Os HostOs() {
#if defined(_WIN32)
  return Os::kWindows;
#elif defined(__APPLE__)
  return Os::kDarwin;
#else
  return Os::kLinux;
#endif
}

std::string_view HostOsWord() { return OsWord(HostOs()); }

std::string_view HostArchWord() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

char PathListSeparator(Os os) { return os == Os::kWindows ? ';' : ':'; }
char PathSeparator(Os os) { return os == Os::kWindows ? '\\' : '/'; }

std::string_view PathSeparators(Os os) { return os == Os::kWindows ? "/\\" : "/"; }

std::vector<std::string> ExecutableSuffixes(Os os, std::string_view pathext) {
  if (os != Os::kWindows) return {""};
  if (pathext.empty()) pathext = ".com;.exe;.bat;.cmd";
  std::vector<std::string> out;
  size_t start = 0;
  // Empty entries are dropped and a missing dot is added. ".EXE;;CMD" gives ".exe" from 0 to 4,
  // nothing at 5, then "cmd" from 6, stored as ".cmd"; start becomes 10, past the size of 9, and
  // the loop ends.
  while (start <= pathext.size()) {
    size_t end = pathext.find(';', start);
    if (end == std::string_view::npos) end = pathext.size();
    std::string ext(pathext.substr(start, end - start));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!ext.empty()) {
      if (ext[0] != '.') ext.insert(ext.begin(), '.');
      out.push_back(ext);
    }
    start = end + 1;
  }
  return out;
}

bool CaseInsensitivePaths(Os os) { return os != Os::kLinux; }

}  // namespace platform
