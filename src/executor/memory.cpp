/*
 * Builds memory records and task checkpoints and keeps them in a folder inside the project.
 * Records pass from NewRecord through PutWorkspaceMemory to the WorkspaceMemory store; checkpoints
 * are saved through WriteWorkspaceCheckpoint and later removed or rewritten through
 * ChangeCheckpoint. These three paths hold a FolderLock while they write, and symbolic links in
 * place of the folders are refused. InjectWorkspaceMemory and KeptResults read without that lock,
 * so SettleKeptResult compares contents again before it changes a file.
 */
#include "executor/memory.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/atomic_file.h"
#include "base/json_record.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "vocab/failure_kind.h"
#include "vocab/path_id.h"
#include "vocab/text_clip.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

constexpr const char* kAuthority = "main_agent_independent_verification";

// A blank kind gives an empty source instead of a bare prefix; " x " gives "runtime:x".
std::string SourceOf(const std::string& kind) {
  std::string k(vocab::text::TrimSpace(kind));
  return k.empty() ? std::string() : "runtime:" + k;
}

// EvidenceRef and VerifiedAt are left unset here; callers with proof or a reason to cite fill them
// in afterwards.
MemoryRecord NewRecord(std::string id, std::string type, std::string subject, std::string statement,
                       const std::string& kind) {
  MemoryRecord r;
  r.ID = std::move(id);
  r.Type = std::move(type);
  r.Subject = std::move(subject);
  r.Statement = std::move(statement);
  r.Authority = kAuthority;
  r.SourceID = SourceOf(kind);
  r.CreatedAt = base::Time::NowUTC();
  r.Status = "ACTIVE";
  return r;
}

// A real folder, not a symbolic link; a missing one is fine (made later).
base::Error RealFolderOrMissing(const std::string& path) {
  // Links must not be followed here: a link to a folder would otherwise be reported as a folder
  // and pass.
  auto st = platform::StatPath(path, platform::Follow::kNoLinks);
  // Only absence counts as fine. Another failure, such as denied access, is returned, so callers
  // refuse to write.
  if (!st.ok()) return st.error().Is("not_found") ? base::Error() : st.error();
  if (st->kind == platform::EntryKind::kLink) return base::Error::New(path + " 是符号链接，不往里写（它可能指到工作区外面）");
  if (st->kind != platform::EntryKind::kDir) return base::Error::New(path + " 不是文件夹");
  return {};
}

// Writers of one memory folder take turns: a mutex per folder in this
// process, and an advisory lock on a file inside the folder across processes.
class FolderLock {
 public:
  // The process mutex is taken first, in the initializer list. If the folder is unusable or cannot
  // be made, the constructor returns with that mutex alone held, and the caller's own checks
  // report the problem.
  explicit FolderLock(const std::string& folder) : mu_(MutexFor(folder)), lock_(*mu_) {
    // Nothing is created through a link: the write that follows refuses it.
    if (RealFolderOrMissing(folder) || platform::MkdirAll(folder, 0700)) return;
    // The lock file lies inside the folder, so the folder has to exist by now.
    file_lock_ = std::make_unique<platform::FileLock>(folder + "/.memory.lock");
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  // The map's own mutex is held only for the lookup, so waiting for one folder does not hold up
  // another. Keys are compared as plain text; the users here all pass what MemoryFolder returned,
  // which gives one project path one mutex.
  static std::shared_ptr<std::mutex> MutexFor(const std::string& folder) {
    static std::mutex all_mu;
    static std::map<std::string, std::shared_ptr<std::mutex>> all;
    std::lock_guard<std::mutex> g(all_mu);
    auto& m = all[folder];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
  }
  // Declaration order matters: mu_ must be set before lock_ locks it, and destruction runs
  // backwards, releasing the file lock, then the mutex, then this reference to it.
  std::shared_ptr<std::mutex> mu_;
  std::lock_guard<std::mutex> lock_;
  // Across processes; held as long as it could be taken.
  std::unique_ptr<platform::FileLock> file_lock_;
};

}  // namespace

base::Json ToJson(const MemoryCheckpoint& c) {
  base::JsonOut out;
  out.Str("task_id", c.TaskID);
  out.Str("phase", c.Phase);
  out.Str("source_revision", c.SourceRevision, true);
  out.Str("build_identity", c.BuildIdentity, true);
  out.StrList("completed", c.Completed, true);
  out.StrList("remaining", c.Remaining, true);
  out.StrList("blockers", c.Blockers, true);
  out.StrList("artifacts", c.Artifacts, true);
  out.Str("next_action", c.NextAction, true);
  out.Time("created_at", c.CreatedAt);
  // The result is held as JSON text but embedded as an object, the form KeptResults looks for.
  // Text that does not parse to an object is left out and the rest of the checkpoint is still
  // produced.
  if (!c.UndeliveredResult.empty()) {
    auto kept = base::ParseJson(c.UndeliveredResult);
    if (kept.ok() && kept->is_object()) out.Raw("undelivered_result", std::move(*kept));
  }
  return out.take();
}

// An empty answer means there is no project to keep memory for, and callers stop on it. Without
// that test a blank path would give a relative folder under the current directory.
std::string MemoryFolder(std::string_view project) {
  std::string p(vocab::text::TrimSpace(project));
  if (p.empty()) return {};
  return (std::filesystem::path(std::string(project)) / ".marrowbay").string();
}

// Names at most five files and then gives the total: seven paths list five and add that there are
// 7.
std::string ObservedDelivery::EvidenceRef() const {
  std::string s = "delivery_gate=" + verdict;
  if (!kind.empty()) s += "; runtime=" + kind;
  if (paths.empty()) return s + "; files_touched=true（改动清单这一趟算不出来）";
  // The minimum keeps the end iterator inside a short list: three paths copy three, nine copy
  // five.
  std::vector<std::string> first(paths.begin(), paths.begin() + static_cast<long>(std::min<std::size_t>(5, paths.size())));
  s += "; files=" + vocab::text::Join(first, ",");
  if (paths.size() >= 6) s += "（共 " + std::to_string(paths.size()) + " 个）";
  return s;
}

// Unlike EvidenceRef, the closing count is of the files left out: seven paths list five and report
// 2 more.
std::string ObservedDelivery::VerifiedStatement(const std::string& task_id) const {
  std::string s = "任务 " + task_id + " 的交付经交付闸在盘上复验：裁决 " + verdict;
  if (!kind.empty()) s += "，跑在 " + kind;
  if (paths.empty()) return s + "，盘上确有改动但这一趟列不出文件清单";
  std::vector<std::string> first(paths.begin(), paths.begin() + static_cast<long>(std::min<std::size_t>(5, paths.size())));
  s += "，观察到改动的文件：" + vocab::text::Join(first, "、");
  if (paths.size() >= 6) s += "（另有 " + std::to_string(paths.size() - 5) + " 个未列出）";
  return s;
}

// Memory is optional for the prompt: with no folder, a failed read or three empty lists, the
// system text comes back unchanged, without a heading over nothing.
std::string InjectWorkspaceMemory(WorkspaceMemory& memory, std::string_view project, const std::string& system_text) {
  std::string root = MemoryFolder(project);
  if (root.empty()) return system_text;
  auto sections = memory.Context(root);
  if (!sections.ok()) return system_text;
  const MemorySections& m = *sections;
  if (m.verified.empty() && m.decisions.empty() && m.failed.empty()) return system_text;
  std::string out = system_text + "\n\n【工作区记忆（压缩上下文，不是聊天历史）】\n";
  auto section = [&](const char* head, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += head;
    out += "\n";
    for (const auto& s : items) out += "- " + s + "\n";
  };
  section("已验证事实：", m.verified);
  section("已定决策：", m.decisions);
  section("已证明失败的路径（别再试）：", m.failed);
  return out;
}

void PutWorkspaceMemory(WorkspaceMemory& memory, const front::Config& cfg, Printer& out, const std::vector<MemoryRecord>& records) {
  if (records.empty()) return;
  std::string root = MemoryFolder(cfg.path);
  if (root.empty()) return;
  // Checked ahead of the lock so that a link or a plain file produces a warning; FolderLock meets
  // the same condition silently.
  if (auto err = RealFolderOrMissing(root)) {
    out.Line("  ⚠️ 写 .marrowbay 记忆没成功: " + Safe(err.message()));
    return;
  }
  MemoryPutResult r;
  {
    // The store runs with the folder's mutex held, and std::mutex is not recursive: calling back
    // from Put into a function here that locks the same folder would block the thread on itself.
    // The inner block ends the lock before anything is printed.
    FolderLock lock(root);
    r = memory.Put(root, records);
  }
  // A load error ends the report, because nothing was written. Put errors concern single records
  // and can appear together with a save error.
  if (r.load_error) {
    out.Line("  ⚠️ 记忆库没读全，这一条不写了（不拿半本盖掉整本）: " + Safe(r.load_error.message()));
    return;
  }
  for (const auto& e : r.put_errors) out.Line("  ⚠️ 记忆没写进去（可能冲突）: " + Safe(e.message()));
  if (r.save_error) out.Line("  ⚠️ 写 .marrowbay 记忆没成功: " + Safe(r.save_error.message()));
}

// Only "done" and "failed" leave a record; another status returns without writing. Ids derive from
// the task: a done "t1" gives "task-t1", plus "delivery-t1" when the delivery was independently
// verified. A failed run uses "task-t1" as well, so both outcomes share one id.
void SaveWorkspaceMemory(WorkspaceMemory& memory, const front::Config& cfg, Printer& out, const std::string& task_id,
                         const std::string& status, const std::string& result, const std::string& error,
                         const ObservedDelivery& observed) {
  if (vocab::text::TrimSpace(cfg.path).empty() || vocab::text::TrimSpace(task_id).empty()) return;
  // The error text reaches the record only through this classification; the statement itself
  // quotes the clipped result.
  std::string kind_word = vocab::ClassifyFailure(result + "\n" + error).kind;
  std::vector<MemoryRecord> recs;
  if (status == "done") {
    recs.push_back(NewRecord("task-" + task_id, "FACT", "task " + task_id, "这条任务完成了：" + vocab::Clip(result),
                             observed.kind));
    if (observed.IndependentlyVerified()) {
      MemoryRecord v = NewRecord("delivery-" + task_id, "VERIFIED_FACT", "delivery for task " + task_id,
                                 observed.VerifiedStatement(task_id), observed.kind);
      v.EvidenceRef = observed.EvidenceRef();
      // Copied rather than read from the clock again, so both times are the same instant.
      v.VerifiedAt = v.CreatedAt;
      recs.push_back(std::move(v));
    }
  } else if (status == "failed") {
    recs.push_back(NewRecord("task-" + task_id, "FAILED_ATTEMPT", "task " + task_id,
                             "这条任务失败了（" + kind_word + "）：" + vocab::Clip(result), observed.kind));
  } else {
    return;
  }
  PutWorkspaceMemory(memory, cfg, out, recs);
}

void SaveRuntimeSwitchDecision(WorkspaceMemory& memory, const front::Config& cfg, Printer& out, const std::string& task_id,
                               const std::string& kind, const std::string& reason) {
  if (vocab::text::TrimSpace(cfg.path).empty() || vocab::text::TrimSpace(task_id).empty() ||
      vocab::text::TrimSpace(kind).empty()) {
    return;
  }
  std::string clipped = vocab::Clip(reason);
  // The kind is part of the id, so a task that leaves two Runtimes in turn gets a separate
  // decision for each.
  MemoryRecord r = NewRecord("runtime-switch-" + task_id + "-" + kind, "DECISION", "runtime routing for task " + task_id,
                             "任务 " + task_id + " 不再交给 " + kind + " 跑，已交还队列换一家（" + clipped + "）", kind);
  r.EvidenceRef = clipped;
  PutWorkspaceMemory(memory, cfg, out, {r});
}

// Expects an id that passed CheckPathID: joined as it is, one with ".." or a leading slash would
// point outside the checkpoints folder.
std::string CheckpointFilePath(const std::string& root, const std::string& task_id) {
  return (std::filesystem::path(root) / "checkpoints" / (task_id + ".json")).string();
}

// The id is checked before anything is created, and each folder is checked before it is made, the
// root first, since creating the inner folder would otherwise go through a linked root. Folder and
// file modes give access to the owner alone.
base::Error WriteCheckpointFile(const std::string& root, const MemoryCheckpoint& cp) {
  if (auto err = vocab::CheckPathID("任务 ID", cp.TaskID)) return err;
  if (auto err = RealFolderOrMissing(root)) return err;
  if (auto err = platform::MkdirAll(root, 0700)) return err;
  std::string dir = (std::filesystem::path(root) / "checkpoints").string();
  if (auto err = RealFolderOrMissing(dir)) return err;
  if (auto err = platform::MkdirAll(dir, 0700)) return err;
  return platform::WriteFileAtomic(CheckpointFilePath(root, cp.TaskID), base::WriteJsonIndentLine(ToJson(cp)), 0600);
}

// Returns the file's path only after a save without error. An empty result is silent when the
// project or task id is blank, and comes with a printed warning when the save failed.
std::optional<std::string> WriteWorkspaceCheckpoint(WorkspaceMemory& memory, const front::Config& cfg, Printer& out,
                                                    const MemoryCheckpoint& cp) {
  std::string root = MemoryFolder(cfg.path);
  if (root.empty() || vocab::text::TrimSpace(cp.TaskID).empty()) return std::nullopt;
  base::Error err;
  {
    FolderLock lock(root);
    err = memory.SaveCheckpoint(root, cp);
  }
  if (err) {
    out.Line("  ⚠️ 写 .marrowbay checkpoint 没成功: " + Safe(err.message()));
    return std::nullopt;
  }
  return CheckpointFilePath(root, cp.TaskID);
}

void SaveWorkspaceCheckpoint(WorkspaceMemory& memory, const front::Config& cfg, Printer& out, const std::string& task_id,
                             const std::string& reason, std::string_view changes_json) {
  MemoryCheckpoint cp;
  cp.TaskID = task_id;
  // ClearRecoveringCheckpoint removes a checkpoint by this exact word; the two must change
  // together.
  cp.Phase = "recovering";
  cp.Blockers = {reason};
  // Change data that is blank or unreadable gives an empty list, and the checkpoint is still
  // written.
  cp.Artifacts = ChangedPathsRaw(changes_json);
  cp.NextAction = "已交还队列，下一趟续跑（" + reason + "）";
  WriteWorkspaceCheckpoint(memory, cfg, out, cp);
}

namespace {

enum class CheckpointChange { kKeep, kRemove, kRewrite };

// Reads the task's checkpoint file under the folder's lock and lets
// `change` decide (it may edit the document for a rewrite). Nothing is done
// through a link, for a task id that is no safe name, or when the file
// cannot be read as a JSON object.
void ChangeCheckpoint(const std::string& project, const std::string& task_id,
                      const std::function<CheckpointChange(base::Json&)>& change) {
  const std::string root = MemoryFolder(project);
  if (root.empty() || vocab::CheckPathID("任务 ID", task_id)) return;
  const std::string dir = (std::filesystem::path(root) / "checkpoints").string();
  std::error_code ec;
  // Tested before the lock is taken because FolderLock creates the memory folder: a project
  // without checkpoints is left untouched. symlink_status does not follow a link, so a linked
  // folder fails the test too.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) return;
  FolderLock lock(root);
  // Repeated under the lock, since the folders may have changed while this thread waited and
  // FolderLock does not report that it gave up on one.
  if (RealFolderOrMissing(root) || RealFolderOrMissing(dir)) return;
  const std::string path = CheckpointFilePath(root, task_id);
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) return;
  auto j = base::ParseJson(*data);
  if (!j.ok() || !j->is_object()) return;
  // The decision and the write happen under the same lock as the read, so another holder of the
  // lock cannot slip in between. `change` must therefore not lock this folder itself.
  switch (change(*j)) {
    case CheckpointChange::kKeep:
      return;
    case CheckpointChange::kRemove:
      (void)platform::RemoveFile(path);
      return;
    case CheckpointChange::kRewrite:
      (void)platform::WriteFileAtomic(path, base::WriteJsonIndentLine(*j), 0600);
      return;
  }
}

// A missing key and a value of another type both read as empty, so a malformed document simply
// fails the phase comparison.
std::string StringAt(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Other phases stay: a "report_undelivered" checkpoint may still hold a result waiting to be sent.
void ClearRecoveringCheckpoint(const front::Config& cfg, const std::string& task_id) {
  ChangeCheckpoint(cfg.path, task_id, [](base::Json& j) {
    return StringAt(j, "phase") == "recovering" ? CheckpointChange::kRemove : CheckpointChange::kKeep;
  });
}

// Collects what can be read and skips the rest: one broken file does not hide the others, and a
// missing folder gives an empty list.
std::vector<KeptResult> KeptResults(const std::string& project) {
  std::vector<KeptResult> out;
  const std::string root = MemoryFolder(project);
  if (root.empty()) return out;
  const std::string dir = (std::filesystem::path(root) / "checkpoints").string();
  if (RealFolderOrMissing(root) || RealFolderOrMissing(dir)) return out;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop then just
  // ends.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (p.extension() != ".json" || !it->is_regular_file(ec)) continue;
    auto data = platform::ReadStateFile(p.string());
    if (!data.ok()) continue;
    auto j = base::ParseJson(*data);
    if (!j.ok() || !j->is_object() || StringAt(*j, "phase") != "report_undelivered") continue;
    const std::string task_id = StringAt(*j, "task_id");
    auto body = j->find("undelivered_result");
    // Only a file named for its own task: another name is no checkpoint of ours.
    if (body == j->end() || !body->is_object() || p.stem().string() != task_id ||
        vocab::CheckPathID("任务 ID", task_id)) {
      continue;
    }
    out.push_back({task_id, std::move(*body)});
  }
  // Directory order is unspecified; sorting makes the order repeatable, and ids cannot repeat
  // because each equals its file's name.
  std::sort(out.begin(), out.end(), [](const KeptResult& a, const KeptResult& b) { return a.task_id < b.task_id; });
  return out;
}

// The body is compared with the one read earlier, so a checkpoint rewritten in the meantime is
// kept. Once delivered, the file goes. Otherwise just the body is erased and the phase stays,
// which is enough for KeptResults to pass it over next time while the rest of the checkpoint
// remains.
void SettleKeptResult(const std::string& project, const KeptResult& kept, bool delivered) {
  ChangeCheckpoint(project, kept.task_id, [&](base::Json& j) {
    auto body = j.find("undelivered_result");
    if (StringAt(j, "phase") != "report_undelivered" || body == j.end() || *body != kept.body) {
      return CheckpointChange::kKeep;
    }
    if (delivered) return CheckpointChange::kRemove;
    j.erase("undelivered_result");
    return CheckpointChange::kRewrite;
  });
}

// A null change set and one without a file list both give no paths.
std::vector<std::string> ChangedPaths(const vocab::ChangeSet* changes) {
  std::vector<std::string> out;
  if (!changes || !changes->files) return out;
  for (const auto& f : *changes->files) out.push_back(f.path);
  return out;
}

// Blank text, invalid JSON, a value that is no object and a failed conversion all give an empty
// list, so the caller cannot tell them from a turn that changed nothing.
std::vector<std::string> ChangedPathsRaw(std::string_view changes_json) {
  if (vocab::text::TrimSpace(changes_json).empty()) return {};
  auto j = base::ParseJson(changes_json);
  if (!j.ok() || !j->is_object()) return {};
  vocab::ChangeSet cs;
  if (vocab::FromJson(*j, &cs)) return {};
  return ChangedPaths(&cs);
}

}  // namespace executor
