/*
 * Checks the path from a runtimes.json to a usable adapter: loading, registering, lookup by kind,
 * alias or program, and the commands and answers of the adapter built from the spec. Good rows
 * come from a fixture in the source tree; bad and empty files are written into a temporary folder.
 * The registry is shared by the whole process, so teardown publishes the built-in rows again and
 * the tests stay independent of their order.
 */
#include "runtimes/user_runtimes.h"


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtimes/registry.h"
#include "runtimes/spec_adapter.h"
#include "platform/file.h"

namespace runtimes {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Fixture() {
  return std::string(VT_SOURCE_TREE) + "/src/runtimes/testdata";
}

class UserRuntimes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt-userrt-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
  }
  void TearDown() override {
    // Without this, the user rows of one test would still be registered in the next.
    PublishRuntimeRegistry(BuiltinRuntimeDescriptors());
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loader reads it.
  void Write(const std::string& body) { std::ofstream(dir_ + "/runtimes.json") << body; }
  static std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const auto& d : *RuntimeRegistry()) out.push_back(d.Kind);
    return out;
  }
  static std::vector<std::string> BuiltinKinds() {
    std::vector<std::string> out;
    for (const auto& d : BuiltinRuntimeDescriptors()) out.push_back(d.Kind);
    return out;
  }
  std::string dir_;
};

TEST_F(UserRuntimes, FixtureRowsFollowTheBuiltinOnes) {
  ASSERT_TRUE(RegisterCustomRuntimes(Fixture()).ok());
  auto kinds = Kinds();
  auto want = BuiltinKinds();
  want.push_back("acme");  // the second "acme" entry is dropped silently
  want.push_back("beta");
  EXPECT_EQ(kinds, want);

  // A full path is accepted, and the program's file name need not equal the kind.
  auto byBin = LookupDescriptorByBin("/usr/local/bin/acme-nightly");
  ASSERT_TRUE(byBin.has_value());
  EXPECT_EQ(byBin->Kind, "acme");
  // Found through an alias: the row's kind is "acme".
  auto acme = LookupDescriptorByKind("acme-cli");
  ASSERT_TRUE(acme.has_value());
  // The loader sets neither of these fields, so they keep their defaults.
  EXPECT_TRUE(acme->Display.empty());
  EXPECT_FALSE(acme->UserSupplied);

  auto a = NewAdapterForKind("acme");
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The adapter's name comes from spec.name, not from the kind.
  EXPECT_EQ((*a)->Name(), "acme-agent");
  RunSpec run;
  run.Bin = "acme";
  run.Dir = "/w";
  run.Stream = true;
  run.Resume = "th-1";
  run.Text = "fix it";
  run.Extra = {"--model", "m"};
  platform::CancelToken ctx;
  // Order matters here: the user's extra arguments follow the subcommand, the flags for stream,
  // folder and thread come next, and the prompt closes the line. The thread is joined to its flag
  // with "=", while the folder is an argument of its own.
  EXPECT_EQ((*a)->Command(ctx, run).args,
            (std::vector<std::string>{"exec", "--model", "m", "--jsonl", "--cwd", "/w", "--thread=th-1", "-m",
                                      "fix it"}));
  EXPECT_EQ((*a)->Parse(R"({"data":{"answer":"done","thread":"th-2"}})"), (ParsedAnswer{"done", "th-2"}));
  // Without an answer in the data, the error's message is given as the answer, so the user sees
  // why nothing came.
  EXPECT_EQ((*a)->Parse(R"({"data":{},"error":{"message":"no key"}})").answer, "no key");
  EXPECT_EQ((*a)->ExplainFailure("429 rate limited"), "Acme 限流了，稍后再试");
  EXPECT_EQ((*a)->UsageInputSemanticsOf(), UsageInputSemantics::kExcludesCache);
  EXPECT_TRUE((*a)->Owned().flags.at("--thread"));

  // Whatever the file says, nothing of a user kind counts as verified.
  auto caps = (*a)->Capabilities();
  EXPECT_EQ(caps.at("execute").level, CapLevel::kUnknown);
  EXPECT_EQ(caps.at("version").level, CapLevel::kUnknown);
  EXPECT_EQ(caps.at("execute").why,
            "命令行形态已写出（用户自定义（runtimes.json）），但本机未真的执行过一次：用户自定义 Runtime，Marrowbay "
            "没有验过它的任何一条形态");
  // This entry brings its own source and note, and both appear in the text in place of the
  // defaults used for "acme".
  auto beta = NewAdapterForKind("beta");
  ASSERT_TRUE(beta.ok());
  EXPECT_EQ((*beta)->Capabilities().at("execute").why, "命令行形态已写出（我自己试过），但本机未真的执行过一次：只在 Linux 上试过");
}

TEST_F(UserRuntimes, NothingToLoad) {
  // An empty folder name and a folder without the file must behave alike: no rows, no error, and a
  // registry of built-in rows only.
  for (const std::string& folder : {std::string(), dir_}) {
    auto rows = LoadCustomRuntimes(folder);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_TRUE(rows->empty());
    ASSERT_TRUE(RegisterCustomRuntimes(folder).ok());
    EXPECT_EQ(Kinds(), BuiltinKinds());
  }
  Write(R"({"runtimes": []})");
  ASSERT_TRUE(RegisterCustomRuntimes(dir_).ok());
  EXPECT_EQ(Kinds(), BuiltinKinds());
}

// Each body breaks one rule. In the first, entry 1 is good and entry 2 is not, and the whole file
// must fail; "Claude " shows that the kind is normalised before the comparison, and "cbc" that a
// further built-in name is refused. The last two are valid JSON whose spec does not decode, and
// they carry the same prefix as a syntax error.
TEST_F(UserRuntimes, BadFilesChangeNothing) {
  struct Case {
    const char* body;
    const char* want;  // the whole message, or a part of it
    bool whole;
  } cases[] = {
      {R"({"runtimes":[{"kind":"x","spec":{"name":"x"}},{"spec":{"name":"y"}}]})", "runtimes.json 第 2 条缺少 kind",
       true},
      {R"({"runtimes":[{"kind":"Claude ","spec":{"name":"c"}}]})",
       "runtimes.json 第 1 条的 kind \"claude\" 与内置 Runtime 重名——内置形态是实跑出来的，不允许被覆盖；换一个 kind 名", true},
      {R"({"runtimes":[{"kind":"cbc","spec":{"name":"c"}}]})", "第 1 条的 kind \"cbc\" 与内置 Runtime 重名", false},
      {R"({"runtimes":[{"kind":"a","spec":{"name":"a"}},{"kind":"b","spec":{"name":"b"}},{"kind":"c","spec":{"name":"  "}}]})",
       "runtimes.json 第 3 条缺少 spec.name", true},
      {R"({"runtimes":[{"kind":"a",)", "runtimes.json 不是合法 JSON：", false},
      {R"({"runtimes":{"kind":"a"}})", "runtimes.json 不是合法 JSON：", false},
      {R"({"runtimes":[{"kind":"a","spec":{"name":"a","usage_input":9}}]})", "runtimes.json 不是合法 JSON：", false},
      {R"({"runtimes":[{"kind":"a","spec":{"name":"a","sub":"run"}}]})", "runtimes.json 不是合法 JSON：", false},
  };
  // Starting with user rows in place tells "left unchanged" from "reset to the built-in rows",
  // which would look the same on a fresh registry.
  ASSERT_TRUE(RegisterCustomRuntimes(Fixture()).ok());
  const auto before = Kinds();
  for (const auto& c : cases) {
    Write(c.body);
    auto err = RegisterCustomRuntimes(dir_);
    ASSERT_FALSE(err.ok()) << c.body;
    // Where the message ends in the decoder's own words, only the fixed part is compared.
    if (c.whole) {
      EXPECT_EQ(err.message(), c.want);
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.want));
    }
    EXPECT_EQ(Kinds(), before) << c.body;
  }
}

TEST_F(UserRuntimes, UnreadableFileIsReported) {
  // A folder in the file's place cannot be read; that is not "no file".
  fs::create_directory(dir_ + "/runtimes.json");
  auto rows = LoadCustomRuntimes(dir_);
  ASSERT_FALSE(rows.ok());
  EXPECT_THAT(rows.error().message(), HasSubstr("runtimes.json"));
  // Registering must pass the read error on, not treat it as an empty list.
  EXPECT_FALSE(RegisterCustomRuntimes(dir_).ok());
}

}  // namespace
}  // namespace runtimes
