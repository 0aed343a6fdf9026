/*
 * Checks the language preference, the links override and the translation table against files in a
 * temporary folder and against the embedded assets. The preference tests write through or beside a
 * Language whose state and home folders lie in that folder, while the table of override cases
 * calls LoadLinksFrom directly with a path. The last two tests hold the embedded table to its
 * rules and then swap in an empty one to see the fallback.
 */
#include "desktop/language.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "desktop/test_util.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Neither folder is created here. The Language is built in place in the caller, which matters
// because its once_flag can be neither copied nor moved.
Language For(const TempDir& d, std::string links_env = {}) {
  return Language(EmbeddedAssets(), {d / "state", d / "home", std::move(links_env)});
}

TEST(Prefs, TheSourceSaysWhyTheLanguageIsWhatItIs) {
  TempDir d;
  Language lang = For(d);
  EXPECT_EQ(lang.ReadPrefs().source, "default_first_run");
  struct Case {
    std::string content, language, source;
  } cases[] = {
      {R"({"language": "zh-TW"})", "zh-TW", "file"},
      {R"({"language": "fr"})", "en", "default_unknown_locale"},
      {"plain text", "en", "default_corrupt"},
      {"[1]", "en", "default_corrupt"},
  };
  // One Language reads all four contents in turn, so ReadPrefs() must go to the disk on each call.
  // "fr" is well-formed but not in the table; "[1]" is valid JSON but not an object, hence
  // corrupt.
  for (const auto& c : cases) {
    WriteText(lang.PrefsPath(), c.content);
    LanguageChoice got = lang.ReadPrefs();
    EXPECT_EQ(got.language, c.language) << c.content;
    EXPECT_EQ(got.source, c.source) << c.content;
  }
  EXPECT_EQ(Language(EmbeddedAssets(), {"", "", ""}).ReadPrefs().source, "default_no_home");
}

TEST(Prefs, WritesTheFileWithItsModes) {
  TempDir d;
  Language lang = For(d);
  // An Error is true when something failed, so false means success.
  ASSERT_FALSE(lang.WritePrefs("zh-CN"));
  EXPECT_EQ(ReadText(lang.PrefsPath()), "{\n  \"language\": \"zh-CN\"\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(lang.PrefsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder it made is the user's alone.
  ASSERT_EQ(::stat(fs::path(lang.PrefsPath()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(lang.ReadPrefs().source, "file");
}

TEST(Links, AnOverrideReplacesTheBuiltInDocumentWholeOrIsNotUsed) {
  TempDir d;
  const std::string good =
      R"({"schema":"marrowbay-links/3","web":{"product_site":{"url":"https://x.example"}},"downloads":{"ios":{"status":"READY"}}})";
  struct Case {
    const char* name;
    std::string content;  // "" : no file
    std::string code;
    std::vector<std::string> args;  // after the path
  } cases[] = {
      {"missing file", "", "links_unreadable", {}},
      {"not json", "{", "not_json", {}},
      {"old schema", R"({"schema":"marrowbay-links/2","web":{},"downloads":{}})", "links_old_schema",
       {"marrowbay-links/2", "marrowbay-links/3"}},
      {"no schema", R"({"web":{}})", "links_old_schema", {"(none)", "marrowbay-links/3"}},
      {"blank urls", R"({"schema":"marrowbay-links/3","web":{"product_site":{"url":" "}},"downloads":{"ios":{"status":"READY"}}})",
       "links_old_schema", {"marrowbay-links/3", "marrowbay-links/3"}},
      {"usable", good, "", {}},
  };
  // Each case gets its own file name, so "missing file" finds nothing at links0.json and no case
  // sees another's content.
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = d / ("links" + std::to_string(n++) + ".json");
    if (!c.content.empty()) WriteText(path, c.content);
    base::Json doc = LoadLinksFrom(EmbeddedAssets().links, path);
    if (c.code.empty()) {
      EXPECT_EQ(TextOf(doc, "source"), path) << c.name;
      EXPECT_FALSE(doc.contains("source_error_code")) << c.name;
      EXPECT_EQ(doc["web"]["product_site"]["url"], "https://x.example") << c.name;
      continue;
    }
    EXPECT_EQ(TextOf(doc, "source_error_code"), c.code) << c.name;
    ASSERT_TRUE(doc.contains("source_error_args")) << c.name;
    EXPECT_EQ(doc["source_error_args"][0], path) << c.name;
    // Argument 0 is the path, so c.args[0] is compared with argument 1: for the old schema that is
    // marrowbay-links/2, followed by marrowbay-links/3. Cases with an empty list leave the error
    // message unchecked.
    for (std::size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(doc["source_error_args"][i + 1], c.args[i]) << c.name;
    // The built-in document stands in.
    EXPECT_EQ(doc["downloads"]["ios"]["status"], "COMING_SOON") << c.name;
  }
}

TEST(Links, TheVariableWinsOverTheHomeFile) {
  TempDir d;
  WriteText(d / "home/.marrowbay/links.json", "{}");
  EXPECT_EQ(For(d).LinksPath(), d / "home/.marrowbay/links.json");
  // The path need not exist, and the spaces around it are trimmed.
  EXPECT_EQ(For(d, " /nowhere/links.json ").LinksPath(), "/nowhere/links.json");
  // "{}" parses but has no schema, so the built-in document answers and its source names the
  // refused file.
  EXPECT_EQ(For(d).LoadLinks()["source"], "embedded (binary); override has old schema: " + (d / "home/.marrowbay/links.json"));
}

// The table's own rules: three languages for every key, the same
// placeholders in each, markup only where the page sets markup, and the
// English sentences of the error codes.
TEST(TranslationTable, EveryKeyHasThreeLanguagesWithTheSamePlaceholders) {
  TempDir d;
  Language lang = For(d);
  const base::Json* table = lang.Table();
  ASSERT_NE(table, nullptr) << lang.LoadError();
  // These keys may hold "<". The page test keeps the same list, and the two must change together.
  const std::set<std::string> markup = {"qr.note", "pair.warn", "emp.base_why", "env.what", "perm.local_only",
                                        "devt.what", "start.what", "run.what"};
  const std::regex placeholder(R"(\{[0-9]+\})");
  for (auto it = (*table)["strings"].begin(); it != (*table)["strings"].end(); ++it) {
    std::set<std::string> first;
    for (const char* code : {"en", "zh-CN", "zh-TW"}) {
      const std::string text = TextOf(it.value(), code);
      ASSERT_FALSE(text.empty()) << it.key() << " " << code;
      std::set<std::string> found;
      for (auto m = std::sregex_iterator(text.begin(), text.end(), placeholder); m != std::sregex_iterator(); ++m) {
        found.insert(m->str());
      }
      // English comes first in the loop and sets the placeholders for the other two. Sets are
      // compared: if English has {0} and {1}, a translation may reorder or repeat them but not
      // drop one.
      if (std::string(code) == "en") first = found;
      EXPECT_EQ(found, first) << it.key() << " " << code;
      if (!markup.count(it.key())) {
        EXPECT_EQ(text.find('<'), std::string::npos) << it.key();
      }
    }
  }
  EXPECT_EQ((*table)["strings"]["err.no_such_runtime"]["en"], "No such runtime: {0}");
  EXPECT_TRUE(lang.KnownLocale("zh-TW"));
  // Locale codes are matched with their case.
  EXPECT_FALSE(lang.KnownLocale("zh-tw"));
}

TEST(TranslationTable, ABrokenTableIsReportedAndOnlyEnglishIsKnown) {
  Assets broken = EmbeddedAssets();
  // Valid JSON, so the parse succeeds and the check for an empty "strings" is what fails.
  broken.i18n = "{\"strings\": {}}";
  Language lang(broken, {"", "", ""});
  EXPECT_EQ(lang.Table(), nullptr);
  EXPECT_EQ(lang.LoadError(), "i18n.json contains no strings");
  EXPECT_TRUE(lang.KnownLocale("en"));
  EXPECT_FALSE(lang.KnownLocale("zh-CN"));
}

}  // namespace
}  // namespace desktop
