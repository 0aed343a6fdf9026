// The files of one exec gate, as every party reads and writes them: the
// run's context gate.json (written by the executor, read by the shims and
// the tool server), the journal lines the shims append, and the ask and
// verdict files over which shims and the tool server ask the executor.
//
// Protocol of asks (for every asker, the shims and the tool server alike):
//  1. Append one ask line (GateAsk, compact JSON + "\n", one write on a file
//     opened for appending) to `broker_req` of the context. The id is fresh
//     (NewAskId); the file must exist (the gate made it).
//  2. Poll `broker_out`/<id>.json (ReadGateVerdict): at once, then every
//     200 ms. A missing, partial or undecodable file is "no verdict yet".
//  3. A "pending" verdict is the receipt; without one within 5 s nobody is
//     answering and the asker gives up. "pending" with card=true means a card
//     is on the user's phone.
//  4. Final states: "granted", "boundary_restart", "denied", "done". The
//     asker stops at its own deadline of wait_sec seconds.
//  5. An asker that names itself (`pid`) may give up at any time by ending:
//     the broker then stops waiting and withdraws the ask's card.
// The executor's broker writes every verdict whole (temp + rename).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "vocab/gate_entry.h"

namespace enforce {

// Largest gate.json read; anything bigger is not ours.
inline constexpr std::size_t kMaxGateContextBytes = 1u << 20;
// Longest journal or ask line that is read; longer lines are skipped whole.
inline constexpr std::size_t kMaxGateLineBytes = 1u << 20;

// gate.json.
struct GateContext {
  std::string task_id;
  std::string scope_root;
  std::vector<std::string> system_targets;  // left out when empty
  std::vector<std::string> system_paths;    // left out when empty
  std::map<std::string, bool> granted;      // always written
  std::string journal;
  std::string orig_path;
  std::string shim_dir;
  std::string broker_req;
  std::string broker_out;
  int64_t wait_timeout_sec = 0;
  std::string runtime_kind;
  // The run's temporary folder: the one made for the run when it is
  // confined, else the system's temporary folder of the executor. The
  // shims and the tool server open it as a temporary tree in place of the
  // one their own environment names. Left out when empty (then only the
  // fixed temporary trees are open).
  std::string temp_dir;
  // The Runtime runs inside the OS boundary made from `granted`: there it
  // can write the workspace only with write. Left out when false.
  bool confined = false;
  // Commands that asked for a tier whose approval started the Runtime again
  // inside a wider boundary. Run again there, the guard waits for each and
  // journals its exit code. Left out when empty.
  std::vector<std::string> rerun;
  // The host's offset from UTC for journal stamps taken from stamp_from up
  // to stamp_until (unix seconds, exclusive) while TZ is stamp_tz (empty:
  // not set). A shim takes it from here instead of reading the time-zone
  // data; outside that span, or under another TZ, it asks the system. All
  // left out when stamp_until is 0.
  int64_t stamp_offset_sec = 0;
  int64_t stamp_from = 0;
  int64_t stamp_until = 0;
  std::string stamp_tz;
};
base::Json ToJson(const GateContext& c);
// Fails on any field of the wrong type: a damaged context grants nothing.
base::Error FromJson(const base::Json& j, GateContext* out);
// Reads and decodes; a file larger than kMaxGateContextBytes, not a regular
// file, or not an object is an error. Error kinds: kGateUnreadable when the
// file cannot be read, kGateBroken when it does not decode.
inline constexpr std::string_view kGateUnreadable = "gate_unreadable";
inline constexpr std::string_view kGateBroken = "gate_broken";
base::Result<GateContext> ReadGateContext(const std::string& path);
// Written whole (temp + rename), two-space indentation, mode 0600.
base::Error WriteGateContext(const std::string& path, const GateContext& c);

// One journal line.
using GateEntry = vocab::GateEntry;
base::Json ToJson(const GateEntry& e);
// nullopt for a line that is not a journal entry.
std::optional<GateEntry> DecodeGateEntry(std::string_view line);
// The same into *e, whose storage is reused (its value is replaced whole);
// `line` lies in `buffer` and is read where it lies when enough of the
// buffer follows it. False, *e left unspecified, when it is not an entry.
bool DecodeGateEntryLine(std::string_view line, std::string_view buffer, GateEntry* e);
// The same through the general record reader alone, which the decoders
// above use for keys that differ from the field names in case only: the
// reference their tests compare with.
std::optional<GateEntry> DecodeGateEntryWithRecordReader(std::string_view line);

// Kinds of ask besides the grant ask (empty kind).
namespace ask_kind {
inline constexpr std::string_view kSudoExec = "sudo_exec";
inline constexpr std::string_view kSysopsExec = "sysops_exec";
inline constexpr std::string_view kSudoConfirm = "sudo_confirm";
inline constexpr std::string_view kAgentDispatch = "agent_dispatch";
inline constexpr std::string_view kWorkflowPlan = "workflow_plan";
}  // namespace ask_kind

// One line of requests.jsonl.
struct GateAsk {
  std::string id;
  base::Time at;
  std::string tier;
  std::string cls;  // "class"
  std::string command;
  std::string why;
  int64_t wait_sec = 0;
  std::string kind;                // left out when empty
  std::string cwd;                 // left out when empty
  std::vector<std::string> needs;  // left out when empty
  // The process that waits for the verdict: once it has ended the broker
  // stops waiting for the user and withdraws the ask's card. Left out
  // when 0 (an asker that does not say).
  int64_t pid = 0;
};
base::Json ToJson(const GateAsk& a);
// nullopt for a line that is not an ask (wrong types included).
std::optional<GateAsk> DecodeGateAsk(std::string_view line);

// A plain file name of at most 64 letters, digits, "-" and "_".
bool SafeAskId(std::string_view id);
// 24 lower-case hexadecimal characters from 12 random bytes.
base::Result<std::string> NewAskId();

namespace verdict_state {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kGranted = "granted";
inline constexpr std::string_view kBoundaryRestart = "boundary_restart";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kDone = "done";
}  // namespace verdict_state

// One verdict file.
struct GateVerdict {
  std::string id;
  std::string state;
  std::string why;   // always written
  bool card = false;  // always written
  std::optional<int64_t> exit_code;
  std::string output;  // left out when empty
};
base::Json ToJson(const GateVerdict& v);
// nullopt when the file is missing, unreadable, empty or undecodable.
std::optional<GateVerdict> ReadGateVerdict(const std::string& path);

// Appends one line (text + "\n") with one write on a file opened for
// appending; `create` makes the file (mode 0600) when it is missing.
base::Error AppendLine(const std::string& path, std::string_view line, bool create);

// Whole lines of a file that another process appends to, read from a saved
// offset. A line still being written waits for its line feed; lines longer
// than `max_line` are skipped whole without being held in memory; a file
// that got shorter than the offset is read again from its start.
class LineTail {
 public:
  explicit LineTail(std::size_t max_line = kMaxGateLineBytes) : max_line_(max_line) {}
  // The complete lines added since the last call (line feeds removed).
  // Nothing when the file cannot be read.
  std::vector<std::string> Next(const std::string& path);
  // The same handed to `line` one at a time; `buffer` is the block the text
  // lies in (for reading it in place), and both live only during the call.
  void Each(const std::string& path, const std::function<void(std::string_view line, std::string_view buffer)>& line);
  uint64_t offset() const { return offset_; }

 private:
  std::size_t max_line_;
  uint64_t offset_ = 0;
  bool skipping_ = false;  // inside a line longer than max_line_
};

// Every complete line of a file, each at most `max_line` bytes (longer ones
// skipped), read in blocks.
std::vector<std::string> ReadAllLines(const std::string& path, std::size_t max_line = kMaxGateLineBytes);

}  // namespace enforce
