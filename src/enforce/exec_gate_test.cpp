/*
 * Builds real gates in a temporary folder and checks them by what lies on the disk: shims, modes,
 * file identity, gate.json and the journal. The fixture holds two fake builds, a workspace and an
 * environment of its own, and a case changes those fields before asking for the next gate. Cases
 * about reuse follow one pattern: make a good gate or folder, spoil one thing, make another and
 * expect a sound result. Much depends on lifetimes, since a gate or folder dropped by its last
 * holder is cleaned up at once. Folders whose names begin with "t-" are counted to show that
 * nothing of a run is left over.
 */
#include "enforce/exec_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "enforce/enforce_test_util.h"
#include "platform/file.h"
#include "platform/liveness.h"
#include "platform/process.h"

namespace enforce {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A path that cannot be read gives false, so a check for sameness also fails when either file is
// missing.
bool SameFileCheck(const std::string& a, const std::string& b) {
  auto sa = platform::StatPath(a), sb = platform::StatPath(b);
  return sa.ok() && sb.ok() && sa->SameFile(*sb);
}

// A process that waits until it is stopped.
std::unique_ptr<platform::Process> StartSleeper() {
  platform::ProcessSpec spec;
  spec.program = "sleep";
  spec.args = {"60"};
  auto p = platform::StartProcess(spec);
  // A failed start gives null; the caller has to assert on the pointer before using it.
  return p.ok() ? std::move(*p) : nullptr;
}

// The stream is a temporary, so it is closed and its text written out when the statement ends; a
// reader may open the file right after the call.
void Append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// Each Prepare reads env, vars and scope as they stand at that moment. Changing a field between
// two calls affects the next gate and leaves one already built alone.
class ExecGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both builds have the same vantrel and differ in their guard program, whose text ("build one"
    // or "build two") later tells which build a shim came from.
    for (const char* b : {"build1/vantrel", "build2/vantrel"}) WriteText(t / b, "vantrel", 0755);
    WriteText(t / "build1/vantrel-guard", "build one", 0755);
    WriteText(t / "build2/vantrel-guard", "build two", 0755);
    fs::create_directories(t / "ws");
    env.gate_root = t / "gate";
    env.self_exe = t / "build1/vantrel";
    env.path = "/usr/bin:/bin";
    // Lookups go to vars instead of the process environment, so a variable set on the developer's
    // machine cannot change a result. An unset name and one set to nothing both read as an empty
    // string.
    env.getenv = [this](const std::string& n) { return vars.count(n) ? vars[n] : std::string(); };
    scope.TaskID = "task-1";
    scope.Workspace = t / "ws";
    scope.Device = {{"read", true}};
  }
  // The override lives outside the fixture and would outlast it. The function that
  // AFailedLinkLeavesNoGateFolder installs refers to a local counter, so leaving it in place would
  // have the next case call into a dead frame.
  void TearDown() override { SetShimLinkForTest(nullptr); }

  // The result must be held for as long as its folder is needed: a bare Prepare() in an expression
  // is closed at the end of that statement, which some cases use on purpose.
  std::shared_ptr<ExecGate> Prepare(std::chrono::nanoseconds wait = std::chrono::seconds(30)) {
    return PrepareExecGate("task-1", "claude", wait, scope, env);
  }
  // Lists run folders by their "t-" prefix, so the guard copy and the shims kept from ended gates
  // do not count. With the error code a gate root that does not exist gives an empty list instead
  // of an exception. The order is that of the directory, so callers that take the first entry
  // check that there is one.
  std::vector<std::string> RunFolders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(t / "gate", ec)) {
      if (e.path().filename().string().rfind("t-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  TempDir t;
  GateEnv env;
  std::map<std::string, std::string> vars;
  vocab::ScopedPerms scope;
};

TEST_F(ExecGateTest, BuildsShimsContextAndEmptyFiles) {
  // Four inputs cover the merge: read comes from the device, web from the task, push is false and
  // is dropped, and danger stands at task level alone. What remains is read and web.
  scope.Task = {{"web", true}, {"danger", true}};
  scope.Device = {{"read", true}, {"push", false}};
  // The context holds whole seconds and the fraction is cut, not rounded: 1900 ms becomes 1.
  auto gate = Prepare(std::chrono::milliseconds(1900));
  ASSERT_TRUE(gate->Built()) << gate->reason();
  // The two folders are those of the fixture's PATH. The expected count allows for zsh alone being
  // absent, so the machine running this needs the other shells of the list.
  const bool zsh = fs::exists("/bin/zsh") || fs::exists("/usr/bin/zsh");
  EXPECT_EQ(gate->shim_count(), static_cast<int>(ExecGateShimNames().size()) - (zsh ? 0 : 1));
  EXPECT_EQ(fs::exists(gate->shim_dir() + "/zsh"), zsh)
      << "a shell gets a shim only when it is installed";
  // Hard links of one file share its identity, while separate copies with equal content would not.
  EXPECT_TRUE(SameFileCheck(gate->shim_dir() + "/git", gate->shim_dir() + "/sh"));
  auto shim = platform::StatPath(gate->shim_dir() + "/git");
  ASSERT_TRUE(shim.ok());
  EXPECT_EQ(shim->mode & 0777, 0700u);
  auto dir = platform::StatPath(gate->dir());
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->mode & 0777, 0700u);
  auto ctx = ReadGateContext(gate->ctx_path());
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->granted, (std::map<std::string, bool>{{"read", true}, {"web", true}}))
      << "a task-level danger grant never reaches the shims";
  EXPECT_EQ(ctx->wait_timeout_sec, 1);
  EXPECT_EQ(ctx->orig_path, "/usr/bin:/bin");
  EXPECT_EQ(ctx->scope_root, t / "ws");
  EXPECT_EQ(ReadText(gate->journal_path()), "");
  EXPECT_EQ(ReadText(gate->req_path()), "");
  EXPECT_TRUE(fs::is_directory(gate->verdict_dir()));

  // The same tier granted at device level does reach the context, unlike the task-level grant
  // above.
  scope.Device["danger"] = true;
  // The temporary gate lives until the whole expression ends, so gate.json is still there while it
  // is read.
  EXPECT_TRUE(ReadGateContext(Prepare(std::chrono::nanoseconds(0))->ctx_path())->granted.count("danger"));
  EXPECT_EQ(ReadGateContext(Prepare(std::chrono::nanoseconds(0))->ctx_path())->wait_timeout_sec, 0);
}

TEST_F(ExecGateTest, ShimNamesFollowTheGuardedList) {
  auto names = ExecGateShimNames();
  // The order is checked first because the later steps rest on it: adjacent_find sees all repeats
  // only in a sorted list, and binary_search needs one.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char* want : {"git", "rm", "sh", "bash", "zsh", "dash", "python3", "make", "curl", "xargs", "find"}) {
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), want)) << want;
  }
  for (const char* gone : {"env", "node", "npm-cli", "cmd", "powershell", "pwsh"}) {
    EXPECT_FALSE(std::binary_search(names.begin(), names.end(), gone)) << gone;
  }
  EXPECT_EQ(ShimFileName("git", platform::Os::kWindows), "git.exe");
  EXPECT_EQ(ShimFileName("git", platform::Os::kLinux), "git");
}

TEST_F(ExecGateTest, UnbuiltGatesSayWhyAndLeaveNothingBehind) {
  // A workspace of blanks counts as none. The refusal comes before anything is made, so even the
  // gate root must be absent.
  scope.Workspace = "  \t";
  auto blank = Prepare();
  EXPECT_FALSE(blank->Built());
  EXPECT_EQ(blank->MissingWhy(), "不知道这一趟的工作区在哪，闸没法判归属");
  EXPECT_FALSE(fs::exists(t / "gate"));
  scope.Workspace = t / "ws";

  // The file exists and may be executed; its name alone causes the refusal, and the reason has to
  // name both the program and the variable that overrides the choice.
  WriteText(t / "other/other", "x", 0755);
  env.self_exe = t / "other/other";
  auto other = Prepare();
  EXPECT_FALSE(other->Built());
  EXPECT_NE(other->MissingWhy().find("other"), std::string::npos);
  EXPECT_NE(other->MissingWhy().find("MARROWBAY_EXEC_GUARD_BIN"), std::string::npos);
  EXPECT_TRUE(RunFolders().empty());
  EXPECT_NE(ExecGateMissingNotice(other->MissingWhy()).find("全部会被拒"), std::string::npos);
  // A blank reason is replaced by a fallback text, so the notice does not end in nothing.
  EXPECT_NE(ExecGateMissingNotice(" ").find("原因不详"), std::string::npos);

  vars["MARROWBAY_EXEC_GUARD_BIN"] = t / "ws";  // a folder
  EXPECT_NE(Prepare()->MissingWhy().find("MARROWBAY_EXEC_GUARD_BIN 指的不是一个可执行文件"), std::string::npos);
  // This is a regular file without an execute bit, the other way of not being an executable file
  // besides the folder above.
  WriteText(t / "x.cmd", "", 0644);
  vars["MARROWBAY_EXEC_GUARD_BIN"] = t / "x.cmd";
  EXPECT_NE(Prepare()->MissingWhy().find("指的不是一个可执行文件"), std::string::npos);
  vars["MARROWBAY_EXEC_GUARD_BIN"] = t / "other/other";
  // The guard program is looked for beside the program the variable names, not beside self_exe, so
  // this folder needs one of its own.
  WriteText(t / "other/vantrel-guard", "g", 0755);
  EXPECT_TRUE(Prepare()->Built()) << "an explicit forwarding program skips the name test";
}

TEST_F(ExecGateTest, ForwardingProgramNames) {
  // An empty answer means accepted. The names show that a suffix and the short form pass and that
  // case does not matter.
  for (const char* ok : {"vantrel", "vantrel-dev", "vtrl2", "VANTREL"}) EXPECT_EQ(ExecGuardSelfBinRejects(ok), "") << ok;
  EXPECT_NE(ExecGuardSelfBinRejects("enforce.test").find("测试二进制"), std::string::npos);
  EXPECT_NE(ExecGuardSelfBinRejects("other").find("不是 vantrel 这条产品线"), std::string::npos);
}

TEST_F(ExecGateTest, OneGuardCopyPerBuild) {
  auto a = Prepare(), b = Prepare();
  ASSERT_TRUE(a->Built() && b->Built());
  EXPECT_EQ(a->guard_dir(), b->guard_dir());
  // A gate of the second build must get its own guard folder and leave the first one's copy alone,
  // because the shims of gate a still belong to that copy.
  env.self_exe = t / "build2/vantrel";
  auto c = Prepare();
  ASSERT_TRUE(c->Built());
  EXPECT_NE(c->guard_dir(), a->guard_dir());
  EXPECT_TRUE(fs::exists(a->guard_dir() + "/vantrel-guard"));
  EXPECT_EQ(ReadText(c->guard_dir() + "/vantrel-guard"), "build two");
  a->Close();
  EXPECT_FALSE(fs::exists(a->dir()));
  EXPECT_TRUE(fs::exists(a->guard_dir() + "/vantrel-guard")) << "closing a gate keeps the guard copy";
}

TEST_F(ExecGateTest, TheShimsAreCopiesOfTheGuardProgramBesideVantrel) {
  auto gate = Prepare();
  ASSERT_TRUE(gate->Built()) << gate->reason();
  // The vantrel file holds "vantrel" and the guard holds "build one", so the content shows which
  // of the two was copied.
  EXPECT_EQ(ReadText(gate->shim_dir() + "/git"), "build one");
  // The tool server the Runtime starts is vantrel itself: both may run.
  auto allowed = gate->ExecAllowPaths();
  for (const auto& p : {t / "build1/vantrel-guard", t / "build1/vantrel"}) {
    // Paths are compared as strings, so the expected one is made canonical; the temporary folder
    // may itself be reached through a link.
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), fs::canonical(p).string()), allowed.end()) << p;
  }
  EXPECT_EQ(ExecGuardSelfBin(env).path, fs::canonical(t / "build1/vantrel").string());
  gate->Close();

  // The first gate left a guard copy in the gate root, yet that copy does not stand in for the
  // missing program.
  fs::remove(t / "build1/vantrel-guard");
  auto missing = Prepare();
  EXPECT_FALSE(missing->Built());
  EXPECT_NE(missing->MissingWhy().find("vantrel 旁边没有 vantrel-guard"), std::string::npos) << missing->MissingWhy();
  EXPECT_NE(ExecGateMissingNotice(missing->MissingWhy()).find("vantrel-guard"), std::string::npos);
  EXPECT_TRUE(RunFolders().empty());
}

TEST_F(ExecGateTest, GatesMadeAtOnceShareOneGuardCopy) {
  // The first runs after a new build make the copy together: none may put
  // its copy over one whose shims another gate is linking.
  for (int round = 0; round < 5; ++round) {
    // Removing the copy before each round puts all four threads back to a first run; otherwise
    // later rounds would just find it in place.
    fs::remove_all(t / "gate/guard");
    std::vector<std::shared_ptr<ExecGate>> gates(4);
    std::vector<std::thread> threads;
    // The vector has its full size already, so each thread writes to an element of its own that
    // does not move. Prepare reads the shared fixture, and vars is empty here, so the lookup does
    // not touch an entry.
    for (auto& g : gates) threads.emplace_back([&] { g = Prepare(); });
    for (auto& th : threads) th.join();
    for (const auto& g : gates) {
      ASSERT_TRUE(g->Built()) << "round " << round << ": " << g->reason();
      // Checked after all threads have ended: a gate whose shims were linked to a copy that
      // another thread then replaced would show two different files.
      EXPECT_TRUE(SameFileCheck(g->shim_dir() + "/git", g->guard_dir() + "/vantrel-guard")) << "round " << round;
    }
  }
}

TEST_F(ExecGateTest, AGuardCopyFoundInPlaceIsReusedOnlyAsMade) {
  auto first = Prepare();
  ASSERT_TRUE(first->Built()) << first->reason();
  const std::string copy = first->guard_dir() + "/vantrel-guard";
  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"replaced by another file", [&] {
         // The rename puts a different file under the copy's name, so the identity changes along
         // with the content.
         WriteText(t / "evil", "evil", 0700);
         fs::rename(t / "evil", copy);
       }},
      {"written over in place, same size and time", [&] {
         // The four bytes turn "build one" into "EVILd one", still nine bytes long, and the old
         // write time is put back. Size and write time therefore match, and a check resting on
         // those two would accept the file.
         auto mtime = fs::last_write_time(copy);
         std::fstream(copy, std::ios::in | std::ios::out | std::ios::binary) << "EVIL";
         fs::last_write_time(copy, mtime);
       }},
      {"a symbolic link to the program", [&] {
         fs::remove(copy);
         // Reading through the link gives the right content, so the kind of the entry has to be
         // looked at as well; the check below does so without following links.
         fs::create_symlink(t / "build1/vantrel-guard", copy);
       }},
      {"another mode", [&] { fs::permissions(copy, fs::perms::owner_all | fs::perms::others_exec); }},
  };
  for (const Case& c : cases) {
    // Shows that the previous round was repaired, so a failure belongs to the case named in the
    // message. This gate ends with the statement, before the copy is spoiled.
    ASSERT_TRUE(Prepare()->Built()) << c.what << ": the copy is good before";
    c.spoil();
    auto gate = Prepare();
    ASSERT_TRUE(gate->Built()) << c.what << ": " << gate->reason();
    EXPECT_EQ(gate->guard_dir(), first->guard_dir()) << c.what;
    EXPECT_EQ(ReadText(gate->shim_dir() + "/git"), "build one") << c.what << ": the shims run the program's copy";
    EXPECT_TRUE(SameFileCheck(gate->shim_dir() + "/git", copy)) << c.what;
    auto st = platform::StatPath(copy, platform::Follow::kNoLinks);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->kind, platform::EntryKind::kFile) << c.what;
    EXPECT_EQ(st->mode & 07777, 0700u) << c.what;
  }
}

// The shim folder of an ended gate serves the next gate: no links are made
// or removed, so the guard copy stays as it was (its change time too, which
// its hash is remembered by). A kept folder that is no longer as made is
// not taken.
TEST_F(ExecGateTest, AnEndedGatesShimsServeTheNextGateOnlyAsMade) {
  auto first = Prepare();
  ASSERT_TRUE(first->Built()) << first->reason();
  const std::string copy = first->guard_dir() + "/vantrel-guard";
  const int shims = first->shim_count();
  // A path that cannot be read makes value() throw, which fails the case instead of comparing
  // empty records.
  auto ident = [](const std::string& p) { return platform::StatPath(p, platform::Follow::kNoLinks).value(); };
  const platform::FileInfo bin_before = ident(first->shim_dir());
  first->Close();
  // Taken after Close, so the comparison below covers just the making of the second gate. Adding
  // or removing a hard link alters the file's link count and thereby its change time.
  const platform::FileInfo copy_before = ident(copy);
  auto second = Prepare();
  ASSERT_TRUE(second->Built()) << second->reason();
  // The path differs from the first gate's, but the folder is the same one, moved and not made
  // anew.
  EXPECT_TRUE(ident(second->shim_dir()).SameFile(bin_before)) << "the kept shim folder was not taken";
  EXPECT_EQ(ident(copy).ctime_ns, copy_before.ctime_ns) << "links of the guard copy were made or removed";
  EXPECT_EQ(second->shim_count(), shims);
  second->Close();

  // Finds the shim folder kept from an ended gate, stored as "bin" in a folder with the prefix
  // "s-". An empty string means that none was kept.
  auto kept_bin = [this] {
    for (auto& e : fs::directory_iterator(t / "gate")) {
      if (e.path().filename().string().rfind("s-", 0) == 0) return (e.path() / "bin").string();
    }
    return std::string();
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& bin)> spoil;
  } cases[] = {
      {"a file added", [](const std::string& bin) { WriteText(bin + "/extra", "x", 0700); }},
      {"a shim replaced", [this](const std::string& bin) {
         WriteText(t / "evil", "evil", 0700);
         fs::rename(t / "evil", bin + "/git");
       }},
      {"a shim removed", [](const std::string& bin) { fs::remove(bin + "/git"); }},
      {"the folder opened to others", [](const std::string& bin) {
         fs::permissions(bin, fs::perms::others_exec, fs::perm_options::add);
       }},
      {"the guard copy written over", [&copy](const std::string&) {
         // The kept shims are links to this copy, so they change with it and still count as the
         // same file; the content is what gives the change away.
         std::fstream(copy, std::ios::in | std::ios::out | std::ios::binary) << "EVIL";
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Prepare()->Built()) << c.what << ": a gate before";  // ended at once: its shims are kept
    const std::string bin = kept_bin();
    ASSERT_FALSE(bin.empty()) << c.what;
    c.spoil(bin);
    auto gate = Prepare();
    ASSERT_TRUE(gate->Built()) << c.what << ": " << gate->reason();
    EXPECT_EQ(gate->shim_count(), shims) << c.what;
    // Counting the entries catches a leftover file as well as a missing shim, which shim_count
    // alone would not show.
    EXPECT_EQ(std::distance(fs::directory_iterator(gate->shim_dir()), fs::directory_iterator()), shims) << c.what;
    EXPECT_EQ(ident(gate->shim_dir()).mode & 07777, 0700u) << c.what;
    EXPECT_EQ(ReadText(gate->shim_dir() + "/git"), "build one") << c.what;
    EXPECT_TRUE(SameFileCheck(gate->shim_dir() + "/git", gate->guard_dir() + "/vantrel-guard")) << c.what;
    EXPECT_FALSE(fs::exists(gate->shim_dir() + "/extra")) << c.what;
  }
}

TEST_F(ExecGateTest, AFailedLinkLeavesNoGateFolder) {
  int calls = 0;
  SetShimLinkForTest([&](const std::string&, const std::string& link) {
    // The fifth link fails, so four shims are already in the folder and have to go with it. Links
    // are made in the order of the name list, which makes the failing one index 4.
    if (++calls == 5) return base::Error::New("injected for " + fs::path(link).filename().string());
    return base::Error();
  });
  auto gate = Prepare();
  EXPECT_FALSE(gate->Built());
  std::string fifth = ExecGateShimNames()[4];
  // Tests for a prefix: the text up to the arrow is fixed, and the error of the link operation
  // follows it.
  EXPECT_EQ(gate->MissingWhy().rfind("垫片装不上：硬链 " + fifth + " → ", 0), 0u) << gate->MissingWhy();
  EXPECT_TRUE(RunFolders().empty());
}

TEST_F(ExecGateTest, AFolderMadeAheadBecomesTheGateOrGoesAway) {
  // Made before the grants are known: shims and files, no context yet.
  env.own_temp = true;
  env.temp_parent = t / "tmp";
  fs::create_directories(t / "tmp");
  auto folder = PrepareExecGateFolder(env);
  ASSERT_FALSE(folder->dir.empty()) << folder->reason;
  EXPECT_TRUE(fs::exists(folder->shim_dir + "/git"));
  EXPECT_FALSE(fs::exists(folder->dir + "/gate.json"));
  ASSERT_FALSE(folder->own_temp.empty());
  // Copied now because the folder object is given away and dropped below, while the paths are
  // still needed to see what became of them.
  const std::string dir = folder->dir, temp = folder->own_temp;

  scope.Task = {{"web", true}};
  auto gate = PrepareExecGate("task-1", "claude", std::chrono::seconds(5), scope, folder);
  ASSERT_TRUE(gate->Built()) << gate->reason();
  // Dropping this holder would remove a folder that had not been taken over, so the folder still
  // being there afterwards proves the change of ownership.
  folder.reset();
  EXPECT_EQ(gate->dir(), dir);
  EXPECT_TRUE(fs::exists(dir)) << "the gate took the folder over";
  EXPECT_EQ(gate->own_temp(), temp);
  auto ctx = ReadGateContext(gate->ctx_path());
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->granted, (std::map<std::string, bool>{{"read", true}, {"web", true}}));
  EXPECT_EQ(ctx->shim_dir, gate->shim_dir());
  EXPECT_EQ(ctx->temp_dir, temp);
  EXPECT_EQ(ctx->wait_timeout_sec, 5);
  gate->Close();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(temp));

  // A folder nobody takes over (the turn ended first) is removed with its
  // temporary folder; so is one handed to a run without a workspace.
  auto unused = PrepareExecGateFolder(env);
  // The names must be saved before the reset, which destroys the object that holds them.
  const std::string unused_dir = unused->dir, unused_temp = unused->own_temp;
  ASSERT_TRUE(fs::exists(unused_dir));
  unused.reset();
  EXPECT_FALSE(fs::exists(unused_dir));
  EXPECT_FALSE(fs::exists(unused_temp));
  scope.Workspace = " ";
  // The new folder has no other holder, so the refused gate must let go of it for the count below
  // to reach zero.
  auto blank = PrepareExecGate("task-1", "claude", std::chrono::seconds(5), scope, PrepareExecGateFolder(env));
  EXPECT_EQ(blank->MissingWhy(), "不知道这一趟的工作区在哪，闸没法判归属");
  EXPECT_TRUE(RunFolders().empty());

  // A folder that could not be made gives its reason to the gate.
  scope.Workspace = t / "ws";
  WriteText(t / "other/other", "x", 0755);
  env.self_exe = t / "other/other";
  auto refused = PrepareExecGate("task-1", "claude", std::chrono::seconds(5), scope, PrepareExecGateFolder(env));
  EXPECT_FALSE(refused->Built());
  EXPECT_NE(refused->MissingWhy().find("MARROWBAY_EXEC_GUARD_BIN"), std::string::npos);
  EXPECT_TRUE(RunFolders().empty());
}

TEST_F(ExecGateTest, AFolderMadeAheadIsTakenOnceAndOnlyAsMade) {
  // Waiting makes the folder on this thread, so it is complete when the next line counts it.
  MakeExecGateFolderAhead(env, true);
  ASSERT_EQ(RunFolders().size(), 1u);
  const std::string spare = RunFolders()[0];
  auto first = PrepareExecGateFolder(env);
  EXPECT_EQ(first->dir, spare) << "the run takes the folder made ahead";
  // The marker names the maker's process, and the sweep tested further down goes by it; a folder
  // in use must not carry one.
  EXPECT_FALSE(fs::exists(spare + "/.spare")) << "a folder taken is no longer marked as made ahead";
  auto second = PrepareExecGateFolder(env);
  ASSERT_FALSE(second->dir.empty()) << second->reason;
  EXPECT_NE(second->dir, spare) << "a folder made ahead serves one run";
  first.reset();
  second.reset();
  EXPECT_TRUE(RunFolders().empty());

  // Not as made, or made for another program: removed, and the run makes
  // a folder of its own.
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> spoil;
  } cases[] = {
      {"a journal line", [](const std::string& dir) { Append(dir + "/journal.jsonl", "{}\n"); }},
      {"an ask", [](const std::string& dir) { Append(dir + "/requests.jsonl", "{}\n"); }},
      {"another mode", [](const std::string& dir) { fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read); }},
      {"a shim gone", [](const std::string& dir) { fs::remove(dir + "/bin/git"); }},
      {"a shim leading elsewhere", [](const std::string& dir) {
         fs::remove(dir + "/bin/git");
         // The replacement has the right name, content and mode but is a file of its own, so only
         // its identity shows that it is not a link to the guard copy.
         WriteText(dir + "/bin/git", "build one", 0700);
       }},
      {"a shim added", [](const std::string& dir) { WriteText(dir + "/bin/node", "x", 0700); }},
      {"the guard copy written over", [this](const std::string&) {
         for (auto& e : fs::recursive_directory_iterator(t / "gate/guard")) {
           if (e.is_regular_file()) std::fstream(e.path(), std::ios::in | std::ios::out) << "EVIL";
         }
       }},
      {"another build", [this](const std::string&) { env.self_exe = t / "build2/vantrel"; }},
  };
  for (const Case& c : cases) {
    // Undoes what the "another build" case changes, so the order of the cases does not matter.
    env.self_exe = t / "build1/vantrel";
    MakeExecGateFolderAhead(env, true);
    ASSERT_EQ(RunFolders().size(), 1u) << c.what;
    const std::string made = RunFolders()[0];
    c.spoil(made);
    auto f = PrepareExecGateFolder(env);
    ASSERT_FALSE(f->dir.empty()) << c.what << ": " << f->reason;
    EXPECT_NE(f->dir, made) << c.what;
    EXPECT_FALSE(fs::exists(made)) << c.what;
    EXPECT_EQ(ReadText(f->journal), "") << c.what;
    f.reset();
    EXPECT_TRUE(RunFolders().empty()) << c.what;
  }

  // A folder made ahead by a process that is gone is swept by the next
  // maker; one of a process that still runs is left alone.
  env.self_exe = t / "build1/vantrel";
  auto dead = StartSleeper(), live = StartSleeper();
  ASSERT_TRUE(dead && live);
  const platform::Pid child = dead->pid();
  // The identity has to be read while the process still exists. Together with the process id it
  // tells the maker apart from a later process given the same number.
  const std::string ident = platform::ProcessStartIdentity(child);
  dead->KillTree(std::chrono::milliseconds(0));
  // Waiting collects the ended process, so that its id no longer stands for anything running when
  // the sweep looks.
  ASSERT_TRUE(dead->Wait().ok());
  dead.reset();
  ASSERT_FALSE(ident.empty());
  fs::create_directories(t / "gate/t-deadmaker1/bin");
  // The marker is written by hand in the form the sweep reads: process id, a space, start
  // identity, line feed.
  WriteText(t / "gate/t-deadmaker1/.spare", std::to_string(child) + " " + ident + "\n", 0600);
  fs::create_directories(t / "gate/t-livemaker1/bin");
  WriteText(t / "gate/t-livemaker1/.spare",
            std::to_string(live->pid()) + " " + platform::ProcessStartIdentity(live->pid()) + "\n", 0600);
  MakeExecGateFolderAhead(env, true);
  EXPECT_FALSE(fs::exists(t / "gate/t-deadmaker1"));
  EXPECT_TRUE(fs::exists(t / "gate/t-livemaker1"));
  // The sweep rightly leaves this folder, so the case removes it to let the final count reach
  // zero.
  fs::remove_all(t / "gate/t-livemaker1");
  // Takes the folder made ahead and drops it in the same statement. Left untaken, it would stay as
  // the kept one while pointing into this case's temporary folder.
  EXPECT_NE(PrepareExecGateFolder(env)->dir, "");
  EXPECT_TRUE(RunFolders().empty());
}

TEST_F(ExecGateTest, EnvPutsTheShimsFirstWithTheSystemsSeparator) {
  auto gate = Prepare();
  ASSERT_TRUE(gate->Built());
  // The old gate entry is dropped and the new one goes to the end, so four entries stay four:
  // PATH, HOME, Path, gate.
  auto out = gate->Env({"PATH=/usr/bin", "MARROWBAY_EXEC_GATE=old", "HOME=/h", "Path=kept"});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "PATH=" + gate->shim_dir() + ":/usr/bin");
  EXPECT_EQ(out[2], "Path=kept") << "on Linux names keep their case";
  EXPECT_EQ(out.back(), "MARROWBAY_EXEC_GATE=" + gate->ctx_path());
  auto bare = gate->Env({"HOME=/h"});
  // A child environment without PATH gets the shim folder followed by the executor's own PATH from
  // env.
  EXPECT_EQ(bare[1], "PATH=" + gate->shim_dir() + ":/usr/bin:/bin");
  env.path = "";
  auto nopath = Prepare();
  EXPECT_EQ(nopath->Env({})[0], "PATH=" + nopath->shim_dir()) << "no empty element (the current folder)";
  EXPECT_EQ(gate->PathCheck(gate->Env({"PATH=/usr/bin:/bin"})), "");
  // With the shim folder last, a guarded command in /usr/bin or /bin is found before its shim, so
  // the check must report it.
  EXPECT_NE(gate->PathCheck({"PATH=/usr/bin:/bin:" + gate->shim_dir()}), "");
  EXPECT_EQ(gate->ExecAllowPaths().front(), gate->shim_dir());

  // The system is a field of env, so the Windows names and separator are tried on the machine at
  // hand, with ordinary files in place of programs.
  env.os = platform::Os::kWindows;
  env.self_exe = t / "build1/vantrel";
  vars["MARROWBAY_EXEC_GUARD_BIN"] = "";
  WriteText(t / "win/vantrel.exe", "w", 0755);
  WriteText(t / "win/vantrel-guard.exe", "g", 0755);
  env.self_exe = t / "win/vantrel.exe";
  auto win = Prepare();
  ASSERT_TRUE(win->Built()) << win->reason();
  EXPECT_TRUE(fs::exists(win->shim_dir() + "/git.exe"));
  EXPECT_TRUE(fs::exists(win->guard_dir() + "/vantrel-guard.exe"));
  auto wout = win->Env({"Path=C:\\x", "marrowbay_exec_gate=old"});
  ASSERT_EQ(wout.size(), 2u);
  // On Windows variable names ignore case: "Path" is recognised and keeps its spelling, the
  // separator is a semicolon, and the lower-case gate entry is replaced by the new one.
  EXPECT_EQ(wout[0], "Path=" + win->shim_dir() + ";C:\\x");
  EXPECT_EQ(wout[1], "MARROWBAY_EXEC_GATE=" + win->ctx_path());
}

TEST_F(ExecGateTest, DrainTallyAndRefresh) {
  auto gate = Prepare();
  ASSERT_TRUE(gate->Built());
  auto line = [](const std::string& json) { return json + "\n"; };
  // Five lines: two allowed commands, one blocked out of scope, one that is not JSON and a last
  // one cut off without a line feed. Drain gives the first three kinds of entry and skips the
  // rest.
  WriteText(gate->journal_path(),
            line(R"({"at":"2024-01-01T00:00:00Z","command":"ls","verdict":"allow"})") +
                line(R"({"at":"2024-01-01T00:00:00Z","command":"rm ../x","verdict":"need_grant","scope":true,"why":" 越界 "})") +
                line("garbage") +
                line(R"({"at":"2024-01-01T00:00:00Z","command":"curl x","verdict":"allow","approved":true})") +
                R"({"at":"2024-01-01T00:00:00Z","command":"torn)");
  EXPECT_EQ(gate->Drain().size(), 3u);
  EXPECT_TRUE(gate->Drain().empty());
  auto tally = gate->Tally();
  // The approved curl also counts as allowed, so ls and curl make two; the reason of the blocked
  // rm is listed without its surrounding blanks.
  EXPECT_EQ(tally.allowed, 2);
  EXPECT_EQ(tally.approved, 1);
  EXPECT_EQ(tally.blocked, 1);
  EXPECT_EQ(tally.out_of_scope, 1);
  EXPECT_EQ(tally.scope_reasons, std::vector<std::string>{"越界"});
  // Closes the string and the object and ends the line, so the held-back piece becomes one valid
  // entry.
  Append(gate->journal_path(), "\"}\n");
  EXPECT_EQ(gate->Drain().size(), 1u) << "the last line arrives once its line feed does";

  // A false value means no error. The refresh adds web, ignores the false push and keeps read,
  // which was not passed again.
  ASSERT_FALSE(gate->RefreshGranted({{"web", true}, {"push", false}}));
  EXPECT_EQ(ReadGateContext(gate->ctx_path())->granted, (std::map<std::string, bool>{{"read", true}, {"web", true}}));
  gate->Close();
  // Using a closed gate is allowed: both calls give empty results.
  EXPECT_TRUE(gate->Drain().empty());
  EXPECT_EQ(gate->Tally().entries.size(), 0u);
}

}  // namespace
}  // namespace enforce
