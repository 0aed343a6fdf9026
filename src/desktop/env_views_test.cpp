/*
 * Checks the environment and developer-tool views at two levels. The first tests call the parser
 * and the builders directly on fixed input. The later ones start a served console over a fake
 * `vantrel` script and go through the HTTP routes, which also shows which commands were run and in
 * what order.
 */
#include "desktop/env_views.h"

#include <gtest/gtest.h>

#include "desktop/test_util.h"

namespace desktop {
namespace {

using testing::OptionsFor;
using testing::ReadText;
using testing::Served;
using testing::TempDir;
using testing::WriteFakeVantrel;

// One tool for each way into a tier. "git" and "pandoc" share a state and differ only in
// `required`, which alone moves "pandoc" to the last tier.
TEST(EnvState, TiersCountsAndRoots) {
  std::vector<ProbeTool> tools;
  const std::string probe = R"({"tools":[
      {"name":"git","state":"ENV_READY"},
      {"name":"pandoc","state":"ENV_READY","required":false},
      {"name":"node","state":"ENV_AVAILABLE_MANAGED_RUNTIME","version":"22.1.0","required":true},
      {"name":"uv","state":"ENV_BOOTSTRAPPABLE_USERSPACE"},
      {"name":"docker","state":"ENV_REQUIRES_SYSTEM_CHANGE"},
      {"name":"odd","state":"SOMETHING_NEW"},
      {"name":"java","state":"BLOCKED_ENVIRONMENT"}],
    "counts":{"ready":1,"blocked":1,"unknown":1}})";
  base::Json counts;
  // A Failure converts to true when it holds an error, so ASSERT_FALSE means that the parse
  // succeeded.
  ASSERT_FALSE(ParseEnvProbe(probe, &tools, &counts));
  EnvStateView v = BuildEnvState(tools, counts, platform::Os::kLinux, "");
  base::Json j = v.ToJson();
  const base::Json want_tiers = base::Json::parse(R"([
      {"tier":"ready","tools":["git"]},{"tier":"available_elsewhere","tools":["node"]},
      {"tier":"fixable","tools":["uv"]},{"tier":"system_change","tools":["docker"]},
      {"tier":"blocked","tools":["odd","java"]},{"tier":"not_required","tools":["pandoc"]}])");
  EXPECT_EQ(j["tiers"], want_tiers);
  // The probe counted the unknown state apart: the recount disagrees.
  EXPECT_EQ(j["counts_disagree"], base::Json::parse(R"({"cli":1,"recomputed":2})"));
  // Index 2 is "node", as tools keep the order of the probe. "git" did not state `required`, so
  // the field must be missing and not false.
  EXPECT_EQ(j["tools"][2]["required"], true);
  EXPECT_FALSE(j["tools"][0].contains("required"));
  // No home: no root of our own, the Windows example still shown.
  EXPECT_EQ(j["toolchains"]["root"], "");
  EXPECT_EQ(j["toolchains"]["windows_root"], "C:\\Users\\<you>\\.marrowbay\\toolchains");
  EXPECT_EQ(BuildEnvState(tools, counts, platform::Os::kLinux, "/home/u").root, "/home/u/.marrowbay/toolchains");

  // No blocked count: no disagreement; an empty probe still lists all six tiers.
  base::Json empty = BuildEnvState({}, base::Json::parse(R"({"ready":0})"), platform::Os::kLinux, "").ToJson();
  EXPECT_FALSE(empty.contains("counts_disagree"));
  EXPECT_EQ(empty["tiers"].size(), 6u);
  // Index 4 is the blocked tier: an empty array, not null.
  EXPECT_EQ(empty["tiers"][4]["tools"], base::Json::array());

  // A text where a truth value belongs fails the whole document, not just that tool.
  EXPECT_EQ(ParseEnvProbe(R"({"tools":[{"name":"git","required":"yes"}]})", &tools, &counts).code, "not_json");
}

TEST(DevTools, RowsSayWhyNothingWouldBeInstalled) {
  std::map<std::string, EnvToolView> views;
  // Filled by position: name, version, binary_path, state, source, container_name, why, required;
  // then the tier. A new ProbeTool field in the middle would shift these values.
  views["node"] = {{"node", "22.1.0", "/usr/bin/node", "ENV_READY", "host", "", "", std::nullopt}, "ready"};
  base::Json node = BuildDevToolRow("node", false, views);
  EXPECT_EQ(node["probed"], true);
  EXPECT_EQ(node["usable"], true);
  EXPECT_EQ(node["tier"], "ready");
  EXPECT_EQ(node["categories"][0], "B_DEVELOPMENT");
  base::Json npm = BuildDevToolRow("npm", false, views);
  EXPECT_EQ(npm["probed"], false);
  EXPECT_FALSE(npm.contains("state"));
  // Whether "npm" has install steps is left open here; the code is checked only when there are
  // none.
  if (npm["install"].empty()) {
    EXPECT_EQ(npm["no_install_code"], "bootstrap_none");
  }
  EXPECT_EQ(BuildDevToolRow("no-such-tool", false, views)["no_install_code"], "unknown_tool");

  base::Json all = BuildDevTools(platform::Os::kLinux, views, true);
  ASSERT_FALSE(all["runtimes"].empty());
  for (const auto& r : all["runtimes"]) {
    EXPECT_EQ(r["runtime"], true);
    EXPECT_FALSE(r.contains("categories"));
    EXPECT_EQ(r["probed"], false) << r.dump();  // the probe lists no Runtime kind here
  }
  // Strictly rising names show both the sorting and that no tool is listed twice.
  for (std::size_t i = 1; i < all["tools"].size(); ++i) {
    EXPECT_LT(all["tools"][i - 1]["tool"].get<std::string>(), all["tools"][i]["tool"].get<std::string>());
  }
}

TEST(DevTools, InstallRunsOnlyAKnownToolAndReadsItsStateAfter) {
  TempDir d;
  // The script answers by its whole argument line. The install fails with exit code 1, while the
  // probe still works and reports "node" as not yet installed.
  WriteFakeVantrel(d.path(), R"(case "$*" in
  "env bootstrap node") echo "装不上：没网"; exit 1;;
  "env probe --json") echo '{"tools":[{"name":"node","state":"ENV_BOOTSTRAPPABLE_USERSPACE"}],"counts":{}}';;
esac)");
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  auto post = [&](const std::string& body) {
    auto r = s.Client().Post("/api/dev-tools/install", {{"Origin", s.Origin()}}, body, "application/json");
    return r ? base::Json::parse(r->body) : base::Json();
  };
  // An empty body gives an empty name, which is refused and echoed back as the argument.
  EXPECT_EQ(post(""), base::Json::parse(R"({"error_code":"unknown_tool","error_args":[""]})"));
  EXPECT_EQ(post(R"({"tool":" --help "})"), base::Json::parse(R"({"error_code":"unknown_tool","error_args":["--help"]})"));
  // Neither refused request may have reached the script.
  EXPECT_EQ(ReadText(d / "calls"), "");
  base::Json j = post(R"({"tool":" node "})");
  EXPECT_EQ(j["tool"], "node");
  EXPECT_EQ(j["err"], "exit status 1");
  EXPECT_EQ(j["out"], "装不上：没网");
  EXPECT_EQ(j["installed_state"], "ENV_BOOTSTRAPPABLE_USERSPACE");
  // The exact log proves the order, install before probe, and that the name was trimmed before it
  // was passed on.
  EXPECT_EQ(ReadText(d / "calls"), "env bootstrap node\nenv probe --json\n");

  auto state = s.Client().Get("/api/env-state");
  ASSERT_TRUE(state);
  // Index 2 is the fixable tier, where the userspace state belongs.
  EXPECT_EQ(base::Json::parse(state->body)["tiers"][2]["tools"], base::Json::array({"node"}));
}

TEST(EnvState, FailuresKeepTheShapeAndSayWhy) {
  TempDir d;
  // 500 bytes that are not JSON, long enough to pass the 400-byte limit on the shown output.
  std::string long_out(500, 'x');
  WriteFakeVantrel(d.path(), "echo '" + long_out + "'");
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  base::Json j = base::Json::parse(s.Client().Get("/api/env-state")->body);
  EXPECT_EQ(j["error_code"], "not_json");
  EXPECT_EQ(j["error_args"][0], "env probe --json");
  EXPECT_EQ(j["error"], std::string(400, 'x') + "…");
  EXPECT_TRUE(j["tools"].is_null());
  base::Json dev = base::Json::parse(s.Client().Get("/api/dev-tools")->body);
  EXPECT_EQ(dev["probed"], false);
  EXPECT_EQ(dev["probe_error_code"], "not_json");
  // The tool rows come from the registry, so they are there even without a probe.
  EXPECT_FALSE(dev["tools"].empty());
}

}  // namespace
}  // namespace desktop
