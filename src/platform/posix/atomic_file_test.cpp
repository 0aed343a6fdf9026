/*
 * Tests atomic writing, replacing, reading and folder creation against a real file system in
 * scratch folders. Retry timing is tested apart from the disk: ReplaceSteps lets a test supply the
 * rename and the sleep, so errors come from a script and no time passes. Cases that need lost
 * permissions or a sudden death run in a forked child, whose outcome reaches the parent through a
 * pipe, and the parent then inspects what is left in the folder.
 */
#include "platform/atomic_file.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using base::Error;

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A fresh private folder for one test, removed with its contents when the test leaves its scope,
// also through a failed ASSERT.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "vt-atomic-XXXXXX").string();
    // mkdtemp fills in the X characters within tmpl itself, so tmpl holds the real path
    // afterwards.
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~ScratchFolder() {
    std::error_code ec;
    // Removal needs the owner's full rights on the folder. The error_code overloads keep the
    // destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The order is whatever the file system gives, so a test that expects several names sorts them
// first.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Scripted renames: each call takes the next error of the script (an errno,
// 0 for success) and the test sees the sleeps Replace asked for.
class ReplaceScript : public ::testing::Test {
 protected:
  void Script(std::vector<int> errnos) { errnos_ = std::move(errnos); }
  // Replace with the scripted rename and a sleep that only counts.
  Error ScriptedReplace(const std::string& from, const std::string& to) {
    ReplaceSteps steps;
    steps.rename = [this](const std::string& f, const std::string& t) -> Error {
      // Calls past the end of the script succeed, so a Replace that tries too often shows up in
      // calls_ and not as an out-of-range read.
      int e = calls_ < errnos_.size() ? errnos_[calls_] : 0;
      ++calls_;
      if (e == 0) return {};
      return Error::FromErrno(e, "rename " + f + " " + t);
    };
    steps.sleep = [this](milliseconds d) { slept_.push_back(d); };
    return Replace(from, to, steps);
  }

  milliseconds TotalSlept() const {
    milliseconds total{0};
    for (auto d : slept_) total += d;
    return total;
  }

  std::vector<int> errnos_;
  size_t calls_ = 0;
  std::vector<milliseconds> slept_;
};

// One delay precedes each retry, so three failures cost three sleeps: 10 + 25 + 50 = 85 ms.
TEST_F(ReplaceScript, ThreeShareViolationsThenSuccess) {
  Script({EBUSY, ETXTBSY, EBUSY, 0});
  EXPECT_TRUE(ScriptedReplace("a", "b").ok());
  EXPECT_EQ(calls_, 4u);
  EXPECT_EQ(slept_, (std::vector<milliseconds>{milliseconds(10), milliseconds(25), milliseconds(50)}));
  EXPECT_EQ(TotalSlept(), milliseconds(85));
}

// Six attempts have five delays between them: the 85 ms of the first three plus 350 ms for the
// last two make 435. The success at the end of the script must never be reached.
TEST_F(ReplaceScript, PersistentViolationReturnsTheSixthError) {
  Script({EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, ETXTBSY, 0});
  Error err = ScriptedReplace("a", "b");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.sys_errno(), ETXTBSY);  // the last attempt's error, not the first
  EXPECT_EQ(err.message(), "rename a b: text file busy");
  EXPECT_EQ(calls_, 6u);
  EXPECT_EQ(TotalSlept(), milliseconds(435));
}

TEST_F(ReplaceScript, OtherErrorsReturnAtOnceUnchanged) {
  Script({ENOENT});
  Error err = ScriptedReplace("a", "b");
  EXPECT_EQ(err.message(), "rename a b: no such file or directory");
  EXPECT_EQ(err.sys_errno(), ENOENT);
  EXPECT_EQ(calls_, 1u);
  EXPECT_TRUE(slept_.empty());
}

// The error is judged anew after each attempt: EBUSY earns one 10 ms delay, then ENOTDIR ends the
// retries with the third entry unused.
TEST_F(ReplaceScript, ViolationThenOtherErrorStopsAfterOneDelay) {
  Script({EBUSY, ENOTDIR, 0});
  Error err = ScriptedReplace("a", "b");
  EXPECT_EQ(err.sys_errno(), ENOTDIR);
  EXPECT_EQ(calls_, 2u);
  EXPECT_EQ(slept_, std::vector<milliseconds>{milliseconds(10)});
}

TEST(ShareViolation, KnowsTheCodesOfEachSystem) {
  EXPECT_FALSE(ShareViolation(Error()));
  EXPECT_TRUE(ShareViolation(Error::FromErrno(EBUSY, "x")));
  // Wrapping an error must keep its errno, or a caller that adds context would hide the violation.
  EXPECT_TRUE(ShareViolation(Error::FromErrno(EBUSY, "x").Wrap("outer")));
  EXPECT_FALSE(ShareViolation(Error::FromErrno(EACCES, "x")));
  EXPECT_FALSE(ShareViolation(Error::New("device or resource busy")));  // text alone does not count
  for (int code : {5, 32, 33}) EXPECT_TRUE(IsWindowsShareViolationCode(code)) << code;
  for (int code : {0, 2, 3, 31, 34, 183}) EXPECT_FALSE(IsWindowsShareViolationCode(code)) << code;
  EXPECT_TRUE(IsPosixShareViolationCode(EBUSY));
  EXPECT_TRUE(IsPosixShareViolationCode(ETXTBSY));
  EXPECT_FALSE(IsPosixShareViolationCode(EACCES));
}

TEST(Replace, RealRenameKeepsSourceOnFailure) {
  ScratchFolder dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "src", "new").ok());
  ASSERT_TRUE(WriteFileAtomic(dir / "dst", "old").ok());
  EXPECT_TRUE(Replace(dir / "src", dir / "dst").ok());
  EXPECT_EQ(ReadFile(dir / "dst").value(), "new");
  EXPECT_FALSE(fs::exists(dir / "src"));

  ASSERT_TRUE(WriteFileAtomic(dir / "src", "again").ok());
  // Replace does not create the target's folder, so the rename fails and the source must still be
  // there with its contents.
  Error err = Replace(dir / "src", dir / "missing/dst");
  EXPECT_EQ(err.message(), "rename " + (dir / "src") + " " + (dir / "missing/dst") +
                               ": no such file or directory");
  EXPECT_EQ(ReadFile(dir / "src").value(), "again");

  err = Replace(dir / "nope", dir / "dst");
  EXPECT_EQ(err.sys_errno(), ENOENT);
  EXPECT_EQ(ReadFile(dir / "dst").value(), "new");
}

TEST(WriteFileAtomic, WritesExactModeWhateverTheUmask) {
  ScratchFolder dir;
  // The two masks pull in opposite directions: 077 would cut 0644 down to 0600, and 0 would let a
  // too generous creation mode through. The old mask is restored before the asserts, since it
  // belongs to the whole process and would affect later tests.
  mode_t old_mask = ::umask(077);
  Error e1 = WriteFileAtomic(dir / "wide", "x", 0644);
  ::umask(0);
  Error e2 = WriteFileAtomic(dir / "narrow", "y");
  ::umask(old_mask);
  ASSERT_TRUE(e1.ok()) << e1.message();
  ASSERT_TRUE(e2.ok()) << e2.message();
  struct stat st;
  ASSERT_EQ(::stat((dir / "wide").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir / "narrow").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(dir / "narrow").value(), "y");
  // Only the targets remain: no temporary files are left behind.
  auto names = Entries(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"narrow", "wide"}));
}

TEST(WriteFileAtomic, CreatesMissingParentsPrivately) {
  ScratchFolder dir;
  // With no umask to narrow anything, the 0700 found below must come from the writer itself.
  mode_t old_mask = ::umask(0);
  Error err = WriteFileAtomic(dir / "a/b/state.json", "{}\n");
  ::umask(old_mask);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(dir / "a/b/state.json").value(), "{}\n");
  for (const char* sub : {"a", "a/b"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
}

TEST(WriteFileAtomic, FailedRenameRemovesTempAndKeepsTarget) {
  ScratchFolder dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "t", "old").ok());
  ReplaceSteps failing;
  // EXDEV is not a sharing violation, so it comes back without retries. The temporary file has
  // been written by then, and the writer must remove it.
  failing.rename = [](const std::string&, const std::string&) { return Error::FromErrno(EXDEV, "rename x y"); };
  failing.sleep = [](milliseconds) {};
  Error err = WriteFileAtomic(dir / "t", "new", 0600, Flush::kDurable, failing);
  EXPECT_EQ(err.sys_errno(), EXDEV);
  EXPECT_EQ(ReadFile(dir / "t").value(), "old");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"t"});
}

// Tests compare the child's text with this to skip instead of failing.
constexpr char kUnreachable[] = "(folder out of the ordinary user's reach)";

// Runs `fn` in a child process as an ordinary user (when the test runs as
// root) and hands back the text it wrote; kUnreachable when that user
// cannot reach `dir` (a temporary folder inside a private home).
template <class Fn>
std::string RunUnprivileged(const std::string& dir, Fn fn) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Exit code 3 then fails the status check in the parent.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string text = ::access(dir.c_str(), X_OK) == 0 ? fn() : std::string(kUnreachable);
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent has closed its write end, so read returns 0 once the child exits. Reading comes
  // before waitpid because a child with a long text would block on a full pipe and never end.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return text;
}

TEST(WriteFileAtomic, UnwritableFolderFailsWithoutTouchingTarget) {
  ScratchFolder dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "ro/t", "old").ok());
  // mkdtemp makes the folder 0700, which would stop the ordinary user from reaching "ro" at all.
  // The target stays readable, so only the missing write permission on "ro" can make the write
  // fail.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((dir / "ro/t").c_str(), 0644), 0);
  std::string msg = RunUnprivileged(dir / "ro", [&] { return WriteFileAtomic(dir / "ro/t", "new").message(); });
  ::chmod((dir / "ro").c_str(), 0700);
  if (msg == kUnreachable) GTEST_SKIP() << msg;
  // rfind with position 0 tests for a prefix. The failing step is the opening of the temporary
  // file, which lives in the target's own folder, so the target is never touched.
  EXPECT_EQ(msg.rfind("open " + (dir / "ro/.t.tmp-"), 0), 0u) << msg;
  EXPECT_NE(msg.find(": permission denied"), std::string::npos) << msg;
  EXPECT_EQ(ReadFile(dir / "ro/t").value(), "old");
  EXPECT_EQ(Entries(dir / "ro"), std::vector<std::string>{"t"});
}

TEST(WriteFileAtomic, UnreadableFolderStillSucceeds) {
  // The folder cannot be opened for its flush after the rename; the write
  // has succeeded by then and must say so.
  ScratchFolder dir;
  ASSERT_TRUE(MkdirAll(dir / "wx").ok());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Write and search permission are enough to create and rename entries, but opening the folder
  // itself for reading is refused, even to its owner.
  ASSERT_EQ(::chmod((dir / "wx").c_str(), 0333), 0);
  std::string msg = RunUnprivileged(dir / "wx", [&] {
    Error err = WriteFileAtomic(dir / "wx/t", "data", 0644);
    return err.ok() ? std::string("ok") : err.message();
  });
  ::chmod((dir / "wx").c_str(), 0700);
  if (msg == kUnreachable) GTEST_SKIP() << msg;
  EXPECT_EQ(msg, "ok");
  EXPECT_EQ(ReadFile(dir / "wx/t").value(), "data");
}

TEST(WriteFileAtomic, WriterKilledMidwayLeavesOldTarget) {
  ScratchFolder dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "t", "old contents").ok());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // 8 MiB, so a temporary file that was cut short would show in the size check below.
  const std::string big(8 << 20, 'n');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child writes the whole temporary file, tells the parent, and
    // hangs where the rename would happen until it is killed.
    ::close(ready[0]);
    ReplaceSteps hang;
    hang.rename = [&](const std::string&, const std::string&) -> Error {
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    };
    (void)WriteFileAtomic(dir / "t", big, 0600, Flush::kDurable, hang);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child reaches the rename. Had the child died earlier, its end of the pipe
  // would close and read would return 0, failing here instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // SIGKILL cannot be caught, so the child gets no chance to clean up; the temporary file is
  // expected to stay.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ReadFile(dir / "t").value(), "old contents");
  // The orphaned temporary file is the full new content under another name.
  bool saw_temp = false;
  for (const auto& name : Entries(dir.path())) {
    if (name == "t") continue;
    EXPECT_EQ(name.rfind(".t.tmp-", 0), 0u) << name;
    EXPECT_EQ(fs::file_size(dir / name), big.size());
    saw_temp = true;
  }
  EXPECT_TRUE(saw_temp);
}

TEST(MkdirAll, ExistingAndConflictingPaths) {
  ScratchFolder dir;
  EXPECT_TRUE(MkdirAll(dir.path()).ok());
  // Two levels are missing and the path ends in a separator, which must not count as a further,
  // nameless folder.
  EXPECT_TRUE(MkdirAll(dir / "x/y/").ok());
  EXPECT_TRUE(fs::is_directory(dir / "x/y"));
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "").ok());
  Error err = MkdirAll(dir / "f");
  EXPECT_EQ(err.message(), "mkdir " + (dir / "f") + ": not a directory");
  // The path "f/sub" cannot be looked up, so MkdirAll turns to its parent first, and the error
  // found for "f" is passed on.
  err = MkdirAll(dir / "f/sub");
  EXPECT_EQ(err.sys_errno(), ENOTDIR);
}

TEST(ReadFile, ErrorsNameTheOperationAndPath) {
  ScratchFolder dir;
  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope") + ": no such file or directory");
  // Opening a folder read-only succeeds on POSIX; the first read is what fails, so the message
  // says "read" where the missing file said "open".
  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": is a directory");
  // The length is given because the second byte is zero: without it the string would end after
  // "a". The test shows that contents pass through as raw bytes.
  std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(WriteFileAtomic(dir / "bin", bytes).ok());
  EXPECT_EQ(ReadFile(dir / "bin").value(), bytes);
}

}  // namespace
}  // namespace platform
