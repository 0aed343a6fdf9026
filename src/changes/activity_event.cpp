/*
 * Converts one activity event to and from JSON, and builds events and texts derived from a change
 * set, a disk check or a failed tool call. Reading fills a local event first, so the caller's
 * object changes only once the whole input has been accepted. Mismatch and failure texts go
 * through one clipping function. The functions that make events set kind, evidence, time and
 * detail, and leave the task id and the sequence number to the sink.
 */
#include "changes/activity_event.h"

#include "base/json_fast.h"
#include "base/unicode.h"
#include "runtimes/progress_phrases.h"
#include "vocab/text_util.h"

namespace changes {

namespace {

void PutIf(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Absent and null leave *out as it was, so the field keeps its default; a value of another type is
// an error.
base::Error Text(const base::Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Error::New(std::string("activity: ") + key + " is not a text", "json");
  *out = it->get<std::string>();
  return {};
}

}  // namespace

base::Json ToJson(const ActivityEvent& e) {
  base::Json j = base::Json::object();
  j["task_id"] = e.task_id;
  j["seq"] = e.seq;
  j["ts"] = base::FormatRFC3339Nano(e.ts);
  j["kind"] = e.kind;
  PutIf(j, "path", e.path);
  PutIf(j, "to_path", e.to_path);
  PutIf(j, "detail", e.detail);
  j["evidence"] = e.evidence;
  PutIf(j, "outcome", e.outcome);
  PutIf(j, "ref", e.ref);
  PutIf(j, "note", e.note);
  return j;
}

base::Error FromJson(const base::Json& j, ActivityEvent* out) {
  if (!j.is_object()) return base::Error::New("activity: an event is not an object", "json");
  ActivityEvent e;
  for (auto [key, field] : {std::pair{"task_id", &e.task_id}, {"kind", &e.kind}, {"path", &e.path},
                            {"to_path", &e.to_path}, {"detail", &e.detail}, {"evidence", &e.evidence},
                            {"outcome", &e.outcome}, {"ref", &e.ref}, {"note", &e.note}}) {
    if (auto err = Text(j, key, field)) return err;
  }
  if (auto it = j.find("seq"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Error::New("activity: seq is not an integer", "json");
    e.seq = it->get<int64_t>();
  }
  std::string ts;
  if (auto err = Text(j, "ts", &ts)) return err;
  // A missing, null or empty ts leaves the time at its zero default, which the sink later replaces
  // with the current time.
  if (!ts.empty()) {
    auto t = base::ParseRFC3339(ts);
    if (!t.ok()) return base::Error::New("activity: ts is not a time", "json");
    e.ts = *t;
  }
  *out = std::move(e);
  return {};
}

bool IsWriteKind(std::string_view k) {
  return k == kind::kCreate || k == kind::kModify || k == kind::kDelete || k == kind::kRename || k == kind::kMove ||
         k == kind::kSave;
}

// Trimming comes first, so outer white space does not use up the limit: 901 letters become 900 and
// the ellipsis.
std::string ClipActivityDetail(std::string_view text) { return runtimes::ClipDetail(vocab::text::TrimSpace(text)); }

ActivityEvent ActivityFromChangeSet(const vocab::ChangeSet* cs) {
  ActivityEvent e;
  e.kind = kind::kDiff;
  e.evidence = evidence::kFsWatch;
  e.ts = base::Time::NowUTC();
  if (!cs) {
    e.outcome = outcome::kUnknown;
    e.detail = "算不出这条任务的改动";
    return e;
  }
  if (!cs->unavailable.empty()) {
    e.outcome = outcome::kUnknown;
    e.detail = cs->unavailable;
    return e;
  }
  e.outcome = outcome::kOk;
  std::size_t n = cs->files ? cs->files->size() : 0;
  // With 3 files, added 10 and deleted 2 this reads "3 个文件 +10 −2"; the minus is U+2212, not a
  // hyphen.
  e.detail = std::to_string(n) + " 个文件 +" + std::to_string(cs->added) + " \u2212" + std::to_string(cs->deleted);
  if (cs->truncated) e.detail += "（清单被截断）";
  std::string note;
  if (cs->external_count > 0) note = "工作区另有 " + std::to_string(cs->external_count) + " 个改动不是这条任务干的";
  if (!cs->attribution_note.empty()) note += (note.empty() ? "" : "；") + cs->attribution_note;
  e.note = note;
  return e;
}

ActivityEvent DiffVerifyStart() {
  ActivityEvent e;
  e.kind = kind::kVerify;
  e.evidence = evidence::kFsWatch;
  e.ts = base::Time::NowUTC();
  e.detail = "核对这条任务的改动清单与磁盘是否一致";
  return e;
}

ActivityEvent DiffVerifyResult(std::string_view mismatch) {
  ActivityEvent e;
  e.kind = kind::kVerify;
  e.evidence = evidence::kFsWatch;
  e.ts = base::Time::NowUTC();
  if (mismatch.empty()) {
    e.outcome = outcome::kOk;
    e.detail = "改动清单与磁盘一致";
  } else {
    e.outcome = outcome::kFailed;
    e.detail = ClipActivityDetail(mismatch);
  }
  return e;
}

std::string ToolFailureWhy(const ActivityEvent& e) {
  std::string_view d = vocab::text::TrimSpace(e.detail);
  // A detail that starts with a brace is read as JSON. If its err is empty, the note is tried next
  // and then the detail itself, so the raw JSON text can be the answer.
  if (!d.empty() && d.front() == '{') {
    base::JsonDoc doc = base::ReadJson(d);
    if (std::string_view err = doc.root()["err"].str(); !err.empty()) return ClipActivityDetail(err);
  }
  if (!e.note.empty()) return ClipActivityDetail(e.note);
  return ClipActivityDetail(e.detail);
}

}  // namespace changes
