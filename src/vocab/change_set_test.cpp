#include "vocab/change_set.h"
#include "vocab/artifact_kind.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vocab {
namespace {

TEST(ArtifactKindOf, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"out/app.APK", "apk"}, {"data.csv", "dataset"},    {"model.xlsx", "dataset"}, {"a/b.pdf", "pdf"},
      {"memo.docx", "docx"},  {"deck.pptx", "pptx"},      {"README.md", "report"},   {"notes.txt", ""},
      {"v1.2/README", ""},    {"dir.pdf\\file", ""},      {"Makefile", ""},          {".md", "report"},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(ArtifactKindOf(path), kind) << path;
}

TEST(ChangeSet, UnavailableWritesNullFilesAndZeroCounts) {
  EXPECT_EQ(base::WriteJson(ToJson(ChangeSet::Unavailable("没有 git"))),
            R"({"files":null,"added":0,"deleted":0,"unavailable":"没有 git"})");
}

TEST(ChangeSet, FileChangeKeepsCountsAndOmitsEmptyFields) {
  FileChange f;
  f.path = "a.txt";
  EXPECT_EQ(base::WriteJson(ToJson(f)), R"({"path":"a.txt","added":0,"deleted":0})");
}

TEST(ChangeSet, GoldenRoundTrip) {
  const std::string golden =
      R"({"files":[{"path":"src/a.go","added":3,"deleted":1,"hunk":"@@ -1 +1 @@\n-a\n+b","binary":true,)"
      R"("hash":"ab","size":5000000000,"mtime":"2025-03-04T05:06:07Z","artifact_note":"n","attributed":true,"baseline_note":"b"}],)"
      R"("added":3,"deleted":1,"truncated":true,"artifacts_truncated":true,"external_count":1,"external_paths":["x"],)"
      R"("concurrent_count":2,"concurrent_paths":["y","z"],"outside_count":1,"outside_paths":["/tmp/o"],)"
      R"("attribution_note":"a；b","reconciliation":"r"})";
  ChangeSet c;
  ASSERT_TRUE(FromJson(*base::ParseJson(golden), &c).ok());
  ASSERT_TRUE(c.files);
  EXPECT_EQ(c.files->at(0).size, 5000000000);
  EXPECT_EQ(base::WriteJson(ToJson(c)), golden);

  ChangeSet empty_list;
  ASSERT_TRUE(FromJson(*base::ParseJson(R"({"files":[],"added":0,"deleted":0})"), &empty_list).ok());
  EXPECT_EQ(base::WriteJson(ToJson(empty_list)), R"({"files":[],"added":0,"deleted":0})");
}

TEST(ChangeSet, WrongTypesAreErrors) {
  for (const char* text : {R"({"files":{}})", R"({"files":[{"added":"1"}]})", R"({"added":true})", R"("x")"}) {
    ChangeSet c;
    c.added = 9;
    EXPECT_FALSE(FromJson(*base::ParseJson(text), &c).ok()) << text;
    EXPECT_EQ(c.added, 9) << text;
  }
}

FileChange Changed(const std::string& path, int added) {
  FileChange f;
  f.path = path;
  f.added = added;
  return f;
}

// A task of several turns reports what every turn changed: the last turn
// counts the earlier turns' files among the changes made before it.
TEST(ChangeSetMerge, TheResultKeepsWhatEarlierTurnsChanged) {
  std::vector<FileChange> earlier;
  ChangeSet first;
  first.files = std::vector<FileChange>{Changed("run.sh", 2), Changed("b.txt", 1), Changed("gone.txt", 1)};
  KeepTurnFiles(earlier, first);
  ChangeSet second;
  second.files = std::vector<FileChange>{Changed("b.txt", 3), Changed("hidden.bin", 0)};
  KeepTurnFiles(earlier, second);
  ASSERT_EQ(earlier.size(), 4u);
  EXPECT_EQ(earlier[1].added, 3);  // listed again: the later entry

  // run.sh is named among the changes before the last turn: it is ours.
  // The set names every such change, so gone.txt and hidden.bin were put
  // back since.
  ChangeSet last;
  last.files = std::vector<FileChange>{Changed("b.txt", 5)};
  last.added = 5;
  last.external_count = 2;
  last.external_paths = {"notes.md", "run.sh"};
  MergeEarlierTurns(last, earlier);
  std::vector<std::string> paths;
  for (const auto& f : *last.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"b.txt", "run.sh"}));
  EXPECT_EQ((*last.files)[0].added, 5);
  EXPECT_NE((*last.files)[1].baseline_note.find("前几轮"), std::string::npos);
  EXPECT_EQ(last.added, 7);
  EXPECT_EQ(last.external_count, 1);
  EXPECT_EQ(last.external_paths, (std::vector<std::string>{"notes.md"}));

  // Beyond the names the set gives only a count: as many earlier files as
  // it leaves unnamed are taken as still changed.
  ChangeSet counted;
  counted.files = std::vector<FileChange>{};
  counted.external_count = 7;
  counted.external_paths = {"a", "c", "d", "e", "f"};
  MergeEarlierTurns(counted, earlier);
  EXPECT_EQ(counted.files->size(), 2u);
  EXPECT_EQ(counted.external_count, 5);

  // A pipe an earlier turn made, and a file git ignores, count while they
  // are still there.
  FileChange pipe = Changed("pipe.fifo", 0);
  pipe.kind = "fifo";
  FileChange ignored = Changed(".envrc", 1);
  ignored.uncounted = true;
  for (const FileChange& f : {pipe, ignored}) {
    for (bool there : {true, false}) {
      ChangeSet next;
      next.files = std::vector<FileChange>{};
      MergeEarlierTurns(next, {f}, [&](const std::string& p) { return there && p == f.path; });
      EXPECT_EQ(next.files->size(), there ? 1u : 0u) << f.path;
    }
  }

  // A plain folder's set sees its own turn only: what earlier turns
  // changed is taken while it is still there.
  ChangeSet plain;
  plain.files = std::vector<FileChange>{Changed("b.txt", 5)};
  plain.counts_changed_at_start = false;
  MergeEarlierTurns(plain, earlier, [](const std::string& p) { return p != "gone.txt"; });
  paths.clear();
  for (const auto& f : *plain.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"b.txt", "run.sh", "hidden.bin"}));

  ChangeSet unavailable = ChangeSet::Unavailable("no git");
  MergeEarlierTurns(unavailable, earlier);
  EXPECT_FALSE(unavailable.files.has_value());
}

TEST(ChangeSetMerge, KindAndLinkTargetTravelAndAreLeftOutWhenEmpty) {
  FileChange f = Changed("key.lnk", 0);
  f.kind = "symlink";
  f.link_target = "/home/u/.ssh/id_rsa";
  const base::Json j = ToJson(f);
  EXPECT_EQ(j["kind"], "symlink");
  EXPECT_EQ(j["link_target"], "/home/u/.ssh/id_rsa");
  FileChange back;
  ASSERT_FALSE(FromJson(base::JsonView(j), &back));
  EXPECT_EQ(back.link_target, f.link_target);
  EXPECT_FALSE(ToJson(Changed("a.txt", 1)).contains("kind"));
}

}  // namespace
}  // namespace vocab
