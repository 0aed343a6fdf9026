/*
 * Runs the contract code against fake Runtimes in a private directory, so the result does not
 * depend on what the machine has installed. Each test that probes creates a Sandbox first, because
 * its constructor changes PATH for the whole process and its destructor puts the old value back.
 * The sandbox's Env then goes to the login probes, and the hooks tell every probe to start
 * unconfined. One test compares the filled record with fixed JSON; the others cover an absent
 * Runtime, the input handed to the readiness judge, and the pure mapping functions.
 */
#include "runtimes/agent_contract.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "runtimes/registry.h"

namespace runtimes {
namespace {

namespace fs = std::filesystem;

// Must stay alive as long as anything is probed, since it owns both the links and the changed
// PATH. Two at once on different threads would overwrite each other's PATH.
struct Sandbox {
  fs::path dir;
  std::optional<std::string> oldPath;
  Sandbox(std::initializer_list<const char*> bins) {
    std::string tmpl = (fs::temp_directory_path() / "vt-contract-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so tmpl has to be writable.
    dir = mkdtemp(tmpl.data());
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "home");
    for (const char* b : bins) {
      fs::create_symlink(std::string(VT_SOURCE_TREE) + "/tests/fakes/runtimes/" + b, dir / "bin" / b);
    }
    // The fakes' wrapper resolves its own link with readlink.
    fs::create_symlink("/usr/bin/readlink", dir / "bin" / "readlink");
    if (const char* p = std::getenv("PATH")) oldPath = p;
    // PATH is replaced, not extended. A Runtime that is not named in the constructor can't be
    // found, even when the machine has the real one.
    setenv("PATH", (dir / "bin").c_str(), 1);
  }
  ~Sandbox() {
    if (oldPath) setenv("PATH", oldPath->c_str(), 1);
    // With an error code passed in, remove_all reports failure there and does not throw out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The home is an empty directory, the lookup finds nothing and the child gets only PATH and
  // HOME, so logins or keys of the person running the tests can't change the outcome.
  ProbeEnv Env() const {
    ProbeEnv e;
    e.home = (dir / "home").string();
    e.lookup = [](std::string_view) { return EnvLookupResult{}; };
    e.childEnv = std::vector<std::string>{"PATH=" + (dir / "bin").string(), "HOME=" + e.home};
    return e;
  }
};

// The fake programs of these tests run outside any boundary.
ContractHooks Unboxed() {
  ContractHooks hooks;
  hooks.probeWrap = ProbeWrap::Unconfined();
  return hooks;
}

std::unique_ptr<RuntimeAdapter> Adapter(const char* kind) {
  auto a = NewAdapterForKind(kind);
  // EXPECT is used because ASSERT can't appear in a function that returns a value.
  EXPECT_TRUE(a.ok());
  return std::move(a).value();
}

TEST(AgentContract, ContractBlockOfAConfiguredFakeRuntime) {
  Sandbox sb({"claude", "codex"});
  platform::CancelToken ctx;
  gateway::AgentState st;
  front::Config cfg;
  // Here only a fallback: the adapter passed below leads to its registry row, and the executable
  // comes from there.
  cfg.runtime = "claude --model x";
  auto claude = Adapter("claude");
  FillContract(ctx, st, cfg, claude.get(), Unboxed(), sb.Env());

  nlohmann::ordered_json j = gateway::ToJson(st);
  nlohmann::ordered_json block;
  // Fields are copied only if present, so the golden text also proves absence: health_detail is
  // missing because healthy Runtimes have no detail, and cancel because its level is unknown or
  // not given. The inventory holds a time and temporary paths, so it is checked separately.
  for (const char* k : {"contract_version", "runtime_version", "capabilities", "health", "health_detail",
                        "supported_runtimes"}) {
    if (j.contains(k)) block[k] = j[k];
  }
  const std::string golden = R"js({
  "contract_version": 1,
  "runtime_version": "2.1.231 (Claude Code)",
  "capabilities": {
    "diff": true,
    "execute": true,
    "logs": true,
    "result": true,
    "resume": true,
    "session": true,
    "stream": true,
    "write_gate": true
  },
  "health": "ok",
  "supported_runtimes": [
    "claude-code",
    "codex"
  ]
})js";
  EXPECT_EQ(base::WriteJsonIndent(block), golden);

  const auto& items = st.runtime_inventory.items;
  // The extra item is the generic row, which is added after the registry rows.
  ASSERT_EQ(items.size(), RuntimeRegistry()->size() + 1);
  EXPECT_FALSE(st.runtime_inventory.generated_at.IsZero());
  for (const auto& it : items) {
    if (it.kind == "generic") {
      EXPECT_EQ(it.display, "Custom Runtime");
    }
    if (it.kind == "claude") {
      EXPECT_TRUE(it.installed);
      EXPECT_EQ(it.version, "2.1.231");
      // The path is that of the link in the sandbox, not of the file it points to.
      EXPECT_EQ(it.path, (sb.dir / "bin" / "claude").string());
      EXPECT_FALSE(it.protocol);
    } else if (it.kind == "gemini") {
      EXPECT_FALSE(it.installed);
      EXPECT_EQ(it.usability, "not_installed");
    } else if (it.kind == "acp" || it.kind == "mcp" || it.kind == "generic") {
      EXPECT_TRUE(it.protocol) << it.kind;
      EXPECT_FALSE(it.installed) << it.kind;
      EXPECT_EQ(it.usability, "unsupported") << it.kind;
      // No readiness hook is set, so this word comes from the inventory's own default.
      EXPECT_EQ(it.readiness, "NOT_APPLICABLE") << it.kind;
    }
  }
  EXPECT_EQ(items.back().kind, "generic");
}

TEST(AgentContract, RowsWithNothingToProbeAreJudgedAsProtocolEntriesOnly) {
  Sandbox sb({});
  std::map<std::string, ReadinessInput> seen;
  ContractHooks hooks = Unboxed();
  hooks.readiness = [&](const ReadinessInput& in) {
    // Inputs for protocol rows have an empty kind and would overwrite each other. The current size
    // makes their keys differ: with five entries stored, the next becomes "protocol#5".
    seen[in.protocol ? "protocol#" + std::to_string(seen.size()) : in.kind] = in;
    return ReadinessVerdict{in.protocol ? "NOT_APPLICABLE" : in.userSupplied ? "USER" : "JUDGED", ""};
  };
  gateway::RuntimeInventory inv = ProbeRuntimeInventory({}, hooks, sb.Env());
  ASSERT_FALSE(inv.items.empty());
  const auto& generic = inv.items.back();
  EXPECT_EQ(generic.kind, "generic");
  EXPECT_EQ(generic.usability, "unsupported");
  EXPECT_EQ(generic.readiness, "NOT_APPLICABLE");
  int protocolInputs = 0;
  for (const auto& [key, in] : seen) {
    if (!in.protocol) continue;
    ++protocolInputs;
    EXPECT_TRUE(in.kind.empty()) << key;
    EXPECT_FALSE(in.userSupplied) << key;
    EXPECT_FALSE(in.probe.Installed) << key;
  }
  // An exact count, so adding a registry row without an executable means changing this number.
  EXPECT_EQ(protocolInputs, 3);  // acp, mcp, generic
  // The sandbox has no programs, so this also shows that the kind is set for a Runtime that is not
  // installed.
  EXPECT_EQ(seen.at("claude").probe.Kind, "claude");
}

TEST(AgentContract, HealthWithoutARuntime) {
  Sandbox sb({});
  platform::CancelToken ctx;
  gateway::AgentState st;
  front::Config cfg;
  // With no adapter and no configured runtime, the executable name is empty, which gives the "not
  // configured" detail and not the "not found" one.
  FillContract(ctx, st, cfg, nullptr, Unboxed(), sb.Env());
  EXPECT_EQ(st.contract_version, 1);
  EXPECT_EQ(st.health, "unavailable");
  EXPECT_EQ(st.health_detail, "没有配置 Runtime 可执行文件");
  EXPECT_TRUE(st.capabilities.empty());
  // An empty map leaves the key out of the JSON altogether, so the receiver sees no statement
  // about capabilities.
  EXPECT_FALSE(gateway::ToJson(st).contains("capabilities"));
  EXPECT_TRUE(st.supported_runtimes.empty());

  auto codex = Adapter("codex");
  EXPECT_EQ(ProbeContractHealth(ctx, codex.get(), "codex", ProbeWrap::Unconfined()),
            (std::pair<std::string, std::string>{"unavailable", "找不到可执行文件：codex"}));
}

TEST(AgentContract, ProjectionAndUsability) {
  // One entry for each level, plus "version", which is not a contract name and must not appear.
  // Only kYes becomes true, kUnknown disappears and the other three become false.
  CapabilitySet caps = {{"execute", {CapLevel::kYes, ""}},       {"stream", {CapLevel::kNo, ""}},
                        {"permission", {CapLevel::kUnenforceable, ""}}, {"cancel", {CapLevel::kUnknown, ""}},
                        {"session", {CapLevel::kAuthRequired, ""}}, {"version", {CapLevel::kYes, ""}}};
  EXPECT_EQ(CapabilityProjection(caps),
            (std::map<std::string, bool>{{"execute", true}, {"session", false}, {"stream", false}, {"write_gate", false}}));

  // Rows are built so that several conditions hold at once and the order decides. The first is
  // user-supplied, a protocol and not installed, yet gives "user_supplied"; the fifth has no
  // version, yet the missing credentials win.
  struct Case {
    bool user, proto, installed;
    const char* auth;
    bool version;
    const char* want;
  } cases[] = {
      {true, true, false, "", false, "user_supplied"},
      {false, true, true, "ok", true, "unsupported"},
      {false, false, false, "ok", true, "not_installed"},
      {false, false, true, "login_required", true, "login_required"},
      {false, false, true, "credentials_required", false, "credentials_required"},
      {false, false, true, "ok", false, "degraded"},
      {false, false, true, "unknown", true, "degraded"},
      {false, false, true, "ok", true, "ready"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuntimeUsability(c.user, c.proto, c.installed, c.auth, c.version), c.want) << c.want;
  }
}

}  // namespace
}  // namespace runtimes
