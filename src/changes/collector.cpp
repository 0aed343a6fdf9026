#include "changes/collector.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "changes/content_filter.h"
#include "changes/journal_activity.h"
#include "changes/safe_fs.h"
#include "changes/touched.h"
#include "gateway/client.h"
#include "gateway/http_error.h"
#include "vocab/credential_roots.h"
#include "vocab/text_util.h"

namespace changes {

namespace {

constexpr std::string_view kNoResultNote =
    "工具调用发出后没有等到结果 —— 这一趟在这一步断了，这次写到底落没落盘不知道";

// The whole content of an open file, when it has at most `max` bytes.
std::optional<std::string> ReadAllCapped(platform::File& file, int64_t max) {
  std::string out;
  char buf[65536];
  for (;;) {
    base::Result<std::size_t> n = file.Read(buf, sizeof buf);
    if (!n.ok()) return std::nullopt;
    if (*n == 0) return out;
    if (static_cast<int64_t>(out.size() + *n) > max) return std::nullopt;
    out.append(buf, *n);
  }
}

std::string OneLineClip(std::string_view s, std::size_t n) {
  return base::ClipRunes(vocab::text::Join(vocab::text::Fields(s), " "), n);
}

}  // namespace

ActivityCollector::ActivityCollector(PostFn post, std::string task_id, int attempt, std::string dir,
                                     std::optional<StampTable> start_stamps, std::string_view runtime_kind,
                                     TaskBaseline base, CollectorOptions opts)
    : ActivityCollector(std::move(post), std::move(task_id), attempt, std::move(dir),
                        start_stamps ? std::make_shared<const StampTable>(std::move(*start_stamps)) : nullptr,
                        runtime_kind, std::move(base), std::move(opts)) {}

ActivityCollector::ActivityCollector(PostFn post, std::string task_id, int attempt, std::string dir,
                                     std::shared_ptr<const StampTable> start_stamps, std::string_view runtime_kind,
                                     TaskBaseline base, CollectorOptions opts)
    : dir_(dir),
      base_(std::move(base)),
      opts_(std::move(opts)),
      sink_(std::make_unique<ActivitySink>(std::move(task_id), attempt, dir, std::move(post), opts_.sink)),
      reader_(runtime_kind, dir) {
  const bool had_stamps = start_stamps != nullptr;
  std::shared_ptr<const StampTable> prev = std::move(start_stamps);
  if (!prev) {
    auto scan = opts_.scan ? opts_.scan(dir_) : ArtifactScanDir(dir_);
    if (scan.ok()) prev = std::make_shared<const StampTable>(std::move(*scan));
  }
  watcher_ = std::make_unique<FsActivityWatcher>(dir_, std::move(prev));
  if (opts_.scan) watcher_->full_scan = opts_.scan;
  if (opts_.given_scan) watcher_->given_scan = opts_.given_scan;
  if (opts_.given_compared) watcher_->given_compared = opts_.given_compared;

  reader_.on_will_write = [this](const std::string& path) {
    base_.NoteTouchedKind(sink_->Rel(path), true, 0);
  };
  reader_.preimage_of = [this](const std::string& path) -> std::optional<std::string> {
    std::vector<Preimage> snaps = base_.ProcessPreimages(sink_->Rel(path));
    if (snaps.empty() || !snaps.back().ok()) return std::nullopt;
    auto fd = OpenRegular(snaps.back().file);
    if (!fd.ok()) return std::nullopt;
    return ReadAllCapped(*fd, opts_.max_read);
  };
  reader_.read_current = [this](const std::string& path) { return ReadForDiff(path); };
  watcher_->on_saw = [this](const std::string& path, char letter) { base_.NoteTouchedKind(path, false, letter); };
  if (!had_stamps && base_.present() && !base_.IsGit()) {
    watcher_->scoped_dirs = [this] { return base_.WatchDirs(); };
  }
}

ActivityCollector::~ActivityCollector() = default;

std::optional<std::string> ActivityCollector::ReadForDiff(const std::string& path) const {
  auto denied = [&](const std::string& p) {
    return opts_.credential_root ? opts_.credential_root(p) : vocab::UnderCredentialDenyRoot(p);
  };
  std::string rel = sink_->Rel(path);
  base::Result<platform::File> fd = base::Error::New("not read");
  if (!rel.empty() && rel.front() == '/') {
    // Outside the workspace: only inside the system trees the task declared,
    // never in a credential folder.
    std::string resolved = ResolveLinks(rel);
    if (denied(rel) || denied(resolved)) return std::nullopt;
    if (!opts_.scope || opts_.scope->system_paths.empty() || !opts_.scope->SystemPathAllowed(resolved)) {
      return std::nullopt;
    }
    fd = OpenRegular(resolved);
  } else {
    std::string clean;
    if (!CleanRel(rel, &clean) || NotUserContent(clean)) return std::nullopt;
    if (denied(dir_ + "/" + clean)) return std::nullopt;
    fd = OpenBeneath(dir_, clean);
  }
  if (!fd.ok()) return std::nullopt;
  return ReadAllCapped(*fd, opts_.max_read);
}

void ActivityCollector::ObserveLine(std::string_view line) { sink_->Emit(reader_.Read(line)); }

void ActivityCollector::PollFS() {
  if (opts_.overlapped && opts_.overlapped()) sink_->MarkOverlapped();
  int64_t cut = 0;
  std::vector<ActivityEvent> events = watcher_->Poll(&cut);
  sink_->AddDropped(cut);
  sink_->Emit(std::move(events));
}

void ActivityCollector::NoteJournalLine(const toolchannel::ToolJournalEntry& l) {
  // A write with no image of the file before it made the file.
  if (l.ok && base_.present()) base_.NoteTouchedKind(l.path, false, l.before ? kKindModified : kKindAdded);
  if (l.tool != "exec" && !vocab::text::TrimSpace(l.path).empty()) sink_->MarkJournalWrites();
}

void ActivityCollector::NoteToolJournal(const std::vector<toolchannel::ToolJournalEntry>& lines) {
  if (lines.empty()) return;
  for (const auto& l : lines) NoteJournalLine(l);
  sink_->Emit(ToolJournalActivity(lines));
}

void ActivityCollector::NoteToolJournal(toolchannel::ToolJournal& journal) {
  std::vector<ActivityEvent> events;
  journal.DrainEach([&](const toolchannel::ToolJournalEntry& l) {
    NoteJournalLine(l);
    events.push_back(ToolJournalEvent(l));
  });
  sink_->Emit(std::move(events));
}

void ActivityCollector::NoteExecGate(const std::vector<enforce::GateEntry>& lines) {
  if (!lines.empty()) sink_->Emit(ExecGateActivity(lines));
}

void ActivityCollector::NoteDiff(const vocab::ChangeSet* cs) { sink_->Emit({ActivityFromChangeSet(cs)}); }

void ActivityCollector::VerifyDiff(std::string_view mismatch) {
  sink_->Emit({DiffVerifyStart(), DiffVerifyResult(mismatch)});
}

void ActivityCollector::Close() {
  if (closed_) return;
  closed_ = true;
  std::vector<ActivityEvent> events;
  for (auto& call : reader_.TakeWaiting()) {
    if (!call.wait) continue;
    ActivityEvent e;
    e.kind = call.kind;
    e.path = call.path;
    e.detail = call.detail;
    e.ref = call.ref;
    e.ts = call.at;
    e.evidence = evidence::kToolCall;
    e.outcome = outcome::kUnknown;
    e.note = kNoResultNote;
    events.push_back(std::move(e));
  }
  sink_->Emit(std::move(events));
  sink_->Flush();
}

int64_t ActivityCollector::ToolCalls() const { return sink_->Evidence().tool_calls; }
int64_t ActivityCollector::ToolCallsFailed() const { return sink_->Evidence().tool_calls_failed; }
std::string ActivityCollector::ToolCallsFailedWhy() const { return sink_->Evidence().tool_calls_failed_why; }
int64_t ActivityCollector::ProcessExecs() const { return sink_->Evidence().proc_execs; }

VerifyOutcomes ActivityCollector::Verify() const {
  RunEvidence ev = sink_->Evidence();
  return {ev.verify_failed, ev.verify_ok, ev.verify_failed_why};
}

std::pair<std::vector<std::string>, bool> ActivityCollector::ActorWrites() const {
  RunEvidence ev = sink_->Evidence();
  bool complete = reader_.row() ? reader_.row()->writes : ev.journal_writes;
  return {std::vector<std::string>(ev.tool_touched.begin(), ev.tool_touched.end()), complete};
}

void ActivityCollector::SeedTouched(const std::vector<std::string>& paths) { sink_->SeedTouched(paths); }

bool ToolCallsObservable(bool adapter_streams, const ActivityCollector* c) {
  return adapter_streams && c && c->reader().row() != nullptr;
}

PriorWrites PriorAttemptWrites(const platform::CancelToken& ctx, gateway::Client* c, const std::string& task_id,
                               int attempts) {
  PriorWrites out;
  if (!c || task_id.empty() || attempts < 1) return out;
  std::set<std::string> paths;
  int unread = 0;
  bool transient = false;
  std::string first;
  for (int i = 0; i < attempts; ++i) {
    if (transient) {
      ++unread;
      continue;
    }
    base::Json answer;
    base::Error err = gateway::CheckTaskID(task_id);
    std::string url;
    if (!err) {
      auto u = c->Url("/commands/" + gateway::PathEscape(task_id) + "/activity?attempt=" + std::to_string(i) +
                      "&limit=2000");
      if (u.ok()) url = *u;
      else err = u.error();
    }
    if (!err) {
      err = c->Retry(ctx, "读取上几趟的写入记录", std::chrono::seconds(15),
                     [&](const gateway::Ctx& rc) { return c->DoJson(rc, "GET", url, nullptr, &answer); });
    }
    if (!err && (!answer.is_object() || !answer.contains("activity") || !answer["activity"].is_array())) {
      err = base::Error::New("网关的回答里没有 activity 列表", "json");
    }
    if (err) {
      ++unread;
      if (first.empty()) first = OneLineClip(err.message(), 160);
      if (gateway::IsTransientTransportErr(err)) transient = true;
      continue;
    }
    for (const auto& item : answer["activity"]) {
      ActivityEvent e;
      if (FromJson(item, &e)) continue;
      if (e.path.empty() || !IsWriteKind(e.kind)) continue;
      if (e.outcome == outcome::kFailed || e.outcome == outcome::kDenied) continue;
      paths.insert(e.path);
      if (!e.to_path.empty()) paths.insert(e.to_path);
    }
  }
  out.paths.assign(paths.begin(), paths.end());
  if (unread > 0) {
    out.failure = "这条任务之前跑过 " + std::to_string(attempts) + " 趟，其中 " + std::to_string(unread) +
                  " 趟的写入记录没读到（" + first + "）";
    if (transient) {
      out.failure += "；链路这一刻不通，剩下几趟就没再问 —— 每趟各重试一遍会把开工推迟到一分钟以上";
    }
  }
  return out;
}

void SeedPriorAttemptWrites(const platform::CancelToken& ctx, gateway::Client* c, ActivityCollector* col,
                            const ProgressNoteFn& note, const std::string& task_id, int attempts) {
  if (attempts < 1 || !col) return;
  PriorWrites w = PriorAttemptWrites(ctx, c, task_id, attempts);
  col->SeedTouched(w.paths);
  if (w.failure.empty() || !note) return;
  std::string shortId = task_id.substr(0, std::min<std::size_t>(8, task_id.size()));
  note("diff", "上几趟写了什么没问到 —— 下面那份「工作区另有非当前任务的改动」可能把这条任务自己前几趟写的文件算成别人的",
       "那不是别人改的。网络好了之后重新看一眼 vantrel task diff " + shortId + " 就准了。原因：" + w.failure);
}

}  // namespace changes
