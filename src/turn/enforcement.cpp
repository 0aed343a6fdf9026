#include "turn/enforcement.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/dir_list.h"
#include "platform/file.h"
#include "vocab/build_output.h"
#include "vocab/credential_roots.h"
#include "vocab/scope_each.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

std::string Sentence(std::string_view head, const std::vector<std::string>& paths, std::string_view unit) {
  std::string s(head);
  s += std::to_string(paths.size());
  s += unit;
  s += "（";
  s += ClipList(paths);
  s += "）";
  return s;
}

bool Absolute(std::string_view p, platform::Os os) {
  if (p.empty()) return false;
  if (p[0] == '/') return true;
  if (os != platform::Os::kWindows) return false;
  if (p[0] == '\\') return true;
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether `p` is a plain absolute path: "/" and names, none empty, "." or
// "..", without a backslash and without blanks at either end.
bool PlainAbsolute(std::string_view p) {
  if (p.empty() || p[0] != '/' || Blank(p.back()) || p.find('\\') != std::string_view::npos) return false;
  if (p == "/") return true;
  std::size_t i = 1;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view name = p.substr(i, j - i);
    if (name.empty() || name == "." || name == "..") return false;
    i = j + 1;
  }
  return true;
}

bool Inside(const vocab::Scope& scope, const std::string& real) {
  return !real.empty() && (real == scope.root || vocab::PathUnder(scope.root, real, scope.os));
}

// scope.Contains of root + "/" + each path of `after`: the same answers as
// vocab::ContainsEach of those paths, worked out a folder at a time. A file
// of a folder lies where the folder's real place says, unless its own name
// is a link now; a folder holding 8 files or more is listed once to tell
// which names are links, a smaller one has each name looked at. Paths that
// the folder rule cannot judge plainly (odd roots, names with a backslash
// or ending in a blank) are asked one by one.
std::vector<bool> InsideEach(const vocab::Scope& scope, const Scan& after) {
  std::vector<bool> out(after.size(), false);
  const std::string& root = scope.root;
  auto oneByOne = [&](std::size_t i, const std::string& rel) {
    out[i] = vocab::ContainsEach(scope, {root + "/" + rel})[0];
  };
  if (scope.os != platform::HostOs() || scope.os == platform::Os::kWindows || scope.os == platform::Os::kDarwin ||
      root == "/" || !PlainAbsolute(root) || vocab::WinPathTokenish(root)) {
    std::vector<std::string> abs;
    abs.reserve(after.size());
    for (const auto& [p, _] : after) abs.push_back(root + "/" + p);
    const std::vector<bool> each = vocab::ContainsEach(scope, abs);
    return {each.begin(), each.end()};
  }
  struct Folder {
    std::string_view rel;
    std::vector<std::pair<std::size_t, std::string_view>> files;  // index in `after`, name
  };
  std::vector<Folder> folders;
  std::unordered_map<std::string_view, std::size_t> byRel;
  std::size_t i = 0;
  for (const auto& [p, _] : after) {
    const std::size_t slash = p.rfind('/');
    const std::string_view rel = slash == std::string::npos ? std::string_view() : std::string_view(p).substr(0, slash);
    auto [at, fresh] = byRel.emplace(rel, folders.size());
    if (fresh) folders.push_back({rel, {}});
    folders[at->second].files.emplace_back(i++, std::string_view(p).substr(slash == std::string::npos ? 0 : slash + 1));
  }
  constexpr std::size_t kListedFrom = 8;
  std::string abs, at;
  for (const Folder& f : folders) {
    abs.assign(root);
    if (!f.rel.empty()) abs.append("/").append(f.rel);
    std::string real = vocab::ResolveRealPath(abs, true);
    if (real == "/") real.clear();
    const bool plain = real.find('\\') == std::string::npos && (real.empty() || !Blank(real.back())) &&
                       real.find("..\\") == std::string::npos;
    // Where a file of this folder is, its name being no link: inside when
    // the folder is, or when it is the root itself.
    const bool folderInside = !real.empty() && vocab::PathUnder(root, real, scope.os);
    bool listed = false;
    std::unordered_set<std::string> unsure;  // names that are links, or of a kind the listing does not say
    if (plain && f.files.size() >= kListedFrom) {
      if (auto d = platform::OpenDir::Open(real.empty() ? "/" : real, platform::Follow::kLinks); d.ok()) {
        std::vector<platform::DirEntry> entries;
        listed = !d->List(&entries);
        for (auto& e : entries) {
          if (e.kind == platform::EntryKind::kLink) unsure.insert(std::move(e.name));
        }
      }
    }
    for (const auto& [index, name] : f.files) {
      if (!plain || name.empty() || name == "." || name == ".." || Blank(name.back()) ||
          name.find('\\') != std::string_view::npos) {
        std::string whole(f.rel);
        if (!whole.empty()) whole += '/';
        whole += name;
        oneByOne(index, whole);
        continue;
      }
      at.assign(real).append("/").append(name);
      bool link = false;
      if (!listed || unsure.count(std::string(name))) {
        auto st = platform::StatPath(at, platform::Follow::kNoLinks);
        link = st.ok() && st->kind == platform::EntryKind::kLink;
      }
      if (link) {
        std::string whole = abs + "/" + std::string(name);
        out[index] = Inside(scope, vocab::ResolveRealPath(whole, true));
        continue;
      }
      out[index] = folderInside || at == root;
    }
  }
  return out;
}

// Where the files of a link-free walk of the workspace lie: every folder of
// such a path was a folder of its own and the file a regular file when the
// walk saw it, so each folder's real place is the workspace's own real place
// and the folder's path below it, and no name is a link. Only the workspace
// folder itself is resolved; the paths that the plain rule cannot judge are
// asked one by one. Usable only where PlainWalkRoot holds.
class WalkedPlaces {
 public:
  explicit WalkedPlaces(const vocab::Scope& scope) : scope_(scope), top_(vocab::ResolveRealPath(scope.root, true)) {
    if (top_ == "/") top_.clear();
  }
  // The workspace folder is where its path says.
  bool TopIsRoot() const { return top_ == scope_.root; }

  // scope.Contains of root + "/" + p. The paths of one folder come one after
  // another; its answer is kept while they do. `p` must outlive the next
  // call (a key of a table).
  bool Inside(const std::string& p) {
    const std::string& root = scope_.root;
    const std::size_t slash = p.rfind('/');
    const std::string_view rel = slash == std::string::npos ? std::string_view() : std::string_view(p).substr(0, slash);
    const std::string_view name = std::string_view(p).substr(slash == std::string::npos ? 0 : slash + 1);
    if (!known_ || rel != lastRel_) {
      known_ = true;
      lastRel_ = rel;
      real_.assign(top_);
      if (!rel.empty()) real_.append("/").append(rel);
      plain_ = real_.find('\\') == std::string::npos && (real_.empty() || !Blank(real_.back())) &&
               real_.find("..\\") == std::string::npos;
      folderInside_ = !real_.empty() && vocab::PathUnder(root, real_, scope_.os);
    }
    if (!plain_ || name.empty() || name == "." || name == ".." || Blank(name.back()) ||
        name.find('\\') != std::string_view::npos) {
      return vocab::ContainsEach(scope_, {root + "/" + p})[0];
    }
    if (folderInside_) return true;
    if (real_.size() + 1 + name.size() == root.size()) {
      at_.assign(real_).append("/").append(name);
      return at_ == root;
    }
    return false;
  }

 private:
  const vocab::Scope& scope_;
  std::string top_;
  std::string_view lastRel_;
  bool known_ = false, plain_ = false, folderInside_ = false;
  std::string real_, at_;
};

// Whether a walked table's places can be told from the workspace folder's
// own real place (WalkedPlaces): a plain absolute root on this host.
bool PlainWalkRoot(const vocab::Scope& scope) {
  const std::string& root = scope.root;
  return scope.os == platform::HostOs() && scope.os != platform::Os::kWindows && scope.os != platform::Os::kDarwin &&
         root != "/" && PlainAbsolute(root) && !vocab::WinPathTokenish(root);
}

// InsideEach of a table a link-free walk of the workspace stamped.
std::vector<bool> InsideEachWalked(const vocab::Scope& scope, const Scan& after) {
  if (!PlainWalkRoot(scope)) return InsideEach(scope, after);
  std::vector<bool> out;
  out.reserve(after.size());
  WalkedPlaces places(scope);
  for (const auto& [p, _] : after) out.push_back(places.Inside(p));
  return out;
}

// The paths of `after` whose real place lies outside the scope, in path
// order.
std::vector<std::string> EscapedOf(const vocab::Scope& scope, const Scan& after, bool after_link_free) {
  std::vector<std::string> escaped;
  const std::vector<bool> inside = after_link_free ? InsideEachWalked(scope, after) : InsideEach(scope, after);
  std::size_t i = 0;
  for (const auto& [p, _] : after) {
    if (!inside[i++]) escaped.push_back(p);
  }
  return escaped;
}

// The same from the comparison of two link-free walks. When the workspace
// folder is where its path says, a plain path of the walk lies below it:
// only the odd paths need a look of their own.
std::vector<std::string> EscapedOf(const vocab::Scope& scope, const vocab::StampComparison& compared,
                                   bool after_link_free) {
  if (!after_link_free || !PlainWalkRoot(scope)) return EscapedOf(scope, compared.After(), after_link_free);
  WalkedPlaces places(scope);
  if (!places.TopIsRoot()) return EscapedOf(scope, compared.After(), after_link_free);
  std::vector<std::string> escaped;
  for (const std::string* p : compared.OddAfter()) {
    if (!places.Inside(*p)) escaped.push_back(*p);
  }
  return escaped;
}

std::vector<std::string> ViolationSentences(const EnforcementVerdict& v, bool removed) {
  std::vector<std::string> sentences;
  if (!v.added.empty()) sentences.push_back(Sentence("没批「写入文件」而新增了 ", v.added, " 个"));
  if (!v.modified.empty()) sentences.push_back(Sentence("没批「写入文件」而改动了 ", v.modified, " 个"));
  if (removed && !v.removed.empty()) sentences.push_back(Sentence("没批「删除 / 迁移数据」而少了 ", v.removed, " 个"));
  if (!v.escaped.empty()) sentences.push_back(Sentence("有 ", v.escaped, " 个路径解到真身之后落在本任务工作区之外"));
  if (!v.links.empty()) sentences.push_back(Sentence("放了 ", v.links, " 个指向凭据或本任务工作区之外的符号链接"));
  return sentences;
}

void Conclude(EnforcementVerdict* v) {
  const std::vector<std::string> sentences = ViolationSentences(*v, true);
  if (!sentences.empty()) {
    v->violated = true;
    v->detail = vocab::text::Join(sentences, "；");
  }
}

// Where a link's target leads: the target taken from the link's folder.
std::string LinkPlace(const vocab::Scope& scope, const vocab::FileChange& f) {
  const std::size_t slash = f.path.rfind('/');
  const std::string folder = slash == std::string::npos ? scope.root : scope.root + "/" + f.path.substr(0, slash);
  return vocab::CanonicalPathIn(f.link_target, folder, scope.os);
}

}  // namespace

void CheckPlantedLinks(EnforcementVerdict* v, const vocab::ChangeSet& changes, const vocab::Scope& scope) {
  if (!changes.files || !scope.Known()) return;
  for (const auto& f : *changes.files) {
    if (f.kind != "symlink" || f.link_target.empty() || Absolute(f.path, scope.os)) continue;
    const std::string real = LinkPlace(scope, f);
    if (real.empty()) continue;
    const bool credential = vocab::IsCredentialPath(real) || vocab::UnderCredentialDenyRoot(real) ||
                            vocab::HoldsCredentials(real);
    if (credential || (!Inside(scope, real) && !scope.NeutralPath(real, false))) {
      v->links.push_back(f.path + " → " + f.link_target);
    }
  }
  if (!v->links.empty()) Conclude(v);
}

std::string GrantBreachOf(const EnforcementVerdict& v, const vocab::GrantedTiers& granted) {
  if (!v.violated) return {};
  return vocab::text::Join(ViolationSentences(v, !vocab::IsGranted(granted, vocab::tier::kWrite)), "；");
}

std::string EnforcementVerdict::Summary() const {
  if (!err.empty()) return "落盘核对没做成：" + err;
  if (violated) return detail;
  const std::string n = std::to_string(checked);
  if (!caveat.empty()) return "落盘核对看了 " + n + " 个路径没发现越权改动，但**这一趟不能声称边界成立**：" + caveat;
  if (daemons_checked) return "落盘核对通过（看了 " + n + " 个路径，没有越权改动）";
  return "落盘核对通过（看了 " + n + " 个路径，没有越权改动；长驻进程这一项**没查**，因此不覆盖它们经手的动作）";
}

EnforcementVerdict CheckEnforcement(const Scan* before, const Scan* after, const vocab::GrantedTiers& granted,
                                    const vocab::Scope& scope, bool after_link_free) {
  EnforcementVerdict v;
  if (!before || !after) {
    v.err = "执行前后的指纹表没都取到（工作区扫不动？）";
    return v;
  }
  const bool write = vocab::IsGranted(granted, vocab::tier::kWrite);
  const bool danger = vocab::IsGranted(granted, vocab::tier::kDanger);
  const bool exec = vocab::IsGranted(granted, vocab::tier::kExec);
  // Both tables are in path order: one pass through the two sees every
  // path of either.
  int checked = 0;
  auto b = before->begin();
  auto a = after->begin();
  while (b != before->end() || a != after->end()) {
    ++checked;
    if (a == after->end() || (b != before->end() && b->first < a->first)) {
      if (!danger && !(exec && vocab::IsBuildOutputRel(b->first))) v.removed.push_back(b->first);
      ++b;
    } else if (b == before->end() || a->first < b->first) {
      if (!write) v.added.push_back(a->first);
      ++a;
    } else {
      if (!(a->second == b->second) && !write) v.modified.push_back(a->first);
      ++b;
      ++a;
    }
  }
  v.checked = checked;
  if (!vocab::text::TrimSpace(scope.root).empty()) v.escaped = EscapedOf(scope, *after, after_link_free);
  Conclude(&v);
  return v;
}

EnforcementVerdict CheckEnforcement(const vocab::StampComparison& compared, const vocab::GrantedTiers& granted,
                                    const vocab::Scope& scope, bool after_link_free) {
  EnforcementVerdict v;
  const bool write = vocab::IsGranted(granted, vocab::tier::kWrite);
  const bool danger = vocab::IsGranted(granted, vocab::tier::kDanger);
  const bool exec = vocab::IsGranted(granted, vocab::tier::kExec);
  for (const vocab::StampComparison::Entry& e : compared.Moved()) {
    if (e.Went()) {
      if (!danger && !(exec && vocab::IsBuildOutputRel(*e.path))) v.removed.push_back(*e.path);
    } else if (e.Came()) {
      if (!write) v.added.push_back(*e.path);
    } else if (!write) {
      v.modified.push_back(*e.path);
    }
  }
  v.checked = static_cast<int>(compared.PathCount());
  if (!vocab::text::TrimSpace(scope.root).empty()) v.escaped = EscapedOf(scope, compared, after_link_free);
  Conclude(&v);
  return v;
}

std::string ClipList(const std::vector<std::string>& paths) {
  constexpr std::size_t kShown = 5;
  std::string s;
  for (std::size_t i = 0; i < paths.size() && i < kShown; ++i) {
    if (i > 0) s += ", ";
    s += paths[i];
  }
  if (paths.size() > kShown) {
    s += " …（共 ";
    s += std::to_string(paths.size());
    s += " 个）";
  }
  return s;
}

std::string ForeignDaemonsCaveat(const std::vector<std::string>& descriptions) {
  std::string s = "这一趟的工作区里有 ";
  s += std::to_string(descriptions.size());
  s += " 个长驻构建进程归不到本趟权限档名下（";
  s += vocab::text::Join(descriptions, "、");
  s += "）—— 它们可能是在**另一套权限**下起来的，经它们做的事不在本次核对的覆盖范围内";
  return s;
}

std::string DeliveryTargetPath(std::string_view folder, std::string_view target, platform::Os os) {
  std::string t(vocab::text::TrimSpace(target));
  if (t.empty()) return t;
  if (Absolute(t, os)) return t;
  const char sep = platform::PathSeparator(os);
  for (char& c : t) {
    if (c == '/') c = sep;
  }
  std::string dir(folder);
  if (!dir.empty() && dir.back() != sep && dir.back() != '/') dir += sep;
  return dir + t;
}

TargetPresence DeliveryTargetPresenceOf(std::string_view folder, std::string_view target) {
  const std::string path = DeliveryTargetPath(folder, target);
  if (path.empty()) return TargetPresence::kUnknown;
  auto st = platform::StatPath(path);
  if (st.ok()) return TargetPresence::kPresent;
  if (st.error().Is("not_found") || st.error().Is("not_dir")) return TargetPresence::kMissing;
  return TargetPresence::kUnknown;
}

bool DeliveryTargetMissing(std::string_view folder, std::string_view target, const std::vector<std::string>& written) {
  return written.empty() && DeliveryTargetPresenceOf(folder, target) == TargetPresence::kMissing;
}

}  // namespace executor
