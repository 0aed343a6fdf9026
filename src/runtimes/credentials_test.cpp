/*
 * Checks credential records from key variables through slots and notes to JSON. Most tests call
 * SpecOf, which looks up a registered kind and runs CredentialSpecFor on it, so they cover the
 * registry's data together with the grouping code. The last one builds its own descriptor to reach
 * a variable that the provider table does not know.
 */
#include "runtimes/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtimes/registry.h"

namespace runtimes {
namespace {

using ::testing::HasSubstr;

// The default catalog is an empty function, which counts as having no catalog. The lookup result
// is dereferenced directly, so the kind must be a registered one.
CredentialSpec SpecOf(std::string_view kind, const ProviderCatalogLookup& catalog = {}) {
  return CredentialSpecFor(*LookupDescriptorByKind(kind), catalog);
}

std::vector<std::string> Providers(const CredentialSpec& c) {
  std::vector<std::string> out;
  for (const auto& s : c.ProviderSlots) out.push_back(s.Provider);
  return out;
}

// Vectors compare in order, so the rows fix both the order of the probe's variables and that of
// the slots. The provider list is shorter wherever variables share a provider: six variables of
// qwen make five slots.
TEST(Credentials, KeyVariablesAndSlotsOfTheBuiltinKinds) {
  using V = std::vector<std::string>;
  struct Case {
    std::string kind;
    V vars, providers;
  } cases[] = {
      {"claude", {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}, {"anthropic"}},
      {"codex", {"OPENAI_API_KEY"}, {"openai"}},
      {"gemini", {"GEMINI_API_KEY", "GOOGLE_API_KEY"}, {"google"}},
      {"agy", {}, {}},
      {"qwen",
       {"DASHSCOPE_API_KEY", "QWEN_API_KEY", "OPENAI_API_KEY", "DEEPSEEK_API_KEY", "MOONSHOT_API_KEY",
        "OPENROUTER_API_KEY"},
       {"dashscope", "openai", "deepseek", "moonshot", "openrouter"}},
      {"codebuddy", {}, {}},
      {"opencode",
       {"DEEPSEEK_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "GROQ_API_KEY"},
       {"deepseek", "anthropic", "openai", "openrouter", "groq"}},
      {"kimi", {"MOONSHOT_API_KEY", "KIMI_API_KEY"}, {"moonshot"}},
      {"mimo",
       {"DEEPSEEK_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "XIAOMI_API_KEY", "MIMO_API_KEY"},
       {"deepseek", "anthropic", "openai", "xiaomi"}},
      {"pi", {"GEMINI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"},
       {"google", "anthropic", "openai"}},
      {"ohmypi", {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"},
       {"anthropic", "openai", "google"}},
      {"acp", {}, {}},
      {"mcp", {}, {}},
  };
  for (const auto& c : cases) {
    CredentialSpec s = SpecOf(c.kind);
    EXPECT_EQ(s.APIKeyEnvVars, c.vars) << c.kind;
    EXPECT_EQ(s.APIKeySupported, !c.vars.empty()) << c.kind;
    EXPECT_EQ(Providers(s), c.providers) << c.kind;
  }
  CredentialSpec qwen = SpecOf("qwen");
  EXPECT_EQ(qwen.ProviderSlots[0].KeyEnv, (std::vector<std::string>{"DASHSCOPE_API_KEY", "QWEN_API_KEY"}));
  // The first three variables of mimo open slots 0 to 2, and the last two share slot 3.
  EXPECT_EQ(SpecOf("mimo").ProviderSlots[3].KeyEnv, (std::vector<std::string>{"XIAOMI_API_KEY", "MIMO_API_KEY"}));
  EXPECT_EQ(SpecOf("codebuddy").CredentialProvider, "tencent");
}

TEST(Credentials, JsonLeavesOutEmptyKeyFields) {
  // Comparing the dumped text checks key order as well as content. The reason is pasted in raw,
  // which works as long as it holds no character that JSON must escape, such as a quote.
  nlohmann::ordered_json j = CredentialSpecToJson(SpecOf("agy"));
  EXPECT_EQ(j.dump(), R"({"auth_methods":["cli_login"],"api_key_supported":false,"credential_provider":"google",)"
                      R"("credential_why":")" + SpecOf("agy").CredentialWhy + R"("})");
  nlohmann::ordered_json slot = CredentialSpecToJson(SpecOf("codex"))["provider_slots"][0];
  EXPECT_EQ(slot["key_env"], nlohmann::ordered_json::array({"OPENAI_API_KEY"}));
  EXPECT_FALSE(slot.contains("base_url_env"));
  EXPECT_EQ(slot["base_url_mode"], "unknown");
}

TEST(Credentials, SlotPresentation) {
  // Without the provider catalog: editable base URL still editable, the
  // display falls back to the key.
  CredentialSpec claude = SpecOf("claude");
  const ProviderSlot& a = claude.ProviderSlots[0];
  EXPECT_EQ(a.BaseURLEnv, "ANTHROPIC_BASE_URL");
  EXPECT_EQ(a.ModelEnv, "ANTHROPIC_MODEL");
  EXPECT_EQ(a.BaseURLMode, "editable");
  EXPECT_EQ(a.Display, "anthropic");
  EXPECT_EQ(a.ModelNote, "可以改：这家的模型清单列不全，直接填模型 ID。");

  // Copied, not bound by reference: the spec is a temporary, and its slots die with it at the end
  // of the statement.
  const ProviderSlot o = SpecOf("codex").ProviderSlots[0];
  EXPECT_EQ(o.ModelMode, "fixed");
  EXPECT_EQ(o.ModelNote, "由 Runtime 配置决定：codex 跑的是它自己的默认模型。要换模型得改 codex 自己的设置。");
  EXPECT_EQ(o.BaseURLNote, "说不出来：我们没有验过这家的官方端点，也不知道 codex 能不能改。它实际连到哪儿由 codex 自己决定。");
  // No extra row exists for codex and openai, so the general reason naming the kind is used.
  EXPECT_THAT(o.Why, HasSubstr("KeyEnv 取自 codex 的 authProbe.Env"));

  // Knows two providers and leaves KeyHint empty. The key arrives already trimmed and in lower
  // case.
  const ProviderCatalogLookup catalog = [](std::string_view key) -> std::optional<ProviderCatalogFacts> {
    if (key != "openai" && key != "anthropic") return std::nullopt;
    ProviderCatalogFacts f;
    f.Display = key == "openai" ? "OpenAI" : "Anthropic";
    f.DefaultBaseURL = "https://api.example";
    f.Models = {"m1", "m2"};
    f.KeyPrefix = "sk-";
    return f;
  };
  const ProviderSlot o2 = SpecOf("codex", catalog).ProviderSlots[0];
  EXPECT_EQ(o2.Display, "OpenAI");
  EXPECT_EQ(o2.BaseURLMode, "fixed");
  EXPECT_EQ(o2.BaseURLNote, "不可修改：codex 不支持改端点，实际走 OpenAI 的官方端点。");
  EXPECT_EQ(o2.Models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(o2.KeyPrefix, "sk-");
  // The default URL from the catalog does not turn the mode to "fixed", because claude has its own
  // variable; the model list does change the note.
  const ProviderSlot a2 = SpecOf("claude", catalog).ProviderSlots[0];
  EXPECT_EQ(a2.BaseURLMode, "editable");
  EXPECT_EQ(a2.ModelNote, "可以改：下面是已知的几个，也可以直接填模型 ID。");
}

TEST(Credentials, UnknownVariablesAreListedButOpenNoSlot) {
  RuntimeDescriptor d;
  d.Kind = "x";
  // SOME_TOKEN comes first on purpose: skipping it must not stop the loop before GROQ_API_KEY.
  d.Auth.Env = {"SOME_TOKEN", "GROQ_API_KEY"};
  CredentialSpec c = CredentialSpecFor(d, {});
  EXPECT_EQ(c.APIKeyEnvVars, (std::vector<std::string>{"SOME_TOKEN", "GROQ_API_KEY"}));
  EXPECT_EQ(Providers(c), (std::vector<std::string>{"groq"}));
  EXPECT_EQ(ProviderModelFamily("groq"), "");
  EXPECT_EQ(ProviderModelFamily("xiaomi"), "mimo");
}

}  // namespace
}  // namespace runtimes
