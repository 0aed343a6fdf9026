/*
 * Keeps Runtime session ids as small files under the configuration root and picks the one a
 * repeated task continues. A file's name is a hash over workspace, project path, adapter and
 * scope, plus the task id for a task's own session, so each call finds its file without an index
 * and nothing is cached in memory. Files beside them carry what the id alone can't tell: `.task`
 * names the task that last used the workspace session, `.home` the Runtime home of a task session.
 * `ContinuationResume` reads both before it chooses. With an empty root the paths are empty, loads
 * find nothing and saves succeed without writing.
 */
#include "turn/session_store.h"

#include <filesystem>

#include "platform/atomic_file.h"
#include "base/hash.h"
#include "base/unicode.h"
#include "platform/file.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace turn {
namespace {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

// The result goes into the hash, so spellings of one folder must agree: in `/w`, both `proj/` and
// `./proj` become `/w/proj`. Symbolic links are not resolved.
std::string AbsoluteProject(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  auto a = fs::absolute(path, ec);
  if (ec) return path;
  std::string s = a.lexically_normal().string();
  // The size check keeps the root folder "/" from becoming empty.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// An unreadable, missing or blank file gives the same empty string, which callers take as no
// session.
std::string ReadTrimmed(const std::string& path) {
  if (path.empty()) return {};
  auto data = platform::ReadFile(path);
  if (!data.ok()) return {};
  return std::string(TrimSpace(*data));
}

bool IsDir(const std::string& p) { return !p.empty() && platform::IsFolder(p); }

}  // namespace

// The project path is made absolute once, here, so a later change of the working directory doesn't
// move the store to other file names.
SessionStore::SessionStore(std::string root, const front::Config& cfg)
    : root_(std::move(root)), ws_(cfg.ws), path_(AbsoluteProject(cfg.path)) {}

SessionStore ProcessSessionStore(const front::Config& cfg) { return SessionStore(vocab::MarrowBayConfigRoot(), cfg); }

std::string SessionStore::Dir() const {
  if (root_.empty()) return {};
  return (fs::path(root_) / "sessions").string();
}

// The NUL bytes keep neighbouring parts apart: without them "ab" + "c" and "a" + "bc" would share
// a key. Only the scope is trimmed. A change in order, separator or trimming gives every session
// another file name, and those already saved are no longer found.
std::string SessionStore::Key(std::string_view adapter, std::string_view scope) const {
  std::string key = ws_;
  key.push_back('\0');
  key += path_;
  key.push_back('\0');
  key += adapter;
  key.push_back('\0');
  key += TrimSpace(scope);
  return key;
}

std::string SessionStore::SessionPath(std::string_view adapter, std::string_view scope) const {
  if (root_.empty()) return {};
  // The first 16 hex digits are 64 bits of the hash, enough to keep keys apart while the name
  // stays short.
  return (fs::path(Dir()) / base::Sha256Hex(Key(adapter, scope)).substr(0, 16)).string();
}

std::string SessionStore::LoadSession(std::string_view adapter, std::string_view scope) const {
  return ReadTrimmed(SessionPath(adapter, scope));
}

// Writes the session first and then the `.task` file that says whose it is. An error from either
// write is returned, but an empty root is not an error.
base::Error SessionStore::SaveSessionOf(std::string_view adapter, std::string_view scope, const std::string& session,
                                        std::string_view task_id) const {
  std::string p = SessionPath(adapter, scope);
  if (p.empty()) return {};
  if (auto err = platform::MkdirAll(Dir(), 0700)) return err;
  if (auto err = platform::WriteFileAtomic(p, session, 0600)) return err;
  if (!TrimSpace(task_id).empty()) return platform::WriteFileAtomic(p + ".task", task_id, 0600);
  // Without a task id the old `.task` file has to go, or the earlier task would be taken for the
  // owner of the new session.
  std::error_code ec;
  fs::remove(p + ".task", ec);
  return {};
}

// Blank ids are turned away first, so a blank `.task` file can't match a blank task id. Without a
// `.task` file the session belongs to no task.
bool SessionStore::SessionBelongsTo(std::string_view adapter, std::string_view scope, std::string_view task_id) const {
  std::string p = SessionPath(adapter, scope);
  if (p.empty() || TrimSpace(task_id).empty()) return false;
  auto data = platform::ReadFile(p + ".task");
  if (!data.ok()) return false;
  return TrimSpace(*data) == TrimSpace(task_id);
}

base::Error SessionStore::RemoveSession(std::string_view adapter, std::string_view scope) const {
  std::string p = SessionPath(adapter, scope);
  if (p.empty()) return {};
  std::error_code ec;
  // The owner goes first: if removing the session then fails, what remains is no longer tied to a
  // task. A session already gone counts as removed.
  fs::remove(p + ".task", ec);
  if (auto err = platform::RemoveFile(p); err && !err.Is("not_found")) return err;
  return {};
}

// Extends the workspace key by the task id. The `task-` prefix keeps these names apart from
// workspace sessions, which are hex digits only.
std::string SessionStore::TaskSessionPath(std::string_view adapter, std::string_view scope,
                                          std::string_view task_id) const {
  std::string id(TrimSpace(task_id));
  if (root_.empty() || id.empty()) return {};
  std::string key = Key(adapter, scope);
  key.push_back('\0');
  key += "task:" + id;
  return (fs::path(Dir()) / ("task-" + base::Sha256Hex(key).substr(0, 16))).string();
}

std::string SessionStore::LoadTaskSession(std::string_view adapter, std::string_view scope,
                                          std::string_view task_id) const {
  return ReadTrimmed(TaskSessionPath(adapter, scope, task_id));
}

base::Error SessionStore::SaveTaskSession(std::string_view adapter, std::string_view scope, std::string_view task_id,
                                          std::string_view session, const std::string& task_home) const {
  std::string id(TrimSpace(session));
  std::string p = TaskSessionPath(adapter, scope, task_id);
  // A blank session id leaves an earlier saved one in place.
  if (p.empty() || id.empty()) return {};
  if (auto err = platform::MkdirAll(Dir(), 0700)) return err;
  if (auto err = platform::WriteFileAtomic(p, id, 0600)) return err;
  NoteTaskSessionHome(adapter, scope, task_id, task_home);
  return {};
}

// Best effort: a failed write is dropped, and a home that is empty or no folder leaves the `.home`
// file as it was.
void SessionStore::NoteTaskSessionHome(std::string_view adapter, std::string_view scope, std::string_view task_id,
                                       const std::string& task_home) const {
  std::string p = TaskSessionPath(adapter, scope, task_id);
  if (p.empty() || !IsDir(task_home)) return;
  (void)platform::WriteFileAtomic(p + ".home", task_home, 0600);
}

void SessionStore::ForgetTaskSession(std::string_view adapter, std::string_view scope,
                                     std::string_view task_id) const {
  std::string p = TaskSessionPath(adapter, scope, task_id);
  if (p.empty()) return;
  std::error_code ec;
  fs::remove(p, ec);
  fs::remove(p + ".home", ec);
}

// The recorded home is checked before either session is considered, so a task whose home is gone
// starts afresh even if the workspace session is its own. Otherwise the workspace session wins
// when its `.task` file names this task, and the task's own session is the fallback.
std::string SessionStore::ContinuationResume(const runtimes::RuntimeAdapter* adapter, bool no_resume,
                                             std::string_view scope, std::string_view task_id,
                                             std::string_view workspace_session) const {
  if (!adapter || !adapter->SupportsResume() || no_resume) return {};
  std::string name = adapter->Name();
  std::string p = TaskSessionPath(name, scope, task_id);
  if (!p.empty()) {
    auto home = platform::ReadFile(p + ".home");
    if (home.ok()) {
      std::string h(TrimSpace(*home));
      // A missing or blank `.home` file only means that no home was recorded; the task session
      // stays usable.
      if (!h.empty() && !IsDir(h)) {
        ForgetTaskSession(name, scope, task_id);
        return {};
      }
    }
  }
  std::string ws(TrimSpace(workspace_session));
  if (!ws.empty() && SessionBelongsTo(name, scope, task_id)) return ws;
  return LoadTaskSession(name, scope, task_id);
}

bool IsResumeSessionMissing(std::string_view error_text) {
  // The text is lowercased, so the phrases searched for must be written in lower case too.
  const std::string t = base::ToLower(error_text);
  // Claude Code words it "No conversation found with session ID: ...".
  return t.find("no saved session found") != std::string::npos ||
         t.find("no conversation found with session id") != std::string::npos;
}

}  // namespace turn
