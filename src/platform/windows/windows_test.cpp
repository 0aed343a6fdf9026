// The Windows form's tests. The program is its own child: started with
// "--child <action> ..." it plays the part a test needs and exits.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/app_container.h"
#include "platform/cancel.h"
#include "platform/codepage.h"
#include "platform/liveness.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry_env.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::string Self() { return ExecutablePath().value_or(""); }

ProcessSpec Child(std::vector<std::string> args) {
  ProcessSpec s;
  s.program = Self();
  s.args = {"--child"};
  s.args.insert(s.args.end(), args.begin(), args.end());
  return s;
}

bool GoneWithin(Pid pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !ProcessAlive(pid);
}

// Starts the child and reads the grandchild's pid from its first output line.
Pid GrandchildPid(Process& p) {
  auto out = p.TakeStdout();
  std::string line;
  char c;
  while (true) {
    auto n = out->Read(&c, 1);
    if (!n.ok() || *n == 0 || c == '\n') break;
    line += c;
  }
  return std::atoll(line.c_str());
}

TEST(WinProcess, EnvironmentFolderArgumentsAndExitCode) {
  ProcessSpec s = Child({"echo", "two words", "q\"uote", ""});
  auto env = Environ();
  env.push_back("VT_PROBE=first");
  env.push_back("vt_probe=second");  // same name on Windows: the later wins
  s.env = env;
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  s.dir = tmp;
  auto out = RunAndCapture(s);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The C runtime writes text-mode line ends.
  for (std::string* t : {&out->out, &out->err}) std::erase(*t, '\r');
  EXPECT_EQ(out->status.code, 7);
  EXPECT_NE(out->out.find("arg=[two words]\narg=[q\"uote]\narg=[]\n"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("env=[second]"), std::string::npos) << out->out;
  EXPECT_EQ(out->err, "to stderr\n");
  std::string cwd_line = "cwd=[" + std::string(tmp);
  if (cwd_line.back() == '\\') cwd_line.pop_back();
  EXPECT_NE(out->out.find(cwd_line), std::string::npos) << out->out;
}

TEST(WinProcess, StartFailuresAreErrors) {
  ProcessSpec missing;
  missing.program = "C:\\no\\such\\program.exe";
  auto p = StartProcess(missing);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is("not_found")) << p.error().message();
  ProcessSpec bad_dir = Child({"exit", "0"});
  bad_dir.dir = "C:\\no\\such\\folder";
  p = StartProcess(bad_dir);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is("not_found")) << p.error().message();
}

TEST(WinProcess, WaitWithTimeout) {
  auto p = StartProcess(Child({"sleep", "5000"}));
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto r = (*p)->WaitFor(100ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  KillProcessTree((*p)->pid());
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 1);  // stopped through the job
}

TEST(WinJob, KillTreeStopsGrandchild) {
  ProcessSpec s = Child({"spawn"});
  s.out = Stdio::Pipe();
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  Pid gc = GrandchildPid(**p);
  ASSERT_GT(gc, 0);
  EXPECT_TRUE(ProcessAlive(gc));
  KillProcessTree((*p)->pid());
  EXPECT_EQ((*p)->Wait()->code, 1);
  EXPECT_TRUE(GoneWithin(gc, 5s));
}

TEST(WinJob, ClosingTheJobStopsWhatTheRootLeftBehind) {
  // Destroying the Process closes its job.
  Pid gc;
  {
    ProcessSpec s = Child({"spawn"});
    s.out = Stdio::Pipe();
    auto p = StartProcess(s);
    ASSERT_TRUE(p.ok());
    gc = GrandchildPid(**p);
    ASSERT_GT(gc, 0);
  }
  EXPECT_TRUE(GoneWithin(gc, 5s));

  // A root that exits on its own takes its background process along.
  ProcessSpec s = Child({"spawn-and-exit"});
  s.out = Stdio::Pipe();
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok());
  gc = GrandchildPid(**p);
  ASSERT_GT(gc, 0);
  EXPECT_EQ((*p)->Wait()->code, 0);
  EXPECT_TRUE(GoneWithin(gc, 5s));
}

TEST(WinProcess, OnlyTheStandardHandlesAreInherited) {
  // An inheritable pipe of the parent must not reach the child: once the
  // parent closes its write end the pipe is broken, although the child runs.
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  auto p = StartProcess(Child({"sleep", "3000"}));
  ASSERT_TRUE(p.ok());
  CloseHandle(w);
  char c;
  DWORD got = 0;
  BOOL ok = ReadFile(r, &c, 1, &got, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(r);
  KillProcessTree((*p)->pid());
}

TEST(WinLiveness, OwnProcessAndExitedChild) {
  Pid self = CurrentPid();
  EXPECT_TRUE(ProcessAlive(self));
  std::string ident = ProcessStartIdentity(self);
  ASSERT_FALSE(ident.empty());
  EXPECT_TRUE(SameProcess(self, ident));
  EXPECT_FALSE(SameProcess(self, ident + "1"));
  EXPECT_TRUE(ProcessCpuTime(self).has_value());
  // Creation time in ns since 1970: after 2020 for any process running now.
  EXPECT_GT(std::atoll(ident.c_str()), 1577836800LL * 1000000000LL);

  auto p = StartProcess(Child({"exit", "3"}));
  ASSERT_TRUE(p.ok());
  Pid pid = (*p)->pid();
  EXPECT_EQ((*p)->Wait()->code, 3);
  // The handle is still open, so the pid still names the exited process.
  Liveness l = ProcessLiveness(pid);
  EXPECT_FALSE(l.alive);
  EXPECT_EQ(l.detail, "GetExitCodeProcess 回退出码 3 —— 它已经退了");
  EXPECT_EQ(ProcessLiveness(0).detail, "锁文件里的 pid 不合法");
}

TEST(WinRegistry, ReadsStringsUnexpandedAndRefusesOthers) {
  const wchar_t* key_path = L"Software\\VantrelPlatformTest";
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  std::wstring expand = L"%USERPROFILE%\\x";
  RegSetValueExW(key, L"EXPANDED", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand.c_str()),
                 static_cast<DWORD>((expand.size() + 1) * sizeof(wchar_t)));
  std::wstring plain = L"中文 value";
  RegSetValueExW(key, L"PLAIN", 0, REG_SZ, reinterpret_cast<const BYTE*>(plain.c_str()),
                 static_cast<DWORD>((plain.size() + 1) * sizeof(wchar_t)));
  DWORD number = 42;
  RegSetValueExW(key, L"NUMBER", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(key);

  const std::string k = "Software\\VantrelPlatformTest";
  EXPECT_EQ(RegistryString(RegistryRoot::kCurrentUser, k, "EXPANDED").value_or("?"), "%USERPROFILE%\\x");
  EXPECT_EQ(RegistryString(RegistryRoot::kCurrentUser, k, "PLAIN").value_or("?"), "中文 value");
  EXPECT_TRUE(RegistryString(RegistryRoot::kCurrentUser, k, "NUMBER").error().Is("invalid"));
  EXPECT_TRUE(RegistryString(RegistryRoot::kCurrentUser, k, "MISSING").error().Is("not_found"));
  EXPECT_TRUE(RegistryString(RegistryRoot::kCurrentUser, k + "\\Nope", "X").error().Is("not_found"));
  RegDeleteKeyW(HKEY_CURRENT_USER, key_path);

  // The machine's environment key exists on every system.
  auto sys = RegistryString(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "windir");
  EXPECT_TRUE(sys.ok() || sys.error().Is("not_found")) << sys.error().message();
}

TEST(WinCodePage, ConversionsThroughCodePages) {
  EXPECT_EQ(CodePageToUtf8("\xD6\xD0\xCE\xC4", 936).value_or("?"), "中文");
  EXPECT_EQ(Utf8ToCodePage("中文", 936).value_or("?"), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(CodePageToUtf8("caf\xE9", 1252).value_or("?"), "café");
  EXPECT_TRUE(CodePageToUtf8("\xff\xfe\xfd", kCodePageUtf8).error().Is("invalid"));
  EXPECT_TRUE(Utf8ToCodePage("中", 1252).error().Is("invalid"));
  EXPECT_NE(ConsoleOutputCodePage(), 0u);
  EXPECT_EQ(ConsoleBytesToUtf8(""), std::string());
}

TEST(WinFacts, OwnPaths) {
  std::string exe = Self();
  ASSERT_GE(exe.size(), 4u);
  EXPECT_EQ(exe.substr(exe.size() - 4), ".exe");
  EXPECT_FALSE(HostName().value_or("").empty());
  EXPECT_FALSE(CurrentDir().value_or("").empty());
  EXPECT_FALSE(TempDir().empty());
  EXPECT_TRUE(HomeDir().ok());
}

TEST(WinAppContainer, ProbeSaysPlainlyWhetherProfilesCanBeMade) {
  const AppContainerSupport s = ProbeAppContainer();
  std::printf("AppContainer probe: %s\n", s.text.c_str());
  if (s.available) {
    EXPECT_EQ(s.text, "Windows AppContainer（真实创建+删除过一次探测 profile，不是只查了符号存不存在）");
  } else {
    bool known = false;
    for (const char* prefix : {"加载不了 userenv.dll：", "这个 Windows 版本的 userenv.dll 里没有 CreateAppContainerProfile",
                               "CreateAppContainerProfile 探测性调用失败"}) {
      known = known || s.text.rfind(prefix, 0) == 0;
    }
    EXPECT_TRUE(known) << s.text;
  }
  // The probe profile does not stay behind to change the next answer.
  EXPECT_EQ(ProbeAppContainer().available, s.available);
}

TEST(WinCancel, TokenWakesWaiter) {
  CancelToken t;
  EXPECT_FALSE(CancelOnSignals(t));
  std::thread waiter([&] { t.WaitFor(30s); });
  t.Cancel("interrupt");
  waiter.join();
  EXPECT_TRUE(t.Err().Is("canceled"));
}

// The child's parts.
int ChildMain(int argc, char** argv) {
  std::string action = argc > 2 ? argv[2] : "";
  if (action == "exit") return std::atoi(argv[3]);
  if (action == "sleep") {
    Sleep(static_cast<DWORD>(std::atoi(argv[3])));
    return 0;
  }
  if (action == "echo") {
    for (int i = 3; i < argc; ++i) std::printf("arg=[%s]\n", argv[i]);
    const char* v = std::getenv("VT_PROBE");
    std::printf("env=[%s]\n", v ? v : "");
    std::printf("cwd=[%s]\n", CurrentDir().value_or("?").c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "to stderr\n");
    return 7;
  }
  if (action == "spawn" || action == "spawn-and-exit") {
    // A grandchild started the plain way: it lands in the same job.
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::wstring cmd = win::Wide(WindowsCommandLine(Self(), {"--child", "sleep", "60000"}));
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return 2;
    }
    std::printf("%lu\n", static_cast<unsigned long>(pi.dwProcessId));
    std::fflush(stdout);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (action == "spawn") Sleep(60000);
    return 0;
  }
  return 99;
}

}  // namespace
}  // namespace platform

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return platform::ChildMain(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
