/*
 * Keeps workspace memory in four JSON files and writes task checkpoints beside them. Loading
 * decodes each file into one shared store and collects notes on what was set aside, repeated or
 * unreadable. Saving takes those notes back: they decide whether it may write at all and which old
 * files are copied to ".lost" first. Load and Save take no lock themselves; Update holds the
 * folder lock around the pair, so changes to existing memory belong there.
 */
#include "workforce/memory_files.h"

#include <algorithm>
#include <iostream>
#include <map>

#include "base/json_record.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "vocab/text_util.h"
#include "workforce/confined_dir.h"
#include "workforce/exec_context.h"
#include "workforce/skill.h"
#include "workforce/text.h"

namespace workforce {
namespace {

// This is also the load order, and it decides repeated ids: a record in the last file beats one
// with the same id in an earlier file.
constexpr const char* kFiles[] = {kVerifiedFactsFile, kDecisionsFile, kFailedAttemptsFile, kMemoryRecordsFile};
// Index 0 is the current key and the other three are the older ones; LoadFile relies on that
// split.
constexpr const char* kListKeys[] = {"records", "facts", "decisions", "failed_attempts"};
constexpr int kSchemaVersion = 1;

// A type that is none of the three named ones goes to the general file, so no record is lost for
// want of a place.
const char* FileOf(const std::string& type) {
  if (type == kVerifiedFact) return kVerifiedFactsFile;
  if (type == kDecision) return kDecisionsFile;
  if (type == kFailedAttempt) return kFailedAttemptsFile;
  return kMemoryRecordsFile;
}

}  // namespace

base::Json ToJson(const MemoryRecord& r) {
  base::JsonOut out;
  out.Str("id", r.ID);
  out.Str("source_type", r.Type);
  out.Str("scope", r.Scope);
  out.Str("subject", r.Subject);
  out.Str("statement", r.Statement);
  out.Str("authority", r.Authority);
  out.Str("source_id", r.SourceID, true);
  out.Str("evidence_ref", r.EvidenceRef, true);
  out.Str("source_revision", r.SourceRevision, true);
  out.Str("build_identity", r.BuildIdentity, true);
  out.Time("created_at", r.CreatedAt);
  out.Time("verified_at", r.VerifiedAt, true);
  out.Str("supersedes", r.Supersedes, true);
  out.Str("status", r.Status);
  return out.take();
}

namespace {

// The record's keys in field order; a record is read every turn, ten
// thousand at a time, so its keys are matched once each (exactly, else with
// case folding, the last match winning) instead of field by field.
constexpr const char* kRecordKeys[] = {"id",        "source_type",    "scope",      "subject",     "statement",
                                       "authority", "source_id",      "evidence_ref", "source_revision",
                                       "build_identity", "created_at", "verified_at", "supersedes", "status"};
// Positions in kRecordKeys. They must move with that array and with the pointer table in FromJson,
// which all share one order.
constexpr int kCreatedAt = 10, kVerifiedAt = 11;

// Gives the key's position in kRecordKeys, or -1 if unknown. The exact pass comes first, so
// ordinary files never pay for folding; "ID" misses it, folds to "id" and gives 0.
int RecordField(std::string_view key) {
  for (int i = 0; i < 14; ++i) {
    if (key == kRecordKeys[i]) return i;
  }
  bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string folded = ascii ? vocab::text::AsciiLower(key) : base::CaseFold(key);
  for (int i = 0; i < 14; ++i) {
    if (folded == kRecordKeys[i]) return i;
  }
  return -1;
}

const char* JsonKind(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_number()) return "number";
  return "value";
}

}  // namespace

// Decoding goes on after a bad field and returns just the first error. The other fields are still
// filled, which lets LoadFile name a rejected record by its id.
base::Error FromJson(const base::Json& j, MemoryRecord* out) {
  if (!j.is_object()) {
    return base::Error::New(std::string("json: cannot unmarshal ") + JsonKind(j) +
                                " into Go value of type zovadu1.MemoryRecord",
                            "json");
  }
  // The two null slots are the time fields, which need parsing instead of a plain copy.
  std::string* texts[14] = {&out->ID,          &out->Type,          &out->Scope,         &out->Subject,
                            &out->Statement,   &out->Authority,     &out->SourceID,      &out->EvidenceRef,
                            &out->SourceRevision, &out->BuildIdentity, nullptr,           nullptr,
                            &out->Supersedes,  &out->Status};
  base::Error first;
  for (const auto& [key, v] : j.get_ref<const base::Json::object_t&>()) {
    int f = RecordField(key);
    // Unknown keys are ignored, and a null leaves the field at the value it had.
    if (f < 0 || v.is_null()) continue;
    const char* want = (f == kCreatedAt || f == kVerifiedAt) ? "time.Time" : "string";
    if (!v.is_string()) {
      if (first.ok()) {
        first = base::Error::New(std::string("json: cannot unmarshal ") + JsonKind(v) +
                                     " into Go struct field MemoryRecord." + kRecordKeys[f] + " of type " + want,
                                 "json");
      }
      continue;
    }
    const std::string& text = v.get_ref<const std::string&>();
    if (texts[f] != nullptr) {
      *texts[f] = text;
      continue;
    }
    // A time that does not parse counts as a field error, and the old value stays.
    auto t = base::ParseRFC3339(text);
    if (!t.ok()) {
      if (first.ok()) {
        first = base::Error::New(std::string("json: Go struct field MemoryRecord.") + kRecordKeys[f] +
                                     " of type time.Time: " + t.error().message(),
                                 "json");
      }
      continue;
    }
    (f == kCreatedAt ? out->CreatedAt : out->VerifiedAt) = *t;
  }
  return first;
}

base::Json ToJson(const Checkpoint& c) {
  base::JsonOut out;
  out.Str("task_id", c.TaskID);
  out.Str("phase", c.Phase);
  out.Str("source_revision", c.SourceRevision);
  out.Str("build_identity", c.BuildIdentity, true);
  out.StrList("completed", c.Completed, true);
  out.StrList("remaining", c.Remaining, true);
  out.StrList("blockers", c.Blockers, true);
  out.StrList("artifacts", c.Artifacts, true);
  out.Str("next_action", c.NextAction);
  out.Time("created_at", c.CreatedAt);
  // The result is held as text but embedded as a JSON object, so readers need not parse it twice.
  // Text that is not an object is left out of the checkpoint.
  if (!c.UndeliveredResult.empty()) {
    auto kept = base::ParseJson(c.UndeliveredResult);
    if (kept.ok() && kept->is_object()) out.Raw("undelivered_result", std::move(*kept));
  }
  return out.take();
}

// Adds up the current and the older keys, so two entries under "records" and one under "facts"
// give 3. Save uses the count to notice that it is about to empty a file that still holds
// something.
int CountRecordsIn(std::string_view bytes) {
  auto parsed = base::ParseJson(bytes);
  if (!parsed.ok() || !parsed->is_object()) return 0;
  size_t n = 0;
  for (const char* key : kListKeys) {
    base::JsonIn in(*parsed, "memoryFile");
    const base::Json* v = in.Find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_array()) return 0;  // the whole document does not decode
    n += v->size();
  }
  return static_cast<int>(n);
}

FileRepository::FileRepository(std::string dir, FileRepositoryOptions opts)
    : dir_(std::move(dir)), opts_(opts) {}

namespace {

std::ostream& Notices(const FileRepositoryOptions& o) { return o.notices != nullptr ? *o.notices : std::cerr; }

// Reads one memory file into the store. Returns the note of a file that
// could not be read at all (empty when it was read).
std::string LoadFile(const ConfinedDir& dir, const char* name, const FileRepositoryOptions& opts, MemoryLoad* out,
                     std::map<std::string, std::string>* file_of_id) {
  auto bytes = dir.Read(name, opts.max_file_bytes);
  if (!bytes.ok()) {
    // A missing file counts as empty memory, so it gives no note and does not make the load
    // partial.
    if (bytes.error().Is(kErrNotFound)) return "";
    return bytes.error().message();
  }
  // Checked on the raw bytes, because the parsed text already has replacement characters where the
  // bad bytes were.
  bool bad_utf8 = !base::ValidUTF8(*bytes);
  auto parsed = base::ParseJson(*bytes);
  if (!parsed.ok()) return std::string(name) + ": " + parsed.error().message();
  const base::Json& doc = *parsed;
  if (!doc.is_object()) {
    return std::string(name) + ": json: cannot unmarshal " + (doc.is_array() ? "array" : "non-object") +
           " into Go value of type zovadu1.memoryFile";
  }
  base::JsonIn top(doc, "memoryFile");
  // Compared as a double, so 1 passes while 1.5 or 2 is refused. A version that is missing or not
  // a number is accepted. The refusal makes the load partial, which in turn stops Save from
  // overwriting the newer file.
  if (const base::Json* v = top.Find("schema_version"); v != nullptr && v->is_number() &&
                                                        v->get<double>() > kSchemaVersion) {
    return std::string(name) + ": schema_version " + base::WriteJson(*v) + " 比本程序认识的 " +
           std::to_string(kSchemaVersion) + " 新 —— 不读，也不覆盖它";
  }
  // All four lists are checked before any record is inserted, so a file with a wrongly typed list
  // adds nothing to the store.
  const base::Json* lists[4] = {};
  for (int i = 0; i < 4; ++i) {
    const base::Json* v = top.Find(kListKeys[i]);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_array()) {
      return std::string(name) + ": json: cannot unmarshal " + std::string(v->type_name()) +
             " into Go struct field memoryFile." + kListKeys[i] + " of type []zovadu1.MemoryRecord";
    }
    lists[i] = v;
  }
  std::vector<const base::Json*> items;
  bool legacy = false;
  // A filled "records" list hides the older keys. If it is missing or empty they are read instead,
  // in key order, and the next save writes them under "records".
  if (lists[0] != nullptr && !lists[0]->empty()) {
    for (const auto& e : *lists[0]) items.push_back(&e);
  } else {
    for (int i = 1; i < 4; ++i) {
      if (lists[i] == nullptr) continue;
      for (const auto& e : *lists[i]) items.push_back(&e);
    }
    legacy = !items.empty();
  }
  if (legacy) {
    Notices(opts) << "ℹ️ zovadu1: " << name << " 按旧键迁移了 " << items.size() << " 条（下一次 Save 会写成新格式）\n";
  }
  if (bad_utf8) {
    out->notes.keep_before_write.insert(name);
    Notices(opts) << "⚠️ zovadu1: " << name << " 里有不是 UTF-8 的字节，已按 U+FFFD 读入 —— 下一次 Save 前原文件另存为 "
                  << name << ".lost\n";
  }
  // The notes gather entries from every file, so this mark is needed to report only the ones from
  // this file.
  size_t set_aside_before = out->notes.set_aside.size();
  for (size_t i = 0; i < items.size(); ++i) {
    const base::Json& item = *items[i];
    MemoryRecord rec;
    std::string reason;
    // The tests run in this order because the credential check needs decoded fields. The reason
    // names the problem and never repeats the statement, so a credential does not reach the
    // notices.
    if (!item.is_object()) {
      reason = std::string("不是一个对象（") + item.type_name() + "）";
    } else if (base::Error err = FromJson(item, &rec)) {
      reason = err.message();
    } else if (ContainsSecret(rec.Statement) || ContainsSecret(rec.EvidenceRef)) {
      reason = "带凭据 —— 只允许 credential_reference";
    }
    if (!reason.empty()) {
      // A record without an id is named by its place counted from one: the third item becomes
      // "#3".
      std::string id = rec.ID.empty() ? "#" + std::to_string(i + 1) : rec.ID;
      out->notes.set_aside.push_back({name, id, reason});
      out->notes.keep_before_write.insert(name);
      continue;
    }
    // The map spans all files of one load, so this catches repeats within a file as well as across
    // files. Records without an id share the empty key, and a second one counts as a repeat.
    auto [it, fresh] = file_of_id->emplace(rec.ID, name);
    if (!fresh) {
      // The later one wins; the earlier one's file keeps its bytes as .lost.
      out->notes.keep_before_write.insert(it->second);
      out->notes.keep_before_write.insert(name);
      Notices(opts) << "⚠️ zovadu1: 记忆 id " << rec.ID << " 在 " << it->second << " 和 " << name
                    << " 里重复了，后读到的生效 —— 下一次 Save 前两个原文件都另存为 .lost\n";
      // Moves the id to the newest file, so a third repeat is reported against the copy now in
      // force.
      it->second = name;
    }
    out->store.Insert(std::move(rec));
  }
  size_t aside = out->notes.set_aside.size() - set_aside_before;
  if (aside > 0) {
    std::string list;
    for (size_t k = set_aside_before; k < out->notes.set_aside.size(); ++k) {
      const auto& s = out->notes.set_aside[k];
      if (!list.empty()) list += "; ";
      list += s.id + "：" + s.reason;
    }
    Notices(opts) << "⚠️ zovadu1: " << name << " 里有 " << aside << " 条记录搁置了，不进记忆也不进提示词（" << list
                  << "）—— 下一次 Save 会把它们移出，原文件另存为 " << name << ".lost\n";
  }
  return "";
}

}  // namespace

MemoryLoad FileRepository::Load() const {
  MemoryLoad out;
  auto dir = ConfinedDir::Open(dir_, false);
  if (!dir.ok()) {
    // A folder that does not exist yet is a valid empty memory. Any other failure marks the load
    // partial, since records may be there unseen.
    if (dir.error().Is(kErrNotFound)) return out;
    out.notes.incomplete = true;
    out.error = base::Error::New("zovadu1: 部分记忆读不出来（已跳过，不当成空）：" + dir.error().message(),
                                 kErrMemoryIncomplete);
    return out;
  }
  std::vector<std::string> notes;
  std::map<std::string, std::string> file_of_id;
  // One unreadable file does not stop the rest; its note joins the error, and the caller still
  // gets the records that could be read.
  for (const char* name : kFiles) {
    std::string note = LoadFile(**dir, name, opts_, &out, &file_of_id);
    if (!note.empty()) notes.push_back(note);
  }
  if (!notes.empty()) {
    out.notes.incomplete = true;
    out.error = base::Error::New("zovadu1: 部分记忆读不出来（已跳过，不当成空）：" + Join(notes, "; "),
                                 kErrMemoryIncomplete);
  }
  return out;
}

base::Error FileRepository::Save(const MemoryStore& store, MemoryLoadNotes* notes) const {
  // Writing a partial store would replace the unread file with one lacking its records. Without
  // notes this test cannot run, so callers that loaded should pass them.
  if (notes != nullptr && notes->incomplete) {
    return base::Error::New("zovadu1: 这份记忆是残缺读出来的 —— 不写回，否则会盖掉读不出来的那部分",
                            kErrMemoryIncomplete);
  }
  auto dir = ConfinedDir::Open(dir_, true);
  if (!dir.ok()) return dir.error();
  if (auto cp = (*dir)->Sub(kCheckpointsDir, true); !cp.ok()) return cp.error();

  std::vector<MemoryRecord> all = store.All();
  // The whole store is checked before the first memory file is touched, so a refusal leaves all
  // four as they were.
  for (const auto& r : all) {
    if (ContainsSecret(r.Statement) || ContainsSecret(r.EvidenceRef)) {
      return KindError(kErrSecretInMemory, "zovadu1: 记忆里出现了凭据 —— 只允许 credential_reference", r.ID);
    }
  }
  std::map<std::string, base::Json> lists;
  // Every file gets a list, even an empty one; otherwise removing the last decision would leave
  // the old decisions on disk.
  for (const char* name : kFiles) lists[name] = base::Json::array();
  for (const auto& r : all) lists[FileOf(r.Type)].push_back(ToJson(r));

  const std::string updated = base::FormatRFC3339(base::Time::Now());
  for (const char* name : kFiles) {
    base::Json& list = lists[name];
    bool keep = notes != nullptr && notes->keep_before_write.count(name) != 0;
    // The old bytes are read only when something could be lost. If the store has no decisions and
    // the file holds three, they are copied to ".lost" before the empty list is written.
    if (list.empty() || keep) {
      auto old = (*dir)->Read(name, opts_.max_file_bytes);
      if (old.ok()) {
        int on_disk = CountRecordsIn(*old);
        // A file marked by the load is copied even when its count is 0.
        if (keep || on_disk > 0) {
          std::string lost = std::string(name) + ".lost";
          if (base::Error err = (*dir)->WriteWhole(lost, *old, 0600)) {
            return err.Wrap("zovadu1: 原文件另存为 " + lost + " 没成功，" + name + " 先不动");
          }
          if (list.empty() && on_disk > 0) {
            Notices(opts_) << "⚠️ zovadu1: 正要把 " << name << " 写成空的，而盘上还有 " << on_disk
                           << " 条 —— 原文件已另存为 " << name << ".lost\n";
          }
        }
      } else if (keep && !old.error().Is(kErrNotFound)) {
        // Stops before this file is replaced, though files earlier in the order are already
        // written: each file is replaced whole, but the four do not change as one.
        return old.error().Wrap("zovadu1: 写 " + std::string(name) + " 之前要先留一份原文件，而它读不出来");
      }
    }
    base::Json doc = base::Json::object();
    doc["records"] = std::move(list);
    doc["schema_version"] = kSchemaVersion;
    doc["updated_at"] = updated;
    if (base::Error err = (*dir)->WriteWhole(name, base::WriteJsonIndentLine(doc), 0644)) return err;
    // Cleared only after the write succeeded. A retry after a failure still makes the copy, while
    // a later save with the same notes does not overwrite ".lost" with the new contents.
    if (notes != nullptr) notes->keep_before_write.erase(name);
  }
  return {};
}

base::Error FileRepository::SaveCheckpoint(Checkpoint cp) const {
  if (TrimSpace(cp.TaskID).empty()) {
    return base::Error::New("zovadu1: checkpoint 必须有 task_id —— 它是恢复时的身份");
  }
  // The bare id is tested as well as the final name, since an id such as ".." looks harmless once
  // ".json" is added.
  if (!PlainFileName(cp.TaskID) || !PlainFileName(cp.TaskID + ".json")) {
    return base::Error::New("zovadu1: checkpoint 的 task_id " + base::Quote(cp.TaskID) +
                                " 不能当文件名（含 / \\ : 或是 . / ..）—— 不写",
                            kErrUnsafePath);
  }
  // The checkpoint is taken by value, so filling in the time does not change the caller's copy.
  if (cp.CreatedAt.IsZero()) cp.CreatedAt = base::Time::Now();
  auto dir = ConfinedDir::Open(dir_, true);
  if (!dir.ok()) return dir.error();
  auto sub = (*dir)->Sub(kCheckpointsDir, true);
  if (!sub.ok()) return sub.error();
  return (*sub)->WriteWhole(cp.TaskID + ".json", base::WriteJsonIndentLine(ToJson(cp)), 0644);
}

// The lock is taken before loading and held past the save, so no other Update can write between
// the two and have its records overwritten.
base::Error FileRepository::Update(const std::function<bool(MemoryStore&)>& change) const {
  auto dir = ConfinedDir::Open(dir_, true);
  if (!dir.ok()) return dir.error();
  auto lock = (*dir)->TakeLock(kMemoryLockFile, opts_.lock_wait);
  if (!lock.ok()) return lock.error();
  MemoryLoad loaded = Load();
  if (loaded.error) return loaded.error;
  // Returning false writes nothing at all: older keys are not migrated and set-aside records stay
  // in their files.
  if (!change(loaded.store)) return {};
  // Passing the notes on is what makes the ".lost" copies happen for files this load flagged.
  return Save(loaded.store, &loaded.notes);
}

}  // namespace workforce
