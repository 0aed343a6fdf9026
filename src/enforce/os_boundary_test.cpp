/*
 * Pins down the precedence and the defaults of the switch, then the rule that the probe is asked
 * only when the switch is on. The system is passed in as a value, so the Windows, Linux and macOS
 * rows run on whichever host builds the test. Only the comparison with HostBoundaryAvailability
 * and the Landlock check depend on the real machine, and they compare answers with each other
 * instead of expecting a fixed one.
 */
#include "enforce/os_boundary.h"

#include "enforce/sandbox_plan.h"

#include <gtest/gtest.h>

#include <map>

namespace enforce {
namespace {

using platform::Os;

// Captures the map by value, so the returned lookup stays valid after the argument is gone.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(OsBoundary, SwitchTable) {
  const std::string off = "OS 外层边界被显式关闭（MARROWBAY_OS_BOUNDARY=off）";
  struct Case {
    Os os;
    std::vector<std::string> child;
    std::map<std::string, std::string> process;
    bool on;
    std::string reason_starts;
  } cases[] = {
      {Os::kWindows, {}, {}, false, "Windows 上 v1.0 默认关闭"},
      {Os::kLinux, {}, {}, true, ""},
      {Os::kDarwin, {}, {}, true, ""},
      {Os::kWindows, {}, {{"MARROWBAY_OS_BOUNDARY", " Yes "}}, true, ""},
      {Os::kWindows, {}, {{"MARROWBAY_WINDOWS_BOUNDARY", "FALSE"}}, false, off},
      {Os::kWindows, {"MARROWBAY_OS_BOUNDARY= "}, {{"MARROWBAY_OS_BOUNDARY", "1"}}, true, ""},
      {Os::kWindows, {"marrowbay_windows_boundary=on"}, {{"MARROWBAY_OS_BOUNDARY", "off"}}, true, ""},
      {Os::kLinux, {}, {{"MARROWBAY_WINDOWS_BOUNDARY", "0"}}, true, ""},
      {Os::kWindows, {}, {{"MARROWBAY_OS_BOUNDARY", "enable"}}, false, "Windows 上 v1.0 默认关闭"},
      {Os::kLinux, {}, {{"MARROWBAY_OS_BOUNDARY", "off"}}, false, off},
  };
  for (const auto& c : cases) {
    auto [on, why] = OsBoundaryEnabledFor(c.os, c.child, Env(c.process));
    EXPECT_EQ(on, c.on) << ::testing::PrintToString(c.child);
    // A prefix test, because the full reasons are long. An empty prefix matches every string, so
    // the rows that are on check only the flag.
    EXPECT_EQ(why.rfind(c.reason_starts, 0), 0u) << why;
    if (!on) {
      EXPECT_NE(why.find(kBoundaryOffMarker), std::string::npos);
    }
  }
  EXPECT_FALSE(OsBoundaryExplicitlyOnFor(Os::kLinux, {}, Env({})));
  // A null lookup is a valid argument: the child environment alone decides here.
  EXPECT_TRUE(OsBoundaryExplicitlyOnFor(Os::kWindows, {"MARROWBAY_WINDOWS_BOUNDARY=TRUE"}, nullptr));
}

TEST(OsBoundary, ActiveAsksTheProbeOnlyWhenSwitchedOn) {
  EXPECT_FALSE(OsBoundaryActiveFor(Os::kWindows, {}, Env({})).first);
  const BoundaryAvailabilityProbe unavailable = [] { return BoundaryAvailability{false, "不可用"}; };
  auto [on, why] = OsBoundaryActiveFor(Os::kLinux, {}, nullptr, unavailable);
  EXPECT_FALSE(on) << "a host that cannot confine has no boundary";
  EXPECT_EQ(why, "不可用 —— 档位由 exec guard 与 Runtime 自己的权限模式守" + std::string(kBoundaryOffMarker));
  int probes = 0;
  const BoundaryAvailabilityProbe available = [&] {
    ++probes;
    return BoundaryAvailability{true, "ok"};
  };
  EXPECT_TRUE(OsBoundaryActiveFor(Os::kWindows, {"MARROWBAY_OS_BOUNDARY=1"}, nullptr, available).first);
  EXPECT_FALSE(OsBoundaryActiveFor(Os::kWindows, {}, nullptr, available).first) << "off by default on Windows";
  // Two calls have been made with the counting probe, yet it ran once, since the Windows default
  // ended the second call at the switch. The Linux pair below raises the count to 2 in the same
  // way.
  EXPECT_EQ(probes, 1);
  // Elsewhere the switch defaults to on, and the answer is the probe's.
  EXPECT_TRUE(OsBoundaryActiveFor(Os::kLinux, {}, nullptr, available).first);
  EXPECT_FALSE(OsBoundaryActiveFor(Os::kLinux, {"MARROWBAY_OS_BOUNDARY=off"}, nullptr, available).first);
  EXPECT_EQ(probes, 2);
  // This host's own answer, where the switch is on.
  EXPECT_EQ(OsBoundaryActive({}, nullptr).first,
            platform::HostOs() != Os::kWindows && HostBoundaryAvailability().available);
}

TEST(OsBoundary, ProbeNoteAndLandlock) {
  std::string line = "无 —— OS 边界关了（OS boundary: disabled）";
  EXPECT_TRUE(BoundaryOffProbeNote(line, false).second);
  EXPECT_FALSE(BoundaryOffProbeNote(line, true).second);
  EXPECT_FALSE(BoundaryOffProbeNote("无 —— 别的原因", false).second);
  auto [net, why] = LandlockNetAvailable();
  // Holds on every host: a reason is given exactly when the network rules are not available.
  EXPECT_EQ(net, why.empty()) << why;
}

}  // namespace
}  // namespace enforce
