/*
 * Turns a workspace, folder and kind into a lock file name, converts the owner record to and from
 * JSON, and judges whether the recorded process still runs. A name passes from DisplayPath through
 * CanonicalPath and Key to LockPath, so changing any of these steps makes locks already on disk
 * unfindable. Read hands a file's bytes to Parse, Liveness judges the resulting Owner, and
 * Removable decides from the verdict word. No state is kept between calls.
 */
#include "front/runlock.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "platform/liveness.h"
#include "vocab/text_util.h"

namespace front::runlock {
namespace {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

std::string Clean(const fs::path& p) {
  // lexically_normal keeps a trailing separator, so "/a/b/" and "/a/b" would get different keys
  // without the loop below. The size check keeps the root "/" itself.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool FoldsCase(std::string_view platform_word) {
  std::string w = base::ToLower(TrimSpace(platform_word));
  return w == "windows" || w == "darwin";
}

}  // namespace

std::string Dir(std::string_view root) {
  std::string_view r = TrimSpace(root);
  if (r.empty()) return {};
  return (fs::path(std::string(r)) / "locks").string();
}

std::string DisplayPath(std::string_view path) {
  std::string_view t = TrimSpace(path);
  if (t.empty()) return {};
  std::error_code ec;
  fs::path p(std::string{t});
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  // Links are resolved before Clean folds any "..", because folding "link/.." as text can name
  // another folder than the file system does. A folder that does not exist fails here and keeps
  // its absolute spelling.
  fs::path resolved = fs::canonical(abs, ec);
  if (ec) resolved = abs;
  return Clean(resolved);
}

std::string CanonicalPath(std::string_view path, std::string_view platform_word) {
  std::string d = DisplayPath(path);
  if (d.empty()) return {};
  return FoldsCase(platform_word) ? base::ToLower(d) : d;
}

std::string CanonicalPath(std::string_view path, platform::Os os) {
  return CanonicalPath(path, platform::OsWord(os));
}

std::string Key(std::string_view workspace, std::string_view path, std::string_view kind,
                std::string_view platform_word) {
  // The NUL bytes keep the three fields apart, so letters cannot move from one field to the next
  // and give the same digest. The workspace keeps its case; the kind does not.
  std::string data(TrimSpace(workspace));
  data.push_back('\0');
  data += CanonicalPath(path, platform_word);
  data.push_back('\0');
  data += base::ToLower(TrimSpace(kind));
  return base::Sha256Hex(data).substr(0, 16);
}

std::string Key(std::string_view workspace, std::string_view path, std::string_view kind,
                platform::Os os) {
  return Key(workspace, path, kind, platform::OsWord(os));
}

std::string LockPath(std::string_view root, std::string_view workspace, std::string_view path,
                     std::string_view kind, platform::Os os) {
  std::string dir = Dir(root);
  if (dir.empty()) return {};
  return (fs::path(dir) / ("run-" + Key(workspace, path, kind, os) + ".lock")).string();
}

std::string Serialize(const Owner& o) {
  base::Json j = base::Json::object();
  j["pid"] = o.pid;
  j["started_at"] = base::FormatRFC3339Nano(o.started_at);
  if (!o.proc_ident.empty()) j["proc_ident"] = o.proc_ident;
  j["workspace"] = o.workspace;
  j["path"] = o.path;
  j["device"] = o.device;
  if (!o.kind.empty()) j["runtime_kind"] = o.kind;
  j["binary"] = o.binary;
  j["host"] = o.host;
  return base::WriteJsonIndent(j);
}

base::Result<Owner> Parse(std::string_view bytes) {
  if (TrimSpace(bytes).empty()) return base::Error::New("锁文件是空的");
  auto parsed = base::ParseJson(bytes);
  if (!parsed.ok()) return parsed.error();
  Owner o;
  base::JsonIn in(*parsed, "Owner");
  in.Int("pid", &o.pid);
  in.Str("proc_ident", &o.proc_ident);
  in.Str("workspace", &o.workspace);
  in.Str("path", &o.path);
  in.Str("device", &o.device);
  in.Str("runtime_kind", &o.kind);
  in.Str("binary", &o.binary);
  in.Str("host", &o.host);
  // A missing or null started_at leaves the default time. A string that does not parse and a value
  // of another JSON type both end as a type error.
  if (const base::Json* t = in.Find("started_at"); t != nullptr && !t->is_null()) {
    auto when = t->is_string() ? base::ParseRFC3339(t->get<std::string>())
                               : base::Result<base::Time>(base::Error::New("not a string"));
    if (when.ok()) {
      o.started_at = *when;
    } else {
      in.TypeError("started_at", *t, "time.Time");
    }
  }
  // Type errors noted while reading come before the pid check, so a badly typed field is not
  // reported as a missing pid.
  if (in.error()) return in.error();
  if (o.pid <= 0) return base::Error::New("锁文件里没有合法的 pid");
  return o;
}

base::Result<Owner> Read(const std::string& lock_path) {
  auto data = platform::ReadStateFile(lock_path);
  if (!data.ok()) return data.error();
  return Parse(*data);
}

// The order matters: a start identity says something only about a pid that is valid and running.
// When the identities cannot be compared, the owner counts as alive, so doubt keeps the lock.
Verdict Liveness(const Owner& owner) {
  if (owner.pid <= 0) {
    return {false, std::string(kBadPid), platform::ProcessLiveness(owner.pid).detail};
  }
  platform::Liveness live = platform::ProcessLiveness(owner.pid);
  if (!live.alive) return {false, std::string(kDead), live.detail};
  if (TrimSpace(owner.proc_ident).empty()) {
    return {true, std::string(kAliveUnverifiedIdent),
            live.detail + "；进程创建时刻当初就没记下来，所以 pid 复用这一格问不出来（保守当它还活着，不猜）"};
  }
  std::string now = platform::ProcessStartIdentity(owner.pid);
  if (TrimSpace(now).empty()) {
    return {true, std::string(kAliveUnverifiedIdent),
            live.detail + "；这一刻问不出该进程的创建时刻，pid 复用那一格判不了（保守当它还活着）"};
  }
  // Compared exactly as stored: with "77@boot" in the lock and "91@boot" now under the same pid,
  // the owner is gone and the verdict is kPidReused.
  if (now == owner.proc_ident) {
    return {true, std::string(kAlive), live.detail + "；创建时刻也对得上（不是 pid 复用）"};
  }
  return {false, std::string(kPidReused),
          "pid " + std::to_string(owner.pid) + " 现在确实有进程，但它的创建时刻是 " + base::Quote(now) +
              "，而锁里记的是 " + base::Quote(owner.proc_ident) + " —— 号被复用了，锁的主人早就没了"};
}

// These are the words Liveness returns with alive false; an unknown word is not removable.
bool Removable(std::string_view w) { return w == kDead || w == kPidReused || w == kBadPid; }

}  // namespace front::runlock
