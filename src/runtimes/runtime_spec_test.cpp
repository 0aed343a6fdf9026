/*
 * Checks the built-in specs as plain data, then their JSON form, the tool-server hook of the
 * OpenCode family and the adapter factory, without starting any program. Spec() fetches a copy by
 * name, which the tests inspect or pass on to ScrubOwned, RuntimeSpecToJson or the factories. The
 * expected counts and texts are literals, so an edit to a built-in table has to be matched here.
 */
#include "runtimes/runtime_spec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "runtimes/spec_adapter.h"

namespace runtimes {
namespace {

// An unknown name records a failure but returns an empty spec, so the caller carries on; a later
// at() on its empty OwnedFlags would throw.
RuntimeSpec Spec(std::string_view name) {
  auto s = BuiltinSpec(name);
  EXPECT_TRUE(s.ok()) << name;
  return s.ok() ? *s : RuntimeSpec{};
}

TEST(RuntimeSpec, BuiltinSpecsAreComplete) {
  for (const auto& name : BuiltinSpecNames()) {
    RuntimeSpec s = Spec(name);
    EXPECT_EQ(s.Name, name);
    EXPECT_FALSE(s.ResultStyle.empty()) << name;
    EXPECT_FALSE(s.SystemPrompt.Why.empty()) << name;
    EXPECT_FALSE(s.Evidence.Source.empty()) << name;
  }
  // Lookup wants the full name: "qwen" does not stand for "qwen-code".
  EXPECT_TRUE(BuiltinSpec("qwen").error().Is("not_found"));

  struct Owned {
    std::string name;
    std::size_t count;
  } owned[] = {{"qwen-code", 14}, {"codebuddy-code", 20}, {"kimi-code", 15}, {"opencode", 12},
               {"mimo-code", 14}, {"pi", 19},             {"oh-my-pi", 17},  {"generic-acp", 0}};
  for (const auto& o : owned) EXPECT_EQ(Spec(o.name).OwnedFlags.size(), o.count) << o.name;

  EXPECT_TRUE(Spec("mimo-code").OwnedFlags.count("--yolo"));
  EXPECT_FALSE(Spec("opencode").OwnedFlags.count("--yolo"));
  // at() checks two things at once: that the flag is owned, and whether it takes the next argument
  // as its value. --session does, --yolo stands alone.
  EXPECT_TRUE(Spec("kimi-code").OwnedFlags.at("--session"));
  EXPECT_FALSE(Spec("kimi-code").OwnedFlags.at("--yolo"));
  EXPECT_TRUE(Spec("qwen-code").PromptOnStdin);
  EXPECT_EQ(Spec("qwen-code").UsageInput, UsageInputSemantics::kIncludesCache);
  EXPECT_EQ(Spec("codebuddy-code").ProgressStyle, "claude-events");
  EXPECT_EQ(Spec("pi").PromptStyle, "positional");
  EXPECT_TRUE(Spec("pi").PromptOnStdin);
  EXPECT_FALSE(Spec("oh-my-pi").PromptOnStdin);
  EXPECT_TRUE(Spec("generic-mcp").IsProtocol);
  EXPECT_EQ(Spec("opencode").SystemPrompt.Why,
            "opencode --help 没有系统提示项（配置注入是覆盖式 agent 定义，不是追加式系统提示）");
}

TEST(RuntimeSpec, OwnedFlagsScrubTheUsersArguments) {
  // --session and -S map to true, so "abc" and "x" are removed with them, while --yolo goes alone.
  // --model is not owned, so it stays together with "k2".
  ScrubResult r = ScrubOwned({"--session", "abc", "--yolo", "--model", "k2", "-S", "x"},
                             Spec("kimi-code").OwnedFlags, {}, {});
  EXPECT_EQ(r.kept, (std::vector<std::string>{"--model", "k2"}));
  EXPECT_EQ(r.removed, (std::vector<std::string>{"--session", "abc", "--yolo", "-S", "x"}));
  EXPECT_EQ(ScrubOwned({"--yolo"}, Spec("opencode").OwnedFlags, {}, {}).kept, (std::vector<std::string>{"--yolo"}));
  EXPECT_TRUE(ScrubOwned({"--yolo"}, Spec("mimo-code").OwnedFlags, {}, {}).kept.empty());
}

TEST(RuntimeSpec, JsonRoundTripAndOmissions) {
  RuntimeSpec kimi = Spec("kimi-code");
  nlohmann::ordered_json j = RuntimeSpecToJson(kimi);
  // ordered_json keeps insertion order, which makes the first key a check of the declared field
  // order.
  EXPECT_EQ(j.begin().key(), "name");
  EXPECT_EQ(j["usage_input"], "no-usage");
  EXPECT_FALSE(j.contains("sub"));
  EXPECT_FALSE(j.contains("prompt_on_stdin"));
  EXPECT_FALSE(j["evidence"].contains("auth_required"));
  EXPECT_EQ(j["failures"][0]["contains"][1], "use /login");

  auto back = RuntimeSpecFromJson(j);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->OwnedFlags, kimi.OwnedFlags);
  EXPECT_EQ(back->Failures, kimi.Failures);
  EXPECT_EQ(back->Evidence, kimi.Evidence);
  // Comparing the JSON a second time covers the fields not compared one by one above. MCPInject
  // and SystemPrompt have no JSON form, so their absence from the copy does not show here.
  EXPECT_EQ(RuntimeSpecToJson(*back), j);

  // `want` is the part of the message that names the bad field: with the key when one map entry is
  // wrong, without it when the whole container is.
  struct Bad {
    std::string json, want;
  } bad[] = {
      {R"({"name": "x", "owned_flags": {"--a": "yes"}})", "owned_flags[--a]"},
      {R"({"name": "x", "owned_flags": ["--a"]})", "owned_flags"},
      {R"({"name": 3})", "name"},
  };
  for (const auto& b : bad) {
    auto r = RuntimeSpecFromJson(nlohmann::ordered_json::parse(b.json));
    ASSERT_FALSE(r.ok()) << b.json;
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(b.want));
  }
}

TEST(RuntimeSpec, OpenCodeFamilyInjectsThroughItsVariable) {
  RuntimeSpec mimo = Spec("mimo-code");
  ASSERT_TRUE(mimo.MCPInject);
  MarrowbayMCPEntry entry{"/bin/vantrel", {"tool-server", "--ws", "w"}};
  EXPECT_FALSE(mimo.MCPInject("", entry).carried);  // no tool channel yet

  ToolChannelHooks hooks;
  // The entry keeps a pointer, so the hook assigned to `hooks` further down is seen without
  // setting Channel again.
  entry.Channel = &hooks;
  EXPECT_FALSE(mimo.MCPInject("", entry).carried);  // a channel without the helper
  hooks.openCodeConfigContent = [](const std::string& cmd, const std::vector<std::string>& args) {
    return base::Result<std::string>(cmd + "|" + args.at(0));
  };
  // The configuration travels in the environment alone, so args stays empty. The stub joins the
  // command and its first argument, giving "/bin/vantrel|tool-server" as the value.
  MCPArgsResult r = mimo.MCPInject("", entry);
  EXPECT_TRUE(r.carried);
  EXPECT_TRUE(r.args.empty());
  EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"MIMOCODE_CONFIG_CONTENT", "/bin/vantrel|tool-server"}}));
  EXPECT_EQ(Spec("opencode").MCPInject("", entry).env.count("OPENCODE_CONFIG_CONTENT"), 1u);
}

TEST(RuntimeSpec, AdapterFactory) {
  auto d = NewSpecAdapter(Spec("pi"));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ((*d)->Name(), "pi");
  EXPECT_FALSE((*d)->SupportsResume());

  // A null factory and a factory that returns null end in the same error kind, so an ok result
  // does not hold a null adapter in either case.
  auto a = NewSpecAdapterWith(Spec("pi"), nullptr);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Is("unavailable"));
  auto none = NewSpecAdapterWith(Spec("pi"), [](const RuntimeSpec&) { return std::unique_ptr<RuntimeAdapter>(); });
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is("unavailable"));
  auto b = NewSpecAdapterWith(Spec("pi"), [](const RuntimeSpec& s) { return NewGenericAdapter("other " + s.Name); });
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->Name(), "other pi");
}

}  // namespace
}  // namespace runtimes
