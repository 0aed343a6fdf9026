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
  return f;
}

// Puts `f` into the set: a path it lists already takes the kind and target.
void Put(vocab::ChangeSet& cs, vocab::FileChange f) {
  if (!cs.files) cs.files.emplace();
  for (auto& have : *cs.files) {
    if (have.path != f.path) continue;
    have.kind = f.kind;
    have.link_target = f.link_target;
    if (have.size == 0) have.size = f.size;
    return;
  }
  cs.files->push_back(std::move(f));
}

std::string KindWords(const EntryMark& m) {
  if (m.kind == "symlink") return "符号链接（指向 " + m.target + "，没有跟进去）";
  if (m.kind == "fifo") return "命名管道";
  if (m.kind == "socket") return "套接字";
  if (m.kind == "device") return "设备文件";
  return "不是普通文件（" + m.kind + "）";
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
                   const EntryMarks& bookkeeping_before, vocab::ChangeSet& cs) {
  if (!cs.unavailable.empty()) return;
  if (after_left_out != nullptr) {
    std::set<std::string> before;
    if (before_left_out != nullptr) before.insert(before_left_out->begin(), before_left_out->end());
    for (const auto& rel : *after_left_out) {
      if (NotUserContent(rel)) continue;
      const std::optional<EntryMark> m = MarkOf(workspace, rel);
      if (!m || m->kind.empty() || m->kind == "directory") continue;
      const bool fresh = before.count(rel) == 0;
      const bool listed = cs.files && std::any_of(cs.files->begin(), cs.files->end(),
                                                  [&](const vocab::FileChange& f) { return f.path == rel; });
      if (!fresh && !listed && m->ctime < since) continue;
      Put(cs, ChangeOf(rel, *m, (fresh ? "这一趟新出现的" : "这一趟改过的") + KindWords(*m)));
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

}  // namespace changes
