/*
 * Checks how parity verdicts, their reasons, the recovery texts and the two renderings follow from
 * the outer facts. Most tests build those facts with OuterBoundaryFor from fixed answers, pass
 * them with Row descriptors to ComputeParityWith, and so get the same table on any host. Row
 * creates real adapters, which means the native switches come from the adapters themselves and not
 * from a mock. The last test goes through HostParity instead, and compares it with the registry
 * and the boundary answer of the machine it runs on.
 */
#include "enforce/parity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "enforce/os_boundary.h"
#include "runtimes/registry.h"

namespace enforce {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The factory captures adapterKind by value because it is called after Row has returned. "generic"
// has its own constructor function; other kinds go through the lookup by kind.
runtimes::RuntimeDescriptor Row(const std::string& kind, const std::string& adapterKind) {
  runtimes::RuntimeDescriptor d;
  d.Kind = kind;
  d.Display = kind + " CLI";
  d.New = [adapterKind]() -> base::Result<std::unique_ptr<runtimes::RuntimeAdapter>> {
    if (adapterKind == "generic") return runtimes::NewGenericAdapter();
    return runtimes::NewAdapterForKind(adapterKind);
  };
  return d;
}

// Joins the verdicts in SandboxTiers order, not in the alphabetical order of the map. A tier
// without a verdict makes at() throw, so an incomplete record fails the test.
std::string Bys(const RuntimeParity& p) {
  std::string s;
  for (const auto& t : SandboxTiers()) s += (s.empty() ? "" : " ") + t + "=" + p.Tiers.at(t).By;
  return s;
}

ProbeAnswer Gate() { return {true, "垫片就位"}; }
ProbeAnswer NoNet() { return {false, "ABI 3"}; }

TEST(ParityTest, WindowsFacts) {
  ParityInputs in;
  in.findBin = [](const runtimes::RuntimeDescriptor&) { return std::string("C:\\bin\\x.exe"); };
  in.outer = OuterBoundaryFor(platform::Os::kWindows, {false, "边界关着"}, Gate, NoNet);
  auto off = ComputeParityWith({Row("claude", "claude")}, in);
  ASSERT_EQ(off.size(), 1u);
  // Write and exec are held by claude's own switches, yet the reason below still lists all six
  // tiers as missing: "runtime" does not count as proven.
  EXPECT_EQ(Bys(off[0]), "read=none write=runtime exec=runtime web=none push=none danger=none");
  EXPECT_EQ(off[0].Status, "NOT_READY");
  EXPECT_EQ(off[0].Reason, "缺档：read / write / exec / web / push / danger");
  EXPECT_EQ(off[0].Tiers.at("read").Why, "这台机器上没有外层边界：边界关着");
  EXPECT_EQ(ParityRecoveryWith(off[0], in.outer), "这台机器上还没有外层授权边界：边界关着");

  // The only input changed is the host answer, now yes. Read, write and danger move to marrowbay,
  // which leaves 6 - 3 = 3 missing tiers.
  in.outer = OuterBoundaryFor(platform::Os::kWindows, {true, "AppContainer"}, Gate, NoNet);
  auto on = ComputeParityWith({Row("claude", "claude"), Row("homebrew", "generic")}, in);
  // Exec stays with the Runtime although Gate answers yes. The reason expected for the generic row
  // says why: a call by absolute path gets round the gate.
  EXPECT_EQ(Bys(on[0]), "read=marrowbay write=marrowbay exec=runtime web=none push=none danger=marrowbay");
  EXPECT_EQ(on[0].Reason, "缺档：exec / web / push");
  EXPECT_EQ(Bys(on[1]), "read=marrowbay write=marrowbay exec=none web=none push=none danger=marrowbay");
  EXPECT_THAT(on[1].Tiers.at("exec").Why, HasSubstr("绝对路径调用绕得过去"));
  EXPECT_EQ(ParityRecoveryWith(on[1], in.outer), "这一家的缺档要么由它自己补上原生开关，要么等外层边界支持它的入口形态");
}

TEST(ParityTest, LinuxEntryScripts) {
  // mkdtemp replaces the X's in place, so the template must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/vt-parity-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Each temporary stream is closed at the end of its statement, so the contents are on file
  // before ExecOuterApplicable reads them.
  std::ofstream(dir + "/wrapper") << "#!/usr/bin/env bash\nexec node cli.js \"$@\"\n";
  std::ofstream(dir + "/launcher") << "#!/usr/bin/env node\nrequire('./cli');\n";
  // The literal is split because E is a hex digit: written as one piece, the escape would take it
  // in as "\x7fE".
  std::ofstream(dir + "/binary") << "\x7f" "ELF....";
  // A "#!" line alone does not rule a program out. The bash wrapper is refused, the node launcher
  // is accepted like the binary, and a file that cannot be found is refused.
  EXPECT_FALSE(ExecOuterApplicable(dir + "/wrapper"));
  EXPECT_TRUE(ExecOuterApplicable(dir + "/launcher"));
  EXPECT_TRUE(ExecOuterApplicable(dir + "/binary"));
  EXPECT_FALSE(ExecOuterApplicable(dir + "/missing"));

  ParityInputs in;
  in.outer = OuterBoundaryFor(platform::Os::kLinux, {true, "Landlock ABI 3"}, Gate, NoNet);
  EXPECT_TRUE(in.outer.KernelExec);
  EXPECT_FALSE(in.outer.Net);
  // The kind doubles as the file name in the temporary folder; an empty result means that no
  // program was found.
  in.findBin = [dir](const runtimes::RuntimeDescriptor& d) { return d.Kind == "missing" ? "" : dir + "/" + d.Kind; };
  in.toolChannelSupported = [](std::string_view k) { return k == "launcher"; };
  auto t = ComputeParityWith({Row("wrapper", "generic"), Row("launcher", "generic"), Row("missing", "generic")}, in);
  ASSERT_EQ(t.size(), 3u);
  // The rows went in as wrapper, launcher, missing and come out sorted by kind, so the indexes
  // below follow the order launcher, missing, wrapper.
  EXPECT_EQ(t[0].Kind, "launcher");
  // With kernel exec control and a program that is no shell wrapper, exec counts as marrowbay even
  // for a generic adapter. Four tiers are then covered, and only web and push remain.
  EXPECT_EQ(t[0].Tiers.at("exec").By, "marrowbay");
  EXPECT_TRUE(t[0].ToolChannel);
  EXPECT_EQ(t[0].Reason, "缺档：web / push");
  EXPECT_THAT(ParityRecoveryWith(t[0], in.outer), HasSubstr("Landlock ABI ≥ 4"));
  EXPECT_EQ(t[1].Kind, "missing");
  // An empty Bin is left out of the JSON altogether, not written as an empty string.
  EXPECT_EQ(ToJson(t[1]).count("bin"), 0u);
  // A program that was not found gets the advice to install it, even though the boundary is active
  // and network tiers are missing too.
  EXPECT_EQ(ParityRecoveryWith(t[1], in.outer), "这台机器上装上 missing 之后重新探测");
  // Same outer facts as the launcher, but the shell wrapper loses the exec tier, and its reason
  // names the script form.
  EXPECT_EQ(t[2].Tiers.at("exec").By, "none");
  EXPECT_THAT(t[2].Tiers.at("exec").Why, HasSubstr("shell 包装脚本"));

  // Without a boundary on Linux the network reason is the host's own.
  auto bare = OuterBoundaryFor(platform::Os::kLinux, {false, "没开"}, [] { return ProbeAnswer{false, "没有垫片"}; }, NoNet);
  EXPECT_EQ(bare.NetWhy, "没开");
  // A gate that answers no keeps its own text as the reason, apart from the host's.
  EXPECT_FALSE(bare.ExecGate);
  EXPECT_EQ(bare.ExecGateWhy, "没有垫片");
  fs::remove_all(dir);
}

// The whole table as text and as JSON.
TEST(ParityTest, GoldenMatrix) {
  ParityInputs in;
  in.outer = OuterBoundaryFor(platform::Os::kWindows, {false, "关"}, [] { return ProbeAnswer{false, "无闸"}; }, NoNet);
  in.findBin = [](const runtimes::RuntimeDescriptor& d) { return d.Kind == "claude" ? std::string("/bin/claude") : ""; };
  auto t = ComputeParityWith({Row("zeta", "generic"), Row("claude", "claude")}, in);
  // Columns are padded by displayed width: the dash takes three bytes in UTF-8 but fills one
  // place, so padding by byte count would shift the columns after it.
  EXPECT_EQ(RenderParityMatrix(t),
            "RUNTIME    READ       WRITE      EXEC       WEB        PUSH       DANGER     STATUS\n"
            "claude     —          runtime    runtime    —          —          —          NOT_READY  (缺档：read / write / exec / "
            "web / push / danger)\n"
            "zeta       —          —          —          —          —          —          NOT_READY  (缺档：read / write / exec / "
            "web / push / danger)\n");
  // A record built by hand, since none of the tables computed in these tests reaches SUPPORTED.
  RuntimeParity ok;
  ok.Kind = "x";
  ok.Status = "SUPPORTED";
  for (const auto& tier : SandboxTiers()) ok.Tiers[tier] = {"marrowbay", ""};
  // Rendering an empty list yields the header alone, so cutting that length off leaves just the
  // row. With an empty Reason no parentheses follow the status.
  EXPECT_EQ(RenderParityMatrix({ok}).substr(RenderParityMatrix({}).size()),
            "x          marrowbay  marrowbay  marrowbay  marrowbay  marrowbay  marrowbay  SUPPORTED\n");
  // The tiers appear in the map's alphabetical order, danger to write, while the record's own
  // fields keep a fixed order. There is no "bin" because findBin returned nothing for zeta.
  EXPECT_EQ(base::WriteJson(ToJson(t[1])),
            R"({"kind":"zeta","display":"zeta CLI","tiers":{"danger":{"by":"none","why":"这台机器上没有外层边界：关"},)"
            R"("exec":{"by":"none","why":"原生没有这一档，而这台机器上没有管得住进程创建的外层边界：无闸"},)"
            R"("push":{"by":"none","why":"这台机器上没有管得住网络的外层边界：内核层分不开「Runtime 连自身 Provider」与「任务任意上网」，而前者是 Runtime 的命脉不能断（2026-09-09 裁定）——所以这一档如实记成没人管，web/push 在能力层 fail closed"},)"
            R"("read":{"by":"none","why":"这台机器上没有外层边界：关"},)"
            R"("web":{"by":"none","why":"这台机器上没有管得住网络的外层边界：内核层分不开「Runtime 连自身 Provider」与「任务任意上网」，而前者是 Runtime 的命脉不能断（2026-09-09 裁定）——所以这一档如实记成没人管，web/push 在能力层 fail closed"},)"
            R"("write":{"by":"none","why":"这台机器上没有外层边界：关"}},"tool_channel":false,"status":"NOT_READY",)"
            R"("reason":"缺档：read / write / exec / web / push / danger"})");
}

TEST(ParityTest, LookupOfRegisteredKinds) {
  // The two probes left empty are allowed: the exec gate then counts as not installable, and the
  // network probe as not asked.
  ParityProbes probes;
  probes.toolChannelSupported = [](std::string_view kind) { return kind == "claude"; };
  const HostParity parity(probes);
  // The blanks and the capital check that the key is normalized before the lookup.
  auto claude = parity.For(" Claude ");
  ASSERT_TRUE(claude.has_value());
  EXPECT_EQ(claude->Kind, "claude");
  EXPECT_TRUE(claude->ToolChannel) << "the probes handed in are asked";
  EXPECT_FALSE(parity.For("no-such-runtime").has_value());
  EXPECT_EQ(parity.Compute().size(), runtimes::RuntimeRegistry()->size());
  // The outer facts are this host's boundary answer.
  EXPECT_EQ(parity.Outer().Active, OsBoundaryActive({}, vocab::ProcessGetenv).first);
}

}  // namespace
}  // namespace enforce
