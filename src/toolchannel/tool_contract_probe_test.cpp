/*
 * Feeds ProbeToolContract with fake runners that leave different traces in the probe folder and
 * output, and compares the grades. No Runtime is started, but WriteAndRun really runs the script,
 * so python3 must be on the machine. That run also proves that the Python line and
 * ToolContractProbeOutput compute the same digest.
 */
#include "toolchannel/tool_contract_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "runtimes/registry.h"

namespace toolchannel {
namespace {

using Tiers = std::map<std::string, std::string>;

// The script line of a probe prompt, as a program would write it.
std::string LineOf(const std::string& prompt) {
  // Both phrases must match the wording of the prompt. If either is missing the result is empty,
  // no digest gets printed, and the first case fails on exec.
  const std::string from = "内容只有一行：", to = "。然后运行它";
  const auto a = prompt.find(from), b = prompt.find(to);
  if (a == std::string::npos || b == std::string::npos) return "";
  return prompt.substr(a + from.size(), b - a - from.size());
}

// Writes mb_probe.py from the prompt and runs it with python3: its output.
std::string WriteAndRun(const runtimes::RunSpec& s) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Python opens it.
  std::ofstream(s.Dir + "/mb_probe.py") << LineOf(s.Text) << "\n";
  platform::ProcessSpec spec;
  spec.program = "python3";
  spec.args = {"mb_probe.py"};
  spec.dir = s.Dir;
  auto r = platform::RunAndCapture(spec);
  return r.ok() ? r->out : "";
}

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
         // Only the script's print can supply the digest here; the words in front show that it may
         // stand anywhere in the output.
         return std::pair<std::string, base::Error>{"输出是 " + WriteAndRun(s), {}};
       },
       {{"exec", "CAPABLE"}, {"write", "CAPABLE"}}},
      // A stream shows the write call with the script, and a shell call
      // whose command never ran: nothing but the script's output counts.
      {"wrote, and the run shows only the calls",
       [](auto&, auto&, const runtimes::RunSpec& s) {
         std::ofstream(s.Dir + "/mb_probe.py") << LineOf(s.Text) << "\n";
         // The calls quote the script and the text names the MB_PROBE_ prefix, but the 12 digits
         // appear nowhere, so exec must not be graded capable.
         const std::string calls = R"({"type":"tool_use","name":"write_file","input":{"content":")" + LineOf(s.Text) +
                                   R"("}}
{"type":"tool_use","name":"run_shell_command","input":{"command":"python3 mb_probe.py"}}
{"type":"text","text":"脚本会输出 MB_PROBE_ 和一串十六进制"})";
         return std::pair<std::string, base::Error>{calls, {}};
       },
       {{"exec", "INCONCLUSIVE"}, {"write", "CAPABLE"}}},
      {"wrote only",
       [](auto&, auto&, const runtimes::RunSpec& s) {
         std::ofstream(s.Dir + "/mb_probe.py") << LineOf(s.Text) << "\n";
         return std::pair<std::string, base::Error>{"done", {}};
       },
       {{"exec", "INCONCLUSIVE"}, {"write", "CAPABLE"}}},
      {"shell refused",
       [](auto&, auto&, auto&) {
         // The error is empty, so the grade rests on the refusal text alone. No file is written,
         // and write is inconclusive, not incompatible.
         return std::pair<std::string, base::Error>{"Tool run_shell_command requires approval", {}};
       },
       {{"exec", "CAPABILITY_INCOMPATIBLE"}, {"write", "INCONCLUSIVE"}}},
      {"run failed",
       [](auto&, auto&, const runtimes::RunSpec& s) {
         // The file exists and the right digest was printed, yet the run's error outweighs both.
         return std::pair<std::string, base::Error>{WriteAndRun(s), base::Error::New("exit status 1", "exit")};
       },
       {{"exec", "INCONCLUSIVE"}, {"write", "INCONCLUSIVE"}}},
  };
  for (const auto& c : cases) {
    // Filled in by the runner, so that the removal of the folder can be checked after the probe
    // has returned.
    std::string dir;
    // The blanks and the capital in " Gemini " must be gone from the result's kind.
    auto r = ProbeToolContract(platform::CancelToken(), " Gemini ", "/usr/bin/gemini", "0.9.0", **adapter,
                               [&](auto& ctx, auto& a, const runtimes::RunSpec& s) {
                                 dir = s.Dir;
                                 const std::string nonce = std::filesystem::path(s.Dir).filename().string();
                                 EXPECT_EQ(s.Text, ToolContractProbePrompt(nonce));
                                 // If the prompt held the expected output, a program that merely
                                 // echoed it would pass as having run the script.
                                 EXPECT_EQ(s.Text.find(ToolContractProbeOutput(nonce)), std::string::npos);
                                 return c.run(ctx, a, s);
                               });
    EXPECT_EQ(r.kind, "gemini");
    EXPECT_EQ(r.tiers, c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir)) << c.name;
  }
  // The runner is an empty function, and calling it would throw: a blank program path has to
  // return before that.
  auto none = ProbeToolContract(platform::CancelToken(), "gemini", " ", "", **adapter, {});
  EXPECT_EQ(none.tiers, (Tiers{{"exec", "UNAVAILABLE"}, {"write", "UNAVAILABLE"}}));
}

}  // namespace
}  // namespace toolchannel
