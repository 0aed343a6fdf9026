/*
 * Runs DoRead, DoWrite and DoEdit on real files and compares three results: the reply, what is
 * left on disk, and the journal. Fixture members such as ws_, run_temp_ and in_place_writes_
 * describe the server to come, so tests set them before Granted or Server builds it. The first
 * half covers the round trip and the refusals by path, credential, own state, .git and link. The
 * rest covers how content is stored, once by replacement and once through InPlaceWritesTest in
 * place, along with read limits and system paths. Disk failures are provoked in a limited copy of
 * the process, and the parent then inspects the files.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>

#include "platform/file.h"
#include "platform/process_copy.h"
#include "toolchannel/toolchannel_test_util.h"
#include "vocab/blob_records.h"

namespace toolchannel {
namespace {

// Gives the tests a suite name of their own; the setup and the helpers come from
// testing::ToolServerTest.
class FileToolsTest : public testing::ToolServerTest {};

// A failed lookup is recorded as a test failure and yields a default FileInfo, so the calling test
// runs on instead of reading an empty result.
platform::FileInfo Stat(const std::string& path) {
  auto info = platform::StatPath(path);
  EXPECT_TRUE(info.ok()) << path;
  return info.ok() ? *info : platform::FileInfo{};
}

// Runs `body` in a copy of this process whose files cannot grow past 4 KiB
// (writes past it fail as on a full disk): what the body returned; an
// error of kind "unsupported" where the system makes no such copy.
base::Result<bool> UnderAFileSizeLimit(const std::function<bool()>& body) {
  platform::CopyOptions limited;
  // Small enough that a write of 1 MiB fails partway, yet roomy enough for a short journal entry
  // written by the same copy.
  limited.file_size_limit = 4096;
  auto run = platform::RunInCopy(
      [&](std::string& report) {
        // The body's answer has to travel as text, since memory changed in the copy does not reach
        // this process. Files written there do stay on the shared disk, which is why tests can
        // inspect them afterwards.
        report = body() ? "yes" : "no";
        return true;
      },
      limited);
  if (!run.ok()) return run.error();
  auto said = run->Text();
  if (!said.ok()) return said.error();
  return *said == "yes";
}

// Writes with a relative path and edits with an absolute one; both must reach the same file.
TEST_F(FileToolsTest, ReadWriteEditRoundTripWithJournal) {
  auto s = Granted("read,write");
  ToolResult w = s->DoWrite("src/a.txt", "a\nb\nc\n");
  EXPECT_FALSE(w.is_error) << w.text;
  // Six bytes: three letters and three newlines. The reply names the full cleaned path although
  // the argument was relative.
  EXPECT_EQ(w.text, "已写入 " + ws_ + "/src/a.txt（6 字节）");
  EXPECT_EQ(s->DoRead("src/a.txt", 0, 0).text, "a\nb\nc\n");
  ToolResult e = s->DoEdit(ws_ + "/src/a.txt", "b", "B");
  EXPECT_EQ(e.text, "已编辑 " + ws_ + "/src/a.txt");
  EXPECT_EQ(testing::ReadText(ws_ + "/src/a.txt"), "a\nB\nc\n");

  auto j = Journal();
  ASSERT_EQ(j.size(), 2u);  // reads are not journaled
  EXPECT_EQ(j[0].tool, "write");
  EXPECT_EQ(j[0].path, "src/a.txt");
  // No "before" image, because the file and its folder src did not exist when the write began.
  EXPECT_FALSE(j[0].before.has_value());
  ASSERT_TRUE(j[0].after.has_value());
  EXPECT_EQ(j[0].after->size, 6);
  EXPECT_EQ(j[0].after->sha256, vocab::ContentHash("a\nb\nc\n"));
  // The old side has zero lines, as for any file diffed against nothing.
  EXPECT_EQ(j[0].hunk, "@@ -1,0 +1,3 @@\n+a\n+b\n+c\n");
  EXPECT_TRUE(j[0].ok);
  EXPECT_EQ(j[1].tool, "edit");
  EXPECT_EQ(j[1].hunk, "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  // The edit's "before" equals the write's "after", so the two entries chain up.
  EXPECT_EQ(j[1].before->sha256, vocab::ContentHash("a\nb\nc\n"));
  // An exit code is set by DenyPath alone; a write or edit that was carried out has none.
  EXPECT_FALSE(j[1].exit_code.has_value());
}

// Fixes what an edit does with repeated, empty and missing text, and what the two failures leave
// in the journal.
TEST_F(FileToolsTest, EditRules) {
  auto s = Granted("read,write");
  testing::WriteText(ws_ + "/f", "x-x-x");
  EXPECT_FALSE(s->DoEdit("f", "x", "y").is_error);
  EXPECT_EQ(testing::ReadText(ws_ + "/f"), "y-x-x");  // first occurrence only
  EXPECT_FALSE(s->DoEdit("f", "", "<").is_error);
  EXPECT_EQ(testing::ReadText(ws_ + "/f"), "<y-x-x");  // empty old: inserted at the start
  ToolResult miss = s->DoEdit("f", "  zzz  ", "q");
  EXPECT_TRUE(miss.is_error);
  // The reply keeps the blanks around "zzz" as they were given, whereas the journal entry checked
  // below has them trimmed.
  EXPECT_EQ(miss.text, "没找到要替换的内容：  zzz  ");
  ToolResult gone = s->DoEdit("nope", "a", "b");
  EXPECT_TRUE(gone.is_error);
  EXPECT_NE(gone.text.find("no such file"), std::string::npos);
  auto j = Journal();
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[2].err, "没找到要替换的内容：zzz");
  EXPECT_FALSE(j[2].ok);
  // The text was missing but the file was read, so there is a "before" image. The next entry is
  // for a file that does not exist and has neither image.
  EXPECT_TRUE(j[2].before.has_value());
  EXPECT_FALSE(j[3].before.has_value());
  EXPECT_FALSE(j[3].after.has_value());
}

// Each refusal must give the right opening text, verdict and scope flag, and leave the argument
// unaltered in the journal.
TEST_F(FileToolsTest, RefusalsAreJournaledWithTheArgumentAsGiven) {
  auto s = Granted("read");
  std::filesystem::create_directories(home_ + "/proj/sibling");
  testing::WriteText(home_ + "/proj/sibling/secret", "s");
  // `scope` and `verdict` go together: a path out of bounds or with a NUL is never_granted, while
  // a missing tier and an empty path are both recorded as need_grant.
  struct Case {
    std::string tool, path, why_start, verdict;
    bool scope;
  } cases[] = {
      {"read", "../sibling/secret", "越界：" + home_ + "/proj/sibling/secret 不在工作区 " + ws_ + " 内",
       "never_granted", true},
      {"write", "ok.txt", "未授权「写入文件」这一档", "need_grant", false},
      {"read", "", "缺少 path", "need_grant", false},
      {"read", std::string("a\0b", 3), "路径里有 NUL 字节", "never_granted", true},
  };
  for (const auto& c : cases) {
    ToolResult r = c.tool == "read" ? s->DoRead(c.path, 0, 0) : s->DoWrite(c.path, "x");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text.rfind(c.why_start, 0), 0u) << r.text;
  }
  auto j = Journal();
  ASSERT_EQ(j.size(), 4u);
  // Entry i belongs to case i, because every call in the loop above is refused and adds exactly
  // one entry.
  for (std::size_t i = 0; i < j.size(); ++i) {
    // For the argument with a NUL the entry is compared with itself, which leaves its spelling in
    // the journal open.
    EXPECT_EQ(j[i].path, cases[i].path.find('\0') == std::string::npos ? cases[i].path : j[i].path);
    EXPECT_EQ(j[i].exit_code, 77);
    EXPECT_TRUE(j[i].denied);
    EXPECT_EQ(j[i].verdict, cases[i].verdict) << i;
    EXPECT_EQ(j[i].scope_violation, cases[i].scope) << i;
    // Tool and tier share a name for read and write, so one field serves both checks. An edit
    // would not fit this table: it is journaled under the write tier.
    EXPECT_EQ(j[i].tier, cases[i].tool);
  }
  // The refused write must not have created the file.
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/ok.txt"));
}

// With an empty gate path nothing is granted, even though the server asks for read and write. The
// file "x" need not exist: the refusal comes before it is opened.
TEST_F(FileToolsTest, NoGateAddsTheReason) {
  auto s = Server("read,write", "");
  ToolResult r = s->DoRead("x", 0, 0);
  EXPECT_EQ(r.text.rfind("未授权「读取」这一档 —— 这一趟没有装起 CLI 权限闸", 0), 0u) << r.text;
}

TEST_F(FileToolsTest, CredentialRootsInsideTheWorkspaceStayClosed) {
  // The workspace is the home folder itself.
  ws_ = home_;
  testing::WriteText(home_ + "/.ssh/id_rsa", "KEY");
  testing::WriteText(home_ + "/notes.txt", "fine");
  auto s = Granted("read,write");
  // An ordinary file in the same folder stays readable, so the refusals below come from the
  // credential check and not from the workspace.
  EXPECT_EQ(s->DoRead("notes.txt", 0, 0).text, "fine");
  // Relative, absolute and with a detour through "x/..": each spelling must come down to the same
  // path before it is judged.
  for (std::string p : {std::string(".ssh/id_rsa"), home_ + "/.ssh/id_rsa", std::string("./x/../.ssh/id_rsa")}) {
    ToolResult r = s->DoRead(p, 0, 0);
    EXPECT_TRUE(r.is_error) << p;
    EXPECT_EQ(r.text.rfind("凭据拒绝：", 0), 0u) << r.text;
  }
  EXPECT_TRUE(s->DoWrite(".ssh/authorized_keys", "evil").is_error);
  // Checks the disk as well, since an error reply alone would not show that nothing was created.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.ssh/authorized_keys"));
  // The agent's own identity store under a moved configuration root.
  ws_ = tmp_;
  // A second server is needed, as ws_ now names a wider workspace that holds the configuration
  // folders too.
  auto wide = Granted("read,write");
  testing::WriteText(cfg_ + "-protected/config.json", "{\"token\":\"t\"}");
  EXPECT_TRUE(wide->DoRead(cfg_ + "-protected/config.json", 0, 0).is_error);
  EXPECT_TRUE(wide->DoWrite("cfg/config.json", "{}").is_error);
}

// The workspace holds the agent's configuration and gate roots (the home
// folder, boundary off): the run's gate.json, the Runtime registry,
// kept-service records and the journals are the agent's alone to write.
TEST_F(FileToolsTest, TheAgentsOwnStateIsNotWritable) {
  ws_ = tmp_;
  auto s = Granted("read,write");
  testing::WriteText(cfg_ + "/runtimes.json", "[]");
  const std::string gate = testing::ReadText(gate_dir_ + "/gate.json");
  // Mixes absolute and relative spellings, existing files and ones still to be created. The last
  // path lies in a gate folder that does not exist yet, which must be refused as well.
  const std::vector<std::string> paths = {gate_dir_ + "/gate.json", "cfg-gate/t-test/requests.jsonl",
                                          "cfg/runtimes.json",       "cfg/kept-services/x.json",
                                          journal_,                  "cfg-protected/config.json",
                                          "cfg-gate/t-new/x"};
  for (const std::string& p : paths) {
    ToolResult w = s->DoWrite(p, "{\"granted\":{\"exec\":true,\"danger\":true}}");
    EXPECT_TRUE(w.is_error) << p;
    // Either refusal will do: the credential check runs first and may claim a path before the
    // own-state check sees it.
    EXPECT_TRUE(w.text.rfind("不能写执行体自己的状态", 0) == 0 || w.text.rfind("凭据拒绝：", 0) == 0)
        << p << ": " << w.text;
    // "[]" really occurs in runtimes.json, so for that path the edit would succeed if the gate let
    // it through.
    EXPECT_TRUE(s->DoEdit(p, "[]", "[1]").is_error) << p;
  }
  EXPECT_EQ(testing::ReadText(gate_dir_ + "/gate.json"), gate);
  EXPECT_EQ(testing::ReadText(cfg_ + "/runtimes.json"), "[]");
  EXPECT_FALSE(std::filesystem::exists(cfg_ + "/kept-services/x.json"));
  EXPECT_EQ(s->DoRead("cfg/runtimes.json", 0, 0).text, "[]");  // reading stays allowed
  // The rest of the same workspace remains writable; the refusals concern the agent's folders, not
  // the whole tree.
  EXPECT_FALSE(s->DoWrite("notes.txt", "fine").is_error);
}

// Credential stores of developer tools, by class, stay closed to the read
// tool even inside a workspace that is the home folder.
TEST_F(FileToolsTest, DeveloperToolCredentialsAreNotReadable) {
  ws_ = home_;
  auto s = Granted("read,write");
  for (const char* rel : {".config/gh/hosts.yml", ".docker/config.json", ".docker/contexts/tls/x/docker/key.pem",
                          ".config/Code/User/globalStorage/state.vscdb", ".local/share/containers/storage/volumes/v/_data/s",
                          ".kube/config", ".minikube/profiles/m/client.key", ".config/doctl/config.yaml",
                          ".config/gcloud/credentials.db", ".npmrc", ".config/pip/pip.conf", ".cargo/credentials.toml",
                          "proj/app/.env"}) {
    // The file is created first, so that the error below means a refusal and not a missing file.
    testing::WriteText(home_ + "/" + rel, "SECRET");
    ToolResult r = s->DoRead(rel, 0, 0);
    EXPECT_TRUE(r.is_error) << rel;
    // The reply's text must not carry the content either, error or not.
    EXPECT_EQ(r.text.find("SECRET"), std::string::npos) << rel;
  }
}

TEST_F(FileToolsTest, GitInternalsAreNotWritable) {
  auto s = Granted("read,write");
  testing::WriteText(ws_ + "/.git/config", "[core]\n");
  // The link's cleaned path "g/hooks/..." has no .git element, so this case is caught by the
  // resolved path alone.
  std::filesystem::create_symlink(".git", ws_ + "/g");
  // Covers a new file, an existing one, a nested repository folder that does not exist, and the
  // way through the link.
  for (const char* p : {".git/hooks/pre-commit", ".git/config", "sub/.git/info/attributes", "g/hooks/post-checkout"}) {
    ToolResult r = s->DoWrite(p, "#!/bin/sh\nevil\n");
    EXPECT_TRUE(r.is_error) << p;
    EXPECT_NE(r.text.find(".git"), std::string::npos);
  }
  // The text to replace is present, so nothing but the path gate can make this edit fail.
  EXPECT_TRUE(s->DoEdit(".git/config", "[core]", "[x]").is_error);
  EXPECT_EQ(testing::ReadText(ws_ + "/.git/config"), "[core]\n");
  EXPECT_EQ(s->DoRead(".git/config", 0, 0).text, "[core]\n");  // reading stays allowed
  // Shares a prefix with .git but is another element, so it must stay writable.
  EXPECT_FALSE(s->DoWrite(".gitignore", "build/\n").is_error);
}

// Sets links that leave the workspace against one that stays inside it.
TEST_F(FileToolsTest, LinksOutOfTheScopeAreRefused) {
  auto s = Granted("read,write");
  testing::WriteText(tmp_ + "/outside/f", "outside");
  // One link names a folder and the other a file: the first tests paths that go on beyond a link,
  // the second a path that ends in one.
  std::filesystem::create_symlink(tmp_ + "/outside", ws_ + "/out");
  std::filesystem::create_symlink(tmp_ + "/outside/f", ws_ + "/f-link");
  EXPECT_TRUE(s->DoRead("out/f", 0, 0).is_error);
  EXPECT_TRUE(s->DoWrite("out/new", "x").is_error);
  EXPECT_TRUE(s->DoWrite("f-link", "x").is_error);
  EXPECT_EQ(testing::ReadText(tmp_ + "/outside/f"), "outside");
  EXPECT_FALSE(std::filesystem::exists(tmp_ + "/outside/new"));
  // A link that stays inside is written through, and stays a link.
  testing::WriteText(ws_ + "/real.txt", "old");
  std::filesystem::create_symlink("real.txt", ws_ + "/alias.txt");
  EXPECT_FALSE(s->DoWrite("alias.txt", "new").is_error);
  // Both halves matter: the link is still a link, and its target has the new content. Replacing
  // the path as given would have turned alias.txt into a plain file.
  EXPECT_TRUE(std::filesystem::is_symlink(ws_ + "/alias.txt"));
  EXPECT_EQ(testing::ReadText(ws_ + "/real.txt"), "new");
}

TEST_F(FileToolsTest, WritesReplaceTheFileWholeAndKeepItsMode) {
  auto s = Granted("read,write");
  // A hard link to a file outside the workspace: replacing must leave the
  // outside file as it was.
  testing::WriteText(tmp_ + "/outside.txt", "precious", 0600);
  // HardLink returns an error value, so false means the link was made. Both names now share one
  // inode.
  ASSERT_FALSE(platform::HardLink(tmp_ + "/outside.txt", ws_ + "/linked.txt"));
  EXPECT_FALSE(s->DoWrite("linked.txt", "replaced").is_error);
  // The replacement gave linked.txt an inode of its own, so the outside name still refers to the
  // old content.
  EXPECT_EQ(testing::ReadText(tmp_ + "/outside.txt"), "precious");
  EXPECT_EQ(testing::ReadText(ws_ + "/linked.txt"), "replaced");
  // The mode is carried over from the replaced file; 0644 would have opened a private file to
  // other users.
  EXPECT_EQ(Stat(ws_ + "/linked.txt").mode, 0600u);
  testing::WriteText(ws_ + "/run.sh", "echo 1\n", 0755);
  EXPECT_FALSE(s->DoEdit("run.sh", "1", "2").is_error);
  EXPECT_EQ(Stat(ws_ + "/run.sh").mode, 0755u);
  // Neither "deep" nor "deep/new" exists, so this also covers the creation of several parent
  // folders in one call.
  EXPECT_FALSE(s->DoWrite("deep/new/file", "n").is_error);
  EXPECT_EQ(Stat(ws_ + "/deep/new/file").mode, 0644u);
  // Same content: ok, equal images, no hunk.
  EXPECT_FALSE(s->DoWrite("run.sh", "echo 2\n").is_error);
  auto last = Journal().back();
  EXPECT_TRUE(last.ok);
  // The edit above had already turned the script into "echo 2\n", so this write changes nothing
  // and the two images are equal.
  EXPECT_EQ(last.before, last.after);
  EXPECT_EQ(last.hunk, "");
  // A parent that is a file: fails before anything is journaled.
  size_t lines = Journal().size();
  // run.sh is a file and cannot become a folder, so the call ends while making the parent, ahead
  // of JournalWrite.
  EXPECT_TRUE(s->DoWrite("run.sh/x", "y").is_error);
  EXPECT_EQ(Journal().size(), lines);
}

TEST_F(FileToolsTest, AFileChangedDuringAnEditIsLeftAsTheOtherWriterLeftIt) {
  // The callback runs between the computation of the new text and the second look at the file,
  // where it plays the other writer by appending a line.
  auto s = Server("write", WriteGate({{"write", true}}), {}, [](const std::string& path) {
    std::ofstream(path, std::ios::app) << "appended meanwhile\n";
  });
  testing::WriteText(ws_ + "/f.txt", "one\n");
  ToolResult r = s->DoEdit("f.txt", "one", "two");
  EXPECT_TRUE(r.is_error);
  EXPECT_NE(r.text.find("在编辑期间被别的程序改动了"), std::string::npos) << r.text;
  // Holds the original line and the appended one, and no "two": the edit was dropped whole, not
  // merged.
  EXPECT_EQ(testing::ReadText(ws_ + "/f.txt"), "one\nappended meanwhile\n");
  EXPECT_FALSE(Journal().back().ok);
}

TEST_F(FileToolsTest, AFullDiskLeavesTheOldFileAndNoTemporaryFile) {
  auto s = Granted("write");
  testing::WriteText(ws_ + "/keep.txt", "original\n");
  // A file-size limit makes every write past it fail the way a full disk does.
  auto failed = UnderAFileSizeLimit([&] { return s->DoWrite("keep.txt", std::string(1 << 20, 'x')).is_error; });
  if (!failed.ok() && failed.error().Is("unsupported")) GTEST_SKIP() << failed.error().message();
  ASSERT_TRUE(failed.ok()) << failed.error().message();
  EXPECT_TRUE(*failed) << "the write was not reported as failed";
  EXPECT_EQ(testing::ReadText(ws_ + "/keep.txt"), "original\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(ws_)) names.push_back(e.path().filename().string());
  // Just the original file may remain; a leftover temporary file would show up as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
  // This entry was written by the copy of the process and is read back here from the shared
  // journal file.
  auto last = Journal().back();
  EXPECT_FALSE(last.ok);
  EXPECT_FALSE(last.err.empty());
}

// A server started with --in-place-writes and a temporary folder of the
// run's own, named in the gate's context. Its own TMPDIR names another
// folder: the Runtime sets that one.
class InPlaceWritesTest : public FileToolsTest {
 protected:
  void SetUp() override {
    // Must come first: the lines below build on tmp_, which the base fixture sets up.
    FileToolsTest::SetUp();
    keep_ = tmp_ + "/run-tmp";
    std::filesystem::create_directories(keep_);
    std::filesystem::create_directories(tmp_ + "/forged-tmp");
    in_place_writes_ = true;
    // The two folders differ on purpose, so a test can tell which of them the server took.
    run_temp_ = keep_;
    tmpdir_ = tmp_ + "/forged-tmp";
  }
  // Sorted because a directory iterator promises no order, while the tests compare whole lists.
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The folder handed to the server as the run's temporary folder; tests expect it to be empty
  // again after each write.
  std::string keep_;
};

TEST_F(InPlaceWritesTest, FilesAreRewrittenThroughTheirOwnInodeAndNothingIsLeftBeside) {
  auto s = Granted("read,write");
  EXPECT_EQ(s->keep_dir(), keep_) << "the gate's folder, not the TMPDIR the Runtime set";
  // Longer than what is written next, so leftover bytes of the old content would show if the file
  // were not cut to its new length.
  testing::WriteText(ws_ + "/run.sh", "echo 1\nlong tail\n", 0755);
  // Taken before the writes: the inode compared further down shows that the file was rewritten and
  // not replaced.
  const platform::FileInfo was = Stat(ws_ + "/run.sh");
  EXPECT_FALSE(s->DoWrite("run.sh", "echo 2\n").is_error);
  EXPECT_EQ(testing::ReadText(ws_ + "/run.sh"), "echo 2\n");  // the shorter content is not padded
  ToolResult e = s->DoEdit("run.sh", "2", "3");
  EXPECT_FALSE(e.is_error) << e.text;
  EXPECT_EQ(testing::ReadText(ws_ + "/run.sh"), "echo 3\n");
  const platform::FileInfo now = Stat(ws_ + "/run.sh");
  EXPECT_EQ(now.inode, was.inode);
  EXPECT_EQ(now.mode, 0755u);

  EXPECT_FALSE(s->DoWrite("deep/new.txt", "n").is_error);
  EXPECT_EQ(testing::ReadText(ws_ + "/deep/new.txt"), "n");
  // A new file has no mode to keep and gets 0644, just as when files are replaced.
  EXPECT_EQ(Stat(ws_ + "/deep/new.txt").mode, 0644u);

  EXPECT_EQ(Names(ws_), (std::vector<std::string>{"deep", "run.sh"}));
  EXPECT_EQ(Names(ws_ + "/deep"), std::vector<std::string>{"new.txt"});
  // Whatever was kept there during the writes has been removed again.
  EXPECT_TRUE(Names(keep_).empty());
  auto j = Journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_TRUE(j[0].ok && j[1].ok && j[2].ok);
  // The edit sees "echo 2" as the old line, so the diff starts from the previous write and not
  // from the first content.
  EXPECT_EQ(j[1].hunk, "@@ -1,1 +1,1 @@\n-echo 2\n+echo 3\n");
}

TEST_F(InPlaceWritesTest, WritesThatCannotKeepTheOldContentSafeChangeNothing) {
  testing::WriteText(tmp_ + "/outside.txt", "precious");
  // Gives the inode a second name outside the workspace, where the rewrite would show as well.
  ASSERT_FALSE(platform::HardLink(tmp_ + "/outside.txt", ws_ + "/linked.txt"));
  testing::WriteText(ws_ + "/plain.txt", "old");
  {
    auto s = Granted("write");
    // Another name of the same inode would change with it.
    ToolResult r = s->DoWrite("linked.txt", "replaced");
    EXPECT_TRUE(r.is_error);
    // The reply must name the hard link as the cause, so that the refusal is not taken for a disk
    // error.
    EXPECT_NE(r.text.find("硬链接"), std::string::npos) << r.text;
    EXPECT_EQ(testing::ReadText(tmp_ + "/outside.txt"), "precious");
  }
  {
    // Changed ahead of Granted, so that the new server gets a folder that does not exist and has
    // nowhere to put a copy of the old content.
    run_temp_ = tmp_ + "/no-such-folder";
    auto s = Granted("write");
    ToolResult r = s->DoEdit("plain.txt", "old", "new");
    EXPECT_TRUE(r.is_error);
    // The message has to say that the file was not touched, and the next check confirms it on
    // disk.
    EXPECT_NE(r.text.find("plain.txt 没动"), std::string::npos) << r.text;
    EXPECT_EQ(testing::ReadText(ws_ + "/plain.txt"), "old");
    // A new file needs no copy.
    EXPECT_FALSE(s->DoWrite("fresh.txt", "f").is_error);
  }
  EXPECT_EQ(Names(ws_), (std::vector<std::string>{"fresh.txt", "linked.txt", "plain.txt"}));
  EXPECT_TRUE(Names(keep_).empty());
  auto j = Journal();
  // One entry per attempt, in order: the hard link and the missing folder as failures, the new
  // file as a success.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_FALSE(j[0].ok);
  EXPECT_FALSE(j[1].ok);
  EXPECT_TRUE(j[2].ok);
}

TEST_F(InPlaceWritesTest, AWriteThatFailsHalfwayPutsTheOldContentBack) {
  auto s = Granted("write");
  testing::WriteText(ws_ + "/keep.txt", "original\n", 0640);
  const platform::FileInfo was = Stat(ws_ + "/keep.txt");
  // A file-size limit makes the write fail after the file was truncated and
  // partly rewritten, the way a full disk does.
  auto restored = UnderAFileSizeLimit([&] {
    ToolResult r = s->DoWrite("keep.txt", std::string(1 << 20, 'x'));
    // Asks for both the error and the notice that the old content was restored; a failure without
    // that notice makes the test fail.
    return r.is_error && r.text.find("原内容已恢复") != std::string::npos;
  });
  if (!restored.ok() && restored.error().Is("unsupported")) GTEST_SKIP() << restored.error().message();
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_TRUE(*restored) << "the failure or the restore was not reported";
  EXPECT_EQ(testing::ReadText(ws_ + "/keep.txt"), "original\n");
  const platform::FileInfo now = Stat(ws_ + "/keep.txt");
  // The same inode shows that the content was put back into the original file rather than brought
  // back as a new one.
  EXPECT_EQ(now.inode, was.inode);
  EXPECT_EQ(now.mode, 0640u);
  EXPECT_EQ(Names(ws_), std::vector<std::string>{"keep.txt"});
  // The copy used for restoring must be gone once it has served.
  EXPECT_TRUE(Names(keep_).empty());
  EXPECT_FALSE(Journal().back().ok);
}

TEST_F(FileToolsTest, ReadsAreBounded) {
  ServerLimits limits;
  // The file below has 16 bytes, so a limit of 10 rules out reading it whole but allows it in two
  // parts.
  limits.max_read = 10;
  auto s = Granted("read", limits);
  testing::WriteText(ws_ + "/big", "0123456789abcdef");
  ToolResult whole = s->DoRead("big", 0, 0);
  EXPECT_TRUE(whole.is_error);
  EXPECT_NE(whole.text.find("用 offset 和 length 分段读"), std::string::npos);
  // A length of 0 is measured from the offset: 16 - 10 leaves 6 bytes, which is within the limit.
  EXPECT_EQ(s->DoRead("big", 10, 0).text, "abcdef");
  EXPECT_EQ(s->DoRead("big", 2, 3).text, "234");
  // Past the end of the file: an empty reply and no error.
  EXPECT_EQ(s->DoRead("big", 100, 5).text, "");
  // 11 exceeds the limit of 10, so the request is refused as such; shortening it silently would
  // hide missing bytes from the caller.
  EXPECT_TRUE(s->DoRead("big", 0, 11).is_error);
  EXPECT_TRUE(s->DoRead("big", -1, 0).is_error);
  // Opening a pipe for reading normally waits for a writer, and none exists here, so a plain open
  // would hang the test.
  ASSERT_FALSE(platform::MakeFifo(ws_ + "/fifo"));
  ToolResult fifo = s->DoRead("fifo", 0, 0);  // must not block
  EXPECT_TRUE(fifo.is_error);
  EXPECT_NE(fifo.text.find("不是普通文件"), std::string::npos);
}

// A path outside the workspace takes two grants: sysops to let the path pass, and write for the
// tool itself.
TEST_F(FileToolsTest, SystemTreesNeedSysopsAndWrite) {
  enforce::GateContext c;
  c.task_id = "task-1";
  c.granted = {{"write", true}, {"sysops", true}};
  // Names a folder beside the home tree as a system path, so the test needs no real system folder.
  c.system_paths = {tmp_ + "/etc-nginx"};
  std::filesystem::create_directories(tmp_ + "/etc-nginx");
  ASSERT_TRUE(enforce::WriteGateContext(gate_dir_ + "/gate.json", c).ok());
  auto s = Server("write,sysops", gate_dir_ + "/gate.json");
  ToolResult w = s->DoWrite(tmp_ + "/etc-nginx/site.conf", "server {}\n");
  EXPECT_FALSE(w.is_error) << w.text;
  // Journal paths are relative to the workspace even outside it. It lies three levels below tmp_,
  // hence three ".." elements.
  EXPECT_EQ(Journal().back().path, "../../../etc-nginx/site.conf");
  // The gate file still grants both tiers, but this server is started with sysops alone. The path
  // passes, and the call fails at the check for the write tier.
  auto nowrite = Server("sysops", gate_dir_ + "/gate.json");
  EXPECT_TRUE(nowrite->DoWrite(tmp_ + "/etc-nginx/b.conf", "x").is_error);
}

}  // namespace
}  // namespace toolchannel
