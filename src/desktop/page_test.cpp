// The console page read as text: every key it names is in the translation
// table, texts with placeholders are always filled, markup is drawn only for
// the keys that hold it, nothing is loaded from another origin, and no
// text reaches the page through a markup sink.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/assets.h"

namespace desktop {
namespace {

std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  std::vector<std::string> out;
  for (auto m = std::sregex_iterator(text.begin(), text.end(), re); m != std::sregex_iterator(); ++m) {
    out.push_back((*m)[1].str());
  }
  return out;
}

class Page : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = std::string(EmbeddedAssets().page);
    auto table = base::ParseJson(EmbeddedAssets().i18n);
    ASSERT_TRUE(table.ok());
    strings_ = (*table)["strings"];
    auto commands = base::ParseJson(EmbeddedAssets().commands);
    ASSERT_TRUE(commands.ok());
    hints_ = (*commands)["empty_state_hints"];
  }
  bool Has(const std::string& key) const { return strings_.contains(key); }
  bool HasFamily(const std::string& prefix) const {
    for (auto it = strings_.begin(); it != strings_.end(); ++it) {
      if (it.key().starts_with(prefix)) return true;
    }
    return false;
  }
  bool HasPlaceholder(const std::string& key) const {
    static const std::regex placeholder(R"(\{[0-9]+\})");
    const std::string en = strings_[key]["en"].get<std::string>();
    return std::regex_search(en, placeholder);
  }
  std::string page_;
  base::Json strings_, hints_;
};

const std::set<std::string> kMarkupKeys = {"qr.note",         "pair.warn", "emp.base_why", "env.what",
                                           "perm.local_only", "devt.what", "start.what",   "run.what"};

TEST_F(Page, EveryKeyItNamesIsInTheTable) {
  std::set<std::string> keys;
  for (const char* pattern : {R"re(\bt\("([a-z][a-zA-Z0-9_.-]*)"(?! *\+))re", R"re(\btm\("([a-z][a-zA-Z0-9_.-]*)")re",
                              R"re(data-i18n(?:-html|-ph|-alt)?="([^"]+)")re"}) {
    for (auto& k : Matches(page_, pattern)) keys.insert(k);
  }
  ASSERT_GT(keys.size(), 300u);  // the pattern still finds the page's keys
  for (const auto& k : keys) EXPECT_TRUE(Has(k)) << "the page names " << k << ", the table lacks it";

  // Keys built from a prefix and a code: some key must begin with the prefix.
  std::set<std::string> families;
  for (auto& p : Matches(page_, R"re(\btc\("([a-z][a-zA-Z0-9_.]*)")re")) families.insert(p + ".");
  for (auto& p : Matches(page_, R"re(\b(?:t|has)\("([a-z][a-zA-Z0-9_.]*[._])" *\+)re")) families.insert(p);
  ASSERT_GT(families.size(), 30u);
  for (const auto& f : families) EXPECT_TRUE(HasFamily(f)) << "no key of the family " << f;
}

TEST_F(Page, TextsWithPlaceholdersAreFilledAndOnlyMarkupKeysAreDrawnAsMarkup) {
  for (auto& k : Matches(page_, R"re(\bt\("([a-z][a-zA-Z0-9_.-]*)"\))re")) {
    EXPECT_FALSE(Has(k) && HasPlaceholder(k)) << k << " has placeholders but is drawn without arguments";
  }
  for (auto& k : Matches(page_, R"re(\bt\("([a-z][a-zA-Z0-9_.-]*)"(?! *\+))re")) {
    EXPECT_FALSE(kMarkupKeys.count(k)) << k << " holds markup but is drawn as plain text";
  }
  for (auto& k : Matches(page_, R"re(\btm\("([a-z][a-zA-Z0-9_.-]*)")re")) {
    EXPECT_TRUE(kMarkupKeys.count(k)) << k << " is drawn as markup";
  }
  for (auto& k : Matches(page_, R"re(data-i18n-html="([^"]+)")re")) {
    EXPECT_TRUE(kMarkupKeys.count(k)) << k << " is drawn as markup";
  }
}

TEST_F(Page, EveryEmptyStateHintIsACommandOfTheHelpDocument) {
  auto used = Matches(page_, R"re((?:stateBox|emptyHelp)\([^\n]*, "(no_[a-z_]+)"\))re");
  ASSERT_GT(used.size(), 5u);
  for (const auto& h : used) EXPECT_TRUE(hints_.contains(h)) << h;
}

TEST_F(Page, LoadsNothingFromAnotherOriginAndHasNoMarkupSink) {
  // No address of another origin, no stylesheet or script from a file, no
  // web font; the policy of the page itself forbids any other origin.
  for (const char* pattern : {R"re((https?:|["'(=] *)//[a-z0-9-]+\.[a-z])re", R"re(<link\b)re", R"re(<script [^>]*src)re", R"re(@import)re",
                              R"re(url\()re", R"re(@font-face)re"}) {
    std::smatch m;
    EXPECT_FALSE(std::regex_search(page_, m, std::regex(pattern, std::regex::icase)))
        << pattern << ": " << (m.empty() ? "" : m.str());
  }
  EXPECT_NE(page_.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(page_.find("connect-src 'self'"), std::string::npos);
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
                           "srcdoc", "createContextualFragment", "DOMParser"}) {
    EXPECT_EQ(page_.find(sink), std::string::npos) << sink;
  }
}

}  // namespace
}  // namespace desktop

