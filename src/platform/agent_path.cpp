/*
 * Keeps a process-wide list of folders and composes PATH values that start with them. One mutex
 * guards the list, and the composing functions work on a copy taken under it, so no lock is held
 * while text is built. A folder added later shows only in values composed afterwards.
 */
#include "platform/agent_path.h"

#include <algorithm>
#include <mutex>

namespace platform {

namespace {

std::mutex g_mu;
// Allocated once and never freed, so the list stays usable while static objects are destroyed at
// exit. Callers hold g_mu.
std::vector<std::string>& Prefixes() {
  static auto* p = new std::vector<std::string>();
  return *p;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

bool IsPathName(std::string_view name, Os os) {
  if (os != Os::kWindows) return name == "PATH";
  if (name.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != "PATH"[i]) return false;
  }
  return true;
}

}  // namespace

void AddAgentPathPrefix(const std::string& dir) {
  if (dir.empty()) return;
  std::lock_guard<std::mutex> lock(g_mu);
  auto& p = Prefixes();
  if (std::find(p.begin(), p.end(), dir) != p.end()) return;
  p.insert(p.begin(), dir);
}

std::vector<std::string> AgentPathPrefixes() {
  std::lock_guard<std::mutex> lock(g_mu);
  return Prefixes();
}

void ResetAgentPathForTests() {
  std::lock_guard<std::mutex> lock(g_mu);
  Prefixes().clear();
}

std::string WithAgentPathPrefixes(std::string_view path, Os os) {
  const std::vector<std::string> prefixes = AgentPathPrefixes();
  if (prefixes.empty()) return std::string(path);
  const char sep = PathListSeparator(os);
  const std::vector<std::string> have = path.empty() ? std::vector<std::string>{} : Split(path, sep);
  std::string out;
  for (const auto& p : prefixes) {
    if (std::find(have.begin(), have.end(), p) != have.end()) continue;
    out += p;
    out.push_back(sep);
  }
  // With an empty PATH the last separator has to go, since on POSIX an empty element means the
  // current folder: "/b:/a:" becomes "/b:/a".
  if (path.empty() && !out.empty()) out.pop_back();
  return out + std::string(path);
}

std::vector<std::string> WithAgentPath(std::vector<std::string> env, Os os) {
  if (AgentPathPrefixes().empty()) return env;
  bool found = false;
  for (auto& e : env) {
    // Windows keeps per-drive folders in entries such as "=C:=C:\dir"; searching from 1 makes the
    // name "=C:" instead of an empty one.
    const size_t eq = e.find('=', os == Os::kWindows && !e.empty() && e[0] == '=' ? 1 : 0);
    if (eq == std::string::npos || !IsPathName(std::string_view(e).substr(0, eq), os)) continue;
    e = e.substr(0, eq + 1) + WithAgentPathPrefixes(std::string_view(e).substr(eq + 1), os);
    found = true;
  }
  if (!found) env.push_back("PATH=" + WithAgentPathPrefixes("", os));
  return env;
}

}  // namespace platform
