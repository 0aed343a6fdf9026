/*
 * Builds small archives from lists of entries, unpacks them with the real extractors into a
 * temporary folder and looks at what landed on disk. A Fixture holds the archive path, the
 * extraction root and a sibling folder that must stay empty, and its Run writes the archive and
 * then unpacks it. The refusal tests check the error text as well as the state of the disk, so an
 * archive that fails for the wrong reason is noticed. The last two tests call the path and folder
 * helpers directly.
 */
#include "provision/extract.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file.h"
#include "provision/test_util.h"

namespace provision {
namespace {

namespace fs = std::filesystem;
using namespace provision::testing;

// The order of the members matters: archive, root and outside are initialised from tmp, so tmp
// must be declared first. The root exists and is empty before Run, as the extractors expect a
// fresh folder.
struct Fixture {
  TempDir tmp;
  std::string archive = tmp / "a";
  std::string root = tmp / "x";
  std::string outside = tmp / "outside";
  Fixture() {
    fs::create_directories(root);
    fs::create_directories(outside);
  }
  // The zip flag picks both the format written and the extractor called, so the two cannot
  // disagree. The archive path is the same on each call.
  base::Error Run(const std::vector<Entry>& es, bool zip, int64_t strip = 0, ExtractLimits lim = {}) {
    BuildArchive(archive, es, zip);
    return zip ? ExtractZip(archive, root, strip, lim) : ExtractTarGz(archive, root, strip, lim);
  }
  // Looks in two places: the sibling folder, and tmp/evil, which is where "../evil" lands when
  // joined to the root tmp/x.
  bool OutsideTouched() const { return !fs::is_empty(outside) || fs::exists(tmp / "evil"); }
};

TEST(Extract, GoodArchivesWithStripAndModes) {
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    Fixture f;
    // With strip 1, "go/bin/go" becomes "bin/go", while "go/" and "top" have nothing left and are
    // skipped without an error. "a..b" holds two dots inside a name, which is no ".." component,
    // so it must pass.
    ASSERT_FALSE(f.Run({Dir("go/"), Dir("go/bin/"), File("go/bin/go", "#!/bin/sh\n", 0755), File("go/README", "r", 0),
                        File("go/a..b", "ok"), File("top", "skipped: inside the stripped prefix")},
                       zip, 1));
    EXPECT_EQ(Slurp(f.root + "/bin/go"), "#!/bin/sh\n");
    auto st = platform::StatPath(f.root + "/bin/go");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->mode & 0777, 0755u);
    st = platform::StatPath(f.root + "/README");
    ASSERT_TRUE(st.ok());
    // The same entry with mode 0 ends differently by format: the tar file keeps the stored zero
    // and gets no permission bits at all.
    EXPECT_EQ(st->mode & 0777, zip ? 0644u : 0u) << "zip: no permission bits means 0644";
    EXPECT_EQ(Slurp(f.root + "/a..b"), "ok");
    EXPECT_FALSE(fs::exists(f.root + "/top"));
    EXPECT_FALSE(fs::exists(f.root + "/go"));
  }
}

TEST(Extract, LinksInsideAreKeptZipLinksBecomeFiles) {
  Fixture f;
  // A symbolic link keeps its target text, so "../lib/y" seen from bin/ still reaches lib/y after
  // stripping. A hard link names another entry of the archive, so "n/bin/node" has to lose its
  // first component just as entry names do.
  ASSERT_FALSE(f.Run({Dir("n/lib/"), File("n/lib/y", "y"), Link("n/bin/npm", "../lib/y"), File("n/bin/node", "x", 0755),
                      Hard("n/bin/node2", "n/bin/node")},
                     false, 1));
  EXPECT_EQ(fs::read_symlink(f.root + "/bin/npm"), "../lib/y");
  EXPECT_EQ(Slurp(f.root + "/bin/npm"), "y");
  EXPECT_EQ(Slurp(f.root + "/bin/node2"), "x") << "a hard link inside the archive is kept";

  Fixture z;
  // A link entry in a zip is written as a plain file holding the target text, so even a target
  // that climbs out does not stop the extraction.
  ASSERT_FALSE(z.Run({Link("l", "../../etc/passwd")}, true));
  EXPECT_FALSE(fs::is_symlink(z.root + "/l"));
  EXPECT_EQ(Slurp(z.root + "/l"), "../../etc/passwd");
}

// Every archive here must fail as a whole and write nothing outside.
TEST(Extract, HostileArchivesAreRefused) {
  // The text is a fragment the error message must contain; an empty one matches any message,
  // leaving open which entry is refused.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool zip;
    const char* text;
  };
  // Two cases need more than a check of the text. If d1 -> "." were followed, d1/d2 would become a
  // root-level link to the parent, and d2/x would land outside. For t, "a/b/s/.." reads as a/b,
  // but s leads to the root itself, so the real target is the root's parent.
  const std::vector<Case> cases = {
      {"dotdot", {File("../evil", "x")}, false, "越界路径"},
      {"inner dotdot", {File("a/../../evil", "x")}, false, "越界路径"},
      {"harmless dotdot still refused", {File("a/b/../c", "x")}, false, "越界路径"},
      {"absolute", {File("/tmp/evil-abs", "x")}, false, "越界路径"},
      {"drive letter", {File("C:\\evil", "x")}, false, "越界路径"},
      {"drive relative", {File("C:evil", "x")}, true, "越界路径"},
      {"unc", {File("\\\\server\\share\\x", "x")}, true, "越界路径"},
      {"zip dotdot", {File("../evil", "x")}, true, "越界路径"},
      {"link out", {Link("lib/x", "../../outside")}, false, "越界符号链接"},
      {"absolute link", {Link("x", "/etc")}, false, "越界符号链接"},
      {"chained links then write", {Link("d1", "."), Link("d1/d2", ".."), File("d2/x", "pwned")}, false, ""},
      {"chained links resolve out", {Dir("a/b/"), Link("a/b/s", "../.."), Link("t", "a/b/s/..")}, false, "越界符号链接"},
      {"write through link", {Link("d", "sub"), Dir("sub/"), File("d/x", "x")}, false, "符号链接"},
      {"file over link", {Link("f", "g"), File("f", "x")}, false, "符号链接"},
      {"hard link out", {Hard("h", "../outside/x")}, false, "越界硬链接"},
      {"hard link to missing", {Hard("h", "nosuch")}, false, "硬链接"},
      {"device", {{Entry::kCharDev, "dev/null", "", 0666}}, false, "特殊文件"},
      {"fifo", {{Entry::kFifo, "p", "", 0644}}, false, "特殊文件"},
      {"setuid", {File("bin/su", "x", 04755)}, false, "setuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    base::Error e = f.Run(c.entries, c.zip);
    ASSERT_TRUE(e) << "extracted";
    EXPECT_NE(e.message().find(c.text), std::string::npos) << e.message();
    EXPECT_FALSE(f.OutsideTouched());
    // This absolute path is not under the fixture's temporary folder, so OutsideTouched cannot see
    // it.
    EXPECT_FALSE(fs::exists("/tmp/evil-abs"));
  }
}

TEST(Extract, BadInputAndLimits) {
  Fixture f;
  // Truncated: half of a valid archive.
  BuildArchive(f.archive, {File("a", std::string(200000, 'q')), File("b", "x")}, false);
  std::string whole = Slurp(f.archive);
  Spit(f.archive, whole.substr(0, whole.size() / 2));
  base::Error e = ExtractTarGz(f.archive, f.root, 0);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("归档读不下去"), std::string::npos) << e.message();

  Spit(f.archive, "not an archive at all");
  EXPECT_TRUE(ExtractZip(f.archive, f.root, 0));

  // A bomb: a few KiB that unpack to more than the limit.
  ExtractLimits small;
  // The limit is 1 MiB of unpacked bytes against an entry of 4 MiB.
  small.maxTotalBytes = 1 << 20;
  Fixture bomb;
  e = bomb.Run({File("zeros", std::string(4 << 20, '\0'))}, true, 0, small);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.kind(), "archive_too_large");
  // Shows that the archive itself is far below the limit, so its size on disk could not have given
  // it away.
  EXPECT_LT(fs::file_size(bomb.archive), 64u * 1024);

  // 100,000 entries against the default limit.
  Fixture many;
  std::vector<Entry> es;
  es.reserve(100000);
  // The names are distinct ("d42/142" for 142) and the files empty, so neither a duplicate nor the
  // byte limit can end the run before the entry count does.
  for (int i = 0; i < 100000; ++i) es.push_back(File("d" + std::to_string(i % 100) + "/" + std::to_string(i), ""));
  e = many.Run(es, false);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("条目超过 50000 条"), std::string::npos) << e.message();
}

TEST(Extract, LexicalHelpers) {
  EXPECT_EQ(SafeJoin("/r", "go/bin/go.exe", 1), std::optional<std::string>("/r/bin/go.exe"));
  EXPECT_EQ(SafeJoin("/r", "go/", 1), std::nullopt);
  EXPECT_EQ(SafeJoin("/r", "top/file", 2), std::nullopt);
  EXPECT_EQ(SafeJoin("/r", "a\\b", 0), std::optional<std::string>("/r/a/b"));
  // "a/b/../c" would resolve to a place inside, yet a ".." component is enough to refuse it;
  // "..foo" is an ordinary name.
  EXPECT_TRUE(IsTraversal("a/b/../c"));
  EXPECT_FALSE(IsTraversal("a..b"));
  EXPECT_FALSE(IsTraversal("..foo/x"));
  EXPECT_TRUE(LinkStaysInside("/r", "/r/lib/x", "../lib/y"));
  // From /r/lib, ".." is /r, and the root itself counts as inside; one more step up does not.
  EXPECT_TRUE(LinkStaysInside("/r", "/r/lib/x", ".."));
  EXPECT_FALSE(LinkStaysInside("/r", "/r/lib/x", "../../outside"));
  EXPECT_FALSE(LinkStaysInside("/r", "/r/x", ""));
  EXPECT_TRUE(SamePathForOS("C:\\Tools\\Node\\bin", "c:\\tools\\node\\bin\\", platform::Os::kWindows));
  EXPECT_FALSE(SamePathForOS("/a/B", "/a/b", platform::Os::kLinux));
}

TEST(Extract, LinkOrCopyDir) {
  TempDir t;
  Spit(t / "src/sub/f", "f", 0755);
  fs::create_symlink("sub/f", t / "src/l");
  // The parent folder "out" does not exist yet, so the call has to create it before making the
  // link.
  ASSERT_FALSE(LinkOrCopyDir(t / "src", t / "out/bin"));
  EXPECT_TRUE(fs::is_symlink(t / "out/bin"));
  ASSERT_FALSE(CopyTree(t / "src", t / "copy"));
  EXPECT_EQ(Slurp(t / "copy/sub/f"), "f");
  // The copy recreates the link instead of following it, and its relative target then points into
  // the copy.
  EXPECT_EQ(fs::read_symlink(t / "copy/l"), "sub/f");
  EXPECT_TRUE((fs::status(t / "copy/sub/f").permissions() & fs::perms::owner_exec) != fs::perms::none);
}

}  // namespace
}  // namespace provision
