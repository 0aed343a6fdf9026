// Runtime sessions kept on this machine so that later runs continue the same
// conversation: the workspace session (per workspace, folder, Runtime and
// employee; whichever task used it last) and the task session (one task's
// own conversation), in `sessions` under the configuration root.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "front/config.h"
#include "runtimes/adapter.h"

namespace turn {

class SessionStore {
 public:
  // `root` is the configuration root ("" disables the store). The Runtime
  // home of a task (for kinds that run in a home per task) comes from
  // `home_of(adapter name, task id)`; empty when none.
  SessionStore(std::string root, const front::Config& cfg);

  std::string Dir() const;
  std::string SessionPath(std::string_view adapter, std::string_view scope) const;
  std::string LoadSession(std::string_view adapter, std::string_view scope) const;
  base::Error SaveSessionOf(std::string_view adapter, std::string_view scope, const std::string& session,
                            std::string_view task_id) const;
  bool SessionBelongsTo(std::string_view adapter, std::string_view scope, std::string_view task_id) const;
  base::Error RemoveSession(std::string_view adapter, std::string_view scope) const;

  std::string TaskSessionPath(std::string_view adapter, std::string_view scope, std::string_view task_id) const;
  std::string LoadTaskSession(std::string_view adapter, std::string_view scope, std::string_view task_id) const;
  base::Error SaveTaskSession(std::string_view adapter, std::string_view scope, std::string_view task_id,
                              std::string_view session, const std::string& task_home = "") const;
  // Records the Runtime home the task ran in, when it exists.
  void NoteTaskSessionHome(std::string_view adapter, std::string_view scope, std::string_view task_id,
                           const std::string& task_home) const;
  void ForgetTaskSession(std::string_view adapter, std::string_view scope, std::string_view task_id) const;

  // The session a task that is run again continues; empty when none. A
  // task session whose recorded home is gone is forgotten.
  std::string ContinuationResume(const runtimes::RuntimeAdapter* adapter, bool no_resume, std::string_view scope,
                                 std::string_view task_id, std::string_view workspace_session) const;

 private:
  std::string Key(std::string_view adapter, std::string_view scope) const;

  std::string root_;
  std::string ws_;
  std::string path_;  // absolute project path
};

// The store under this process's configuration root.
SessionStore ProcessSessionStore(const front::Config& cfg);

// The Runtime says that the session it was given does not exist.
bool IsResumeSessionMissing(std::string_view error_text);

}  // namespace turn
