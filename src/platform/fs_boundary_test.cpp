#include "platform/fs_boundary.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Each case runs a shell confined to: the system trees (read and run),
// /dev (read, write, terminals), and a workspace folder with the rights the
// case gives it. A sibling folder beside the workspace holds a secret.
class FsBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& s = ProbeFsBoundary();
    if (!s.available) GTEST_SKIP() << "no file-system boundary on this kernel: " << s.text;
    char tmpl[] = "/tmp/vt-fsb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ws_ = root_ + "/ws";
    sib_ = root_ + "/sibling";
    fs::create_directories(ws_);
    fs::create_directories(sib_);
    std::ofstream(sib_ + "/secret") << "s3cret\n";
    std::ofstream(ws_ + "/old") << "old\n";
    std::ofstream(ws_ + "/run.sh") << "#!/bin/sh\necho ran\n";
    ::chmod((ws_ + "/run.sh").c_str(), 0755);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::vector<FsRule> Base() const {
    std::vector<FsRule> r;
    for (const char* p : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"}) r.push_back({p, kFsRead | kFsExec});
    r.push_back({"/proc", kFsRead});
    r.push_back({"/dev", kFsRead | kFsWrite | kFsDevice});
    return r;
  }

  // Runs the script confined; stdout and stderr together.
  std::string Run(const std::vector<FsRule>& rules, const std::string& script, FsBoundaryOptions o = {}) {
    auto b = FsBoundary::Prepare(rules, o);
    EXPECT_TRUE(b.ok()) << b.error().message();
    if (!b.ok()) return "";
    ProcessSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", script};
    s.dir = ws_;
    s.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"};
    s.out = Stdio::Pipe();
    s.err = Stdio::SameAsStdout();
    s.child_steps.push_back(*b);
    auto out = RunAndCapture(s);
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? out->out : "";
  }

  std::string root_, ws_, sib_;
};

TEST_F(FsBoundaryTest, WorkspaceIsUsableAndEverythingElseIsRefused) {
  auto rules = Base();
  rules.push_back({ws_, kFsRead | kFsWrite | kFsMake | kFsRemove});
  std::string out = Run(rules,
                        "echo new > new && mkdir d && mv new d/moved && cat d/moved && rm -r d && "
                        "echo tmp > t.tmp && mv t.tmp old && cat old && echo ws-ok; "
                        "cat ../sibling/secret || echo read-refused; "
                        "ls ../sibling || echo list-refused; "
                        "echo x > ../sibling/new || echo write-refused; "
                        "truncate -s 0 ../sibling/secret || echo truncate-refused; "
                        "rm ../sibling/secret || echo remove-refused; "
                        "cat /root/.bashrc /home/*/.bashrc 2>/dev/null || echo home-refused");
  EXPECT_NE(out.find("new\ntmp\nws-ok\n"), std::string::npos) << out;
  for (const char* want : {"read-refused", "list-refused", "write-refused", "truncate-refused", "remove-refused",
                           "home-refused"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  std::ifstream secret(sib_ + "/secret");
  std::string content((std::istreambuf_iterator<char>(secret)), {});
  EXPECT_EQ(content, "s3cret\n");
}

TEST_F(FsBoundaryTest, RightsAreHeldOneByOne) {
  struct Case {
    const char* name;
    unsigned ws_rights;
    const char* script;
    const char* want;
  };
  const Case cases[] = {
      {"read only", kFsRead, "cat old; echo x > old || echo no-write; echo y > n || echo no-make", "old\nno-write"},
      {"write without make", kFsRead | kFsWrite, "echo x > old && cat old; echo y > n || echo no-make", "x\nno-make"},
      {"make without remove", kFsRead | kFsWrite | kFsMake, "echo y > n && cat n; rm n || echo no-remove",
       "y\nno-remove"},
      {"no exec", kFsRead, "./run.sh || echo no-exec", "no-exec"},
      {"exec", kFsRead | kFsExec, "./run.sh", "ran"},
  };
  for (const auto& c : cases) {
    auto rules = Base();
    rules.push_back({ws_, c.ws_rights});
    std::string out = Run(rules, c.script);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.name << ":\n" << out;
  }
}

TEST_F(FsBoundaryTest, FileRulesMissingPathsAndBadRules) {
  auto rules = Base();
  // A rule on one file reaches that file only; folder rights on a file are
  // dropped rather than refused.
  rules.push_back({sib_ + "/secret", kFsRead | kFsMake | kFsRemove});
  rules.push_back({root_ + "/not-there", kFsRead});
  auto b = FsBoundary::Prepare(rules);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ((*b)->Missing(), std::vector<std::string>{root_ + "/not-there"});
  EXPECT_GE((*b)->Abi(), kFsBoundaryMinAbi);
  std::string out = Run(rules, "cat ../sibling/secret; echo x > ../sibling/secret || echo no-write; "
                               "ls ../sibling || echo no-list");
  EXPECT_NE(out.find("s3cret\n"), std::string::npos) << out;
  EXPECT_NE(out.find("no-write"), std::string::npos) << out;
  EXPECT_NE(out.find("no-list"), std::string::npos) << out;

  for (const std::string& bad : {std::string(), std::string("a\0b", 3)}) {
    auto r = FsBoundary::Prepare({{bad, kFsRead}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), "invalid");
  }
}

// What the kernel is given for each rule: folder rights for a folder (also
// one reached through a link), file rights alone for anything else, and no
// rule for what is not there or lies under a file.
TEST_F(FsBoundaryTest, KernelMasksTellFoldersFromFiles) {
  constexpr std::uint64_t kReadFile = 1ull << 2, kReadDir = 1ull << 3, kMakeReg = 1ull << 8, kMakeDir = 1ull << 7;
  fs::create_symlink(ws_, root_ + "/ws-link");
  fs::create_symlink(sib_ + "/secret", root_ + "/secret-link");
  const unsigned rights = kFsRead | kFsMake;
  const std::vector<FsRule> rules = {{ws_, rights},
                                     {sib_ + "/secret", rights},
                                     {root_ + "/ws-link", rights},
                                     {root_ + "/secret-link", rights},
                                     {sib_ + "/secret/under-a-file", rights},
                                     {root_ + "/not-there", rights},
                                     {"/dev/null", kFsRead}};
  auto b = FsBoundary::Prepare(rules);
  ASSERT_TRUE(b.ok()) << b.error().message();
  const auto& k = (*b)->KernelRules();
  ASSERT_EQ(k.size(), 5u);
  struct Want {
    std::string path;
    bool folder;
  } want[] = {{ws_, true}, {sib_ + "/secret", false}, {root_ + "/ws-link", true}, {root_ + "/secret-link", false},
              {"/dev/null", false}};
  for (std::size_t i = 0; i < k.size(); ++i) {
    EXPECT_EQ(k[i].first, want[i].path);
    EXPECT_TRUE(k[i].second & kReadFile) << k[i].first;
    EXPECT_EQ((k[i].second & kReadDir) != 0, want[i].folder) << k[i].first;
    EXPECT_EQ((k[i].second & (kMakeReg | kMakeDir)) != 0, want[i].folder && k[i].first != "/dev/null") << k[i].first;
  }
  EXPECT_EQ((*b)->Missing(), (std::vector<std::string>{sib_ + "/secret/under-a-file", root_ + "/not-there"}));
  EXPECT_EQ((*b)->RuleCount(), 5u);
}

// Kept paths give the kernel what the same paths opened afresh give it,
// after each change of what they name: a link pointed elsewhere, a missing
// folder made (beside and below a folder whose time is old enough to be
// trusted), a folder that went away.
TEST_F(FsBoundaryTest, KeptPathsFollowWhatTheirPathsNameNow) {
  for (const char* d : {"/a", "/b", "/base"}) fs::create_directories(root_ + d);
  std::ofstream(root_ + "/a/f") << "from a\n";
  std::ofstream(root_ + "/b/f") << "from b\n";
  fs::create_symlink(root_ + "/a", root_ + "/cur");
  // Folder times well in the past: a change now is surely seen.
  auto age = [](const std::string& p) {
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0) << p;
  };
  age(root_);
  age(root_ + "/base");
  const std::vector<std::string> paths = {root_ + "/cur", root_ + "/later", root_ + "/base/deep/x", root_ + "/b"};
  auto rules = [&](bool kept) {
    std::vector<FsRule> r = Base();
    for (const auto& p : paths) r.push_back({p, kFsRead, kept});
    return r;
  };
  auto same = [&](const char* when) {
    auto fresh = FsBoundary::Prepare(rules(false));
    auto kept = FsBoundary::Prepare(rules(true));
    ASSERT_TRUE(fresh.ok() && kept.ok()) << when;
    EXPECT_EQ((*kept)->KernelRules(), (*fresh)->KernelRules()) << when;
    EXPECT_EQ((*kept)->Missing(), (*fresh)->Missing()) << when;
  };
  const std::string show = "cat " + root_ + "/cur/f " + root_ + "/later/f " + root_ + "/base/deep/x/f 2>&1";
  same("at first");
  std::string out = Run(rules(true), show);
  EXPECT_NE(out.find("from a"), std::string::npos) << out;
  out = Run(rules(true), show);  // the second rule set takes what the first kept
  EXPECT_NE(out.find("from a"), std::string::npos) << out;

  // The link now names b: the rule is on b, and a is closed.
  fs::remove(root_ + "/cur");
  fs::create_symlink(root_ + "/b", root_ + "/cur");
  same("link pointed elsewhere");
  out = Run(rules(true), show + "; cat " + root_ + "/a/f || echo a-refused");
  EXPECT_NE(out.find("from b"), std::string::npos) << out;
  EXPECT_NE(out.find("a-refused"), std::string::npos) << out;
  EXPECT_EQ(out.find("from a"), std::string::npos) << out;

  // The missing folders appear, one beside old entries, one two levels
  // below an old folder.
  fs::create_directories(root_ + "/later");
  std::ofstream(root_ + "/later/f") << "later\n";
  fs::create_directories(root_ + "/base/deep/x");
  std::ofstream(root_ + "/base/deep/x/f") << "deep\n";
  same("missing folders made");
  out = Run(rules(true), show);
  EXPECT_NE(out.find("later\n"), std::string::npos) << out;
  EXPECT_NE(out.find("deep\n"), std::string::npos) << out;

  // A folder that goes away is missing again.
  fs::remove_all(root_ + "/b");
  same("folder removed");
  auto gone = FsBoundary::Prepare(rules(true));
  ASSERT_TRUE(gone.ok());
  EXPECT_NE(std::find((*gone)->Missing().begin(), (*gone)->Missing().end(), root_ + "/b"), (*gone)->Missing().end());
}

TEST_F(FsBoundaryTest, SignalsDoNotLeaveTheBoundary) {
  if (!ProbeFsBoundary().scopes_ipc) GTEST_SKIP() << "the kernel cannot scope signals: " << ProbeFsBoundary().text;
  const std::string self = std::to_string(::getpid());
  auto rules = Base();
  rules.push_back({ws_, kFsRead});
  // The confined shell may signal its own children, not this process.
  std::string out = Run(rules, "kill -0 " + self + " || echo outside-refused; sleep 5 & kill $! && echo inside-ok");
  EXPECT_NE(out.find("outside-refused"), std::string::npos) << out;
  EXPECT_NE(out.find("inside-ok"), std::string::npos) << out;
  FsBoundaryOptions open;
  open.scope_ipc = false;
  out = Run(rules, "kill -0 " + self + " && echo outside-reached", open);
  EXPECT_NE(out.find("outside-reached"), std::string::npos) << out;
}

// Of /proc a confined process reads its own entry and lists the others; the
// entries of processes outside (this one's command line) stay closed.
TEST_F(FsBoundaryTest, OnlyTheStartedProcessReadsItsOwnProcEntry) {
  std::vector<FsRule> rules;
  for (const char* p : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"}) rules.push_back({p, kFsRead | kFsExec});
  rules.push_back({"/dev", kFsRead | kFsWrite | kFsDevice});
  rules.push_back({"/proc", kFsList});
  rules.push_back({ws_, kFsRead});
  FsBoundaryOptions o;
  o.own_proc = true;
  const std::string self = std::to_string(::getpid());
  std::string out = Run(rules,
                        "read line < /proc/$$/status && echo own-ok; "
                        "cat /proc/$$/cmdline > /dev/null && echo own-by-child-ok; "
                        "ls /proc > /dev/null && echo list-ok; "
                        "cat /proc/" + self + "/cmdline > /dev/null 2>&1 || echo outside-refused; "
                        "cat /proc/" + self + "/status > /dev/null 2>&1 || echo outside-status-refused",
                        o);
  for (const char* want : {"own-ok", "own-by-child-ok", "list-ok", "outside-refused", "outside-status-refused"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // Without the option the process has no entry of its own either.
  out = Run(rules, "read line < /proc/$$/status 2>/dev/null && echo own-read || echo own-refused");
  EXPECT_NE(out.find("own-refused"), std::string::npos) << out;
}

// With a /proc of the start's own, every process of the tree reads its own
// entries; the processes outside are not there, and the links of /proc (a
// process's root and folder) lead nowhere the rules close.
TEST_F(FsBoundaryTest, WithAProcOfItsOwnEveryProcessOfTheTreeReadsItsOwnEntries) {
  const PrivateProcSupport& own = ProbePrivateProc();
  if (!own.available) GTEST_SKIP() << own.text;
  std::vector<FsRule> rules;
  for (const char* p : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"}) rules.push_back({p, kFsRead | kFsExec});
  rules.push_back({"/dev", kFsRead | kFsWrite | kFsDevice});
  rules.push_back({ws_, kFsRead});
  FsBoundaryOptions o;
  o.own_proc = true;
  o.private_proc = true;
  const std::string self = std::to_string(::getpid());
  const std::string script =
      "read line < /proc/self/status && echo own-ok; "
      "sh -c 'read line < /proc/self/status && ls /proc/self/fd > /dev/null && echo child-own-ok'; "
      "cat /proc/" + self + "/cmdline > /dev/null 2>&1 || echo outside-refused; "
      "ls /proc | grep -qx " + self + " || echo outside-unlisted; "
      "cat /proc/1/environ > /dev/null 2>&1 || echo init-environ-refused; "
      "cat /proc/self/root" + sib_ + "/secret 2>&1 || echo root-link-refused; "
      "cat /proc/self/cwd/../sibling/secret 2>&1 || echo cwd-link-refused; "
      "echo x > /proc/self/comm 2>/dev/null || echo proc-write-refused";
  const std::string out = Run(rules, script, o);
  for (const char* want : {"own-ok", "child-own-ok", "outside-refused", "outside-unlisted", "init-environ-refused",
                           "root-link-refused", "cwd-link-refused", "proc-write-refused"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  // Without a /proc of its own the child of the started process has no
  // entry to read.
  o.private_proc = false;
  const std::string before = Run(rules, script, o);
  EXPECT_NE(before.find("own-ok"), std::string::npos) << before;
  EXPECT_EQ(before.find("child-own-ok"), std::string::npos) << before;
}

// A start with a /proc of its own: the owner knows it by the program's own
// pid (not the init's above it) and gets the program's exit status; the
// user stays who it is (root keeps every owner's files in reach); a stop
// reaches the whole tree, what it started in the background too.
TEST_F(FsBoundaryTest, AStartWithAProcOfItsOwnKeepsThePidStatusAndStopOfTheProgram) {
  const PrivateProcSupport& own = ProbePrivateProc();
  if (!own.available) GTEST_SKIP() << own.text;
  std::vector<FsRule> rules = Base();
  FsBoundaryOptions o;
  o.own_proc = true;
  o.private_proc = true;
  auto b = FsBoundary::Prepare(rules, o);
  ASSERT_TRUE(b.ok()) << b.error().message();
  ProcessSpec quick;
  quick.program = "/bin/sh";
  quick.args = {"-c", "id -u; cat /proc/self/uid_map; exit 3"};
  quick.child_steps.push_back(*b);
  auto out = RunAndCapture(quick);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->status.code, 3) << out->out;
  std::istringstream words(out->out);
  const std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  const std::string uid = std::to_string(::geteuid());
  EXPECT_EQ(w, (std::vector<std::string>{uid, uid, uid, ::geteuid() == 0 ? "4294967295" : "1"})) << out->out;

  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", "sleep 60 & exec sleep 61"};
  s.child_steps.push_back(*b);
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  const Pid pid = (*p)->pid();
  const std::string entry = "/proc/" + std::to_string(pid);
  std::string comm, children;
  for (int i = 0; i < 500 && (comm != "sleep\n" || children.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::getline(std::ifstream(entry + "/comm"), comm);
    comm += "\n";
    std::getline(std::ifstream(entry + "/task/" + std::to_string(pid) + "/children"), children);
  }
  EXPECT_EQ(comm, "sleep\n");
  const Pid background = std::atoll(children.c_str());
  ASSERT_GT(background, 0) << children;
  KillProcessTree(pid, std::chrono::milliseconds(500));
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_NE(::kill(static_cast<pid_t>(background), 0), 0);  // the tree is gone once Wait returns
}

// A TCP listener on loopback; its port, or 0.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST_F(FsBoundaryTest, TcpIsKeptToTheGivenPorts) {
  if (ProbeFsBoundary().abi < 4) GTEST_SKIP() << "the kernel has no network rules: " << ProbeFsBoundary().text;
  Listener allowed, other;
  ASSERT_GT(allowed.port, 0);
  ASSERT_GT(other.port, 0);
  auto rules = Base();
  rules.push_back({ws_, kFsRead});
  const std::string script =
      "import socket, sys\n"
      "def tcp(what, port):\n"
      "    s = socket.socket()\n"
      "    try:\n"
      "        s.bind(('127.0.0.1', 0)) if what == 'bind' else s.connect(('127.0.0.1', port))\n"
      "        print(what, port, 'ok')\n"
      "    except OSError as e:\n"
      "        print(what, port, 'refused', e.errno)\n"
      "tcp('connect', " + std::to_string(allowed.port) + ")\n"
      "tcp('connect', " + std::to_string(other.port) + ")\n"
      "tcp('bind', 0)\n";
  std::ofstream(ws_ + "/tcp.py") << script;
  FsBoundaryOptions o;
  o.tcp_connect = std::vector<std::uint16_t>{static_cast<std::uint16_t>(allowed.port)};
  o.tcp_bind = std::vector<std::uint16_t>{};
  std::string out = Run(rules, "/usr/bin/python3 tcp.py", o);
  EXPECT_NE(out.find("connect " + std::to_string(allowed.port) + " ok"), std::string::npos) << out;
  EXPECT_NE(out.find("connect " + std::to_string(other.port) + " refused"), std::string::npos) << out;
  EXPECT_NE(out.find("bind 0 refused"), std::string::npos) << out;
  // Left open, both go through.
  out = Run(rules, "/usr/bin/python3 tcp.py");
  EXPECT_NE(out.find("connect " + std::to_string(other.port) + " ok"), std::string::npos) << out;
  EXPECT_NE(out.find("bind 0 ok"), std::string::npos) << out;
}

}  // namespace
}  // namespace platform
