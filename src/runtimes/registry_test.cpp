/*
 * Checks the registry's lookups, install specs and adapter construction through its public
 * functions, with most tests built as tables of inputs and expected kinds or names. The live list
 * is shared by all the tests, so each one that replaces it through PublishRuntimeRegistry puts the
 * built-in rows back before it ends. Without that, later lookups would run against the wrong rows.
 */
#include "runtimes/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtimes/install_specs.h"
#include "runtimes/runtime_spec.h"
#include "runtimes/spec_adapter.h"

namespace runtimes {
namespace {

using ::testing::HasSubstr;

std::string KindByBin(std::string_view bin, platform::Os os = platform::HostOs()) {
  auto d = LookupDescriptorByBin(bin, os);
  return d ? d->Kind : "<none>";
}

std::string KindByName(std::string_view name) {
  auto d = LookupDescriptorByKind(name);
  return d ? d->Kind : "<none>";
}

TEST(Registry, BuiltinRowsInContractOrder) {
  std::vector<std::string> kinds;
  for (const auto& d : BuiltinRuntimeDescriptors()) kinds.push_back(d.Kind);
  // The comparison covers order as well as content, because lookups return the first match in
  // table order and moving a row can change which one wins.
  EXPECT_EQ(kinds, (std::vector<std::string>{"claude", "codex", "gemini", "agy", "qwen", "codebuddy", "opencode",
                                             "kimi", "mimo", "pi", "ohmypi", "acp", "mcp"}));
  for (const auto& d : BuiltinRuntimeDescriptors()) {
    EXPECT_FALSE(d.UserSupplied) << d.Kind;
    // Both checks below expect equality with this flag: "acp" and "mcp" must have an empty probe
    // executable and a zero auth probe, and the other eleven rows must have neither.
    bool protocol = d.Kind == "acp" || d.Kind == "mcp";
    EXPECT_EQ(ProbeBinOf(d).empty(), protocol) << d.Kind;
    EXPECT_EQ(IsZeroAuthProbe(d.Auth), protocol) << d.Kind;
  }
  EXPECT_EQ(ProbeBinOf(*LookupDescriptorByKind("codebuddy")), "codebuddy");
  EXPECT_EQ(ProbeBinOf(*LookupDescriptorByKind("kimi")), "kimi");
  EXPECT_EQ(ProbeBinOf(*LookupDescriptorByKind("claude")), "claude");
  EXPECT_EQ(LookupDescriptorByKind("qwen")->Auth.Need, "credentials");
  EXPECT_EQ(LookupDescriptorByKind("agy")->Auth.Need, "login");
}

TEST(Registry, LookupByExecutable) {
  // Only a trailing ".exe" is dropped, so "kimi.cmd" is looked up whole and misses. "pip" must not
  // fall to "pi", nor "mimoo" to "mimo", while "claude-nightly" still belongs to "claude".
  struct Case {
    std::string bin, kind;
  } cases[] = {
      {"claude.exe", "claude"},       {"Claude.EXE", "claude"},         {"/opt/x/claude-nightly.exe", "claude"},
      {"cbc.exe", "codebuddy"},       {"codebuddy", "codebuddy"},       {"kimi.exe", "kimi"},
      {"kimi-code", "kimi"},          {"kimichat", "<none>"},           {"mimo", "mimo"},
      {"mimoo", "<none>"},            {"omp", "ohmypi"},                {"pi", "pi"},
      {"pip", "<none>"},              {"agy", "agy"},                   {"antigravity-cli", "agy"},
      {"", "<none>"},                 {".", "<none>"},                  {"\\", "<none>"},
      {"/usr/local/bin/", "<none>"},  {"qwen", "qwen"},                 {"opencode.exe", "opencode"},
      {"/opt/claude/", "claude"},     {"  /usr/bin/codex \t", "codex"}, {"/", "<none>"},
      {"///", "<none>"},              {"  ", "<none>"},                 {"kimi.cmd", "<none>"},
  };
  // These run under the host's own path rules. A lone backslash misses either way: it is a bare
  // separator on Windows and a name no row matches elsewhere.
  for (const auto& c : cases) EXPECT_EQ(KindByBin(c.bin), c.kind) << c.bin;
  // Backslash paths and drive prefixes are paths only where the system says so.
  struct WinCase {
    // "D:claude.EXE" has no separator, so dropping the drive prefix and then ".exe" leaves
    // "claude". In "C:\opt\agy\\" both trailing separators go first, which leaves "agy".
    std::string bin, kind;
  } win[] = {
      {"C:\\Tools\\codex.exe", "codex"}, {"C:\\", "<none>"},        {"C:", "<none>"},
      {"D:claude.EXE", "claude"},        {"C:\\opt\\agy\\\\", "agy"}, {"\\\\", "<none>"},
      {"C:/tools/Claude.cmd ", "claude"}, {"\\", "<none>"},
  };
  for (const auto& c : win) EXPECT_EQ(KindByBin(c.bin, platform::Os::kWindows), c.kind) << c.bin;
  // Under Linux rules the backslashes are ordinary characters, so the whole string stays one name
  // and no row matches it.
  EXPECT_EQ(KindByBin("C:\\Tools\\codex.exe", platform::Os::kLinux), "<none>");
  // The three results are the special names for a drive root, an empty path and a path of
  // separators only; LookupDescriptorByBin finds nothing for any of them.
  EXPECT_EQ(ExecutableBaseName("C:\\", platform::Os::kWindows), "\\");
  EXPECT_EQ(ExecutableBaseName("", platform::Os::kLinux), ".");
  EXPECT_EQ(ExecutableBaseName("//", platform::Os::kLinux), "/");
}

TEST(Registry, LookupByKindAndAlias) {
  // Trimming touches the ends only: "  Qwen-Code \t" becomes the alias "qwen-code", while "claude
  // code" keeps its inner space and misses. "generic" misses too, since it has no row and only
  // NewAdapterForKind knows it.
  struct Case {
    std::string name, kind;
  } cases[] = {
      {"  Qwen-Code \t", "qwen"}, {"workbuddy", "codebuddy"}, {"CBC", "codebuddy"}, {"omp", "ohmypi"},
      {"generic-acp", "acp"},     {"antigravity", "agy"},     {"generic", "<none>"}, {"", "<none>"},
      {"   ", "<none>"},          {"claude code", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(KindByName(c.name), c.kind) << c.name;
}

TEST(Registry, ProtocolRows) {
  for (const char* kind : {"acp", "mcp"}) {
    auto d = LookupDescriptorByKind(kind);
    // An ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->Install.InstallSupported);
    EXPECT_EQ(d->Install.InstallWhy,
              "这一条不对应某一个确定的可执行文件（ACP / MCP 是协议不是二进制），「怎么装」这个问题对它不成立 —— 与 "
              "detect 那一格报「探测无从谈起」是同一条理由。");
    EXPECT_TRUE(d->Install.InstallMethod.empty());
  }
}

TEST(Registry, InstallSpecOfRowAsksTheCatalogueForBuiltinKindsOnly) {
  std::vector<std::string> asked;
  // Records every kind it is asked for, so the test can show when the catalogue was not consulted.
  // It knows "codex" alone.
  const RuntimeInstallRecipeLookup catalogue = [&](std::string_view kind) -> std::optional<RuntimeInstallRecipe> {
    asked.emplace_back(kind);
    if (kind == "codex") return RuntimeInstallRecipe{"@vendor/codex", "npm package"};
    return std::nullopt;
  };
  const InstallSpec codex = InstallSpecOfRow(*LookupDescriptorByKind("codex"), catalogue);
  EXPECT_TRUE(codex.InstallSupported);
  EXPECT_EQ(codex.InstallPackage, "@vendor/codex");
  EXPECT_EQ(codex.InstallSource, NpmPackagePagePrefix() + "@vendor/codex");
  // An empty lookup is a valid argument: every kind then counts as not in the catalogue, and the
  // reason names the kind.
  EXPECT_EQ(InstallSpecOfRow(*LookupDescriptorByKind("codex"), {}).InstallWhy,
            "zovadu1 的 Runtime 安装目录里没有 codex 这一家 —— 注册表里多了一家 Runtime，安装目录还没跟上。");

  // A user-declared row and a protocol row keep their own column; the
  // catalogue is not asked for them.
  RuntimeDescriptor mine;
  // The kind is one the catalogue does know, so only UserSupplied can be what keeps the row's own
  // column in use.
  mine.Kind = "codex";
  mine.UserSupplied = true;
  mine.Install.InstallWhy = "user row";
  // Drops the "codex" entry left by the first lookup; the final emptiness check depends on it.
  asked.clear();
  EXPECT_EQ(InstallSpecOfRow(mine, catalogue).InstallWhy, "user row");
  const InstallSpec acp = InstallSpecOfRow(*LookupDescriptorByKind("acp"), catalogue);
  EXPECT_FALSE(acp.InstallSupported);
  EXPECT_EQ(acp.InstallWhy, LookupDescriptorByKind("acp")->Install.InstallWhy);
  EXPECT_TRUE(asked.empty());
}

// The built-in rows over constructors of the test's own, published as the
// live list for the test's length.
class CountingAdapterTest : public ::testing::Test {
 protected:
  // The names given to the adapters show which constructor ran and with which spec. codex, gemini
  // and agy get no constructor, so their rows must answer "unavailable".
  void SetUp() override {
    BuiltinAdapterConstructors c;
    c.claude = [] { return NewGenericAdapter("claude-code"); };
    c.qwen = [](std::unique_ptr<RuntimeAdapter> inner) { return NewGenericAdapter("qwen over " + inner->Name()); };
    c.spec = [](const RuntimeSpec& spec) { return NewGenericAdapter("spec:" + spec.Name); };
    PublishRuntimeRegistry(BuildBuiltinRuntimeDescriptors(c));
  }
  // gtest runs this even after a failed ASSERT in the test body, so the built-in rows return in
  // every case.
  void TearDown() override { PublishRuntimeRegistry(BuiltinRuntimeDescriptors()); }
};

TEST_F(CountingAdapterTest, EachRowBuildsItsOwnAdapter) {
  struct Case {
    std::string kind, name;
  } cases[] = {
      {"claude", "claude-code"},      {"qwen", "qwen over spec:qwen-code"}, {"codebuddy", "spec:codebuddy-code"},
      {"opencode", "spec:opencode"},  {"kimi", "spec:kimi-code"},           {"mimo", "spec:mimo-code"},
      {"pi", "spec:pi"},              {"ohmypi", "spec:oh-my-pi"},          {"acp", "spec:generic-acp"},
      {"mcp", "spec:generic-mcp"},    {"generic", "generic"},
  };
  for (const auto& c : cases) {
    auto a = NewAdapterForKind(c.kind);
    ASSERT_TRUE(a.ok()) << c.kind << ": " << a.error().message();
    EXPECT_EQ((*a)->Name(), c.name);
  }
  // Both results are held at once, so different addresses really mean two instances and not one
  // address used again.
  auto a1 = NewAdapterForKind("claude");
  auto a2 = NewAdapterForKind("claude");
  EXPECT_NE(a1->get(), a2->get());

  auto missing = NewAdapterForKind("codex");  // no constructor registered in this test
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is("unavailable"));
  EXPECT_TRUE(NewAdapterForKind("nope").error().Is("not_found"));
}

TEST(Registry, SpecRowsWithoutTheTableDrivenAdapterSayWhy) {
  BuiltinAdapterConstructors c = DefaultAdapterConstructors();
  c.spec = nullptr;
  PublishRuntimeRegistry(BuildBuiltinRuntimeDescriptors(c));
  auto a = NewAdapterForKind("kimi");
  // Restored before the first ASSERT, which would leave the function on failure with the altered
  // list still live.
  PublishRuntimeRegistry(BuiltinRuntimeDescriptors());
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Is("unavailable"));
  EXPECT_THAT(a.error().message(), HasSubstr("kimi-code"));
}

TEST(Registry, TableDrivenKindsGetTheirOwnSpec) {
  struct Case {
    std::string kind, name;
    // The kinds expected to resume are the ones whose built-in spec sets a ResumeFlag; pi, ohmypi
    // and the two protocol specs set none.
    bool resume;
  } cases[] = {{"qwen", "qwen-code", true},        {"codebuddy", "codebuddy-code", true}, {"opencode", "opencode", true},
               {"kimi", "kimi-code", true},        {"mimo", "mimo-code", true},           {"pi", "pi", false},
               {"ohmypi", "oh-my-pi", false},      {"acp", "generic-acp", false},         {"mcp", "generic-mcp", false}};
  for (const auto& c : cases) {
    auto a = NewAdapterForKind(c.kind);
    ASSERT_TRUE(a.ok()) << c.kind << ": " << a.error().message();
    EXPECT_EQ((*a)->Name(), c.name);
    EXPECT_EQ((*a)->SupportsResume(), c.resume) << c.kind;
  }
}

TEST(Registry, PublishedRowsFollowTheBuiltinOnes) {
  auto rows = BuiltinRuntimeDescriptors();
  RuntimeDescriptor mine;
  mine.Kind = "mytool";
  mine.BinExact = {"mytool"};
  mine.BinPrefix = {"c"};  // built-in rows still win: they come first
  rows.push_back(mine);
  PublishRuntimeRegistry(rows);
  EXPECT_EQ(KindByBin("/x/mytool"), "mytool");
  EXPECT_EQ(KindByBin("codex"), "codex");
  // "codex" also begins with "c" but is taken by its built-in row. "cxx" matches no built-in row
  // and so reaches the appended prefix.
  EXPECT_EQ(KindByBin("cxx"), "mytool");
  PublishRuntimeRegistry(BuiltinRuntimeDescriptors());
  EXPECT_EQ(KindByBin("mytool"), "<none>");
}

TEST(Registry, AdapterForKindOrProgram) {
  // An unknown kind or program gives a generic adapter, not an error. Its name keeps the kind's
  // letter case and trailing blank, but shows the program's base name lower-cased with its
  // extension: "/opt/My.Tool.EXE" becomes "my.tool.exe".
  struct Case {
    std::string bin, kind, name;
  } cases[] = {
      {"", "Claude-Code", "claude-code"},
      {"/usr/bin/codex", "", "codex"},
      {"/usr/bin/codex", "claude", "claude-code"},  // the kind wins over the program
      {"", " GENERIC ", "generic"},
      {"", " Foo ", "generic(未知 kind: Foo )"},
      {"/opt/My.Tool.EXE", "", "generic(my.tool.exe)"},
      {"", "", "generic()"},
  };
  for (const auto& c : cases) EXPECT_EQ(AdapterFor(c.bin, c.kind)->Name(), c.name) << c.bin << "|" << c.kind;
  // Two calls give two instances with their own parse state.
  EXPECT_NE(AdapterFor("claude", "").get(), AdapterFor("claude", "").get());
}

}  // namespace
}  // namespace runtimes
