// The install gate made from granted tiers, and how a task's failed installs
// are split into a card for the task and a note for the machine.
#include "provision/granted_gate.h"

#include <gtest/gtest.h>

namespace provision {
namespace {

using V = std::vector<std::string>;

TEST(GrantedInstallGate, RefusesWhileTiersAreMissingAndNamesThem) {
  InstallAction user{"node", "managed", "https://example.invalid/node.tar.gz", true, "user", false, ""};
  InstallAction offline = user;
  offline.Network = false;
  InstallAction system = user;
  system.Level = "system";
  system.Command = "apt-get install -y nginx";
  struct Case {
    vocab::GrantedTiers granted;
    InstallAction action;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {{{"exec", true}, {"web", true}}, user, ""},
      {{{"exec", true}}, offline, ""},
      {{{"exec", true}, {"web", true}}, system, "这台设备还没批 sysops（"},
      {{{"read", true}}, user, "没装 node：这台设备还没批 exec（执行脚本 / 命令） + web（访问互联网）。"},
      {{}, system, "要提权 / 装守护进程"},
  };
  for (const Case& c : cases) {
    base::Error err = GrantedInstallGate(c.granted)(c.action);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err) << c.refusal;
      EXPECT_NE(err.message().find(c.refusal), std::string::npos) << err.message();
      EXPECT_NE(err.message().find(c.action.Command), std::string::npos) << err.message();
    }
  }
}

TEST(SplitDeniedInstalls, BaseToolchainsTheTaskDoesNotNameAreTheMachines) {
  EXPECT_TRUE(IsBaseToolchain("go"));
  EXPECT_FALSE(IsBaseToolchain("node"));
  DeniedInstalls split = SplitDeniedInstalls({"python", "node", "go", "pandoc"}, "写一份报告");
  EXPECT_EQ(split.task_level, (V{"node", "pandoc"}));
  EXPECT_EQ(split.machine_level, (V{"python", "go"}));
  // Named in the task's text, a base toolchain is the task's own.
  split = SplitDeniedInstalls({"go", "python"}, "给 go.mod 升级依赖");
  EXPECT_EQ(split.task_level, (V{"go"}));
  EXPECT_EQ(split.machine_level, (V{"python"}));
}

TEST(MachineLevelInstallNote, NamesTheToolsAndTheCommandThatInstallsThem) {
  EXPECT_EQ(MachineLevelInstallNote({"go", "python"}),
            "ⓘ go / python：MarrowBay Base（机器级，与这条任务无关）没装上 —— 不挂卡、不阻塞，这条任务照常往下跑。"
            "要补齐：在这台机器上跑 vantrel env bootstrap go python，或在设备权限里批 exec + web 后它会自动补上。");
}

}  // namespace
}  // namespace provision
