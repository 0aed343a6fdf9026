#include "changes/exclude.h"

#include <gtest/gtest.h>

#include "changes/content_filter.h"

namespace changes {
namespace {

struct Case {
  const char* rel;
  bool dir;
  int64_t size;
  const char* rule;  // "" when nothing matches
  const char* cls;
};

TEST(DefaultExcludes, FirstMatchingRuleDecides) {
  const Case cases[] = {
      {"node_modules/pkg/.env", false, 10, "dependencies", ""},
      {".env", false, 10, "credential-file", "CREDENTIAL"},
      {"app/.env.local", false, 10, "credential-file", "CREDENTIAL"},
      {".env.example", false, 10, "", ""},
      {".env.Sample", false, 10, "", ""},
      {".env.dist", false, 10, "", ""},
      {".envrc", false, 10, "", ""},
      {".Env", false, 10, "", ""},
      {"lib/foo.abi.json", false, 10, "precompiled-or-raw", ""},
      {"bin/Foo.DLL", false, 10, "precompiled-or-raw", ""},
      {"MyApp.app", true, 0, "apple-build-bundle", ""},
      {"MyApp.app/Contents/Info.plist", false, 3, "apple-build-bundle", ""},
      {".app", true, 0, "", ""},
      {".build", true, 0, "build-output", ""},
      {"build-sim/x", false, 1, "build-dir-variant", ""},
      {"Build-Debug/y", false, 1, "build-dir-variant", ""},
      {"BUILD-x/y", false, 1, "build-dir-variant", ""},
      {"rebuild-x/y", false, 1, "", ""},
      {"docs/out", false, 1, "build-output", ""},
      {"a/b/coverage", false, 1, "build-output", ""},
      {"x/projects/0123ABCD-89ab-cdef-0123-456789abcdef.jsonl", false, 5, "claude-session-jsonl", ""},
      {"x/0123abcd-89ab-cdef-0123-456789abcdef.jsonl", false, 5, "", ""},
      {"x/0123abcd-89ab-cdef-0123-456789abcdef.jsonl", false, 1048577, "oversize-jsonl", ""},
      {"log.JSONL", false, 1048576, "", ""},
      {"home/.claude/projects/a/b.jsonl", false, 1, "claude-session-jsonl", ""},
      {".ssh", true, 0, "credential-dir", ""},
      {".ssh/id_rsa", false, 100, "credential-file", "PRIVATE_KEY_MATERIAL"},
      {"certs/server.PEM", false, 100, "credential-file", "PRIVATE_KEY_MATERIAL"},
      {"release.jks", false, 100, "credential-file", "HIGH_RISK_SIGNING_SECRET"},
      {"cfg/.npmrc", false, 100, "credential-file", "CREDENTIAL"},
      {"android/local.properties", false, 100, "machine-specific", ""},
      {"Thumbs.db", false, 100, "os-cruft", ""},
      {"src/.git/config", false, 1, "vcs-metadata", ""},
      {".marrowbay/state.json", false, 1, "workspace-managed-toolchain", ""},
      {"src\\vendor\\x.go", false, 1, "dependencies", ""},
      {"shell-snapshots", false, 1, "agent-runtime-state", ""},
      {".venv", true, 0, "dependencies", ""},
      {"src/main.c", false, 1, "", ""},
      {"credentials", true, 0, "", ""},  // a base-name rule only concerns files
  };
  ExcludeSet set = DefaultFileExcludes();
  ASSERT_EQ(set.Rules.size(), 20u);
  for (const auto& c : cases) {
    const ExcludeRule* r = set.Check(ExcludeCtx::For(c.rel, std::string("/w/") + c.rel, c.dir, c.size));
    EXPECT_EQ(r ? r->Name : "", c.rule) << c.rel;
    EXPECT_EQ(r ? r->Class : "", c.cls) << c.rel;
  }
}

TEST(DefaultExcludes, CopiesDropRulesByNameAndEmptySetMatchesNothing) {
  ExcludeSet set = DefaultFileExcludes().Without({"build-output", "packaged-artifact"});
  EXPECT_EQ(set.Rules.size(), 18u);
  const ExcludeRule* r = set.Check(ExcludeCtx::For("dist/app.js", "/w/dist/app.js", false, 1));
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(ExcludeSet{}.Check(ExcludeCtx::For(".env", "/w/.env", false, 1)), nullptr);
  ExcludeSet withNull;
  withNull.Add({"none", "r", nullptr, {}});
  EXPECT_EQ(withNull.Check(ExcludeCtx::For("x", "/w/x", false, 1)), nullptr);
}

TEST(DefaultExcludes, UUIDShapeAndSegments) {
  EXPECT_TRUE(FileLooksLikeUUID("0123abcd-89AB-cdef-0123-456789abcdef"));
  for (const char* s : {"0123abcd-89ab-cdef-0123-456789abcde", "0123abcd-89ab-cdef-0123-456789abcdef-",
                        "0123abcg-89ab-cdef-0123-456789abcdef", "", "0123abcd89abcdef0123456789abcdef"}) {
    EXPECT_FALSE(FileLooksLikeUUID(s)) << s;
  }
  EXPECT_EQ(FilePathSegments("\\a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(FilePathSegments("").empty());
}

TEST(ContentFilter, BookkeepingAndVCSInternals) {
  for (const char* p : {".marrowbay", ".marrowbay/state.json", "./.marrowbay/x", ".marrowbay\\x"}) {
    EXPECT_TRUE(IsOurBookkeeping(p)) << p;
    EXPECT_TRUE(NotUserContent(p)) << p;
  }
  for (const char* p : {".marrowbay2/x", "sub/.marrowbay/x"}) EXPECT_FALSE(IsOurBookkeeping(p)) << p;
  for (const char* p : {"src/.git/config", ".svn", "a/.hg/b", ".git"}) EXPECT_TRUE(IsVCSInternal(p)) << p;
  for (const char* p : {".Git/x", "a.git/b", "src/main.c"}) EXPECT_FALSE(NotUserContent(p)) << p;
}

}  // namespace
}  // namespace changes
