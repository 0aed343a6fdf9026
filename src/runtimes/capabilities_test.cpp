/*
 * Pins the declared facts of the five built-in adapters and the base set they share. The tests
 * check that each set is complete, that adapters leave the shared facts alone, that levels and
 * selected reason texts stay as declared, and that a caller's edits do not leak into later calls.
 * Reason texts are compared word for word, so rewording one in the tables means changing it here
 * too.
 */
#include "runtimes/capabilities.h"

#include <gtest/gtest.h>

#include "front/usage.h"
#include "runtimes/agy_adapter.h"
#include "runtimes/claude_adapter.h"
#include "runtimes/codex_adapter.h"
#include "runtimes/gemini_adapter.h"

namespace runtimes {
namespace {

// These eight names are the ones no adapter lays over, so their facts must equal the base in level
// and reason. With the size fixed at sixteen, a misspelt row name shows up as a seventeenth entry.
TEST(Capabilities, EveryBuiltinAdapterAnswersSixteenWithBaseFacts) {
  std::vector<std::unique_ptr<RuntimeAdapter>> adapters;
  adapters.push_back(NewClaudeAdapter());
  adapters.push_back(NewCodexAdapter());
  adapters.push_back(NewGeminiAdapter());
  adapters.push_back(NewAgyAdapter());
  adapters.push_back(NewGenericAdapter());
  const CapabilitySet base = BaseCapabilities();
  EXPECT_EQ(base.size(), 16u);
  for (const auto& a : adapters) {
    auto set = a->Capabilities();
    EXPECT_EQ(set.size(), 16u) << a->Name();
    for (const char* name : {"detect", "capabilities", "start", "stop", "health", "diff", "logs", "cancel"}) {
      EXPECT_EQ(set.at(name), base.at(name)) << a->Name() << " " << name;
    }
    for (const auto& [name, fact] : set) EXPECT_FALSE(fact.why.empty()) << a->Name() << " " << name;
  }
}

TEST(Capabilities, BaseFactsSayWhereTheEvidenceComesFrom) {
  front::SetArgv0("/usr/local/bin/vtrl");
  // Must run while the program name is set, because the `logs` reason takes it in when the set is
  // built. The expected text then holds `vtrl logs`, the last part of the path given above.
  const CapabilitySet base = BaseCapabilities(platform::Os::kLinux);
  // Changing the name again before the checks is fine: `base` already holds the finished text.
  front::SetArgv0("");
  struct Case {
    const char* cap;
    const char* why;
  } cases[] = {
      {"version", "未声明版本命令的 Runtime 一律停在 unknown —— 猜一个 --version 出来跑，猜错时拿到的是 usage 文本而不是版本号"},
      {"stop", "由 Marrowbay 提供：runtimeProc.Wait 等它自己收场"},
      {"session", "会话标识是否拿得到，取决于这家 Runtime 报不报——由各适配器自己声明"},
      {"permission", "默认约束不住写盘。假装管住了比不做权限检查更危险"},
      {"resume", "默认不支持接续"},
      {"logs", "由 Marrowbay 提供：执行体自己的 stdout/stderr 落在 daemonLog()，`vtrl logs` 读它；Runtime 自己的日志位置另见 LogHints()"},
  };
  for (const auto& c : cases) EXPECT_EQ(base.at(c.cap).why, c.why) << c.cap;
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(base.at("detect").why.rfind("由 Marrowbay 提供：", 0), 0u);
  EXPECT_NE(base.at("detect").why.find("在 PATH 里找，或直接检查绝对路径是否可执行"), std::string::npos);
}

TEST(Capabilities, DeclaredLevels) {
  using L = CapLevel;
  // version, execute, result, stream, permission, approval, resume, session
  const char* names[] = {"version", "execute", "result", "stream", "permission", "approval", "resume", "session"};
  // `want` is matched to `names` by position, so each list needs exactly eight levels in that
  // order; a shorter one would be read past its end.
  struct Row {
    CapabilitySet set;
    std::vector<L> want;
  } rows[] = {
      {ClaudeCapabilities(), {L::kYes, L::kYes, L::kYes, L::kYes, L::kYes, L::kYes, L::kYes, L::kYes}},
      {CodexCapabilities(), {L::kYes, L::kYes, L::kYes, L::kYes, L::kYes, L::kNo, L::kYes, L::kYes}},
      {GeminiCapabilities(),
       {L::kYes, L::kAuthRequired, L::kAuthRequired, L::kNo, L::kYes, L::kNo, L::kAuthRequired, L::kAuthRequired}},
      {AgyCapabilities(), {L::kYes, L::kYes, L::kYes, L::kNo, L::kUnenforceable, L::kNo, L::kYes, L::kYes}},
      {GenericCapabilities(),
       {L::kUnknown, L::kYes, L::kYes, L::kNo, L::kUnenforceable, L::kNo, L::kNo, L::kNo}},
  };
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(r.set.at(names[i]).level, r.want[i]) << names[i];
  }
  EXPECT_EQ(GenericCapabilities().at("stream").why,
            "认不出来的 Runtime 谈不上流式事件格式，因此一条进度都不报——没有进度就是没有进度，不编一句「正在处理」凑数");
}

// Changes one fact and erases another in the first map, then asks the same adapter again. If the
// adapter handed out shared state, the second map would show kNo or lack `detect`.
TEST(Capabilities, FreshMapAndCancelBySystem) {
  auto a = NewClaudeAdapter();
  auto first = a->Capabilities();
  first["execute"].level = CapLevel::kNo;
  first.erase("detect");
  auto second = a->Capabilities();
  EXPECT_EQ(second.at("execute").level, CapLevel::kYes);
  EXPECT_EQ(second.count("detect"), 1u);

  EXPECT_EQ(BaseCapabilities(platform::Os::kWindows).at("cancel").level, CapLevel::kUnenforceable);
  EXPECT_EQ(BaseCapabilities(platform::Os::kDarwin).at("cancel").level, CapLevel::kYes);
  EXPECT_EQ(BaseCapabilities(platform::Os::kLinux).at("cancel").level, CapLevel::kUnknown);
  // Compares the whole fact, reason included, to show that the adapter's rows leave the system's
  // `cancel` untouched.
  EXPECT_EQ(ClaudeCapabilities(platform::Os::kWindows).at("cancel"), PlatformCancelFact(platform::Os::kWindows));
}

}  // namespace
}  // namespace runtimes
