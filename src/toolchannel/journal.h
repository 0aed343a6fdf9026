// The tool journal: one JSON line for every refused tool call, attempted
// file change, command run, approval step and background service of one
// run. The tool server appends; the executor reads it back (journal_reader.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"

namespace toolchannel {

// A file's state: SHA-256 (lower-case hex) and length.
struct ToolJournalImage {
  std::string sha256;
  int64_t size = 0;
  bool operator==(const ToolJournalImage&) const = default;
};

// Kinds of command lines.
namespace journal_kind {
inline constexpr std::string_view kApprovalAsk = "approval_ask";
inline constexpr std::string_view kApprovalGrant = "approval_grant";
inline constexpr std::string_view kApprovalDeny = "approval_deny";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kServiceStart = "service_start";
inline constexpr std::string_view kServiceKept = "service_kept";
inline constexpr std::string_view kSudoConfirm = "sudo_confirm";
inline constexpr std::string_view kSudoExec = "sudo_exec";
inline constexpr std::string_view kSysopsExec = "sysops_exec";
}  // namespace journal_kind

// Refusals of the permission layer exit with this code.
inline constexpr int kDeniedExitCode = 77;

// One line. Every field but ts, tool and ok is left out when empty;
// exit_code is left out only when not set.
struct ToolJournalEntry {
  base::Time ts;  // the zero time is replaced by now when appended
  std::string tool;
  std::string path;
  std::optional<ToolJournalImage> before;
  std::optional<ToolJournalImage> after;
  std::string hunk;
  bool truncated = false;
  std::string command;
  std::optional<int64_t> exit_code;
  std::string output;
  std::string target;
  std::string kind;
  std::string tier;
  std::string name;
  int64_t pid = 0;
  std::string log;
  bool sysops = false;
  bool ok = false;
  std::string err;
  bool denied = false;
  std::string verdict;
  bool scope_violation = false;
};

base::Json ToJson(const ToolJournalEntry& e);
// nullopt for a line that is not an entry (not an object, wrong types).
std::optional<ToolJournalEntry> DecodeToolJournalEntry(std::string_view line);
// The same into *e, whose storage is reused (its value is replaced whole);
// `line` lies in `buffer` and is read where it lies when enough of the
// buffer follows it. False, *e left unspecified, when it is not an entry.
bool DecodeToolJournalLine(std::string_view line, std::string_view buffer, ToolJournalEntry* e);
// The same through the general record reader alone, which the decoders
// above use for keys that differ from the field names in case only: the
// reference their tests compare with.
std::optional<ToolJournalEntry> DecodeToolJournalEntryWithRecordReader(std::string_view line);

// Appends one line (a zero time becomes now, UTC) with one write on a file
// opened for appending (created 0600). False for a blank path or a failure.
bool AppendToolJournal(const std::string& path, ToolJournalEntry entry);

// Files larger than this get an image (hash and size) but no bytes, so no
// diff is computed for them.
inline constexpr int64_t kImageBytesLimit = 16 << 20;

struct ImageOf {
  ToolJournalImage image;
  std::string bytes;  // empty when the file is larger than kImageBytesLimit
  bool has_bytes = false;
};
// The image and bytes of a regular file (links followed); nullopt for a
// missing, unreadable or non-regular file.
std::optional<ImageOf> ToolJournalImageOf(const std::string& path);

// The entry as an activity event's detail: its line with ts set to the zero time.
std::string ToolJournalDetail(ToolJournalEntry entry);

// The entries of a block of lines; lines that do not decode are skipped.
std::vector<ToolJournalEntry> ParseToolJournal(std::string_view text);
// The same handed to `each` one at a time, decoded into one entry that is
// reused for the next line. Returns how many there were.
std::size_t EachToolJournalEntry(std::string_view text, const std::function<void(const ToolJournalEntry&)>& each);

// The complete lines of a file from `offset` (up to and including the last
// line feed) and their length in bytes; nothing when there is no complete
// line or the file cannot be read. At most `block` bytes are read per call;
// a block without any line feed is no journal line and is passed over (its
// length returned with no text).
inline constexpr int64_t kTailBlock = 16 << 20;
std::pair<std::string, int64_t> TailJSONL(const std::string& path, int64_t offset, int64_t block = kTailBlock);

// The last 2048 bytes of a command's output, "…" in front when cut.
std::string JournalOutputTail(std::string_view output);

}  // namespace toolchannel
