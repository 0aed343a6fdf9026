/*
 * Turns the JSON lines that coding-agent command-line tools print into activity events: reads,
 * writes and commands, with the outcome where the stream tells it. A reader picks one row of a
 * table by runtime name, and Read hands each line to that row's parser. The parsers keep no state
 * of their own. They call back into the reader, which holds an open call under its id until a
 * later line brings the result, and FinishCall or UnknownOutcome then makes the closing event. A
 * start line must therefore come before its result, since a result whose id is not held yields
 * nothing.
 */
#include "changes/stream_reader.h"

#include <algorithm>

#include "base/hash.h"
#include "platform/file.h"
#include "runtimes/claude_stream.h"
#include "runtimes/progress_phrases.h"
#include "toolchannel/journal.h"
#include "toolchannel/unified_diff.h"
#include "vocab/text_util.h"

namespace changes {

namespace {

constexpr std::string_view kDeniedNote = "被权限层拦下，这一步没有执行";
constexpr std::string_view kWriteFailedNote = "这次写没有成功 —— 屏幕上不该出现它的增删行数";
// Goes on the closing event of a command read by ReadKimi, whose outcome is left unknown rather
// than guessed as success.
constexpr std::string_view kKimiNote =
    "Kimi 的流里没有退出码 —— 这条命令跑完了，过没过我们看不见（经内建 Tool Server 跑的那些，退出码在 journal "
    "那一路）";
constexpr std::string_view kQwenNote =
    "Qwen Code 的流里没有退出码，失败的命令也不带错误标记 —— 这条命令跑完了，过没过我们看不见（经内建 Tool Server "
    "跑的那些，退出码在 journal 那一路）";
// Limit passed to UnifiedDiff for one file's hunk. Whether the diff was cut travels beside it in
// the record's truncated field.
constexpr std::size_t kHunkCap = 8192;

// Keys must be lower case without outer spaces, because StreamParserFor folds the name that way
// before an exact compare. Aliases repeat the whole row. ReadClaude serves rows with and without
// exit_status and asks the row which it has: where it is false, a command result without an error
// mark is reported as unknown, not as ok.
constexpr StreamParserRow kRows[] = {
    {"claude", ReadClaude, true, true, "Claude Code 的 tool_use / tool_result 带 is_error，命令的结果定下它的输出"},
    {"claude-code", ReadClaude, true, true, "Claude Code 的 tool_use / tool_result 带 is_error，命令的结果定下它的输出"},
    {"claudecode", ReadClaude, true, true, "Claude Code 的 tool_use / tool_result 带 is_error，命令的结果定下它的输出"},
    {"codex", ReadCodex, true, true, "Codex 在 item.completed 上报 file_change 的每个写入和 command_execution 的 exit_code"},
    {"codex-cli", ReadCodex, true, true, "Codex 在 item.completed 上报 file_change 的每个写入和 command_execution 的 exit_code"},
    {"qwen", ReadClaude, true, false, "Qwen Code 与 Claude Code 同一个信封，工具名不同，经 normalizeToolName 映射；命令的结果不带退出码"},
    {"qwen-code", ReadClaude, true, false, "Qwen Code 与 Claude Code 同一个信封，工具名不同，经 normalizeToolName 映射；命令的结果不带退出码"},
    {"qwencode", ReadClaude, true, false, "Qwen Code 与 Claude Code 同一个信封，工具名不同，经 normalizeToolName 映射；命令的结果不带退出码"},
    {"opencode", ReadOpenCode, true, true, "OpenCode 读 part.state.input（filePath、path、command）与 metadata.exit"},
    {"open-code", ReadOpenCode, true, true, "OpenCode 读 part.state.input（filePath、path、command）与 metadata.exit"},
    {"mimo", ReadOpenCode, true, true, "MiMo Code 的流与 OpenCode 同形"},
    {"mimo-code", ReadOpenCode, true, true, "MiMo Code 的流与 OpenCode 同形"},
    {"mimo-cli", ReadOpenCode, true, true, "MiMo Code 的流与 OpenCode 同形"},
    {"kimi", ReadKimi, true, false, "Kimi 的 assistant 行带工具名与参数，role=tool 行没有退出码也没有错误标记"},
    {"kimi-code", ReadKimi, true, false, "Kimi 的 assistant 行带工具名与参数，role=tool 行没有退出码也没有错误标记"},
    {"kimi-cli", ReadKimi, true, false, "Kimi 的 assistant 行带工具名与参数，role=tool 行没有退出码也没有错误标记"},
};

std::string Str(base::JsonView j, const char* key) { return std::string(j[key].str()); }

// The object under key; missing when there is none or it is no object.
base::JsonView Obj(base::JsonView j, const char* key) {
  // A value of the wrong type becomes a missing view, so callers need one missing() test for both
  // cases.
  base::JsonView v = j[key];
  return v.is_object() ? v : base::JsonView();
}

// One line read as a JSON object; none when it is not one.
std::optional<base::JsonDoc> ParseObject(std::string_view line) {
  // The length is checked before parsing, so an overlong line costs no parse and is dropped whole.
  if (line.size() > kMaxStreamLine) return std::nullopt;
  base::JsonDoc doc = base::ReadJson(line);
  if (!doc.ok() || !doc.root().is_object()) return std::nullopt;
  return doc;
}

// The file of a tool input: file_path, path, notebook_path.
std::string InputPath(base::JsonView input) {
  // The first key with a non-empty text wins: {"file_path": "", "path": "a.c"} gives "a.c". An
  // empty return means no usable path, and the callers then skip the call.
  for (const char* k : {"file_path", "path", "notebook_path"}) {
    std::string v = Str(input, k);
    if (!v.empty()) return v;
  }
  return {};
}


std::string ClipOutput(std::string_view s) { return ClipActivityDetail(s); }

// A read is reported at once with no outcome and is never held, so when its result line arrives
// Drop finds nothing and no second event follows.
ActivityEvent ReadEvent(const std::string& id, const std::string& path) {
  ActivityEvent e;
  e.kind = kind::kRead;
  e.evidence = evidence::kToolCall;
  e.path = path;
  e.detail = path;
  e.ref = id;
  e.ts = base::Time::NowUTC();
  return e;
}

void Append(std::vector<ActivityEvent>& out, std::vector<ActivityEvent> more) {
  for (auto& e : more) out.push_back(std::move(e));
}

}  // namespace

// Returns a pointer into the static table, valid for the life of the process, or null for an
// unknown runtime. " Claude-Code" is folded to "claude-code" and matches.
const StreamParserRow* StreamParserFor(std::string_view runtime_kind) {
  std::string key = vocab::text::AsciiLower(vocab::text::TrimSpace(runtime_kind));
  for (const auto& row : kRows)
    if (row.key == key) return &row;
  return nullptr;
}

// row_ is looked up from runtime_, not from the argument, so runtime_ has to be declared before
// row_ in the class: members are initialised in declaration order.
ToolStreamReader::ToolStreamReader(std::string_view runtime_kind, std::string dir)
    : runtime_(vocab::text::AsciiLower(vocab::text::TrimSpace(runtime_kind))), dir_(std::move(dir)), row_(StreamParserFor(runtime_)) {}

// Blank lines, lines that do not start with an object, and all lines of an unknown runtime give no
// events. Past this test row_ is not null.
std::vector<ActivityEvent> ToolStreamReader::Read(std::string_view line) {
  std::string_view t = vocab::text::TrimSpace(line);
  if (t.empty() || t.front() != '{' || !row_) return {};
  return row_->parse(*this, t);
}

// pending_ finds a call by id and order_ keeps the ids in the order first held; both must change
// together. An empty id cannot be matched to a result, so it is not held. Holding a known id again
// replaces the call but keeps its place. The cap stops new ids only, and the result of a call
// turned away there is later ignored.
void ToolStreamReader::Hold(const std::string& id, PendingTool call) {
  if (id.empty()) return;
  if (!pending_.count(id)) {
    if (pending_.size() >= kMaxHeldCalls) return;
    order_.push_back(id);
  }
  pending_[id] = std::move(call);
}

// Gives the call to the caller and forgets the id in both containers, so a repeated result line
// for the same id yields nothing the second time.
std::optional<PendingTool> ToolStreamReader::Drop(const std::string& id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  PendingTool call = std::move(it->second);
  pending_.erase(it);
  auto o = std::find(order_.begin(), order_.end(), id);
  if (o != order_.end()) order_.erase(o);
  return call;
}

// Looks without removing. The pointer is into pending_ and must not be used once the call is
// dropped or taken.
PendingTool* ToolStreamReader::Held(const std::string& id) {
  auto it = pending_.find(id);
  return it == pending_.end() ? nullptr : &it->second;
}

// Relative paths are taken from dir_ when it is set. Links are not followed, so a dangling link
// counts as existing. Only not_found and not_dir mean absent; any other error, such as a denied
// permission, counts as existing, so that WillWrite does not report a creation it cannot confirm.
bool ToolStreamReader::FileExists(const std::string& path) const {
  if (path.empty()) return false;
  std::string p = path;
  if (p.front() != '/' && !dir_.empty()) p = dir_ + "/" + p;
  const base::Result<platform::FileInfo> st = platform::StatPath(p, platform::Follow::kNoLinks);
  return st.ok() || (!st.error().Is("not_found") && !st.error().Is("not_dir"));
}

// Decides between create and modify before the write has landed. created_ covers writes announced
// close together: two writes to a new "a.c" give create, then modify, even if the first is not on
// disk yet. Paths are compared as spelled, so "a.c" and "./a.c" are different entries.
std::string ToolStreamReader::WillWrite(const std::string& path) {
  std::string k;
  if (created_.count(path) || FileExists(path)) {
    k = kind::kModify;
  } else {
    k = kind::kCreate;
    if (created_.size() < kMaxHeldCalls) created_.insert(path);
  }
  // Called after the kind is settled, so nothing the hook does to the file can change the answer.
  if (on_will_write) on_will_write(path);
  return k;
}

// Gives no event: a write is reported when its result arrives. wait marks the call as a write,
// which FinishCall and the parsers use to tell it from a command.
void ToolStreamReader::HoldWrite(const std::string& id, const std::string& path) {
  PendingTool call;
  call.kind = WillWrite(path);
  call.path = path;
  call.detail = path;
  call.ref = id;
  call.wait = true;
  call.at = base::Time::NowUTC();
  Hold(id, std::move(call));
}

// Asking also marks: the first call for an id returns false and records it, later ones return
// true. Ask once per call, and only after the tests that may reject it. Once the set is full, new
// ids are not recorded and keep answering false.
bool ToolStreamReader::Seen(const std::string& id) {
  if (seen_.count(id)) return true;
  if (seen_.size() < kMaxHeldCalls * 5) seen_.insert(id);
  return false;
}

// Reports the command at once and holds it for its result. The event is returned even when Hold
// turns the call away, as with an empty id; then no closing event follows.
ActivityEvent ToolStreamReader::CommandStart(const std::string& id, std::string_view command) {
  PendingTool call;
  call.detail = ClipActivityDetail(command);
  call.kind = std::string(CommandKind(command));
  call.ref = id;
  call.at = base::Time::NowUTC();
  // The event is filled before Hold, which moves the call's texts away.
  ActivityEvent e;
  e.kind = call.kind;
  e.detail = call.detail;
  e.evidence = evidence::kProcessExec;
  e.ref = id;
  e.ts = call.at;
  Hold(id, std::move(call));
  return e;
}

// Empties the reader of held calls, oldest first, commands as well as writes, so that the caller
// can settle those that got no result. Changes held in codex_changes_ are kept apart and are not
// included.
std::vector<PendingTool> ToolStreamReader::TakeWaiting() {
  std::vector<PendingTool> out;
  for (const auto& id : order_) {
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    out.push_back(std::move(it->second));
    pending_.erase(it);
  }
  order_.clear();
  return out;
}

namespace {

// A finished command whose outcome the stream does not tell.
ActivityEvent UnknownOutcome(const PendingTool& call, std::string detail, std::string_view note) {
  ActivityEvent e;
  e.kind = call.kind;
  e.detail = std::move(detail);
  e.ref = call.ref;
  e.evidence = evidence::kProcessExec;
  e.outcome = outcome::kUnknown;
  e.ts = base::Time::NowUTC();
  e.note = std::string(note);
  return e;
}

}  // namespace

// Makes the closing event, testing in order: denied, write, command. Denial comes first because a
// refused call can also carry an error result, and it would otherwise be reported as failed.
std::vector<ActivityEvent> FinishCall(const PendingTool& call, bool failed, std::string_view result, base::Time ts) {
  ActivityEvent e;
  e.ref = call.ref;
  e.ts = ts;
  if (call.denied) {
    e.kind = call.kind;
    e.path = call.path;
    e.detail = call.detail;
    // The evidence follows the sort of call, although nothing ran: a write counts as a tool call,
    // a command as a process.
    e.evidence = call.wait ? evidence::kToolCall : evidence::kProcessExec;
    e.outcome = outcome::kDenied;
    e.note = kDeniedNote;
    return {e};
  }
  if (call.wait) {
    e.kind = call.kind;
    e.path = call.path;
    e.detail = call.detail;
    e.evidence = evidence::kToolCall;
    e.outcome = outcome::kOk;
    if (failed) {
      e.outcome = outcome::kFailed;
      // A failed write shows the result text in place of the path, which stays in e.path. For a
      // successful write the result is not used.
      e.detail = std::string(result);
      e.note = kWriteFailedNote;
    }
    return {e};
  }
  // A test command starts as kTest and closes as kVerify; other kinds are the same at both ends.
  e.kind = call.kind == kind::kTest ? std::string(kind::kVerify) : call.kind;
  e.detail = std::string(result);
  e.evidence = evidence::kProcessExec;
  e.outcome = failed ? outcome::kFailed : outcome::kOk;
  return {e};
}

// Calls come in assistant messages and results in user messages, joined by the tool use id. One
// message may hold several blocks, so one line can give several events. Tools not named here are
// skipped, and their results find no held call.
std::vector<ActivityEvent> ReadClaude(ToolStreamReader& r, std::string_view line) {
  auto doc = ParseObject(line);
  if (!doc) return {};
  const base::JsonView j = doc->root();
  std::string type = Str(j, "type");
  std::vector<ActivityEvent> out;
  if (type == "assistant") {
    base::JsonView msg = j["message"];
    if (msg.missing()) return {};
    for (const auto& b : runtimes::DecodeContentBlocks(msg)) {
      if (b.type != "tool_use" || b.name.empty()) continue;
      std::string name = runtimes::NormalizeToolName(b.name);
      if (name == "Bash" || name == "Monitor") {
        std::string cmd(vocab::text::TrimSpace(Str(b.input, "command")));
        if (!cmd.empty()) out.push_back(r.CommandStart(std::string(b.id), cmd));
      } else if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
        std::string path = InputPath(b.input);
        if (path.empty()) continue;
        r.HoldWrite(std::string(b.id), path);
      } else if (name == "Read" || name == "NotebookRead") {
        std::string path = InputPath(b.input);
        if (!path.empty()) out.push_back(ReadEvent(std::string(b.id), path));
      }
    }
  } else if (type == "user") {
    base::JsonView msg = j["message"];
    if (msg.missing()) return {};
    for (const auto& b : runtimes::DecodeContentBlocks(msg)) {
      if (b.type != "tool_result") continue;
      auto call = r.Drop(std::string(b.tool_use_id));
      if (!call) continue;
      bool failed = b.is_error.value_or(false);
      std::string text = runtimes::TailLines(runtimes::ToolResultText(b.content), 6);
      // Applies only to a command with no error mark, on a row without exit_status. A marked error
      // still goes to FinishCall as failed, and writes and denied calls are settled there too.
      if (!failed && !call->wait && !call->denied && r.row() && !r.row()->exit_status) {
        // A command's result without the error mark says nothing about how
        // it ended.
        out.push_back(UnknownOutcome(*call, ClipOutput(runtimes::ToolResultText(b.content)), kQwenNote));
        continue;
      }
      Append(out, FinishCall(*call, failed, text, base::Time::NowUTC()));
    }
  } else if (type == "system" && Str(j, "subtype") == "permission_denied") {
    std::string id = Str(j, "tool_use_id");
    // Only marks the call. It stays held, and its event comes with the tool result, or through
    // TakeWaiting if there is none.
    if (PendingTool* call = id.empty() ? nullptr : r.Held(id)) call->denied = true;
  }
  return out;
}

// Folds the several words for a change into three kinds. Any word not listed, "update" or an empty
// one included, counts as modify.
std::string ToolStreamReader::CodexChangeKind(std::string_view change_kind, const std::string& path) {
  std::string k = vocab::text::AsciiLower(vocab::text::TrimSpace(change_kind));
  if (k == "add" || k == "new" || k == "added" || k == "create") {
    if (created_.size() < kMaxHeldCalls) created_.insert(path);
    return std::string(kind::kCreate);
  }
  if (k == "delete" || k == "remove" || k == "deleted" || k == "removed") return std::string(kind::kDelete);
  return std::string(kind::kModify);
}

// One item can change several files, so its changes are held as a list of path and kind under the
// item's id, in stream order. The number of items and the changes in each are both capped; a
// change beyond the cap has had its start event but gets no closing one.
void ToolStreamReader::HoldCodexChange(const std::string& item, std::string path, std::string k) {
  if (item.empty()) return;
  auto it = codex_changes_.find(item);
  if (it == codex_changes_.end()) {
    if (codex_changes_.size() >= kMaxHeldCalls) return;
    it = codex_changes_.emplace(item, std::vector<std::pair<std::string, std::string>>{}).first;
  }
  if (it->second.size() < kMaxHeldCalls) it->second.emplace_back(std::move(path), std::move(k));
}

std::vector<ActivityEvent> ToolStreamReader::CodexFinishChanges(const std::string& item, std::string_view status,
                                                                base::Time ts) {
  auto it = codex_changes_.find(item);
  if (it == codex_changes_.end()) return {};
  // The list is moved out and its entry erased first, so a second completion of the same item
  // gives no events.
  auto held = std::move(it->second);
  codex_changes_.erase(it);
  const bool completed = vocab::text::AsciiLower(vocab::text::TrimSpace(status)) == "completed";
  std::vector<ActivityEvent> out;
  for (auto& [path, k] : held) {
    ActivityEvent e;
    e.kind = k;
    e.path = path;
    e.detail = path;
    e.ref = item;
    e.ts = ts;
    e.evidence = evidence::kToolCall;
    e.outcome = outcome::kOk;
    // Only "completed" is read as written to disk. With any other status neither hook is called,
    // the detail stays the path, and the status goes into the note.
    if (completed) {
      std::optional<std::string> before_bytes = preimage_of ? preimage_of(path) : std::nullopt;
      std::optional<std::string> after_bytes = read_current ? read_current(path) : std::nullopt;
      toolchannel::ToolJournalEntry rec;
      rec.tool = "apply_patch";
      rec.path = path;
      // A created file gets no before image, even if bytes for the path were found.
      if (before_bytes && k != kind::kCreate) {
        rec.before = toolchannel::ToolJournalImage{base::Sha256Hex(*before_bytes),
                                                   static_cast<int64_t>(before_bytes->size())};
      }
      if (after_bytes) {
        rec.after = toolchannel::ToolJournalImage{base::Sha256Hex(*after_bytes),
                                                  static_cast<int64_t>(after_bytes->size())};
        // A hunk needs both sides known. A new file holding "x\n" is compared with empty text, so
        // its one line shows as added. A modified file whose old bytes are unknown gets no hunk,
        // because comparing it with empty text would show the whole file as added.
        if (before_bytes || k == kind::kCreate) {
          toolchannel::DiffText d =
              toolchannel::UnifiedDiff(before_bytes ? *before_bytes : std::string(), *after_bytes, kHunkCap);
          rec.hunk = std::move(d.hunk);
          rec.truncated = d.truncated;
        }
      }
      rec.ok = true;
      e.detail = toolchannel::ToolJournalDetail(std::move(rec));
    } else {
      e.outcome = outcome::kFailed;
      e.note = "这次 apply_patch 没有落盘（" + std::string(status) + "）";
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Unlike the other parsers, this one reports a file change twice: at item.started with no outcome,
// and at item.completed with the outcome and the diff record.
std::vector<ActivityEvent> ReadCodex(ToolStreamReader& r, std::string_view line) {
  auto doc = ParseObject(line);
  if (!doc) return {};
  const base::JsonView j = doc->root();
  const base::JsonView item = Obj(j, "item");
  if (item.missing()) return {};
  std::string type = Str(j, "type"), itype = Str(item, "type"), id = Str(item, "id");
  std::vector<ActivityEvent> out;
  if (itype == "file_change" && type == "item.started") {
    base::JsonView ch = item["changes"];
    if (!ch.is_array()) return {};
    for (base::JsonView c : ch) {
      std::string path = Str(c, "path");
      if (path.empty()) continue;
      std::string k = r.CodexChangeKind(Str(c, "kind"), path);
      // Runs while the item is only started, ahead of the preimage_of lookup made at completion.
      if (r.on_will_write) r.on_will_write(path);
      r.HoldCodexChange(id, path, k);
      ActivityEvent e;
      e.kind = k;
      e.evidence = evidence::kToolCall;
      e.path = path;
      e.detail = path;
      e.ref = id;
      e.ts = base::Time::NowUTC();
      out.push_back(std::move(e));
    }
  } else if (itype == "file_change" && type == "item.completed") {
    return r.CodexFinishChanges(id, Str(item, "status"), base::Time::NowUTC());
  } else if (itype == "command_execution" && type == "item.started") {
    std::string cmd = runtimes::UnwrapShell(vocab::text::TrimSpace(Str(item, "command")));
    if (!vocab::text::TrimSpace(cmd).empty()) out.push_back(r.CommandStart(id, cmd));
  } else if (itype == "command_execution" && type == "item.completed") {
    base::JsonView code = item["exit_code"];
    // Both tests come before Drop. A completion without a whole-number exit code leaves the
    // command held, and so it can still be handed over by TakeWaiting.
    if (!r.Held(id) || !code.is_number_integer()) return {};
    auto call = r.Drop(id);
    std::string output = ClipOutput(Str(item, "aggregated_output"));
    return FinishCall(*call, code.integer() != 0, output, base::Time::NowUTC());
  }
  return out;
}

// The stream repeats a tool part as its state advances. Seen lets only the first sight open the
// call, and the closing step runs once a finished status arrives. A part first seen already
// completed does both in one line: a command with exit 0 then gives a start event and an ok event.
std::vector<ActivityEvent> ReadOpenCode(ToolStreamReader& r, std::string_view line) {
  auto doc = ParseObject(line);
  if (!doc) return {};
  const base::JsonView part = Obj(doc->root(), "part");
  if (part.missing() || Str(part, "type") != "tool") return {};
  std::string tool = Str(part, "tool");
  std::string_view action = StreamToolAction(tool);
  if (action.empty()) return {};
  const base::JsonView state = Obj(part, "state");
  if (state.missing()) return {};
  const base::JsonView input = Obj(state, "input");
  std::string target;
  for (const char* k : {"command", "filePath", "path"}) {
    target = Str(input, k);
    if (!target.empty()) break;
  }
  if (target.empty()) return {};
  std::string id = Str(part, "id");
  if (id.empty()) id = Str(part, "callID");
  // Last resort when the part has no id: tool "bash" with command "ls" gives "bash|ls". Repeated
  // states of one call agree on it, but so does a later call with the same tool and target, which
  // is then taken as already seen.
  if (id.empty()) id = tool + "|" + target;
  std::string status = vocab::text::AsciiLower(vocab::text::TrimSpace(Str(state, "status")));
  std::string output(vocab::text::TrimSpace(Str(state, "output")));
  std::vector<ActivityEvent> out;
  if (!r.Seen(id)) {
    if (action == "exec") {
      std::string cmd = runtimes::UnwrapShell(target);
      out.push_back(r.CommandStart(id, cmd));
    } else if (action == "read") {
      out.push_back(ReadEvent(id, target));
    } else {
      r.HoldWrite(id, target);
    }
  }
  if ((status == "completed" || status == "error") && r.Held(id)) {
    std::optional<int64_t> exit;
    if (base::JsonView e = state["metadata"]["exit"]; e.is_number_integer()) exit = e.integer();
    bool isExec = !r.Held(id)->wait;
    // A write is settled by the status alone. A command also needs an exit code or the status
    // "error"; completed without a code, it stays held because its outcome is not known.
    if (!isExec || exit || status == "error") {
      auto call = r.Drop(id);
      // Either sign is enough: status "error" fails the call even with exit 0, and exit 2 fails it
      // even when the status is "completed".
      bool failed = status == "error" || (exit && *exit != 0);
      std::string text = call->wait ? runtimes::TailLines(output, 6) : ClipOutput(output);
      Append(out, FinishCall(*call, failed, text, base::Time::NowUTC()));
    }
  }
  return out;
}

// Calls come in assistant rows and results in role=tool rows. A result carries no failure mark, so
// a write closes as ok once its result arrives, while a command closes as unknown.
std::vector<ActivityEvent> ReadKimi(ToolStreamReader& r, std::string_view line) {
  auto doc = ParseObject(line);
  if (!doc) return {};
  const base::JsonView j = doc->root();
  std::string role = Str(j, "role");
  std::vector<ActivityEvent> out;
  if (role == "assistant") {
    base::JsonView calls = j["tool_calls"];
    if (!calls.is_array()) return {};
    for (base::JsonView c : calls) {
      const base::JsonView fn = Obj(c, "function");
      std::string id = Str(c, "id");
      std::string_view action = fn.missing() ? std::string_view() : StreamToolAction(Str(fn, "name"));
      // Seen stands last because it records the id: a call with no known action must not be
      // marked.
      if (action.empty() || id.empty() || r.Seen(id)) continue;
      // The arguments are JSON inside a text; anything but an object gives no input.
      base::JsonDoc args = base::ReadJson(fn["arguments"].str());
      const base::JsonView input = args.root().is_object() ? args.root() : base::JsonView();
      if (action == "exec") {
        std::string cmd = runtimes::UnwrapShell(vocab::text::TrimSpace(Str(input, "command")));
        if (!vocab::text::TrimSpace(cmd).empty()) out.push_back(r.CommandStart(id, cmd));
      } else if (action == "read") {
        std::string path = InputPath(input);
        if (!path.empty()) out.push_back(ReadEvent(id, path));
      } else {
        std::string path = InputPath(input);
        if (path.empty()) continue;
        r.HoldWrite(id, path);
      }
    }
  } else if (role == "tool") {
    auto call = r.Drop(Str(j, "tool_call_id"));
    if (!call) return {};
    std::string content = Str(j, "content");
    if (call->wait) return FinishCall(*call, false, runtimes::TailLines(content, 6), base::Time::NowUTC());
    out.push_back(UnknownOutcome(*call, ClipOutput(content), kKimiNote));
  }
  return out;
}

// Matches at the start of the command or right after " && ", without regard to case: "cd app &&
// make" is a build, "cd app; make" is not.
bool LooksLikeBuild(std::string_view command) {
  static constexpr std::string_view kPrefixes[] = {
      "go build",      "go install",  "go vet",       "cargo build", "swift build", "npm run build", "yarn build",
      "pnpm build",    "tsc",         "webpack",      "vite build",  "make",        "cmake",         "./gradlew",
      "gradle ",       "mvn package", "mvn compile",  "xcodebuild",  "docker build", "cargo check"};
  std::string s = vocab::text::AsciiLower(vocab::text::TrimSpace(command));
  for (auto p : kPrefixes) {
    if (s.rfind(p, 0) == 0) return true;
    if (s.find(std::string(" && ") + std::string(p)) != std::string::npos) return true;
  }
  return false;
}

// Tests are asked about first, so a command that looks like both a test and a build counts as a
// test.
std::string_view CommandKind(std::string_view command) {
  if (runtimes::LooksLikeTest(command)) return kind::kTest;
  if (LooksLikeBuild(command)) return kind::kBuild;
  return kind::kCommand;
}

// Maps a tool name to "read", "write" or "exec", or to empty for tools that are not tracked. The
// marrowbay names match as endings, so a prefix before them does no harm; the rest must match
// whole, so "bash" is exec and "mybash" is nothing. The views returned point at literals, not at
// the local name.
std::string_view StreamToolAction(std::string_view raw) {
  std::string name = vocab::text::AsciiLower(vocab::text::TrimSpace(raw));
  if (name.empty()) return {};
  auto ends = [&](std::string_view suf) {
    return name.size() >= suf.size() && name.compare(name.size() - suf.size(), suf.size(), suf) == 0;
  };
  if (ends("marrowbay_read")) return "read";
  if (ends("marrowbay_write") || ends("marrowbay_edit")) return "write";
  if (ends("marrowbay_exec")) return "exec";
  for (std::string_view n : {"read", "view", "readfile", "read_file", "notebookread"})
    if (name == n) return "read";
  for (std::string_view n :
       {"edit", "patch", "write", "replace", "multiedit", "write_file", "apply_patch", "str_replace", "notebookedit"})
    if (name == n) return "write";
  for (std::string_view n : {"run", "bash", "exec", "shell", "command", "run_shell_command"})
    if (name == n) return "exec";
  return {};
}

}  // namespace changes
