// marrowbay_glob: the files of the workspace whose paths match a pattern,
// paths only. The walk starts at the pattern's literal leading folders,
// follows no link below that folder, and leaves out credential trees and
// everything outside the task's scope.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "platform/dir_list.h"
#include "toolchannel/glob_match.h"
#include "toolchannel/server.h"
#include "vocab/command_env.h"
#include "vocab/scope.h"
#include "vocab/text_util.h"

namespace toolchannel {
namespace {

constexpr int64_t kDefaultLimit = 500;
constexpr int64_t kMaxLimit = 5000;

// Where a walk starts, and the pattern segments left to match below it.
struct WalkStart {
  std::string root;
  std::vector<std::string> rest;
};

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

base::Result<WalkStart> GlobWalkRoot(const std::string& full, platform::Os os) {
  const std::string match = Slashed(full);
  std::vector<std::string_view> segs = SplitSlash(match);
  std::size_t taken = 0;
  while (taken < segs.size() && !IsPatternSegment(segs[taken])) ++taken;
  if (taken == 0) return base::Error::New("pattern 的第一段就是元字符，定不出扫描起点：" + full);
  auto join = [&](std::size_t n) {
    std::string p;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) p += platform::PathSeparator(os);
      p += segs[i];
    }
    return p.empty() ? std::string(1, platform::PathSeparator(os)) : p;
  };
  std::size_t k = taken;
  if (taken == segs.size()) {
    std::error_code ec;
    auto st = std::filesystem::status(join(taken), ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st) && taken > 1) k = taken - 1;
  }
  WalkStart w;
  w.root = join(k);
  for (std::size_t i = k; i < segs.size(); ++i) w.rest.emplace_back(segs[i]);
  return w;
}

// The credential roots by the folder they lie in, so that a folder's
// entries are checked against the few that lie there.
std::map<std::string, std::set<std::string>> ByParent(const std::vector<std::string>& roots) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& r : roots) {
    std::size_t slash = r.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= r.size()) continue;
    out[slash == 0 ? std::string("/") : r.substr(0, slash)].insert(r.substr(slash + 1));
  }
  return out;
}

std::string ChildPath(const std::string& dir, std::string_view name, char sep) {
  std::string p = dir;
  if (p.empty() || p.back() != sep) p += sep;
  p += name;
  return p;
}

// The walk below a glob's start: depth first, each folder in name order,
// with its own stack of open folders (a deep tree costs no native stack),
// following no link below the start. Inside the workspace every entry below
// the (allowed) start lies in the scope as well: only links and the
// credential roots need a look of their own. A start in a declared system
// tree has every entry judged.
class GlobWalk {
 public:
  struct Setup {
    std::vector<std::string_view> pattern;  // the segments left below the start
    bool in_workspace = true;
    char sep = '/';
    int64_t limit = kDefaultLimit;
    int64_t max_entries = 0;
    std::map<std::string, std::set<std::string>> creds;  // credential roots by folder
    std::function<bool(const std::string&)> allowed;     // the judgement of a path
  };

  explicit GlobWalk(Setup setup) : s_(std::move(setup)) {}

  // The start itself: counted first; its links are followed (it was judged
  // where it really lies).
  void From(const std::string& root, platform::Os os) {
    ++count_;
    std::error_code ec;
    auto st = std::filesystem::status(root, ec);
    if (!ec && std::filesystem::is_directory(st)) {
      std::string canon = s_.in_workspace ? vocab::CanonicalPathIn(root, {}, os) : std::string();
      Enter(platform::OpenDir::Open(canon.empty() ? root : canon), root, canon);
    } else if (!ec && std::filesystem::exists(st) && Matches({})) {
      collected_.push_back(root);
    }
    while (!stack_.empty() && !truncated_) Step();
  }

  std::vector<std::string> TakeCollected() { return std::move(collected_); }
  bool truncated() const { return truncated_; }

 private:
  struct Frame {
    platform::OpenDir dir;
    std::vector<platform::DirEntry> entries;
    std::size_t next = 0;
    std::string path;   // as found
    std::string canon;  // its real place (in the workspace case)
    const std::set<std::string>* creds = nullptr;
  };

  bool Matches(const std::vector<std::string_view>& segs) const {
    for (std::string_view seg : segs) {
      if (seg.find('\\') != std::string_view::npos) {
        // A backslash in a name separates as it does in the pattern.
        return GlobMatch(vocab::text::Join(s_.pattern, "/"), Slashed(vocab::text::Join(segs, "/")));
      }
    }
    return GlobMatchSegs(s_.pattern, segs);
  }

  const std::set<std::string>* CredNamesIn(const std::string& canon) const {
    if (!s_.in_workspace) return nullptr;
    auto it = s_.creds.find(canon);
    return it == s_.creds.end() ? nullptr : &it->second;
  }

  // Opens a folder to walk next; false when it cannot be listed.
  bool Enter(base::Result<platform::OpenDir> dir, std::string path, std::string canon) {
    if (!dir.ok()) return false;
    Frame f;
    f.dir = std::move(*dir);
    if (f.dir.List(&f.entries)) return false;
    std::sort(f.entries.begin(), f.entries.end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    f.path = std::move(path);
    f.canon = std::move(canon);
    f.creds = CredNamesIn(f.canon);
    stack_.push_back(std::move(f));
    return true;
  }

  bool Allowed(const Frame& f, const platform::DirEntry& e, const std::string& path) const {
    if (!s_.in_workspace || e.kind == platform::EntryKind::kLink) return s_.allowed(path);
    return !(f.creds && f.creds->count(e.name));
  }

  // The next entry of the innermost folder, or leaving it when it has none.
  void Step() {
    Frame& f = stack_.back();
    if (f.next == f.entries.size()) {
      stack_.pop_back();
      if (!names_.empty()) names_.pop_back();
      return;
    }
    const platform::DirEntry& e = f.entries[f.next++];
    if (++count_ > s_.max_entries) {
      truncated_ = true;
      return;
    }
    std::string path = ChildPath(f.path, e.name, s_.sep);
    if (!Allowed(f, e, path)) return;
    names_.push_back(e.name);
    if (e.kind == platform::EntryKind::kDir) {
      std::string canon = s_.in_workspace ? ChildPath(f.canon, e.name, '/') : std::string();
      // `f` may move once a frame is pushed.
      if (!Enter(f.dir.Child(e.name), std::move(path), std::move(canon))) names_.pop_back();
      return;
    }
    const bool hit = Matches(names_);
    names_.pop_back();
    if (hit) Collect(std::move(path));
  }

  void Collect(std::string path) {
    // A match past the limit only says that there are more.
    if (static_cast<int64_t>(collected_.size()) >= s_.limit) {
      truncated_ = true;
      return;
    }
    collected_.push_back(std::move(path));
  }

  Setup s_;
  std::vector<Frame> stack_;
  std::vector<std::string_view> names_;  // the path below the start, by segment
  std::vector<std::string> collected_;
  bool truncated_ = false;
  int64_t count_ = 0;
};

}  // namespace

ToolResult ToolServer::DoGlob(std::string_view pattern_arg, int64_t limit) {
  if (!Granted(vocab::tier::kRead)) return {"未授权「读取」这一档", true};
  const std::string pattern(vocab::text::TrimSpace(pattern_arg));
  if (pattern.empty()) return {"缺少 pattern", true};
  if (pattern.find('\0') != std::string::npos) return {"pattern 里有 NUL 字节 —— 拒绝", true};
  const std::string full = CleanJoined(pattern);
  auto start = GlobWalkRoot(full, env_.os);
  if (!start.ok()) return {start.error().message(), true};
  Classified at = ClassifyPath(start->root);
  if (!at.decision.Allowed()) return {at.decision.why, true};

  GlobWalk::Setup setup;
  setup.pattern.assign(start->rest.begin(), start->rest.end());
  setup.in_workspace = at.decision.tier.str() != vocab::tier::kSysops;
  setup.sep = platform::PathSeparator(env_.os);
  setup.limit = limit <= 0 ? kDefaultLimit : std::min(limit, kMaxLimit);
  setup.max_entries = limits().glob_max_entries;
  setup.creds = ByParent(cred_read_roots_);
  setup.allowed = [this](const std::string& path) { return ClassifyPath(path).decision.Allowed(); };
  GlobWalk walk(std::move(setup));
  walk.From(start->root, env_.os);
  return GlobListing(pattern, walk.TakeCollected(), walk.truncated());
}

ToolResult ToolServer::GlobListing(const std::string& pattern, std::vector<std::string> collected,
                                   bool truncated) const {
  if (collected.empty()) return {"没有匹配 " + pattern + " 的文件", false};
  std::sort(collected.begin(), collected.end());
  std::string out;
  for (const auto& p : collected) {
    if (!out.empty()) out += '\n';
    out += DisplayPath(p);
  }
  if (truncated) {
    out += "\n（只列了前 " + std::to_string(collected.size()) + " 条，还有更多没列出来 —— 收窄 pattern 或调大 limit）";
  }
  return {std::move(out), false};
}

std::string ToolServer::DisplayPath(const std::string& path) const {
  std::filesystem::path rel = std::filesystem::path(path).lexically_relative(
      std::filesystem::path(vocab::CleanPath(root_, env_.os)));
  std::string r = Slashed(rel.generic_string());
  if (r.empty() || r == ".." || r.rfind("../", 0) == 0) return path;
  return r;
}

}  // namespace toolchannel
