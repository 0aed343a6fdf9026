/*
 * Checks the rule list that BoundaryGrantSet computes from hand-built inputs, then the path
 * helpers beneath it. Each test but the last fills a BoundaryGrantInput, asks for the list and
 * looks rules up by folder and by allow or deny. The inputs name their system themselves, so
 * Windows and Linux rules are both checked whatever host runs the tests. The Windows inputs also
 * carry a stub program lookup, which keeps the PATH of the test machine out of the results.
 */
#include "enforce/boundary_grants.h"

#include <gtest/gtest.h>

namespace enforce {
namespace {

using platform::Os;

// Compares Dir byte for byte, without folding case or separators, so a test also sees which
// spelling of a merged rule survived. Deny has to match too, because one path may hold an allow
// rule and a deny rule. The pointer goes into gs and is void once gs is assigned again.
const AcGrant* Find(const std::vector<AcGrant>& gs, const std::string& dir, bool deny = false) {
  for (const auto& g : gs) {
    if (g.Dir == dir && g.Deny == deny) return &g;
  }
  return nullptr;
}

// Grants no tier, so the workspace gets no rule of its own until a test fills Plan.Granted.
BoundaryGrantInput WinInput() {
  BoundaryGrantInput in;
  in.os = Os::kWindows;
  in.Plan.Workspace = "C:\\Users\\ann\\proj";
  in.UserProfile = "C:\\Users\\ann";
  in.PathListSep = ";";
  // Fails for every name. Left empty, the function would make the grant set search this process's
  // PATH.
  in.LookPath = [](const std::string&) -> base::Result<std::string> { return base::Error::New("not found"); };
  return in;
}

TEST(BoundaryGrants, WorkspaceRightsFollowTheTiers) {
  struct Case {
    vocab::GrantedTiers granted;
    bool rule;
    AcAccess access;
  };
  // Access is in the order Read, Write, Delete, Exec, Traverse. The exec and web tiers alone give
  // the workspace no rule; danger gives Delete, and a tier listed with false gives nothing, so the
  // last case has Read and Delete but no Write. Traverse comes with each rule that exists.
  const Case cases[] = {
      {{}, false, {}},
      {{{"exec", true}, {"web", true}}, false, {}},
      {{{"write", true}}, true, {false, true, false, false, true}},
      {{{"read", true}, {"danger", true}, {"write", false}}, true, {true, false, true, false, true}},
  };
  for (const auto& c : cases) {
    auto in = WinInput();
    in.Plan.Granted = c.granted;
    auto gs = BoundaryGrantSet(in);
    const AcGrant* g = Find(gs, in.Plan.Workspace);
    ASSERT_EQ(g != nullptr, c.rule);
    if (g) {
      EXPECT_EQ(g->Access, c.access);
      EXPECT_EQ(g->Level, kAcRequired);
    }
  }
}

// The home the run's MCP registration made for the Runtime is its to read
// and write whatever the tiers, as its kept home is.
TEST(BoundaryGrants, TheRegistrationsHomeIsTheRuntimes) {
  auto in = WinInput();
  in.Plan.Granted = {{"read", true}};
  // The second entry is blank and must be dropped; the two lookups at the end try it both as
  // written and trimmed.
  in.Plan.McpDirs = {"C:\\Temp\\marrowbay-gemini-home-1", " "};
  auto gs = BoundaryGrantSet(in);
  const AcGrant* g = Find(gs, "C:\\Temp\\marrowbay-gemini-home-1");
  ASSERT_NE(g, nullptr);
  // Only the read tier is granted here, so Write and Delete cannot come from a tier.
  EXPECT_TRUE(g->Access.Read && g->Access.Write && g->Access.Delete) << g->Why.view();
  EXPECT_FALSE(g->Access.Exec);
  EXPECT_EQ(g->Level, kAcRequired);
  EXPECT_EQ(Find(gs, " "), nullptr);
  EXPECT_EQ(Find(gs, ""), nullptr);
}

TEST(BoundaryGrants, MergingKeysAndOrder) {
  auto in = WinInput();
  in.Plan.StateDirs = {"C:\\Users\\ann\\.cache"};
  in.TempDirs = {"C:\\Users\\ann\\.cache\\", "c:\\users\\ann\\.cache"};  // one key with the state dir
  in.Plan.CredentialDenyRead = {"C:\\Users\\ann\\.cache", "C:\\Users\\ann\\.ssh"};
  in.ToolchainRoots = {"C:/tools"};
  in.Plan.ExecAllow = {"C:\\tools"};  // another key: "/" and "\" differ
  auto gs = BoundaryGrantSet(in);

  const AcGrant* cache = Find(gs, "C:\\Users\\ann\\.cache");
  ASSERT_NE(cache, nullptr);
  EXPECT_NE(cache->Why.view().find(" + %TEMP%"), std::string::npos) << cache->Why.str();
  EXPECT_TRUE(cache->Access.Traverse);
  ASSERT_NE(Find(gs, "C:\\Users\\ann\\.cache", true), nullptr);  // allow and deny stay two rules
  EXPECT_NE(Find(gs, "C:/tools"), nullptr);
  EXPECT_NE(Find(gs, "C:\\tools"), nullptr);

  // Deny rules first, then allow rules, each by key; traverse rules for the
  // ancestors that have no rule, the drive root last of its chain.
  ASSERT_TRUE(gs.front().Deny);
  bool seenAllow = false;
  for (const auto& g : gs) {
    if (!g.Deny) seenAllow = true;
    EXPECT_FALSE(g.Deny && seenAllow) << g.Dir;
  }
  // No input names C:\Users, so its rule exists only to let the Runtime pass through to the
  // folders below. It is advisory: a run goes on when this rule cannot be written.
  const AcGrant* users = Find(gs, "C:\\Users");
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->Access, (AcAccess{false, false, false, false, true}));
  EXPECT_EQ(users->Level, kAcAdvisory);
  EXPECT_NE(Find(gs, "C:\\"), nullptr);
  EXPECT_EQ(Find(gs, "C:\\Users\\ann\\.ssh"), nullptr);  // a deny-only path gets no traverse rule
}

// The whole list, on both systems: deny rules first, then allow rules, each
// group strictly ascending by its key (case folded only on Windows), every
// rule there once.
TEST(BoundaryGrants, EachGroupIsInKeyOrder) {
  BoundaryGrantInput lin;
  lin.os = Os::kLinux;
  lin.Plan.Workspace = "/home/ann/Proj";
  lin.Plan.Granted = {{"read", true}, {"write", true}};
  // .Cache and .cache differ only by case, as do /opt/a and /opt/A below, so on Linux each must
  // stay a rule of its own.
  lin.Plan.StateDirs = {"/home/ann/.npm", "/home/ann/.Cache", "/home/ann/.cache"};
  lin.Plan.CredentialDenyRead = {"/home/ann/.ssh", "/home/ann/.aws", "/home/ann/.Gnupg"};
  lin.Plan.AgentStateDenyWrite = {"/home/ann/.marrowbay"};
  lin.Plan.ExecAllow = {"/opt/b", "/opt/a", "/opt/A"};
  lin.TempDirs = {"/tmp/run-1"};
  lin.UserProfile = "/home/ann";
  lin.PathListSep = ":";
  lin.Env = {"PATH=/home/ann/bin:/srv/tools/bin"};
  lin.RuntimeBin = "/opt/agent/bin/agent";
  BoundaryGrantInput win = WinInput();
  win.Plan.Granted = {{"read", true}};
  // By raw bytes the entry that starts with a small c would sort last of the three. By folded key
  // the order is a, a2, b, so it comes first.
  win.Plan.StateDirs = {"C:\\Users\\ann\\b", "c:\\users\\ann\\A", "C:\\Users\\ann\\a2"};
  win.Plan.CredentialDenyRead = {"C:\\Users\\ann\\.ssh", "C:\\Users\\ann\\.AWS"};
  win.TempDirs = {"C:\\Temp"};
  for (const BoundaryGrantInput& in : {lin, win}) {
    const std::vector<AcGrant> gs = BoundaryGrantSet(in);
    ASSERT_GE(gs.size(), 8u);
    EXPECT_TRUE(gs.front().Deny);
    EXPECT_FALSE(gs.back().Deny);
    for (std::size_t i = 1; i < gs.size(); ++i) {
      const AcGrant& a = gs[i - 1];
      const AcGrant& b = gs[i];
      // Where the kind changes, the only step allowed is from deny to allow, and keys are not
      // compared across it. Inside a group the comparison below is strict, so two rules that share
      // a key fail as well.
      if (a.Deny != b.Deny) {
        EXPECT_TRUE(a.Deny) << a.Dir << " before " << b.Dir;
        continue;
      }
      EXPECT_LT(AcKeyPath(in.os, a.Dir), AcKeyPath(in.os, b.Dir)) << a.Dir << " before " << b.Dir;
    }
  }
}

TEST(BoundaryGrants, AdvisoryMergedWithRequiredIsRequired) {
  auto in = WinInput();
  // As a PATH entry below the profile this folder would get an advisory rule. ExecAllow names it
  // too and asks for a required one, and the merged rule must keep the stricter level, or a
  // failure to write it would be skipped.
  in.Env = {"PATH=C:\\Users\\ann\\bin"};
  in.Plan.ExecAllow = {"C:\\Users\\ann\\bin"};
  auto gs = BoundaryGrantSet(in);
  const AcGrant* g = Find(gs, "C:\\Users\\ann\\bin");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Level, kAcRequired);
}

TEST(BoundaryGrants, RuntimeDirectoryAndInterpreter) {
  auto in = WinInput();
  in.RuntimeBin = "C:\\tools\\bin\\agent.cmd";
  in.LookPath = [](const std::string& n) -> base::Result<std::string> {
    // Answers for node alone, so the D:\node rule below shows that this name was looked up for the
    // batch entry.
    if (n == "node") return std::string("D:\\node\\node.exe");
    return base::Error::New("not found");
  };
  auto gs = BoundaryGrantSet(in);
  for (const char* d : {"C:\\tools\\bin", "C:\\tools\\bin\\node_modules", "C:\\tools", "D:\\node"}) {
    EXPECT_NE(Find(gs, d), nullptr) << d;
  }
  // This reason names a path found at run time, so the rule has to own the text; a bare view would
  // outlive the string it shows.
  EXPECT_NE(Find(gs, "D:\\node")->Why.view().find("D:\\node\\node.exe"), std::string::npos);

  // An .exe is no batch entry. The lookup would still find node, yet neither the interpreter's
  // folder nor a node_modules folder may appear.
  in.RuntimeBin = "C:\\tools\\agent.exe";
  gs = BoundaryGrantSet(in);
  EXPECT_NE(Find(gs, "C:\\tools"), nullptr);
  EXPECT_EQ(Find(gs, "C:\\tools\\node_modules"), nullptr);
  EXPECT_EQ(Find(gs, "D:\\node"), nullptr);

  in.RuntimeBin = "C:\\tools\\agent.cmd";
  in.LookPath = [](const std::string&) -> base::Result<std::string> {
    // An interpreter below Program Files adds no rule, not even a pass-through one. Env is empty
    // in this input, so the folder has to be recognised without help from a variable there.
    return std::string("C:\\Program Files\\nodejs\\node.exe");
  };
  gs = BoundaryGrantSet(in);
  EXPECT_EQ(Find(gs, "C:\\Program Files\\nodejs"), nullptr);
}

TEST(BoundaryGrants, UserPathEntries) {
  auto in = WinInput();
  in.Plan.CredentialDenyRead = {"C:\\Users\\ann\\keys\\deep"};
  // One entry for each way through the filter. The profile and the folder above it are too wide,
  // System32 belongs to the system, keys lies above a denied path and deep\x below it, and
  // relative\dir has no root. Only bin is left: it loses its trailing separator, and BIN folds to
  // the same key. The variable is spelled Path, so its name must be found whatever its case.
  in.Env = {"Path=C:\\Users\\ann;C:\\Users;C:\\Users\\ann\\bin\\;C:\\Windows\\System32;C:\\Users\\ann\\keys;"
            "C:\\Users\\ann\\keys\\deep\\x;relative\\dir;C:\\Users\\ann\\BIN"};
  auto gs = BoundaryGrantSet(in);
  const AcGrant* bin = Find(gs, "C:\\Users\\ann\\bin");
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->Level, kAcAdvisory);
  EXPECT_EQ(Find(gs, "C:\\Users\\ann\\BIN"), nullptr);  // the same entry again
  for (const char* skipped : {"C:\\Windows\\System32", "C:\\Users\\ann\\keys", "C:\\Users\\ann\\keys\\deep\\x",
                              "relative\\dir"}) {
    EXPECT_EQ(Find(gs, skipped), nullptr) << skipped;
  }
  // The profile and its ancestors get pass-through rules only.
  EXPECT_FALSE(Find(gs, "C:\\Users")->Access.Read);
}

TEST(BoundaryGrants, CredentialRulesSpareTheRuntimesOwnLogin) {
  auto in = WinInput();
  in.Plan.CredentialDenyRead = {"C:\\Users\\ann\\.claude\\.credentials.json", "C:\\Users\\ann\\.claude.json",
                                "C:\\Users\\ann\\.ssh"};
  in.Plan.AuthAllowRead = {"C:\\Users\\ann\\.claude"};
  // A path listed here loses only the Read part of its deny rule: .claude.json can be read but not
  // changed. AuthAllowRead goes further, as .credentials.json below .claude gets no deny rule at
  // all.
  in.Plan.AuthAllowReadForeign = {{"C:\\Users\\ann\\.claude.json", false, "claude", ""}};
  // .ssh is in the read list and in this one, and the two merge into a single deny of Read, Write
  // and Delete. The docker file is only in this list, so reading it is not denied.
  in.Plan.CredentialDenyWrite = {"C:\\Users\\ann\\.ssh", "C:\\Users\\ann\\.docker\\config.json"};
  in.Plan.AgentStateDenyWrite = {"C:\\Users\\ann\\.marrowbay"};
  auto gs = BoundaryGrantSet(in);
  EXPECT_EQ(Find(gs, "C:\\Users\\ann\\.claude\\.credentials.json", true), nullptr);
  EXPECT_EQ(Find(gs, "C:\\Users\\ann\\.claude.json", true)->Access, (AcAccess{false, true, true, false, false}));
  EXPECT_EQ(Find(gs, "C:\\Users\\ann\\.ssh", true)->Access, (AcAccess{true, true, true, false, false}));
  EXPECT_EQ(Find(gs, "C:\\Users\\ann\\.docker\\config.json", true)->Access,
            (AcAccess{false, true, true, false, false}));
  EXPECT_EQ(Find(gs, "C:\\Users\\ann\\.marrowbay", true)->Access, (AcAccess{false, true, true, false, false}));
}

TEST(BoundaryGrants, GateFilesAreReadOnlyOrAppendOnly) {
  // The blanks around the path must be trimmed, since the rule is looked up without them.
  auto in = WinInput();
  in.Plan.ExecGateContext = " G\\gate.json ";
  in.Plan.ExecGateJournal = "G\\journal.jsonl";
  in.Plan.ExecGateVerdict = "G\\verdict";
  auto gs = BoundaryGrantSet(in);
  EXPECT_EQ(Find(gs, "G\\gate.json")->Access, (AcAccess{true, false, false, false, true}));
  EXPECT_EQ(Find(gs, "G\\gate.json", true)->Access, (AcAccess{false, true, true, false, false}));
  // Write without Read or Delete lets the Runtime add to the journal only. There must be no deny
  // rule beside it: on Windows a deny entry placed first beats the allow, and the append would
  // fail.
  EXPECT_EQ(Find(gs, "G\\journal.jsonl")->Access, (AcAccess{false, true, false, false, true}));
  EXPECT_EQ(Find(gs, "G\\journal.jsonl", true), nullptr);
  EXPECT_NE(Find(gs, "G\\verdict", true), nullptr);
}

TEST(BoundaryGrants, LinuxPathsKeepTheirCase) {
  BoundaryGrantInput in;
  in.os = Os::kLinux;
  in.Plan.Workspace = "/home/ann/Proj";
  in.Plan.Granted = {{"read", true}};
  // /tmp/ and /tmp share a key once the separator is removed, while /TMP is another folder.
  in.TempDirs = {"/tmp/", "/tmp", "/TMP"};
  in.PathListSep = ":";
  in.UserProfile = "/home/ann";
  // Only .local/bin lies below the profile and gets a rule. /home/ann is the profile itself and
  // stays a pass-through, and the other three get nothing.
  in.Env = {"PATH=/usr/bin:/home/ann/.local/bin:/home/ann:/opt/x/bin:rel"};
  in.RuntimeBin = "/opt/agent/bin/agent";
  auto gs = BoundaryGrantSet(in);
  EXPECT_NE(Find(gs, "/tmp"), nullptr);
  EXPECT_NE(Find(gs, "/TMP"), nullptr);
  EXPECT_NE(Find(gs, "/home/ann/.local/bin"), nullptr);
  EXPECT_NE(Find(gs, "/opt/agent/bin"), nullptr);
  // Not a batch entry: the folder above the program only gets passed through.
  EXPECT_EQ(Find(gs, "/opt/agent")->Access, (AcAccess{false, false, false, false, true}));
  for (const char* skipped : {"/usr/bin", "/opt/x/bin", "rel"}) EXPECT_EQ(Find(gs, skipped), nullptr) << skipped;
  EXPECT_EQ(Find(gs, "/home/ann")->Access, (AcAccess{false, false, false, false, true}));
  EXPECT_NE(Find(gs, "/home"), nullptr);
}

TEST(BoundaryGrants, AnNpmInstalledRuntimeMayStartThePackagesBesideIt) {
  // The launcher resolves to the package's entry script, which starts the
  // native program of a platform package in the same node_modules tree.
  BoundaryGrantInput in;
  in.os = Os::kLinux;
  in.Plan.Workspace = "/home/ann/proj";
  in.Plan.Granted = {{"read", true}};
  in.UserProfile = "/home/ann";
  // The script's own folder is codex/bin, and a rule there would not reach a sibling package. The
  // rule therefore sits on the node_modules folder, with Read and Exec but no right to change what
  // is installed.
  in.RuntimeBin = "/home/ann/.npm-global/lib/node_modules/@openai/codex/bin/codex.js";
  auto gs = BoundaryGrantSet(in);
  const AcGrant* tree = Find(gs, "/home/ann/.npm-global/lib/node_modules");
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(tree->Access.Read && tree->Access.Exec);
  EXPECT_FALSE(tree->Access.Write || tree->Access.Delete || tree->Deny);
  // Outside a node_modules tree only the program's own folder.
  in.RuntimeBin = "/opt/agent/bin/agent";
  gs = BoundaryGrantSet(in);
  for (const auto& g : gs) EXPECT_EQ(g.Dir.find("node_modules"), std::string::npos) << g.Dir;
}

TEST(BoundaryGrants, PathHelpers) {
  EXPECT_EQ(AcAncestors("C:\\Users\\ann\\proj"), (std::vector<std::string>{"C:\\Users\\ann", "C:\\Users", "C:\\"}));
  EXPECT_EQ(AcAncestors("\\\\srv\\share\\a\\b"), (std::vector<std::string>{"\\\\srv\\share\\a", "\\\\srv\\share"}));
  EXPECT_EQ(AcAncestors("/home/ann/x/"), (std::vector<std::string>{"/home/ann", "/home"}));
  EXPECT_EQ(AcKeyPath(Os::kWindows, "C:\\X\\"), AcKeyPath(Os::kWindows, "c:\\x"));
  EXPECT_NE(AcKeyPath(Os::kWindows, "C:/x"), AcKeyPath(Os::kWindows, "C:\\x"));
  EXPECT_NE(AcKeyPath(Os::kLinux, "/X"), AcKeyPath(Os::kLinux, "/x"));
  EXPECT_EQ(AcKeyPath(Os::kLinux, "/"), "/");
  EXPECT_TRUE(AcIsWindowsPath(" C: "));
  EXPECT_TRUE(AcIsWindowsPath("\\\\srv"));
  // A letter and colon followed by a name is relative to the drive's current folder, so it does
  // not count as a full path.
  EXPECT_FALSE(AcIsWindowsPath("C:x"));
  EXPECT_FALSE(AcIsWindowsPath("/usr"));
  // Only a dot in the last part counts, not the one in the folder a.b, and the extension keeps its
  // case.
  EXPECT_EQ(AcExt("C:\\a.b\\agent.CMD"), ".CMD");
  EXPECT_EQ(AcExt("C:\\a.b\\agent"), "");
  // A file directly below the root counts as having no folder part.
  EXPECT_EQ(AcSplitDir("/x"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(AcUnderAny("c:/windows/system32", {"C:\\Windows"}), "C:\\Windows");
  // A root matches only up to a separator, so a longer name with the same beginning lies outside
  // it.
  EXPECT_EQ(AcUnderAny("C:\\Windows2", {"C:\\Windows"}), "");
  // An entry without = is passed over, and of two names that differ by case the first in the list
  // wins.
  EXPECT_EQ(AcEnvLookupFold({"noeq", "path=a", "PATH=b"}, "Path"), "a");
  EXPECT_EQ(AcLevelText(1), "advisory");
  EXPECT_EQ(AcLevelText(7), "required");
}

}  // namespace
}  // namespace enforce
