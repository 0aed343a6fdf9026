/*
 * Pins the rules that turn a credential spec into provider facts, and the JSON form of those
 * facts. One table walks the outcomes: a redirectable endpoint, a fixed slot, an aggregator,
 * several slots and no slots at all. The reasons are compared as whole strings, so a change of
 * wording in the implementation has to be made here too.
 */
#include "runtimes/provider_facts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace runtimes {
namespace {

// Leaving out `baseURL` gives a slot whose endpoint cannot be redirected, which is what lets a
// model family be stated.
ProviderSlot Slot(std::string provider, std::vector<std::string> keys, std::string baseURL = {}) {
  ProviderSlot s;
  s.Provider = std::move(provider);
  s.KeyEnv = std::move(keys);
  s.BaseURLEnv = std::move(baseURL);
  return s;
}

TEST(ProviderFacts, Rules) {
  struct Case {
    const char* name;
    // Filled by position in the rows below: the fourth value is the bound provider and the last
    // one the slots. Reordering the fields of CredentialSpec would change what the rows mean.
    CredentialSpec cred;
    RuntimeProviderFacts want;
  } cases[] = {
      {"bound provider whose slot can be redirected",
       {{}, true, {}, "anthropic", {}, {Slot("anthropic", {"ANTHROPIC_API_KEY"}, "ANTHROPIC_BASE_URL")}},
       {"anthropic", "来自 CredentialSpec.CredentialProvider（这家只接一家 provider）。", "",
        "**留空是结论**：这家认 ANTHROPIC_BASE_URL，可以指向任何一个兼容端点（kimi-code / mimo 都是 claude-code "
        "的分支，slotExtras 里逐条实测过）。执行器与模型 provider 不是同一层 —— 静态渲染一个模型族，屏幕上写着 claude "
        "而实际跑的是别家。"}},
      {"one fixed slot",
       {{}, true, {}, "", {}, {Slot("openai", {"OPENAI_API_KEY", "CODEX_API_KEY"})}},
       {"openai", "这家只有一格 provider slot（认 OPENAI_API_KEY / CODEX_API_KEY），所以它就是这一家。", "gpt",
        "provider=openai 且这家**换不了端点**（没有 BaseURL 变量），所以它跑的就是 gpt 这一族。"}},
      {"aggregator",
       {{}, true, {}, "", {}, {Slot("openrouter", {"OPENROUTER_API_KEY"})}},
       {"openrouter", "这家只有一格 provider slot（认 OPENROUTER_API_KEY），所以它就是这一家。", "",
        "**留空是结论**：OpenRouter 是聚合层（背后几十家模型），说一个族出来就是编。"}},
      {"three slots",
       {{}, true, {}, "", {}, {Slot("anthropic", {"A"}), Slot("openai", {"B"}), Slot("google", {"C"})}},
       {"",
        "**留空是结论**：这家能接 3 家 provider（anthropic / openai / google）。挑一个填进去，界面会把一个多 provider "
        "的执行器绑死在一家上 —— 与 CredentialProvider 那一格同一条口径。要看全部就读 provider_slots。",
        "", "provider 都说不出来，模型族更说不出来。"}},
      {"protocol row",
       {},
       {"",
        "**留空是结论**：这一条一个凭据变量都不认（协议型 acp/mcp，或者靠 Runtime 自己的登录态），谈不上「接的是哪家 "
        "provider」。",
        "", "provider 都说不出来，模型族更说不出来。"}},
  };
  // Knows a single key. The aggregator row is the one that gets as far as asking for a display
  // name; the others return earlier.
  ProviderCatalogLookup catalog = [](std::string_view key) -> std::optional<ProviderCatalogFacts> {
    if (key != "openrouter") return std::nullopt;
    ProviderCatalogFacts f;
    f.Display = "OpenRouter";
    return f;
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderFactsFor(c.cred, catalog), c.want) << c.name;

  // Without a catalog the aggregator is named by its key.
  auto bare = ProviderFactsFor(cases[2].cred);
  // `bare` is built from cases[2], the aggregator row, so inserting a row before it breaks this
  // check.
  EXPECT_EQ(bare.ModelFamilyWhy, "**留空是结论**：openrouter 是聚合层（背后几十家模型），说一个族出来就是编。");
}

TEST(ProviderFacts, JsonLeavesEmptyFactsOut) {
  RuntimeProviderFacts f{"", "why p", "", "why f"};
  // Comparing the written text checks the key order as well as which keys are left out.
  EXPECT_EQ(base::WriteJson(ProviderFactsToJson(f)), R"({"provider_why":"why p","model_family_why":"why f"})");
  f.Provider = "openai";
  f.ModelFamily = "gpt";
  EXPECT_EQ(base::WriteJson(ProviderFactsToJson(f)),
            R"({"provider":"openai","provider_why":"why p","model_family":"gpt","model_family_why":"why f"})");
}

}  // namespace
}  // namespace runtimes
