// The journals that feed a run's activity, read by their file formats: the
// tool server's tool.jsonl lines and the exec guard's journal.jsonl lines,
// the detail text of a tool-journal line, and the unified diff that file
// changes carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"

namespace changes {

// One tool-journal line: the decoded object in its own key order, and the
// members the activity needs.
struct ToolJournalLine {
  base::Json raw;  // the object as written
  base::Time ts;
  std::string tool, path, command, kind, tier, log, err, verdict;
  bool has_before = false;
  std::optional<int64_t> exit_code;
  int64_t pid = 0;
  bool ok = false;
  bool denied = false;
  bool scope_violation = false;
};
// The lines of a block of journal text; blank lines and lines that are not
// a journal object (wrong member types included) are skipped.
std::vector<ToolJournalLine> ParseToolJournalLines(std::string_view text);

// The line as an activity detail: re-encoded as written, with the zero time
// in `ts`.
std::string ToolJournalDetail(const base::Json& raw);

// The image of a file in a journal line.
struct JournalImage {
  std::string sha256;
  int64_t size = 0;
};
base::Json ToJson(const JournalImage& im);

// A record of a patch the Runtime applied, in the journal's key order, for a
// detail: tool, path, before, after, hunk, truncated, ok.
base::Json PatchRecord(std::string_view tool, std::string_view path, const std::optional<JournalImage>& before,
                       const std::optional<JournalImage>& after, std::string_view hunk, bool truncated, bool ok);

// One exec-guard journal line.
struct GateLine {
  base::Time at;
  std::string command, verdict, cap, tier, why;
  bool scope = false;
  bool approved = false;
  bool sysops = false;
};
std::optional<GateLine> ParseGateLine(std::string_view line);
std::vector<GateLine> ParseGateLines(std::string_view text);

// The complete lines of a file from `offset` (up to the last line feed) and
// their length; nothing for a missing file or no complete line. At most
// `max_bytes` are read per call.
struct JsonlTail {
  std::string text;
  int64_t consumed = 0;
};
JsonlTail TailJsonl(const std::string& path, int64_t offset, int64_t max_bytes = 8 << 20);

// Unified diff of two texts: hunks with two lines of context, changes at
// most five operations apart in one hunk; over 3000 lines on a side the
// whole-file form (always truncated); binary (a zero byte in the first 8000
// bytes) gives nothing; cut at `cap` bytes with a mark.
struct UnifiedDiffResult {
  std::string text;
  bool truncated = false;
};
UnifiedDiffResult UnifiedDiff(std::string_view old_text, std::string_view new_text, std::size_t cap);
std::vector<std::string> SplitLinesKeep(std::string_view text);

}  // namespace changes
