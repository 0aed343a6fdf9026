/*
 * Carries a task's file changes over several turns and converts them to and from JSON.
 * KeepTurnFiles gathers the listed files of a turn by path; MergeEarlierTurns takes such a list
 * and completes the last turn's set, moving a file from the external count into the file list and
 * the totals. `uncounted` and counts_changed_at_start matter to that merge but are not written by
 * ToJson, so a set read back has their defaults.
 */
#include "vocab/change_set.h"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "vocab/json_fields.h"

namespace vocab {

// `files` stays absent, so the JSON shows null beside the reason.
ChangeSet ChangeSet::Unavailable(std::string why) {
  ChangeSet c;
  c.unavailable = std::move(why);
  return c;
}

void KeepTurnFiles(std::vector<FileChange>& kept, const ChangeSet& turn) {
  // A turn without a list leaves what was kept before untouched.
  if (!turn.unavailable.empty() || !turn.files) return;
  for (const auto& f : *turn.files) {
    // A repeated path is replaced in place: it keeps its position and takes the later turn's
    // numbers, which are not summed.
    auto at = std::find_if(kept.begin(), kept.end(), [&](const FileChange& k) { return k.path == f.path; });
    if (at != kept.end()) {
      *at = f;
    } else {
      kept.push_back(f);
    }
  }
}

void MergeEarlierTurns(ChangeSet& last, const std::vector<FileChange>& earlier,
                       const std::function<bool(const std::string& path)>& still_there) {
  // An unavailable set must stay without a list, and with nothing earlier to add an absent list
  // stays absent.
  if (!last.unavailable.empty() || earlier.empty()) return;
  // From here on the list exists, so it is written as [] rather than null even if no file gets
  // added.
  if (!last.files) last.files.emplace();
  std::vector<FileChange>& files = *last.files;
  for (const auto& f : earlier) {
    // The last turn's own entry wins. As added files join this list too, a path repeated in
    // `earlier` is added once.
    if (std::any_of(files.begin(), files.end(), [&](const FileChange& k) { return k.path == f.path; })) continue;
    // A file an earlier turn changed and the last one left alone was dirty
    // when the last turn began: the last set counts it among the changes
    // made before the task. One it does not count was put back since.
    // Entries git does not count (links and pipes it cannot see, the
    // bookkeeping folder) are taken while they are still there.
    auto named = std::find(last.external_paths.begin(), last.external_paths.end(), f.path);
    // The slash in ".marrowbay/" keeps a sibling such as ".marrowbay-old" out of this group.
    const bool uncounted = !last.counts_changed_at_start || f.uncounted || !f.kind.empty() ||
                           f.path == ".marrowbay" || f.path.rfind(".marrowbay/", 0) == 0;
    if (uncounted) {
      // Without a callback these entries are left out, since nothing can confirm that they still
      // exist.
      if (!still_there || !still_there(f.path)) continue;
    } else if (named != last.external_paths.end()) {
      // Name and count go down together, so the number of unnamed external files does not change.
      last.external_paths.erase(named);
      --last.external_count;
    } else if (last.external_count > static_cast<int>(last.external_paths.size())) {
      // external_count may exceed the number of names; the surplus is files without a name, and f
      // is taken for one of them. With a count of 3 and 2 names, the first unnamed file lowers the
      // count to 2 and is added, and the next unnamed one is skipped.
      --last.external_count;
    } else {
      continue;
    }
    FileChange g = f;
    const std::string note = "这条任务前几轮改的（数字是那一轮量的）";
    // An earlier note is kept in front, since the new one only explains which turn the numbers
    // come from.
    g.baseline_note = g.baseline_note.empty() ? note : g.baseline_note + "；" + note;
    // The totals must grow with the list, though these numbers were measured in an earlier turn.
    last.added += g.added;
    last.deleted += g.deleted;
    files.push_back(std::move(g));
  }
}

base::Json ToJson(const FileChange& f) {
  base::Json j = base::Json::object();
  j["path"] = f.path;
  j["added"] = f.added;
  j["deleted"] = f.deleted;
  if (!f.hunk.empty()) j["hunk"] = f.hunk;
  if (f.binary) j["binary"] = true;
  if (!f.hash.empty()) j["hash"] = f.hash;
  // An empty file therefore has no size in the JSON.
  if (f.size != 0) j["size"] = f.size;
  if (!f.mtime.empty()) j["mtime"] = f.mtime;
  if (!f.artifact_note.empty()) j["artifact_note"] = f.artifact_note;
  if (f.attributed) j["attributed"] = true;
  if (!f.baseline_note.empty()) j["baseline_note"] = f.baseline_note;
  if (!f.kind.empty()) j["kind"] = f.kind;
  if (!f.link_target.empty()) j["link_target"] = f.link_target;
  return j;
}

base::Json ToJson(const ChangeSet& c) {
  base::Json j = base::Json::object();
  // null means that no list was made, [] that a list was made and is empty.
  if (c.files) {
    base::Json a = base::Json::array();
    for (const auto& f : *c.files) a.push_back(ToJson(f));
    j["files"] = std::move(a);
  } else {
    j["files"] = nullptr;
  }
  j["added"] = c.added;
  j["deleted"] = c.deleted;
  if (!c.unavailable.empty()) j["unavailable"] = c.unavailable;
  if (c.truncated) j["truncated"] = true;
  if (c.artifacts_truncated) j["artifacts_truncated"] = true;
  if (c.external_count) j["external_count"] = c.external_count;
  if (!c.external_paths.empty()) j["external_paths"] = jf::StrList(c.external_paths);
  if (c.concurrent_count) j["concurrent_count"] = c.concurrent_count;
  if (!c.concurrent_paths.empty()) j["concurrent_paths"] = jf::StrList(c.concurrent_paths);
  if (c.outside_count) j["outside_count"] = c.outside_count;
  if (!c.outside_paths.empty()) j["outside_paths"] = jf::StrList(c.outside_paths);
  if (!c.attribution_note.empty()) j["attribution_note"] = c.attribution_note;
  if (!c.reconciliation.empty()) j["reconciliation"] = c.reconciliation;
  return j;
}

base::Error FromJson(base::JsonView j, FileChange* out) {
  FileChange f;
  jf::Reader r(j, "FileChange");
  r.Str("path", &f.path);
  r.Int("added", &f.added);
  r.Int("deleted", &f.deleted);
  r.Str("hunk", &f.hunk);
  r.Bool("binary", &f.binary);
  r.Str("hash", &f.hash);
  r.Int("size", &f.size);
  r.Str("mtime", &f.mtime);
  r.Str("artifact_note", &f.artifact_note);
  r.Bool("attributed", &f.attributed);
  r.Str("baseline_note", &f.baseline_note);
  r.Str("kind", &f.kind);
  r.Str("link_target", &f.link_target);
  if (r.error()) return r.error();
  *out = std::move(f);
  return {};
}

base::Error FromJson(base::JsonView j, ChangeSet* out) {
  ChangeSet c;
  jf::Reader r(j, "ChangeSet");
  // The cast picks the FileChange overload of the two FromJson functions.
  r.OptList("files", &c.files, static_cast<base::Error (*)(base::JsonView, FileChange*)>(&FromJson));
  r.Int("added", &c.added);
  r.Int("deleted", &c.deleted);
  r.Str("unavailable", &c.unavailable);
  r.Bool("truncated", &c.truncated);
  r.Bool("artifacts_truncated", &c.artifacts_truncated);
  r.Int("external_count", &c.external_count);
  r.StrList("external_paths", &c.external_paths);
  r.Int("concurrent_count", &c.concurrent_count);
  r.StrList("concurrent_paths", &c.concurrent_paths);
  r.Int("outside_count", &c.outside_count);
  r.StrList("outside_paths", &c.outside_paths);
  r.Str("attribution_note", &c.attribution_note);
  r.Str("reconciliation", &c.reconciliation);
  // An error in any field, including one inside the file list, must leave the caller's set as it
  // was.
  if (r.error()) return r.error();
  *out = std::move(c);
  return {};
}

// An absent list counts like an empty one. The added and deleted totals are not consulted, nor are
// the path lists, whose counts speak for them: a set with external_paths but an external_count of
// 0 says nothing.
bool SaysNothing(const ChangeSet& c) {
  return (!c.files || c.files->empty()) && c.unavailable.empty() && !c.truncated && !c.artifacts_truncated &&
         c.external_count == 0 && c.concurrent_count == 0 && c.outside_count == 0 && c.attribution_note.empty() &&
         c.reconciliation.empty();
}

}  // namespace vocab
