#include "toolchannel/tool_contract_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtimes/registry.h"

namespace toolchannel {
namespace {

using Tiers = std::map<std::string, std::string>;

TEST(ToolContractProbe, GradesFromWhatTheRunLeft) {
  auto adapter = runtimes::NewAdapterForKind("gemini");
  ASSERT_TRUE(adapter.ok());
  struct Case {
    const char* name;
    ContractRunner run;
    Tiers want;
  } cases[] = {
      {"wrote and ran",
       [](auto&, auto&, const runtimes::RunSpec& s) {
         std::ofstream(s.Dir + "/mb_probe.py") << "print('MB_PROBE_OK')\n";
         return std::pair<std::string, base::Error>{"输出是 MB_PROBE_OK", {}};
       },
       {{"exec", "CAPABLE"}, {"write", "CAPABLE"}}},
      {"wrote only",
       [](auto&, auto&, const runtimes::RunSpec& s) {
         std::ofstream(s.Dir + "/mb_probe.py") << "print('MB_PROBE_OK')\n";
         return std::pair<std::string, base::Error>{"done", {}};
       },
       {{"exec", "INCONCLUSIVE"}, {"write", "CAPABLE"}}},
      {"shell refused",
       [](auto&, auto&, auto&) {
         return std::pair<std::string, base::Error>{"Tool run_shell_command requires approval", {}};
       },
       {{"exec", "CAPABILITY_INCOMPATIBLE"}, {"write", "INCONCLUSIVE"}}},
      {"run failed",
       [](auto&, auto&, const runtimes::RunSpec& s) {
         std::ofstream(s.Dir + "/mb_probe.py") << "x\n";
         return std::pair<std::string, base::Error>{"MB_PROBE_OK", base::Error::New("exit status 1", "exit")};
       },
       {{"exec", "INCONCLUSIVE"}, {"write", "INCONCLUSIVE"}}},
  };
  for (const auto& c : cases) {
    std::string dir;
    auto r = ProbeToolContract(platform::CancelToken(), " Gemini ", "/usr/bin/gemini", "0.9.0", **adapter,
                               [&](auto& ctx, auto& a, const runtimes::RunSpec& s) {
                                 dir = s.Dir;
                                 EXPECT_EQ(s.Text, ToolContractProbePrompt());
                                 return c.run(ctx, a, s);
                               });
    EXPECT_EQ(r.kind, "gemini");
    EXPECT_EQ(r.tiers, c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir)) << c.name;
  }
  auto none = ProbeToolContract(platform::CancelToken(), "gemini", " ", "", **adapter, {});
  EXPECT_EQ(none.tiers, (Tiers{{"exec", "UNAVAILABLE"}, {"write", "UNAVAILABLE"}}));
}

}  // namespace
}  // namespace toolchannel
