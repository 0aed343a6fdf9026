/*
 * Pins the operations classifier, the target reader and the generated deny tables to exact
 * answers. A list of command texts goes through ClassifyOpsCLI and is compared by class word; the
 * other cases read targets out of commands and check the size and chosen entries of the lists.
 * Texts are in lower case, as the functions require, so pacman's flags appear as -ss and -syu.
 */
#include "vocab/ops_families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vocab/command_env.h"

namespace vocab {
namespace {

using ::testing::ElementsAre;

TEST(ClassifyOpsCLI, Families) {
  struct Row {
    const char* text;
    const char* cls;  // "" = not an operations command
  } rows[] = {
      {"brew list", "read_only"}, {"brew install jq", "sysops"}, {"brew frobnicate", "sysops"},
      {"brew", "read_only"}, {"systemctl status x", "read_only"}, {"systemctl restart x", "sysops"},
      {"systemctl frobnicate", "system_modification"}, {"systemctl", "read_only"},
      {"kubectl -n prod get pods", "read_only"}, {"kubectl get secret x", "system_modification"},
      {"kubectl kustomize .", "build_test"}, {"kubectl", "system_modification"},
      {"aws s3 ls", "read_only"}, {"aws ec2 describe-instances", "read_only"},
      {"aws sts get-session-token", "system_modification"},
      {"aws ec2 run-instances", "system_modification"}, {"aws --version", "system_modification"},
      {"gcloud compute instances list", "read_only"},
      {"gcloud auth print-access-token", "system_modification"},
      {"docker compose up", "build_test"}, {"docker push img", "build_test"}, {"docker ps", "read_only"},
      {"docker restart x", "sysops"}, {"docker-compose logs", "read_only"},
      {"pacman -ss foo", "read_only"}, {"pacman -s foo", "sysops"}, {"pacman -syu", "sysops"},
      {"nvram -p", "read_only"}, {"nvram boot-args=x", "system_modification"},
      {"nvram -d x", "system_modification"}, {"journalctl -u x", "read_only"},
      {"journalctl --vacuum-size=1g", "system_modification"}, {"service nginx status", "read_only"},
      {"service nginx restart", "sysops"}, {"service nginx frobnicate", "system_modification"},
      {"/usr/local/bin/helm list", "read_only"}, {"helmfile list", ""}, {"crontab -l", "read_only"},
      {"crontab x", "sysops"},
  };
  // An empty expected class stands for ops == false: "helmfile list" must not match on its helm
  // prefix, while "/usr/local/bin/helm list" must still count as helm. Unknown subcommands differ
  // by family: "brew frobnicate" gives sysops, "systemctl frobnicate" system_modification.
  for (const auto& r : rows) {
    OpsClass c = ClassifyOpsCLI(r.text);
    EXPECT_EQ(c.ops ? c.command_class.str() : "", r.cls) << r.text;
  }
  EXPECT_TRUE(MatchProcessSignal("pkill node"));
  EXPECT_TRUE(MatchProcessSignal("/bin/kill -9 1"));
  // A leading path is accepted, but a longer word that merely begins with kill is not.
  EXPECT_FALSE(MatchProcessSignal("killer"));
}

TEST(OpsCLISystemTargets, EveryPositionalTargetIsNamed) {
  CommandEnv env;
  auto t = OpsCLISystemTargets("systemctl restart nginx", env);
  EXPECT_TRUE(t.found);
  EXPECT_THAT(t.targets, ElementsAre("nginx"));
  EXPECT_THAT(OpsCLISystemTargets("brew install jq", env).targets, ElementsAre("jq"));
  // Not only the last word: both services are acted on.
  EXPECT_THAT(OpsCLISystemTargets("systemctl restart db-prod web-1", env).targets,
              ElementsAre("db-prod", "web-1"));
  // Here the target stands before the verb, so the answer must be nginx and not restart.
  EXPECT_THAT(OpsCLISystemTargets("service nginx restart", env).targets, ElementsAre("nginx"));
  // Both network and connect are subcommand words, so the targets start at net.
  EXPECT_THAT(OpsCLISystemTargets("docker network connect net c1", env).targets, ElementsAre("net", "c1"));
  auto u = OpsCLISystemTargets("systemctl restart $svc", env);
  EXPECT_TRUE(u.unreadable);
  // Two different reasons for found == false: daemon-reload names no target, while status names
  // one but is read_only, not sysops.
  EXPECT_FALSE(OpsCLISystemTargets("systemctl daemon-reload", env).found);
  EXPECT_FALSE(OpsCLISystemTargets("systemctl status nginx", env).found);
  EXPECT_FALSE(OpsCLISystemTargets("", env).found);
}

TEST(OpsCLITables, DenyPatternsAndHeads) {
  auto d = OpsCLICommandDenies();
  // An exact count, so adding or removing a deny entry in the family table means updating it; the
  // same holds for the head count below.
  EXPECT_EQ(d.size(), 190u);
  EXPECT_EQ(d.front(), "Bash(journalctl --vacuum-size:*)");
  EXPECT_NE(std::find(d.begin(), d.end(), "Bash(kubectl get secrets:*)"), d.end());
  EXPECT_NE(std::find(d.begin(), d.end(), "Bash(aws s3 rm:*)"), d.end());
  // afterService and anywhere families give only their deny forms.
  EXPECT_EQ(std::find(d.begin(), d.end(), "Bash(gcloud delete:*)"), d.end());
  auto h = OpsCLIGatedHeads();
  EXPECT_EQ(h.size(), 41u);
  EXPECT_EQ(h[0], "brew");
  EXPECT_EQ(h[1], "apt-get");
}

}  // namespace
}  // namespace vocab
