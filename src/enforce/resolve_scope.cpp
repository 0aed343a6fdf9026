#include "enforce/resolve_scope.h"

#include <cerrno>
#include <unordered_map>

#include "enforce/auth_paths.h"
#include "platform/file.h"
#include "platform/os.h"

namespace enforce {
namespace {

struct Answer {
  bool found = false;  // resolved; otherwise RealPath gives the path as written
  std::string real;
  bool unsure = false;  // too long for realpath(3): RealPath works it out itself
};

struct Memo {
  std::unordered_map<std::string, Answer> answers;
};

thread_local Memo* t_memo = nullptr;

// The longest path the system resolves (Linux's PATH_MAX).
constexpr std::size_t kPathMax = 4096;

// An absolute path without "." or ".." names, doubled or trailing
// separators: its parent is the text before its last separator.
bool Plain(const std::string& p) {
  if (p.size() < 2 || p.front() != '/' || p.back() == '/' || p.size() >= kPathMax / 2) return false;
  if (p.find('\0') != std::string::npos || p.find("//") != std::string::npos) return false;
  std::size_t start = 1;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::size_t n = end - start;
    if ((n == 1 && p[start] == '.') || (n == 2 && p[start] == '.' && p[start + 1] == '.')) return false;
    start = end + 1;
  }
  return true;
}

Answer Fresh(const std::string& path) {
  auto r = platform::RealPath(path);
  if (r.ok()) return {true, std::move(*r), false};
  return {false, {}, r.error().sys_errno() == ENAMETOOLONG};
}

const Answer& Lookup(Memo& m, const std::string& path) {
  if (auto it = m.answers.find(path); it != m.answers.end()) return it->second;
  Answer a;
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  const Answer up = parent == "/" ? Answer{true, "/", false} : Lookup(m, parent);
  // Nothing lies under a parent that cannot be resolved.
  if (up.unsure) {
    a.unsure = true;
  } else if (up.found) {
    std::string joined = up.real == "/" ? std::string() : up.real;
    joined.append(path, slash, std::string::npos);
    if (auto st = platform::StatPath(joined, platform::Follow::kNoLinks); st.ok()) {
      a = st->kind == platform::EntryKind::kLink ? Fresh(path) : Answer{true, std::move(joined)};
    }
  }
  return m.answers.emplace(path, std::move(a)).first->second;
}

}  // namespace

ResolveScope::ResolveScope() {
  if (t_memo) {
    outer_ = true;
    return;
  }
  t_memo = new Memo;
}

ResolveScope::~ResolveScope() {
  if (outer_) return;
  delete t_memo;
  t_memo = nullptr;
}

std::optional<std::string> ResolveScope::Resolve(const std::string& path) {
  if (!t_memo) return std::nullopt;
  if (platform::HostOs() != platform::Os::kWindows && Plain(path)) {
    const Answer& a = Lookup(*t_memo, path);
    if (!a.unsure) return a.found ? a.real : path;
  }
  return std::nullopt;
}

}  // namespace enforce
