// One live action of a task as the phone's activity list shows it, the
// clipping of Runtime texts put into it, and the events made from a change
// set (the running summary) and from the final check of the change list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"
#include "vocab/change_set.h"

namespace changes {

namespace kind {
inline constexpr std::string_view kCreate = "CREATE";
inline constexpr std::string_view kModify = "MODIFY";
inline constexpr std::string_view kDelete = "DELETE";
inline constexpr std::string_view kRename = "RENAME";
inline constexpr std::string_view kMove = "MOVE";
inline constexpr std::string_view kSave = "SAVE";
inline constexpr std::string_view kRead = "READ";
inline constexpr std::string_view kTest = "TEST";
inline constexpr std::string_view kBuild = "BUILD";
inline constexpr std::string_view kCommand = "COMMAND";
inline constexpr std::string_view kVerify = "VERIFY";
inline constexpr std::string_view kDiff = "DIFF";
}  // namespace kind

namespace evidence {
inline constexpr std::string_view kToolCall = "tool_call";
inline constexpr std::string_view kProcessExec = "process_exec";
inline constexpr std::string_view kFsWatch = "fs_watch";
}  // namespace evidence

namespace outcome {
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace outcome

struct ActivityEvent {
  std::string task_id;
  int64_t seq = 0;
  base::Time ts;  // zero: the sink stamps it
  std::string kind;
  std::string path;
  std::string to_path;
  std::string detail;
  std::string evidence;
  std::string outcome;
  std::string ref;
  std::string note;
};

// Keys in the order the gateway stores them; empty optional texts left out.
base::Json ToJson(const ActivityEvent& e);
// Wrong types are errors; unknown keys are ignored.
base::Error FromJson(const base::Json& j, ActivityEvent* out);

// Kinds that change a file (a tool call of such a kind is a write).
bool IsWriteKind(std::string_view k);

inline constexpr std::size_t kDetailChars = 900;
// Trimmed, invalid UTF-8 and control characters (line feeds and tabs kept)
// replaced, at most 900 characters and "…".
std::string ClipActivityDetail(std::string_view text);

// The running summary of a change set (none: it could not be computed).
ActivityEvent ActivityFromChangeSet(const vocab::ChangeSet* cs);
// The two events of the check of the final change list against the disk;
// an empty mismatch means they agree.
ActivityEvent DiffVerifyStart();
ActivityEvent DiffVerifyResult(std::string_view mismatch);

// The reason of a failed tool call: the `err` of a journal entry carried as
// JSON detail, else the note, else the detail; trimmed and clipped.
std::string ToolFailureWhy(const ActivityEvent& e);

}  // namespace changes
