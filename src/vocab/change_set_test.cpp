#include "vocab/change_set.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vocab {
namespace {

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

}  // namespace
}  // namespace vocab
