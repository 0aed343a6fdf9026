/*
 * Runs the session store on real files in a temporary environment. The tests cover how paths are
 * derived, then the workspace session with its `.task` file, then the choice `ContinuationResume`
 * makes between the two kinds of session. `base::Error` is true when something failed, so
 * `ASSERT_FALSE` around a save means that it succeeded.
 */
#include "turn/session_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "front/test_env.h"
#include "runtimes/launch_test_adapter.h"
#include "runtimes/status.h"

namespace turn {
namespace {

// Lets a test choose whether the Runtime can resume. The sessions below are saved under "script",
// which has to equal this adapter's `Name()`, since `ContinuationResume` looks them up by it.
class ResumableAdapter : public runtimes::testing::ScriptAdapter {
 public:
  explicit ResumableAdapter(bool resume) : ScriptAdapter("true"), resume_(resume) {}
  bool SupportsResume() const override { return resume_; }

 private:
  bool resume_;
};

// Each test gets a new environment and a project folder inside it, so no session carries over from
// one test to the next.
class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.ws = "ws1";
    cfg.path = env.dir() + "/proj";
    std::filesystem::create_directories(cfg.path);
  }
  front::testing::TempEnv env;
  front::Config cfg;
};

TEST_F(SessionStoreTest, NamesAndScopes) {
  SessionStore s = ProcessSessionStore(cfg);
  // The status view reads the same file.
  EXPECT_EQ(s.SessionPath("claude-code", ""), runtimes::SessionPath(cfg, "claude-code", ""));
  // Scopes separate sessions, but blanks around a scope don't, because the key holds it trimmed.
  EXPECT_NE(s.SessionPath("claude-code", "emp-1"), s.SessionPath("claude-code", "emp-2"));
  EXPECT_EQ(s.SessionPath("claude-code", " emp-1 "), s.SessionPath("claude-code", "emp-1"));
  front::Config rel = cfg;
  std::error_code cd;
  // A relative project path is resolved against the working directory when the store is built, so
  // the test has to move there first for "proj" to mean the same folder.
  std::filesystem::current_path(env.dir(), cd);
  ASSERT_FALSE(cd) << cd.message();
  rel.path = "proj";
  EXPECT_EQ(SessionStore(env.root(), rel).SessionPath("x", ""), s.SessionPath("x", ""));
  // A blank task id has no path; saving under it reports success and writes nothing.
  EXPECT_EQ(s.TaskSessionPath("x", "", "  "), "");
  EXPECT_FALSE(s.SaveTaskSession("x", "", " ", "sess"));
  EXPECT_EQ(s.LoadTaskSession("x", "", " "), "");
  EXPECT_EQ(SessionStore("", cfg).SessionPath("x", ""), "");
}

TEST_F(SessionStoreTest, WorkspaceSessionAndSidecar) {
  SessionStore s = ProcessSessionStore(cfg);
  ASSERT_FALSE(s.SaveSessionOf("codex", "", "sess-1", "task-a"));
  EXPECT_EQ(s.LoadSession("codex", ""), "sess-1");
  EXPECT_TRUE(s.SessionBelongsTo("codex", "", " task-a "));
  EXPECT_FALSE(s.SessionBelongsTo("codex", "", "task-b"));
  // Saving with a blank task id also removes the `.task` file, so `task-a` loses its claim to the
  // session that replaced its own.
  ASSERT_FALSE(s.SaveSessionOf("codex", "", "sess-2", "  "));
  EXPECT_FALSE(s.SessionBelongsTo("codex", "", "task-a"));
  EXPECT_FALSE(std::filesystem::exists(s.SessionPath("codex", "") + ".task"));
  // Compares all permission bits, so access for group or others would fail the test as well.
  EXPECT_EQ(std::filesystem::status(s.SessionPath("codex", "")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_FALSE(s.RemoveSession("codex", ""));
  EXPECT_EQ(s.LoadSession("codex", ""), "");
  EXPECT_FALSE(s.RemoveSession("codex", ""));  // already gone is fine
}

TEST_F(SessionStoreTest, ContinuationResume) {
  SessionStore s = ProcessSessionStore(cfg);
  ResumableAdapter resumable(true), plain(false);
  ASSERT_FALSE(s.SaveSessionOf("script", "", "ws-sess", "task-a"));
  // The `.task` file names `task-a`, so the workspace session passed in is chosen and comes back
  // trimmed. The next three calls each close one gate: resuming switched off, an adapter that
  // can't resume, and no adapter.
  EXPECT_EQ(s.ContinuationResume(&resumable, false, "", "task-a", " ws-sess "), "ws-sess");
  EXPECT_EQ(s.ContinuationResume(&resumable, true, "", "task-a", "ws-sess"), "");
  EXPECT_EQ(s.ContinuationResume(&plain, false, "", "task-a", "ws-sess"), "");
  EXPECT_EQ(s.ContinuationResume(nullptr, false, "", "task-a", "ws-sess"), "");
  // Another task's workspace session does not continue this one; its own does.
  ASSERT_FALSE(s.SaveTaskSession("script", "", "task-b", " own-b "));
  // `ws-sess` still belongs to `task-a`, so `task-b` falls back to its own session, which was
  // trimmed when saved.
  EXPECT_EQ(s.ContinuationResume(&resumable, false, "", "task-b", "ws-sess"), "own-b");
  // A task session whose Runtime home is gone is forgotten.
  std::string home = env.dir() + "/homes/task-c";
  // The folder must exist before the save, as a home that is not there isn't recorded.
  std::filesystem::create_directories(home);
  ASSERT_FALSE(s.SaveTaskSession("script", "", "task-c", "own-c", home));
  std::string p = s.TaskSessionPath("script", "", "task-c");
  EXPECT_TRUE(std::filesystem::exists(p + ".home"));
  std::filesystem::remove_all(home);
  // The question itself does the clean-up: it finds the recorded home missing, deletes the session
  // and its `.home` file, and answers empty.
  EXPECT_EQ(s.ContinuationResume(&resumable, false, "", "task-c", ""), "");
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_FALSE(std::filesystem::exists(p + ".home"));
}

TEST(IsResumeSessionMissing, AnyCase) {
  EXPECT_TRUE(IsResumeSessionMissing("Error: No Saved Session Found with ID abc"));
  EXPECT_TRUE(IsResumeSessionMissing("NO SAVED SESSION FOUND"));
  // The phrase is matched anywhere in the text, so an id after it does no harm.
  EXPECT_TRUE(IsResumeSessionMissing("No conversation found with session ID: ef0514ec-5132"));
  EXPECT_FALSE(IsResumeSessionMissing("session expired"));
}

}  // namespace
}  // namespace turn
