#include "changes/odd_entries.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "changes/content_filter.h"

namespace changes {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxBookkeeping = 2000;

vocab::FileChange ChangeOf(const std::string& rel, const EntryMark& m, std::string note) {
  vocab::FileChange f;
  f.path = rel;
  f.kind = m.kind;
  f.link_target = m.target;
  f.size = m.size;
  f.baseline_note = std::move(note);
  f.uncounted = true;
  return f;
}

// Puts `f` into the set: a path it lists already takes the kind and target
// (and, where a file became another kind, the note that says so). A set
// without line diffs (unavailable) lists these entries all the same.
void Put(vocab::ChangeSet& cs, vocab::FileChange f) {
  if (!cs.files) cs.files.emplace();
  for (auto& have : *cs.files) {
    if (have.path != f.path) continue;
    if (have.kind.empty() && !f.kind.empty()) have.baseline_note = f.baseline_note;
    have.kind = f.kind;
    have.link_target = f.link_target;
    if (have.size == 0) have.size = f.size;
    return;
  }
  cs.files->push_back(std::move(f));
}

std::string KindWords(const EntryMark& m) {
  if (m.kind.empty()) return "文件（走查按规则略过的，内容没有读）";
  if (m.kind == "symlink") return "符号链接（指向 " + m.target + "，没有跟进去）";
  if (m.kind == "fifo") return "命名管道";
  if (m.kind == "socket") return "套接字";
  if (m.kind == "device") return "设备文件";
  return "不是普通文件（" + m.kind + "）";
}

bool Listed(const vocab::ChangeSet& cs, const std::string& rel) {
  return cs.files && std::any_of(cs.files->begin(), cs.files->end(),
                                 [&](const vocab::FileChange& f) { return f.path == rel; });
}

// What a look inside the folders the walks leave out may cost, and list.
constexpr std::size_t kMaxLeftOutLooked = 50000;
constexpr std::size_t kMaxLeftOutListed = 200;

struct LeftOutBudget {
  std::size_t looked = 0;
  std::size_t listed = 0;
};

// The entries under the left-out folder `rel` (there before the run)
// changed since `since`, each listed; past the budget the folder itself
// stands for what was not looked at or not listed.
void AddChangedInside(const std::string& workspace, const std::string& rel, int64_t since, LeftOutBudget& budget,
                      vocab::ChangeSet& cs) {
  std::error_code ec;
  fs::recursive_directory_iterator it(fs::path(workspace) / rel, fs::directory_options::skip_permission_denied, ec);
  std::size_t unlisted = 0;
  bool cut = false;
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (++budget.looked > kMaxLeftOutLooked) {
      cut = true;
      break;
    }
    const std::string path = fs::path(it->path()).lexically_relative(workspace).string();
    const std::optional<EntryMark> m = MarkOf(workspace, path);
    if (!m || m->ctime < since || m->kind == "directory") continue;
    if (budget.listed >= kMaxLeftOutListed) {
      ++unlisted;
      continue;
    }
    ++budget.listed;
    Put(cs, ChangeOf(path, *m, "这一趟改过或新放的" + KindWords(*m)));
  }
  if (!cut && unlisted == 0) return;
  const std::optional<EntryMark> dir = MarkOf(workspace, rel);
  if (!dir) return;
  std::string note = "走查按规则略过的目录";
  if (unlisted > 0) note += "：里面还有 " + std::to_string(unlisted) + " 个这一趟改过的条目没有逐个列出";
  if (cut) note += "：里面的条目太多，没有看完（这一趟改过的可能不止列出的这些）";
  cs.truncated = true;
  Put(cs, ChangeOf(rel, *dir, note));
}

}  // namespace

EntryMarks BookkeepingMarks(const std::string& workspace) {
  EntryMarks out;
  std::error_code ec;
  const fs::path root = fs::path(workspace) / kBookkeepingDir;
  if (!fs::is_directory(fs::symlink_status(root, ec))) {
    if (auto m = MarkOf(workspace, std::string(kBookkeepingDir))) out[std::string(kBookkeepingDir)] = *m;
    return out;
  }
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end && out.size() < kMaxBookkeeping; it.increment(ec)) {
    const std::string rel = fs::path(it->path()).lexically_relative(workspace).string();
    if (auto m = MarkOf(workspace, rel)) out[rel] = *m;
  }
  return out;
}

void AddOddEntries(const std::string& workspace, const std::vector<std::string>* before_left_out,
                   const std::vector<std::string>* after_left_out, int64_t since,
                   const EntryMarks& bookkeeping_before, vocab::ChangeSet& cs,
                   const vocab::StampTable* before_files) {
  if (after_left_out != nullptr) {
    std::set<std::string> before;
    if (before_left_out != nullptr) before.insert(before_left_out->begin(), before_left_out->end());
    LeftOutBudget budget;
    for (const auto& rel : *after_left_out) {
      if (NotUserContent(rel)) continue;
      const std::optional<EntryMark> m = MarkOf(workspace, rel);
      if (!m) continue;
      // Without the walk before the run, only the change times tell.
      const bool fresh = before_left_out != nullptr && before.count(rel) == 0;
      if (m->kind == "directory") {
        // A folder new as a whole (dependencies installed, say) is listed
        // once; in one that was there, what changed is listed entry by entry.
        if (fresh) {
          Put(cs, ChangeOf(rel, *m, "这一趟新出现的目录（走查按规则略过，里面的条目没有逐个列出）"));
        } else {
          AddChangedInside(workspace, rel, since, budget, cs);
        }
        continue;
      }
      if (!fresh && !Listed(cs, rel) && m->ctime < since) continue;
      // A file the walk before the run saw: put out of the way, and this
      // stands in its place.
      const bool replaced = before_files != nullptr && before_files->count(rel) != 0;
      const char* what = replaced ? "这一趟把原来的文件换成了" : fresh ? "这一趟新出现的" : "这一趟改过的";
      Put(cs, ChangeOf(rel, *m, what + KindWords(*m)));
    }
  }
  // The project memory and the rest of the bookkeeping folder.
  const EntryMarks now = BookkeepingMarks(workspace);
  for (const auto& [rel, m] : now) {
    auto was = bookkeeping_before.find(rel);
    if (m.kind == "directory" && was != bookkeeping_before.end()) continue;
    if (was != bookkeeping_before.end() && was->second == m) continue;
    std::string note = was == bookkeeping_before.end() ? "这一趟新放进 MarrowBay 项目记忆目录的" : "这一趟改过的 MarrowBay 项目记忆";
    if (!m.kind.empty()) note += "（" + KindWords(m) + "）";
    Put(cs, ChangeOf(rel, m, note));
  }
  for (const auto& [rel, m] : bookkeeping_before) {
    if (now.count(rel) != 0) continue;
    vocab::FileChange f = ChangeOf(rel, m, "这一趟删掉的 MarrowBay 项目记忆");
    f.size = 0;
    Put(cs, std::move(f));
  }
}

void AddWalkedChanges(const vocab::StampComparison& walks, vocab::ChangeSet& cs, const SameAsStartFn& same_as_start) {
  if (!cs.unavailable.empty()) return;
  std::set<std::string> listed;
  if (cs.files) {
    for (const auto& f : *cs.files) listed.insert(f.path);
  }
  auto wanted = [&](const vocab::StampComparison::Entry& e) {
    return e.now != nullptr && !NotUserContent(*e.path) && listed.count(*e.path) == 0;
  };
  // A file that was there and holds the bytes it held is no change, however
  // often it was written; the files that changed are asked about at once.
  std::vector<std::string> rewritten;
  for (const auto& e : walks.Moved()) {
    if (wanted(e) && !e.Came()) rewritten.push_back(*e.path);
  }
  const std::set<std::string> same =
      same_as_start && !rewritten.empty() ? same_as_start(rewritten) : std::set<std::string>{};
  auto add = [&](const vocab::StampComparison::Entry& e, const char* what) {
    if (!wanted(e)) return;
    vocab::FileChange f;
    f.path = *e.path;
    f.size = e.now->size;
    f.baseline_note = std::string(what) + "（git 不列它：被忽略，或内容没变）";
    f.uncounted = true;
    if (!cs.files) cs.files.emplace();
    cs.files->push_back(std::move(f));
  };
  for (const auto& e : walks.Moved()) {
    if (e.Came()) {
      add(e, "这一趟新出现的文件");
    } else if (same.count(*e.path) == 0) {
      add(e, "这一趟改过的文件");
    }
  }
  for (const auto& e : walks.ChangeTimeOnly()) {
    if (e.was->mode != 0 && e.now->mode != 0 && e.was->mode != e.now->mode) add(e, "这一趟改了权限的文件");
  }
}

}  // namespace changes
