/*
 * Stores one JSON file per background service, named after its pid, and tells from it whether that
 * service still runs. RecordKeptService writes the file; the lookups read it back and ask the
 * platform whether the pid still belongs to the process with the recorded start identity. Lookups
 * also clean up, deleting records whose process is gone. The directory is the only state, so each
 * call sees what is on disk at that moment.
 */
#include "toolchannel/service_records.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "platform/liveness.h"
#include "vocab/text_util.h"

namespace toolchannel {
namespace {

namespace fs = std::filesystem;

constexpr char kSuffix[] = ".json";

std::string RecordPath(const std::string& dir, int64_t pid) { return dir + "/" + std::to_string(pid) + kSuffix; }

// A missing member or one of another type reads as blank, so ReadRecord fails over "pid" alone.
std::string Text(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A record is a few hundred bytes; anything far larger was not written here.
constexpr std::size_t kRecordMax = 64u << 10;

// None for a file that cannot be read, is no JSON object or has no integer pid; callers see no
// difference between these.
std::optional<KeptService> ReadRecord(const std::string& path) {
  auto text = platform::ReadStateFile(path, kRecordMax);
  if (!text.ok()) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  KeptService s;
  auto pid = j->find("pid");
  if (pid == j->end() || !pid->is_number_integer()) return std::nullopt;
  s.pid = pid->get<int64_t>();
  s.task_id = Text(*j, "task_id");
  s.workspace = Text(*j, "workspace");
  s.name = Text(*j, "name");
  s.command = Text(*j, "command");
  s.identity = Text(*j, "identity");
  s.log = Text(*j, "log");
  s.kill_hint = Text(*j, "kill_hint");
  s.started_at = Text(*j, "started_at");
  return s;
}

// The pid is tested first because 0 and negative numbers stand for process groups in POSIX calls,
// not for one process.
bool Alive(const KeptService& s) { return s.pid > 0 && platform::SameProcess(s.pid, s.identity); }

// The error_code form does not throw when the file is already gone; the outcome is ignored.
void Remove(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// "/c//" gives "/c/kept-services"; the loop stops at one character, so "/" is not emptied.
std::string KeptServicesDir(const std::string& config_root) {
  std::string root(vocab::text::TrimSpace(config_root));
  if (root.empty()) return {};
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/kept-services";
}

std::string KillHintFor(int64_t pid, platform::Os os) {
  if (os == platform::Os::kWindows) return "taskkill /T /F /PID " + std::to_string(pid);
  // The minus sign addresses the process group, and "--" keeps "-42" from being read as an option.
  return "kill -- -" + std::to_string(pid);
}

base::Error RecordKeptService(const std::string& dir, const KeptService& s) {
  if (s.pid < 1) return base::Error::New("kept service: pid " + std::to_string(s.pid), "invalid");
  if (dir.empty()) return base::Error::New("kept service: no configuration root", "invalid");
  base::Json j = base::Json::object();
  j["task_id"] = s.task_id;
  j["workspace"] = s.workspace;
  j["name"] = s.name;
  j["command"] = s.command;
  j["pid"] = s.pid;
  j["identity"] = s.identity;
  j["log"] = s.log;
  j["kill_hint"] = s.kill_hint;
  j["started_at"] = s.started_at;
  // The pid is the file name, so a new record replaces an older one of the same pid.
  return platform::WriteFileAtomic(RecordPath(dir, s.pid), base::WriteJsonIndentLine(j), 0600);
}

std::vector<KeptService> LiveKeptServices(const std::string& dir) {
  std::vector<KeptService> out;
  if (dir.empty()) return out;
  std::error_code ec;
  // With `ec` a missing directory gives an empty loop instead of an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string file = e.path().filename().string();
    // sizeof counts the terminating zero, hence the - 1. Files skipped here are left in place, not
    // removed.
    if (file.size() <= sizeof kSuffix - 1 || !file.ends_with(kSuffix) || !e.is_regular_file(ec)) continue;
    std::optional<KeptService> s = ReadRecord(e.path().string());
    // A record whose name and pid disagree was not written here.
    if (!s || RecordPath(dir, s->pid) != dir + "/" + file || !Alive(*s)) {
      // Deletes the record only; no process is signalled.
      Remove(e.path().string());
      continue;
    }
    out.push_back(std::move(*s));
  }
  std::sort(out.begin(), out.end(), [](const KeptService& a, const KeptService& b) {
    return a.started_at != b.started_at ? a.started_at < b.started_at : a.pid < b.pid;
  });
  return out;
}

std::optional<bool> KeptServiceAlive(const std::string& dir, int64_t pid) {
  if (dir.empty() || pid < 1) return std::nullopt;
  const std::string path = RecordPath(dir, pid);
  std::optional<KeptService> s = ReadRecord(path);
  // Unlike LiveKeptServices, this leaves a mismatched file where it is.
  if (!s || s->pid != pid) return std::nullopt;
  if (Alive(*s)) return true;
  Remove(path);
  // false is reported once: with the record removed, the next call returns none.
  return false;
}

void DropKeptService(const std::string& dir, int64_t pid, const std::string& identity) {
  if (dir.empty() || pid < 1) return;
  const std::string path = RecordPath(dir, pid);
  std::optional<KeptService> s = ReadRecord(path);
  if (s && s->identity == identity) Remove(path);
}

}  // namespace toolchannel
