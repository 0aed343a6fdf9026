/*
 * Keeps track of the child processes this program started, in memory and in a JSON file, and stops
 * them. ChildTable maps a pid to its record and live handle; ChildLedger stores the rows on disk,
 * and each change loads the file, edits the rows and saves them under the ledger's mutex. An
 * unreadable file is set aside and rebuilt from the table. TerminateTree prefers the table's
 * handle and otherwise signals by pid and ident.
 */
#include "desktop/child_ledger.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "platform/atomic_file.h"
#include "base/timefmt.h"
#include "platform/desktop_host.h"
#include "platform/liveness.h"
#include "platform/paths.h"
#include "platform/recorded_tree.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// An empty root gives an empty path, not a bare file name that would land in the current folder;
// callers test for that.
std::string Join(const std::string& root, const char* name) {
  if (root.empty()) return {};
  return vocab::JoinForOS(platform::HostOs(), {root, name});
}

std::string NowStamp() { return base::FormatRFC3339(base::Time::NowUTC()); }

std::string Text(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A pid as the ledger holds it: a whole number a process id can be; any
// other value (a fraction, a number past the range, a text) reads as 0.
std::int64_t PidOf(const base::Json& value) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
  // is_number_integer() is also true for unsigned numbers, so these are taken first and compared
  // in their own type.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(kLargest) ? static_cast<std::int64_t>(v) : 0;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v >= 0 && v <= kLargest ? v : 0;
  }
  if (value.is_number_float()) {
    // A whole number written as a fraction is accepted: 41.0 reads as 41, while 41.5 and 1e300
    // read as 0.
    const double v = value.get<double>();
    // Compared before any conversion: a double out of range converts with
    // undefined behaviour.
    if (!(v >= 0 && v <= static_cast<double>(kLargest)) || v != std::floor(v)) return 0;
    return static_cast<std::int64_t>(v);
  }
  return 0;
}

LedgerRow ReadRow(const base::Json& obj) {
  LedgerRow r;
  if (auto pid = obj.find("pid"); pid != obj.end()) r.pid = PidOf(*pid);
  r.ident = Text(obj, "procIdent");
  r.workspace = Text(obj, "workspace");
  r.kind = Text(obj, "kind");
  r.started_at = Text(obj, "startedAt");
  // The full object is kept because Save writes it back, so members this code doesn't know survive
  // a rewrite.
  r.object = obj;
  return r;
}

// The rows of a ledger text; false when it is not a JSON array of objects.
bool ParseRows(std::string_view text, std::vector<LedgerRow>* rows) {
  rows->clear();
  // A blank file counts as an empty ledger, not as an unreadable one.
  if (vocab::text::TrimSpace(text).empty()) return true;
  auto parsed = base::ParseJson(text);
  if (!parsed.ok() || !parsed->is_array()) return false;
  for (const auto& item : *parsed) {
    if (!item.is_object()) return false;
    rows->push_back(ReadRow(item));
  }
  return true;
}

}  // namespace

void ChildTable::Add(ChildRecord record, std::shared_ptr<platform::Process> process) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copied first, because `record` is moved from in the next statement. An entry with the same pid
  // is replaced.
  const auto pid = record.pid;
  children_[pid] = {std::move(record), std::move(process)};
}

void ChildTable::Remove(std::int64_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  children_.erase(pid);
}

// The shared pointer keeps the handle alive for the caller even if another thread removes the
// entry meanwhile.
std::shared_ptr<platform::Process> ChildTable::Process(std::int64_t pid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = children_.find(pid);
  return it == children_.end() ? nullptr : it->second.second;
}

std::vector<ChildRecord> ChildTable::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ChildRecord> out;
  for (const auto& [pid, entry] : children_) out.push_back(entry.first);
  return out;
}

bool RowAlive(const LedgerRow& row) {
  // Pid 0 is what PidOf gives for a bad value and 1 is the init process on Unix; neither can be a
  // child. The program's own pid is ruled out as well, so it can't be taken for one.
  if (row.pid < 2 || row.pid == platform::CurrentPid()) return false;
  // The ident goes along with the pid because the system can give a pid out again after a process
  // ends.
  return platform::SameProcess(row.pid, row.ident);
}

ChildLedger::ChildLedger(std::string config_root, const ChildTable& table)
    : root_(std::move(config_root)), table_(table) {}

std::string ChildLedger::Path() const { return Join(root_, "desktop_children.json"); }
std::string ChildLedger::LogPath() const { return Join(root_, "console_agent.log"); }

// Goes through ReadRow so that a new row has the same form as a loaded one. startedAt is the time
// the row is made.
LedgerRow ChildLedger::RowOf(const ChildRecord& child) const {
  base::Json obj = base::Json::object();
  obj["exe"] = child.exe;
  obj["kind"] = child.kind;
  obj["ownerPID"] = platform::CurrentPid();
  obj["pid"] = child.pid;
  obj["procIdent"] = child.ident;
  obj["startedAt"] = NowStamp();
  obj["workspace"] = child.workspace;
  return ReadRow(obj);
}

// The caller must hold mu_. True means `rows` can be edited and saved; a missing file is an empty
// ledger. False means there is no path, or the bad file could not be moved or replaced, and `rows`
// may then hold leftovers.
bool ChildLedger::Load(std::vector<LedgerRow>* rows) const {
  rows->clear();
  const std::string path = Path();
  if (path.empty()) return false;
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) {
    std::error_code ec;
    // symlink_status doesn't follow links, so a link to a missing target counts as present and is
    // set aside like a bad file.
    if (!fs::exists(fs::symlink_status(path, ec))) return true;
  } else if (ParseRows(*data, rows)) {
    return true;
  }
  // Unreadable: kept aside for inspection, and a new ledger holds the
  // children this process knows to be running.
  std::string stamp = NowStamp();
  for (char& c : stamp) {
    // Windows doesn't allow a colon in a file name: T10:20:30Z becomes T10-20-30Z.
    if (c == ':') c = '-';
  }
  std::error_code ec;
  fs::rename(path, path + ".unreadable-" + stamp, ec);
  // Without the move, a later Save would overwrite the file meant for inspection.
  if (ec) return false;
  // ParseRows may have added rows before it met a bad item: [{"pid":41},5] leaves one.
  rows->clear();
  // Takes the table's mutex while the ledger's is held. Code that holds the table's mutex must not
  // call the ledger, or the two could deadlock.
  for (const auto& child : table_.Records()) {
    LedgerRow row = RowOf(child);
    if (RowAlive(row)) rows->push_back(std::move(row));
  }
  // Save returns an error that tests true when set, so the negation means the new ledger was
  // written.
  return !Save(*rows);
}

base::Error ChildLedger::Save(const std::vector<LedgerRow>& rows) const {
  const std::string path = Path();
  if (path.empty()) return base::Error::New("no configuration folder for the child ledger");
  base::Json list = base::Json::array();
  for (const auto& r : rows) list.push_back(base::SortKeys(r.object));
  // Mode 0600 lets only the owner read and write the file on Unix systems.
  return platform::WriteFileAtomic(path, base::WriteJsonIndent(list), 0600);
}

Failure ChildLedger::Record(const ChildRecord& child) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LedgerRow> rows;
  if (!Load(&rows)) return Coded("agent_spawn_failed", {"ledger unreadable: " + Path()});
  // Drops an older row for a reused pid, so each recorded pid has one row.
  std::erase_if(rows, [&](const LedgerRow& r) { return r.pid == child.pid; });
  rows.push_back(RowOf(child));
  if (auto err = Save(rows)) return Plain(err.message());
  return {};
}

void ChildLedger::Forget(std::int64_t pid) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LedgerRow> rows;
  if (!Load(&rows)) return;
  std::erase_if(rows, [&](const LedgerRow& r) { return r.pid == pid; });
  Save(rows);
}

void ChildLedger::PruneDead() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LedgerRow> rows;
  if (!Load(&rows)) return;
  // The file is rewritten only when a row was removed.
  if (std::erase_if(rows, [](const LedgerRow& r) { return !RowAlive(r); }) > 0) Save(rows);
}

// Not a pure read: Load may set a bad file aside and write a new one. If that fails the answer is
// empty, even when live children were gathered.
std::vector<LedgerRow> ChildLedger::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LedgerRow> rows;
  if (!Load(&rows)) rows.clear();
  return rows;
}

// Logging is best effort: with no path, or a file that can't be opened, the message is dropped.
void ChildLedger::AppendLog(const std::string& message) const {
  const std::string path = LogPath();
  if (path.empty()) return;
  auto file = platform::AppendFile::Open(path);
  if (!file.ok()) return;
  file->Write(NowStamp() + " " + message + "\n");
}

// Returns at most the last `n` bytes, which can begin in the middle of a line. With 100 bytes and
// n = 30 reading starts at 70; a shorter file comes back whole, a missing one as "".
std::string TailOfFile(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return {};
  const std::streamoff from = size > static_cast<std::streamoff>(n) ? size - static_cast<std::streamoff>(n) : 0;
  in.seekg(from);
  std::string out(static_cast<std::size_t>(size - from), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // The file may have become shorter since it was measured; this cuts off the zero bytes that were
  // not filled.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

namespace {

// Looks every 100 ms and at least once, so a limit of zero still notices a process that is already
// gone. The steady clock keeps changes of the system time out of the wait.
bool WaitGone(std::int64_t pid, const std::string& ident, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (platform::SameProcess(pid, ident)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace

void TerminateTree(const ChildTable& table, std::int64_t pid, const std::string& ident,
                   std::chrono::milliseconds grace) {
  // The same guards as in RowAlive, repeated because pid and ident may come from an old ledger
  // row.
  if (pid < 2 || pid == platform::CurrentPid() || !platform::SameProcess(pid, ident)) return;
  if (auto own = table.Process(pid)) {
    // Its own handle stops the whole tree: politely, by force after the grace.
    own->KillTree(grace);
    WaitGone(pid, ident, std::chrono::seconds(2));
    return;
  }
  // Without a handle, for example for a child recorded by an earlier run, the tree is found from
  // pid and ident. Force follows only if the process is still there after the grace, and the last
  // wait adds up to two seconds.
  if (!platform::SignalRecordedTree(pid, ident, platform::TreeSignal::kPolite)) return;
  if (WaitGone(pid, ident, grace)) return;
  platform::SignalRecordedTree(pid, ident, platform::TreeSignal::kForce);
  WaitGone(pid, ident, std::chrono::seconds(2));
}

}  // namespace desktop
