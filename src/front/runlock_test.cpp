/*
 * Checks run locks from naming to removal. Most name tests use paths that need not exist, so their
 * results rest on the text rules, while one follows a real link in a temporary root. The file
 * tests send an owner through Serialize and back through Parse, then feed Parse bad input. The
 * liveness test takes its own process as the running pid and DeadPid for a gone one, and the last
 * test creates and removes a lock on disk.
 */
#include "front/runlock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/atomic_file.h"
#include "base/hash.h"
#include "front/front_test_util.h"
#include "platform/liveness.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace front::runlock {
namespace {

using testing_util::DeadPid;
using testing_util::TempRoot;

TEST(RunLockNames, DirAndLockPathNeedARoot) {
  EXPECT_EQ(Dir(""), "");
  EXPECT_EQ(Dir("   "), "");
  EXPECT_EQ(Dir("  /x/root  "), "/x/root/locks");
  EXPECT_EQ(LockPath("  ", "ws", "/p", "codex"), "");
  std::string p = LockPath("/x/root", "ws", "/p", "codex", platform::Os::kLinux);
  EXPECT_EQ(p, "/x/root/locks/run-" + Key("ws", "/p", "codex", platform::Os::kLinux) + ".lock");
}

TEST(RunLockNames, KeyFollowsThePlatformsCaseRule) {
  // Folders that do not exist keep their spelling apart from cleaning.
  std::string a = Key(" ws-1 ", "/nowhere/Proj/Sub/", "Codex", "windows");
  std::string b = Key("ws-1", "/nowhere/proj/sub", "codex", "  Windows ");
  EXPECT_EQ(a, b);
  // "/nowhere/PROJ/x/../sub" folds to "/nowhere/PROJ/sub" and lower-cases to "/nowhere/proj/sub",
  // the path behind b. This also holds the Os overload to the same result as the word "windows".
  EXPECT_EQ(a, Key("ws-1", "/nowhere/PROJ/x/../sub", "CODEX", platform::Os::kWindows));
  EXPECT_EQ(Key("ws-1", "/nowhere/Proj", "codex", platform::Os::kDarwin),
            Key("ws-1", "/nowhere/proj", "codex", platform::Os::kDarwin));
  // On linux the path keeps its case, so Proj and proj are two folders with two locks.
  EXPECT_NE(Key("ws-1", "/nowhere/Proj", "codex", "linux"), Key("ws-1", "/nowhere/proj", "codex", "linux"));
  // The kind and the workspace take part.
  EXPECT_NE(Key("ws-1", "/p", "codex", "linux"), Key("ws-1", "/p", "claude-code", "linux"));
  EXPECT_NE(Key("ws-1", "/p", "", "linux"), Key("ws-2", "/p", "", "linux"));
  // All empty: the digest of two zero bytes.
  EXPECT_EQ(Key("", "", "", "linux"), base::Sha256Hex(std::string("\0\0", 2)).substr(0, 16));
  EXPECT_EQ(Key("", "", "", "linux").size(), 16u);
}

TEST(RunLockNames, DisplayPathResolvesLinksAndCleans) {
  TempRoot tmp;
  std::filesystem::create_directories(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  // The expected value comes from DisplayPath too, because the temporary root may itself lie
  // behind a link.
  std::string real = DisplayPath(tmp / "real");
  EXPECT_EQ(DisplayPath(tmp.path() + "/link/"), real);
  EXPECT_EQ(DisplayPath("  " + tmp.path() + "/./real/../real  "), real);
  EXPECT_EQ(DisplayPath("   "), "");
  // A project reached through a link and the same project reached directly must share one lock.
  EXPECT_EQ(Key("w", tmp / "link", "k", "linux"), Key("w", real, "k", "linux"));
}

TEST(RunLockFile, SerializeLeavesOutEmptyOptionalKeys) {
  Owner o;
  o.pid = 4242;
  // The 5000000 nanoseconds print as ".005" with trailing zeros dropped, and the offset of 8 *
  // 3600 seconds prints as "+08:00".
  o.started_at = base::Time::FromUnix(1797235503, 5000000, 8 * 3600);
  o.workspace = "ws-1";
  o.path = "/home/ana/proj";
  o.device = "cli-box";
  o.binary = "/usr/bin/vantrel";
  o.host = "box";
  // Comparing the whole text pins the key order, the indent and the absence of proc_ident and
  // runtime_kind while both are empty.
  EXPECT_EQ(Serialize(o),
            "{\n"
            "  \"pid\": 4242,\n"
            "  \"started_at\": \"2026-12-14T16:05:03.005+08:00\",\n"
            "  \"workspace\": \"ws-1\",\n"
            "  \"path\": \"/home/ana/proj\",\n"
            "  \"device\": \"cli-box\",\n"
            "  \"binary\": \"/usr/bin/vantrel\",\n"
            "  \"host\": \"box\"\n"
            "}");
  o.proc_ident = "77@boot";
  o.kind = "codex";
  auto back = Parse(Serialize(o));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->proc_ident, "77@boot");
  EXPECT_EQ(back->kind, "codex");
  // The instant and the offset are checked separately, since UnixNano alone would not notice a
  // time that came back in another zone.
  EXPECT_EQ(back->started_at.UnixNano(), o.started_at.UnixNano());
  EXPECT_EQ(back->started_at.offset_sec, 8 * 3600);
}

TEST(RunLockFile, ParseRejectsWhatHoldsNoOwner) {
  struct Case {
    const char* bytes;
    const char* error;  // exact text, or "" for "some error"
  } cases[] = {
      {"   ", "锁文件是空的"},
      {"", "锁文件是空的"},
      {"{}", "锁文件里没有合法的 pid"},
      {"{\"pid\": 0}", "锁文件里没有合法的 pid"},
      {"{\"pid\": -3, \"host\": \"h\"}", "锁文件里没有合法的 pid"},
      {"{\"pid\": ", ""},
      {"{\"pid\": \"12\"}", ""},
      {"[1,2]", ""},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.bytes);
    ASSERT_FALSE(r.ok()) << c.bytes;
    // An empty expectation accepts whatever error comes back, so these cases do not depend on the
    // JSON reader's wording.
    if (*c.error) {
      EXPECT_EQ(r.error().message(), c.error) << c.bytes;
    }
  }
  auto ok = Parse("{\"pid\": 7, \"extra\": [1], \"Workspace\": \"w\"}");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->pid, 7);
  EXPECT_EQ(ok->workspace, "w");  // keys match without regard to case
}

TEST(RunLockFile, ReadReportsAMissingFile) {
  TempRoot tmp;
  auto r = Read(tmp / "locks/run-none.lock");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no such file"), std::string::npos);
}

TEST(RunLockLiveness, Verdicts) {
  const int64_t self = platform::CurrentPid();
  const std::string ident = platform::ProcessStartIdentity(self);
  // With an empty identity the kAlive row would come out as kAliveUnverifiedIdent, and the failure
  // would point at Liveness instead of the platform call.
  ASSERT_FALSE(ident.empty());
  struct Case {
    int64_t pid;
    std::string ident;
    bool alive;
    std::string_view word;
  } cases[] = {
      {self, "", true, kAliveUnverifiedIdent},
      {self, ident, true, kAlive},
      {self, "1@another-boot", false, kPidReused},
      {DeadPid(), "", false, kDead},
      {DeadPid(), ident, false, kDead},
      {0, "", false, kBadPid},
      {-5, "", false, kBadPid},
  };
  // Both DeadPid rows expect kDead, with and without an identity: once the process is gone, the
  // identity is not looked at.
  for (const auto& c : cases) {
    Owner o;
    o.pid = c.pid;
    o.proc_ident = c.ident;
    Verdict v = Liveness(o);
    EXPECT_EQ(v.alive, c.alive) << c.pid << " " << c.ident;
    EXPECT_EQ(v.word, c.word) << c.pid << " " << c.ident;
    EXPECT_FALSE(v.detail.empty());
    // Each row is either alive or removable, so no verdict leaves a dead owner's lock stuck or
    // frees a live one's.
    EXPECT_EQ(Removable(v.word), !c.alive);
  }
  Owner reused;
  reused.pid = self;
  reused.proc_ident = "1@another-boot";
  EXPECT_EQ(Liveness(reused).detail, "pid " + std::to_string(self) + " 现在确实有进程，但它的创建时刻是 \"" + ident +
                                         "\"，而锁里记的是 \"1@another-boot\" —— 号被复用了，锁的主人早就没了");
}

TEST(RunLockFile, ExclusiveCreateAndGuardedRemove) {
  TempRoot tmp;
  // CreateExclusive makes no folders, so the lock folder must stand first.
  ASSERT_TRUE(platform::MkdirAll(tmp / "locks").ok());
  std::string path = tmp / "locks/run-x.lock";
  ASSERT_TRUE(CreateExclusive(path, "first").ok());
  base::Error again = CreateExclusive(path, "second");
  EXPECT_TRUE(again.Is("exists")) << again.message();
  // The losing call must leave the first owner's record untouched.
  EXPECT_EQ(*platform::ReadFile(path), "first");
  auto st = platform::StatPath(path);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode & 0777, 0600u);
  // No temporary files are left beside the lock.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "locks"), {}), 1);

  // Different bytes play the part of a lock that was replaced after it was judged; it has to stay.
  EXPECT_FALSE(RemoveIfUnchanged(path, "something else"));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(RemoveIfUnchanged(path, "first"));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Once the file is gone the answer is false, so only the call that removed it reports success.
  EXPECT_FALSE(RemoveIfUnchanged(path, "first"));
}

}  // namespace
}  // namespace front::runlock
