/*
 * Runs the `runtimes` command against fake services and checks what it prints and returns. Fakes
 * supplies a fixed clock and canned probe and login answers for claude and codex, with the other
 * programs reported as missing, so the expected counts do not depend on the machine. The optional
 * counters record which callback a flag combination reached, since the text alone would not show a
 * second one being called. The registry and the capability matrix are the real ones, so sizes are
 * compared with the registry instead of being written out.
 */
#include "selection/runtimes_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "runtimes/registry.h"

namespace selection {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Probes answered from a table: claude installed and logged in, codex
// installed with an unreadable version, the rest missing.
RuntimesCommandServices Fakes(int* parityCalls = nullptr, int* contractCalls = nullptr) {
  RuntimesCommandServices s;
  s.progName = "vtrl";
  // This instant is 1773122400 seconds plus 120000000 nanoseconds; JsonReport expects it as
  // 2026-03-10T06:00:00.12Z, with the trailing zeros of the fraction dropped.
  s.now = [] { return base::Time::FromUnix(1773122400, 120000000); };
  s.parity = [parityCalls](bool json, std::ostream& out) {
    if (parityCalls) ++*parityCalls;
    out << (json ? "[]\n" : "PARITY\n");
    return base::Error();
  };
  s.probeToolContract = [contractCalls](const platform::CancelToken&, std::ostream&) {
    if (contractCalls) ++*contractCalls;
    return base::Error();
  };
  s.probe = [](const platform::CancelToken&, const runtimes::RuntimeAdapter& a, std::string_view bin) {
    runtimes::RuntimeHealth h;
    h.Adapter = a.Name();
    h.Bin = std::string(bin);
    // The paths made here are what the login fake matches on. Codex gets no version and is not
    // healthy, which gives the text report its unreadable version cell.
    if (bin == "claude" || bin == "codex") {
      h.Installed = true;
      h.Path = "/opt/bin/" + std::string(bin);
      h.Healthy = bin == "claude";
      h.Version = bin == "claude" ? "2.1.0" : "";
    } else {
      h.Err = "本机找不到可执行的 Runtime";
    }
    return h;
  };
  s.auth = [](const platform::CancelToken&, std::string_view path, bool installed, const runtimes::AuthProbe&) {
    runtimes::AuthReport r;
    // Login is decided by path, so claude reads ok, codex reads login_required, and a missing
    // program reads unknown, not logged out.
    r.State = !installed ? "unknown" : path == "/opt/bin/claude" ? "ok" : "login_required";
    r.Source = "fake";
    return r;
  };
  return s;
}

TEST(RuntimesCommandTest, FlagPrecedence) {
  int parity = 0, contract = 0;
  std::ostringstream out, err;
  // Parity wins over the matrix and the explanation when all three flags are given. The next call
  // shows the tool-contract probe winning over parity, because the parity counter stays at 1.
  ASSERT_FALSE(RunRuntimes({"--parity", "--matrix", "--explain", "claude"}, out, err, Fakes(&parity, &contract)));
  EXPECT_EQ(out.str(), "PARITY\n");
  ASSERT_FALSE(RunRuntimes({"--probe-tool-contract", "--parity"}, out, err, Fakes(&parity, &contract)));
  EXPECT_EQ(parity, 1);
  EXPECT_EQ(contract, 1);
  EXPECT_TRUE(RunRuntimes({"--nope"}, out, err, Fakes()));

  std::ostringstream matrix;
  ASSERT_FALSE(RunRuntimes({"--matrix", "--json"}, matrix, err, Fakes()));
  EXPECT_EQ(matrix.str(), runtimes::RenderCapabilityMatrix(runtimes::CapabilityMatrix()));

  std::ostringstream ex;
  // The kind is matched without its surrounding blanks and without regard to case. The blank kind
  // below is refused, and the error quotes it exactly as typed.
  ASSERT_FALSE(RunRuntimes({"--explain", " Generic "}, ex, err, Fakes()));
  EXPECT_THAT(ex.str(), StartsWith("generic（适配器 "));
  base::Error e = RunRuntimes({"--explain", "  "}, ex, err, Fakes());
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), StartsWith("没有这一家：\"  \"。已注册的是 claude / codex / "));
}

TEST(RuntimesCommandTest, JsonReport) {
  std::ostringstream out, err;
  ASSERT_FALSE(RunRuntimes({"--json"}, out, err, Fakes()));
  auto doc = nlohmann::ordered_json::parse(out.str());
  EXPECT_EQ(doc["generated_at"], "2026-03-10T06:00:00.12Z");
  const auto& list = doc["runtimes"];
  // One entry more than the registry holds: the generic row is added by the command.
  ASSERT_EQ(list.size(), runtimes::RuntimeRegistry()->size() + 1);
  std::map<std::string, nlohmann::ordered_json> byKind;
  for (const auto& e : list) byKind[e["kind"].get<std::string>()] = e;
  EXPECT_EQ(byKind["claude"]["usability"], "ready");
  EXPECT_EQ(byKind["claude"]["health_test"]["state"], "not_run");
  // Being installed and logged in makes claude usable, but without a health test its readiness
  // must not claim HEALTHY.
  EXPECT_NE(byKind["claude"]["readiness"]["state"], "HEALTHY");
  EXPECT_EQ(byKind["codex"]["usability"], "login_required");
  EXPECT_EQ(byKind["kimi"]["usability"], "not_installed");
  EXPECT_EQ(byKind["acp"]["usability"], "unsupported");
  EXPECT_EQ(byKind["acp"]["readiness"]["state"], "NOT_APPLICABLE");
  EXPECT_EQ(byKind["acp"]["protocol"], true);
  EXPECT_EQ(byKind["acp"]["health"]["error"], "这一条不对应某一个确定的可执行文件，探测无从谈起");
  EXPECT_EQ(byKind["generic"]["usability"], "user_supplied");
  EXPECT_EQ(byKind["generic"]["readiness"]["state"], "USER_SUPPLIED");
  EXPECT_EQ(byKind["generic"]["auth"]["state"], "not_applicable");
  EXPECT_EQ(byKind["generic"]["protocol"], true);
  for (const char* level : {"yes", "no", "unenforceable", "auth-required", "unknown"}) {
    EXPECT_TRUE(byKind["claude"]["cap_counts"].contains(level)) << level;
  }
  const auto& counts = doc["counts"];
  EXPECT_EQ(counts["registered"], list.size());
  EXPECT_FALSE(counts.contains("not_installed"));
  EXPECT_GE(counts["readiness_not_installed"].get<int>(), 1);
  EXPECT_EQ(counts["installed"], 2);
  // A report without gaps carries null and not an empty list, so the count is compared with zero
  // in that case.
  EXPECT_EQ(counts["unknown_cells"], doc["gaps"].is_null() ? 0 : doc["gaps"].size());
  // A logged-in Runtime reads its auth-required cells as unknown in its own
  // entry, while the report still lists them as blocked.
  for (const auto& [cap, fact] : byKind["claude"]["capabilities"].items()) EXPECT_NE(fact["level"], "auth-required") << cap;
  EXPECT_THAT(out.str(), Not(HasSubstr("<"))) << "< > & are escaped";
}

TEST(RuntimesCommandTest, TextReport) {
  std::ostringstream out, err;
  ASSERT_FALSE(RunRuntimes({}, out, err, Fakes()));
  const std::string t = out.str();
  // From the fakes: claude and codex are installed, claude alone can be used directly, and codex
  // is the one held up at login.
  EXPECT_THAT(t, StartsWith("这台机器上的 Runtime（" + std::to_string(runtimes::RuntimeRegistry()->size() + 1) +
                            " 家已注册 · 2 家装着 · 1 家可直接用 · 1 家卡在登录/凭据）\n\n"));
  EXPECT_THAT(t, HasSubstr("问不出")) << "codex's version could not be read";
  EXPECT_THAT(t, HasSubstr("\n探测六态（决定这一家能不能被派活）：\n"));
  EXPECT_THAT(t, Not(HasSubstr("READY 终判"))) << "only with --verify";
  EXPECT_THAT(t, ::testing::EndsWith("\n用法：--runtime <可执行文件> --runtime-kind <上表第一列>\n"));
}

TEST(RuntimesCommandTest, WrapIndent) {
  EXPECT_EQ(WrapIndent(std::string(96, 'a'), 4), std::string(96, 'a'));
  // The first 96 letters fill a piece and the remaining 4 move to a new line behind two blanks;
  // exactly 96 gives no break.
  EXPECT_EQ(WrapIndent(std::string(100, 'a'), 2), std::string(96, 'a') + "\n  aaaa");
  std::string cjk;
  for (int i = 0; i < 97; ++i) cjk += "字";
  // Each character takes 3 bytes, so the cut falls at byte 288. Counting bytes instead of code
  // points would break the text after 32 characters.
  EXPECT_EQ(WrapIndent(cjk, 1), cjk.substr(0, 96 * 3) + "\n 字");
}

}  // namespace
}  // namespace selection
