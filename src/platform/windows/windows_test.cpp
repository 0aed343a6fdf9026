// The Windows form's tests. The program is its own child: started with
// "--child <action> ..." it plays the part a test needs and exits.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/app_container.h"
#include "platform/arguments.h"
#include "platform/boundary_parts.h"
#include "platform/cancel.h"
#include "platform/child_output.h"
#include "platform/codepage.h"
#include "platform/dir_list.h"
#include "platform/dir_watch.h"
#include "platform/entry_ops.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/file_map.h"
#include "platform/liveness.h"
#include "platform/name_pattern.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_copy.h"
#include "platform/processors.h"
#include "platform/random.h"
#include "platform/registry_env.h"
#include "platform/resource_usage.h"
#include "platform/std_streams.h"
#include "platform/write_back.h"
#include "platform/windows/start.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::string Self() { return ExecutablePath().value_or(""); }

// Builds a start of this same program in its child role. The first word of args becomes argv[2] in
// ChildMain, the action, and the next one argv[3]: Child({"exit", "3"}) runs `--child exit 3`.
ProcessSpec Child(std::vector<std::string> args) {
  ProcessSpec s;
  s.program = Self();
  s.args = {"--child"};
  s.args.insert(s.args.end(), args.begin(), args.end());
  return s;
}

// Polls every 20 ms, since the end of a process that is not our child cannot be waited for through
// a Process. The check after the loop catches an end during the last sleep.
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
  // Reads single bytes up to the line end and no further, because the child keeps its output open
  // while it sleeps. An error or an early end leaves the line short; an empty one gives 0, which
  // callers reject with ASSERT_GT. A '\r' before the line end does no harm, as atoll stops at it.
  while (true) {
    auto n = out->Read(&c, 1);
    if (!n.ok() || *n == 0 || c == '\n') break;
    line += c;
  }
  return std::atoll(line.c_str());
}

// The words read from the process's own command line are the C runtime's
// (this program is started with ASCII words only).
TEST(WinArguments, TheCommandLineGivesTheRuntimesWords) {
  EXPECT_EQ(ProgramArguments(__argc, __argv), std::vector<std::string>(__argv, __argv + __argc));
}

// A variable removed is gone for the system's calls and the C runtime's.
TEST(WinEnvironment, SetAndUnsetReachBothCopies) {
  ASSERT_TRUE(SetEnvBeforeThreads("VT_WINE_PROBE", "v1").ok());
  ASSERT_NE(std::getenv("VT_WINE_PROBE"), nullptr);
  EXPECT_EQ(std::string(std::getenv("VT_WINE_PROBE")), "v1");
  ASSERT_TRUE(UnsetEnvBeforeThreads("VT_WINE_PROBE").ok());
  EXPECT_EQ(std::getenv("VT_WINE_PROBE"), nullptr);
  wchar_t buf[16];
  // The call returns 0 for a variable that does not exist, so the system's copy is checked apart
  // from the one getenv reads.
  EXPECT_EQ(GetEnvironmentVariableW(L"VT_WINE_PROBE", buf, 16), 0u);
  EXPECT_TRUE(UnsetEnvBeforeThreads("VT_WINE_PROBE").ok()) << "removing what is not there";
}

// The child's "echo" prints what it received, so one run checks argument quoting, the environment,
// the start folder, both output pipes and the exit code.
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
  // 7 is what "echo" returns in ChildMain; a shell or a failed start would hardly give it by
  // chance.
  EXPECT_EQ(out->status.code, 7);
  // The three arguments cover a space, an inner quote and an empty word, and must come back in
  // order and unchanged.
  EXPECT_NE(out->out.find("arg=[two words]\narg=[q\"uote]\narg=[]\n"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("env=[second]"), std::string::npos) << out->out;
  EXPECT_EQ(out->err, "to stderr\n");
  // GetTempPathA ends its path with a backslash, which the child's current folder may lack.
  // Dropping it and leaving out the closing bracket lets the search match both spellings.
  std::string cwd_line = "cwd=[" + std::string(tmp);
  if (cwd_line.back() == '\\') cwd_line.pop_back();
  EXPECT_NE(out->out.find(cwd_line), std::string::npos) << out->out;
}

TEST(WinProcess, AGivenCommandLineIsPassedAsWritten) {
  // The arguments are ignored when the whole line is given.
  ProcessSpec s = Child({"echo", "ignored"});
  s.windows_command_line = "\"" + Self() + "\" --child echo \"x y\" z";
  auto out = RunAndCapture(s);
  ASSERT_TRUE(out.ok()) << out.error().message();
  std::erase(out->out, '\r');
  // "env=" right after "arg=[z]" shows that z was the last argument, so nothing from s.args was
  // added to the line.
  EXPECT_NE(out->out.find("arg=[x y]\narg=[z]\nenv="), std::string::npos) << out->out;
  EXPECT_EQ(out->out.find("ignored"), std::string::npos) << out->out;

  // The command shell takes the tail after "/s /c" as written: both commands
  // of the line run, and the quotes inside reach echo untouched.
  std::string shell = EnvValue(Environ(), "COMSPEC", Os::kWindows).value_or("cmd.exe");
  ProcessSpec sh;
  sh.program = shell;
  // With /s the shell strips the first and the last quote of the tail. `"echo one&echo "two
  // three""` becomes `echo one&echo "two three"`, two commands, the second of which prints its
  // quotes.
  sh.windows_command_line = WindowsCommandLine(shell, {}) + " /d /s /c \"echo one&echo \"two three\"\"";
  out = RunAndCapture(sh);
  ASSERT_TRUE(out.ok()) << out.error().message();
  std::erase(out->out, '\r');
  EXPECT_EQ(out->out, "one\n\"two three\"\n");
  EXPECT_EQ(out->status.code, 0);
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
  // A missing start folder has to give the same kind as a missing program; win::Error maps
  // ERROR_DIRECTORY to "not_found" for such cases.
  EXPECT_TRUE(p.error().Is("not_found")) << p.error().message();
}

TEST(WinProcess, WaitWithTimeout) {
  auto p = StartProcess(Child({"sleep", "5000"}));
  ASSERT_TRUE(p.ok()) << p.error().message();
  // WaitFor has three outcomes: an error, an exit status, or success without a value when the time
  // runs out. The child sleeps 5 seconds, so 100 ms must end in the third.
  auto r = (*p)->WaitFor(100ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  KillProcessTree((*p)->pid());
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.ok());
  // A sleep that ran to its end would return 0, so 1 shows that the child was stopped.
  EXPECT_EQ(st->code, 1);  // stopped through the job
}

// "spawn" starts a grandchild, prints its pid and then sleeps, so the root is still alive when the
// tree is killed. The grandchild sleeps 60 seconds; being gone within 5 means it was stopped and
// did not finish by itself.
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
    // The pid must be read before the block ends: after that both the pipe and the job are gone
    // with the Process.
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
  // `p` is still in scope, so here the grandchild ends because the root has exited, not because
  // the Process was destroyed.
  EXPECT_TRUE(GoneWithin(gc, 5s));
}

TEST(WinJob, ADetachedStartLeavesItsOwnersKillOnCloseJob) {
  // The owner runs in a kill-on-close job that lets its children break
  // away (as a console or service host may run the executor); it starts a
  // detached child and ends, and the job is closed. The detached child
  // runs on; it is no longer stopped with its Process either.
  HANDLE outer = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(outer, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
  // The first limit ends the job's members when its last handle closes. The second permits a
  // member to start a child outside the job, without which a breakaway start would be refused.
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  ASSERT_TRUE(SetInformationJobObject(outer, JobObjectExtendedLimitInformation, &info, sizeof info));
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  // The security attributes made both pipe ends inheritable. The read end is taken back, so that
  // the child gets the write end alone.
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = w;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write into the command line, so it needs a string of its own whose data can
  // be changed.
  std::wstring cmd = win::Wide(WindowsCommandLine(Self(), {"--child", "spawn-detached-and-exit"}));
  // The child starts suspended and is put in the job before its first instruction. If it ran at
  // once, it could start the detached child before belonging to the job, and the test would show
  // nothing.
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
  // With the parent's write end closed, the read loop below can see the end of the pipe if the
  // child dies before it prints a pid.
  CloseHandle(w);
  ASSERT_TRUE(AssignProcessToJobObject(outer, pi.hProcess));
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  std::string line;
  char c;
  DWORD got = 0;
  while (ReadFile(r, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
  CloseHandle(r);
  const Pid gc = std::atoll(line.c_str());
  ASSERT_GT(gc, 0) << line;
  // The owner has to end by itself first; closing the job earlier could stop it half-way.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  CloseHandle(outer);  // kills whatever stayed in the owner's job
  // Gives a stop caused by closing the job time to take effect; checking at once could find a
  // process that is already on its way out.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(ProcessAlive(gc)) << "the detached child went with its owner's job";
  // The detached child belongs to no Process of this test and would sleep for up to 60 seconds, so
  // it is stopped by hand.
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(gc));
  if (h != nullptr) {
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
  }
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

// A file the parent holds open reaches the child as its output through an
// inheritable duplicate of the handle: the child writes that very file,
// even after its name was taken by another file, and the parent's own
// handle stays open and uninherited.
TEST(WinProcess, AChildWritesTheOpenFileItIsHanded) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("vt-openfile-" + std::to_string(GetCurrentProcessId()));
  // Wine hands out the same process ids run after run, and a folder of an
  // earlier run may be left (its removal at the end is best effort).
  std::error_code stale;
  std::filesystem::remove_all(dir, stale);
  std::filesystem::create_directories(dir);
  const std::filesystem::path named = dir / "svc.log", moved = dir / "moved.log";
  // FILE_SHARE_DELETE is what allows the rename below while the handle is open. FILE_APPEND_DATA
  // without general write access makes each write land at the file's end, so parent and child do
  // not overwrite each other.
  HANDLE h = CreateFileW(named.wstring().c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "header\n", 7, &n, nullptr));
  // Another file now carries the name the log was opened by.
  ASSERT_TRUE(MoveFileExW(named.wstring().c_str(), moved.wstring().c_str(), 0));
  std::ofstream(named, std::ios::binary) << "decoy\n";

  ProcessSpec s = Child({"echo", "svc"});
  s.out = OpenFileStdio(reinterpret_cast<std::intptr_t>(h), true);
  s.err = Stdio::SameAsStdout();
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->Wait()->code, 7);
  DWORD flags = 0;
  // Starting the child must work on a duplicate: if the original were made inheritable, later
  // children could receive it too.
  ASSERT_TRUE(GetHandleInformation(h, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  // The parent writes once more after the child has ended, which proves that its handle is still
  // open. The checks below expect the header first, the child's two streams in between and this
  // line last.
  EXPECT_TRUE(WriteFile(h, "tail\n", 5, &n, nullptr));
  CloseHandle(h);

  std::ifstream f(moved, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text.rfind("header\n", 0), 0u) << text;
  EXPECT_NE(text.find("arg=[svc]"), std::string::npos) << text;
  EXPECT_NE(text.find("to stderr"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 5), "tail\n") << text;
  std::ifstream d(named, std::ios::binary);
  // The decoy holds the log's old name. Unchanged content shows that the child wrote through the
  // handle and did not open the file by name.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(d)), {}), "decoy\n");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(WinLiveness, OwnProcessAndExitedChild) {
  Pid self = CurrentPid();
  EXPECT_TRUE(ProcessAlive(self));
  std::string ident = ProcessStartIdentity(self);
  ASSERT_FALSE(ident.empty());
  EXPECT_TRUE(SameProcess(self, ident));
  // The pid is right but the identity is not, as when the system gives an old pid to a new
  // process; that must not count as the same process.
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
  // Pid 0 is turned away as malformed and gets a text of its own, different from that of a process
  // that has exited.
  EXPECT_EQ(ProcessLiveness(0).detail, "锁文件里的 pid 不合法");
}

TEST(WinRegistry, ReadsStringsUnexpandedAndRefusesOthers) {
  const wchar_t* key_path = L"Software\\VantrelPlatformTest";
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  std::wstring expand = L"%USERPROFILE%\\x";
  // The stored size is in bytes and includes the closing null, hence the + 1 before the
  // multiplication; the same holds for PLAIN.
  RegSetValueExW(key, L"EXPANDED", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand.c_str()),
                 static_cast<DWORD>((expand.size() + 1) * sizeof(wchar_t)));
  std::wstring plain = L"中文 value";
  RegSetValueExW(key, L"PLAIN", 0, REG_SZ, reinterpret_cast<const BYTE*>(plain.c_str()),
                 static_cast<DWORD>((plain.size() + 1) * sizeof(wchar_t)));
  DWORD number = 42;
  RegSetValueExW(key, L"NUMBER", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(key);

  const std::string k = "Software\\VantrelPlatformTest";
  // The value must come back with %USERPROFILE% still in it: expanding is left to the caller, even
  // for the registry type made for it.
  EXPECT_EQ(RegistryString(RegistryRoot::kCurrentUser, k, "EXPANDED").value_or("?"), "%USERPROFILE%\\x");
  EXPECT_EQ(RegistryString(RegistryRoot::kCurrentUser, k, "PLAIN").value_or("?"), "中文 value");
  // A number is refused as "invalid" instead of being turned into text. A missing value and a
  // missing key, checked next, are both "not_found".
  EXPECT_TRUE(RegistryString(RegistryRoot::kCurrentUser, k, "NUMBER").error().Is("invalid"));
  EXPECT_TRUE(RegistryString(RegistryRoot::kCurrentUser, k, "MISSING").error().Is("not_found"));
  EXPECT_TRUE(RegistryString(RegistryRoot::kCurrentUser, k + "\\Nope", "X").error().Is("not_found"));
  RegDeleteKeyW(HKEY_CURRENT_USER, key_path);

  // The machine's environment key exists on every system.
  auto sys = RegistryString(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "windir");
  // The key is there on every system, but the value may not be, so either answer passes; another
  // kind of error does not.
  EXPECT_TRUE(sys.ok() || sys.error().Is("not_found")) << sys.error().message();
}

TEST(WinCodePage, ConversionsThroughCodePages) {
  // In code page 936 each of the two characters takes two bytes: D6 D0 and CE C4.
  EXPECT_EQ(CodePageToUtf8("\xD6\xD0\xCE\xC4", 936).value_or("?"), "中文");
  EXPECT_EQ(Utf8ToCodePage("中文", 936).value_or("?"), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(CodePageToUtf8("caf\xE9", 1252).value_or("?"), "café");
  // The byte FF cannot occur in UTF-8, and the conversion must report it instead of putting a
  // replacement character in its place. The next line asks the same of a character that code page
  // 1252 lacks.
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
      // rfind with position 0 looks at the start alone, so this tests for a prefix; the rest of
      // the text may carry details of the failure.
      known = known || s.text.rfind(prefix, 0) == 0;
    }
    EXPECT_TRUE(known) << s.text;
  }
  // The probe profile does not stay behind to change the next answer.
  EXPECT_EQ(ProbeAppContainer().available, s.available);
}

// A folder of its own under the temporary folder, removed at the end.
struct TempDir {
  // The name joins the process id and the tick count, which keeps runs and tests apart. The
  // destructor deletes gate.json before the folder, because RemoveDirectoryA refuses a folder with
  // entries; a test that puts another file here has to remove it itself.
  std::string path;
  TempDir() {
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    path = std::string(tmp) + "vt-acl-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
    CreateDirectoryA(path.c_str(), nullptr);
  }
  ~TempDir() {
    DeleteFileA((path + "\\gate.json").c_str());
    RemoveDirectoryA(path.c_str());
  }
};

constexpr const char* kContainerSid = "S-1-15-2-1-2-3-4-5-6-7";

TEST(WinAppContainer, AccessEntriesAreMergedIntoTheListAndRevoked) {
  TempDir dir;
  const std::string file = dir.path + "\\gate.json";
  std::ofstream(file) << "{}";
  // Each entry is mask, mode and inheritance, in the order the checks below read them back. The
  // first mask combines to 0x12019F. Two entries for one SID with different inheritance must both
  // end up in the list.
  base::Error first = GrantAccess(dir.path, kContainerSid, {{0x120089 | 0x120116, 1, 3}, {0x20, 1, 0}});
  if (first.Is("unsupported")) {
    // Some Windows-like systems report the write and keep nothing: the
    // grant must say so rather than pass.
    std::printf("access entries: %s\n", first.message().c_str());
    EXPECT_NE(first.message().find("读回来没有新 ACE"), std::string::npos) << first.message();
    // Even where entries are not kept, a missing path and a malformed SID must be told apart from
    // "unsupported" or at least fail.
    EXPECT_TRUE(GrantAccess(dir.path + "\\nothing-here", kContainerSid, {{0x120089, 1, 0}}).Is("not_found"));
    EXPECT_TRUE(GrantAccess(dir.path, "S-1-not-a-sid", {{0x120089, 1, 0}}));
    return;
  }
  ASSERT_FALSE(first) << first.message();
  ASSERT_FALSE(GrantAccess(file, kContainerSid, {{0x120089, 1, 0}, {0x10116, 3, 0}}));
  auto onDir = AccessEntriesOf(dir.path, kContainerSid);
  ASSERT_TRUE(onDir.ok()) << onDir.error().message();
  bool inherited = false, traverse = false;
  // The list's order is not relied on: each expected entry may be anywhere, so the flags gather
  // over the whole loop. The first is matched by its mask bits, the second by its exact mask.
  for (const auto& e : *onDir) {
    inherited = inherited || (e.mode == 1 && e.inheritance == 3 && (e.mask & 0x120116) == 0x120116);
    traverse = traverse || (e.mode == 1 && e.inheritance == 0 && e.mask == 0x20);
  }
  EXPECT_TRUE(inherited && traverse) << onDir->size() << " entries";
  auto onFile = AccessEntriesOf(file, kContainerSid);
  ASSERT_TRUE(onFile.ok());
  bool denied = false;
  // Mode 3 is the deny entry. It has to stand beside the allow entry for the same SID, not be
  // merged with it.
  for (const auto& e : *onFile) denied = denied || (e.mode == 3 && e.mask == 0x10116);
  EXPECT_TRUE(denied);

  base::Error missing = GrantAccess(dir.path + "\\nothing-here", kContainerSid, {{0x120089, 1, 0}});
  EXPECT_TRUE(missing.Is("not_found")) << missing.message();
  EXPECT_TRUE(GrantAccess(dir.path, "S-1-not-a-sid", {{0x120089, 1, 0}}));

  // Revoking takes the SID's allow entries away again; another SID's stay.
  ASSERT_FALSE(GrantAccess(dir.path, "S-1-15-2-9-9-9-9-9-9-9", {{0x120089, 1, 3}}));
  // The other SID was granted just before, so a revoke that cleared the whole list would show as a
  // size of 0 instead of 1 further down.
  ASSERT_FALSE(RevokeAccess(dir.path, kContainerSid));
  auto after = AccessEntriesOf(dir.path, kContainerSid);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty()) << after->size() << " entries left";
  auto other = AccessEntriesOf(dir.path, "S-1-15-2-9-9-9-9-9-9-9");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->size(), 1u);
  // Revoking on a path that is gone succeeds, so cleaning up after a deleted folder is no error; a
  // grant there is "not_found".
  EXPECT_FALSE(RevokeAccess(dir.path + "\\nothing-here", kContainerSid));
}

// Adding an entry means reading the list, merging and writing it back. Two processes doing this at
// once could each write a list without the other's entry, so both children grant 12 different SIDs
// on one folder and the parent counts what is left.
TEST(WinAppContainer, GrantsFromTwoProcessesAtOnceAreAllKept) {
  TempDir dir;
  if (GrantAccess(dir.path, kContainerSid, {{0x120089, 1, 3}}).Is("unsupported")) {
    GTEST_SKIP() << "this system keeps no access entries on files";
  }
  constexpr int kEach = 12;
  auto a = StartProcess(Child({"grant", dir.path, "1", std::to_string(kEach)}));
  auto b = StartProcess(Child({"grant", dir.path, "2", std::to_string(kEach)}));
  ASSERT_TRUE(a.ok() && b.ok());
  auto sa = (*a)->Wait();
  auto sb = (*b)->Wait();
  ASSERT_TRUE(sa.ok() && sb.ok());
  // The "grant" child returns 3 at its first failed grant, so 0 means its 12 calls reported
  // success; the count below checks that they also lasted.
  EXPECT_EQ(sa->code, 0);
  EXPECT_EQ(sb->code, 0);
  int kept = 0;
  for (int who = 1; who <= 2; ++who) {
    for (int i = 0; i < kEach; ++i) {
      // The SID has to be built just as ChildMain builds it: for who 2 and i 5 it is
      // S-1-15-2-2-5-1-1-1-1-1.
      auto e = AccessEntriesOf(dir.path, "S-1-15-2-" + std::to_string(who) + "-" + std::to_string(i) + "-1-1-1-1-1");
      // A size of exactly 1 rules out both a lost entry and a doubled one. The total expected is 2
      // * 12 = 24.
      kept += e.ok() && e->size() == 1 ? 1 : 0;
    }
  }
  EXPECT_EQ(kept, 2 * kEach);
}

TEST(WinAppContainer, AConfinedStartNeverRunsOutsideAContainer) {
  const AppContainerSupport s = ProbeAppContainer();
  // The start is tried before the skip is decided, and `p` then goes out of scope like other
  // Process objects.
  auto p = StartProcessInAppContainer(Child({"exit", "0"}), {kContainerSid, {"S-1-15-3-1"}});
  if (s.available) {
    GTEST_SKIP() << "this system makes AppContainers; the confined start is covered where a profile exists";
  }
  // Without working containers the start fails, whatever CreateProcess
  // made of the attribute, and no child is left running.
  ASSERT_FALSE(p.ok());
  std::printf("confined start: %s\n", p.error().message().c_str());
  EXPECT_NE(p.error().message().find("AppContainer"), std::string::npos) << p.error().message();
  // An empty container SID and a malformed capability must each fail the start, not fall back to a
  // plain one.
  EXPECT_FALSE(StartProcessInAppContainer(Child({"exit", "0"}), {"", {}}).ok());
  EXPECT_FALSE(StartProcessInAppContainer(Child({"exit", "0"}), {kContainerSid, {"not-a-sid"}}).ok());
}

TEST(WinAppContainer, BatchEntriesGoThroughTheShellWithOneQuotedTail) {
  struct Case {
    std::vector<std::string> args;
    // The expected text between the outer quotes. Words with spaces or shell characters are
    // quoted, and an empty word becomes "".
    std::string tail;
  } cases[] = {
      {{"C:\\tools dir\\claude.cmd", "-p", "two words", ""}, "\"C:\\tools dir\\claude.cmd\" -p \"two words\" \"\""},
      {{"x.cmd", "a&calc", "x|y", "<in>"}, "x.cmd \"a&calc\" \"x|y\" \"<in>\""},
      {{"x.cmd", "%PATH%", "say \"hi\""}, "x.cmd \"%%cd:~,%PATH%%cd:~,%\" \"say \"\"hi\"\"\""},
      {{"x.cmd", "C:\\dir with space\\"}, "x.cmd \"C:\\dir with space\\\\\""},
  };
  // An inner quote is doubled, and a backslash before the closing quote is doubled so that it does
  // not escape it. Each % becomes %%cd:~,% so %PATH% turns into %%cd:~,%PATH%%cd:~,% and is not
  // expanded. One more pair of quotes goes round the whole tail, for /s to strip.
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsBatchCommandLine("C:\\Windows\\System32\\cmd.exe", c.args),
              "C:\\Windows\\System32\\cmd.exe /d /s /c \"" + c.tail + "\"");
  }
  // The characters that quoting can handle pass; a line feed or a carriage return is refused, even
  // at the very end of an argument.
  EXPECT_FALSE(CheckBatchArguments({"-p", "a&b \"c\" %d%"}));
  EXPECT_TRUE(CheckBatchArguments({"-p", "line\nbreak"}).Is("invalid"));
  EXPECT_TRUE(CheckBatchArguments({"-p", "cr\r"}).Is("invalid"));

}

TEST(WinCancel, TokenWakesWaiter) {
  CancelToken t;
  EXPECT_FALSE(CancelOnSignals(t));
  // Cancel may run before the waiter has begun to wait; WaitFor must then return at once. The 30
  // seconds keep a missed wake-up from hanging the run for good. The thread uses `t` by reference,
  // so it is joined before `t` goes away.
  std::thread waiter([&] { t.WaitFor(30s); });
  t.Cancel("interrupt");
  waiter.join();
  // The kind is "canceled" whatever reason text was given to Cancel.
  EXPECT_TRUE(t.Err().Is("canceled"));
}

// Folder notifications: each watched folder reports changes among its own
// entries; a watched folder leaving its place says that watches no longer
// match paths; the end of a removed folder's watch is reported.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Gives each test a fresh folder and one watch object, with waiting built on Drain. A test assigns
// w_ itself, since the limit is chosen at Start, and must do so before it calls Await.
class WinDirWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir_ = std::filesystem::path(tmp) / ("vt-dirwatch-" + std::to_string(GetCurrentProcessId()));
    // Process ids are reused, so a folder left by an earlier run may carry this name; its old
    // entries would upset the counts and events.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    w_.reset();  // the watches' handles go before their folders
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // An existing folder is accepted, so calling this again with the same name just gives its path.
  std::string Made(const std::string& rel) {
    std::filesystem::create_directories(dir_ / rel);
    return (dir_ / rel).string();
  }
  // Notifications arrive on their own time: waits (up to 30 s) until one of
  // `id` with `kind` is drained, keeping everything drained meanwhile.
  bool Await(int id, DirWatchEvent::Kind kind) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      for (const DirWatchEvent& e : w_->Drain()) {
        seen_.push_back(e);
        if (e.id == id && e.kind == kind) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool Seen(int id) const {
    return std::any_of(seen_.begin(), seen_.end(), [&](const DirWatchEvent& e) { return e.id == id; });
  }
  std::filesystem::path dir_;
  std::unique_ptr<DirWatch> w_;
  std::vector<DirWatchEvent> seen_;
};

TEST_F(WinDirWatchTest, ReportsChangesAmongAFoldersEntries) {
  auto started = DirWatch::Start({});
  ASSERT_TRUE(started.ok()) << started.error().message();
  w_ = std::move(*started);
  EXPECT_EQ(w_->limit(), 4096);
  EXPECT_EQ(SystemDirWatchLimit(), 0);
  auto a = w_->Add(DirRef::Named(Made("a")));
  auto b = w_->Add(DirRef::Named(Made("b")));
  auto sub = w_->Add(DirRef::Named(Made("a/sub")));
  ASSERT_TRUE(a.ok() && b.ok() && sub.ok()) << (a.ok() ? "" : a.error().message());
  // A trailing backslash spells the same folder, so no second watch is made; the count of 3 on the
  // next line confirms it.
  EXPECT_EQ(*w_->Add(DirRef::Named(Made("a") + "\\")), *a) << "the same folder keeps its id";
  EXPECT_EQ(w_->watches(), 3);
  // Watches here are made by name: a folder given by an open descriptor is refused as "invalid".
  auto byFd = w_->Add(DirRef::Open(0));
  ASSERT_FALSE(byFd.ok());
  EXPECT_TRUE(byFd.error().Is("invalid"));
  EXPECT_FALSE(w_->Add(DirRef::Named((dir_ / "missing").string())).ok());
  std::ofstream(dir_ / "a" / "file.txt") << "x";
  EXPECT_FALSE(w_->Add(DirRef::Named((dir_ / "a" / "file.txt").string())).ok()) << "a file is no folder";

  struct Case {
    const char* name;
    // The changes run in the order listed and depend on it: new.txt is made, then renamed, and
    // removed under its new name.
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a file written", [&] { std::ofstream(dir_ / "a" / "file.txt", std::ios::app) << "more"; }},
      {"a file made", [&] { std::ofstream(dir_ / "a" / "new.txt") << "n"; }},
      {"a file renamed", [&] { std::filesystem::rename(dir_ / "a" / "new.txt", dir_ / "a" / "renamed.txt"); }},
      {"a file removed", [&] { std::filesystem::remove(dir_ / "a" / "renamed.txt"); }},
      {"a folder made", [&] { std::filesystem::create_directory(dir_ / "a" / "other"); }},
  };
  for (const Case& c : cases) {
    // Events of the step before are forgotten, so that a match can come from this change and not
    // from an older one.
    seen_.clear();
    c.change();
    EXPECT_TRUE(Await(*a, DirWatchEvent::kEntries)) << c.name;
    // "b" is watched but untouched; an event with its id would mean that changes are credited to
    // the wrong folder.
    EXPECT_FALSE(Seen(*b)) << c.name;
  }

  // A watched folder renamed: the watches no longer name their paths.
  seen_.clear();
  std::filesystem::rename(dir_ / "a" / "sub", dir_ / "a" / "sub2");
  // The event carries the id of "a", the parent in which the name changed, and not that of the
  // moved folder.
  EXPECT_TRUE(Await(*a, DirWatchEvent::kFolderMoved));
}

TEST_F(WinDirWatchTest, TheLimitRefusesNewFoldersButNotOnesAlreadyWatched) {
  // A limit of 2: "a" and "b" fill it and "c" is refused. Adding "a" again needs no new watch and
  // returns its old id, leaving the count at 2.
  auto started = DirWatch::Start({2});
  ASSERT_TRUE(started.ok());
  w_ = std::move(*started);
  auto a = w_->Add(DirRef::Named(Made("a")));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(w_->Add(DirRef::Named(Made("b"))).ok());
  auto c = w_->Add(DirRef::Named(Made("c")));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is("watch_limit")) << c.error().message();
  EXPECT_EQ(*w_->Add(DirRef::Named(Made("a"))), *a);
  EXPECT_EQ(w_->watches(), 2);
}

// More changes than one read holds, before anyone collects them: reported
// as a loss, so that the caller reads everything again.
TEST_F(WinDirWatchTest, ChangesBeyondTheBufferAreReportedAsLost) {
  auto started = DirWatch::Start({});
  ASSERT_TRUE(started.ok());
  w_ = std::move(*started);
  auto a = w_->Add(DirRef::Named(Made("a")));
  ASSERT_TRUE(a.ok());
  const std::string pad(200, 'n');  // long names: fewer files fill the buffer
  // The 120 names have 201 to 203 characters, together 24,250, or 48,500 bytes in UTF-16 with one
  // notification per file. Nothing is drained until the loop has ended.
  for (int i = 0; i < 120; ++i) std::ofstream(dir_ / "a" / (pad + std::to_string(i))) << "x";
  // The id is -1 because a loss is not tied to one folder.
  if (!Await(-1, DirWatchEvent::kLost)) {
    GTEST_SKIP() << "this system delivered every change (wine queues them without limit); the loss is not shown here";
  }
}

// A watched folder removed: its watch ends and says so.
TEST_F(WinDirWatchTest, ARemovedFoldersWatchEnds) {
  auto started = DirWatch::Start({});
  ASSERT_TRUE(started.ok());
  w_ = std::move(*started);
  auto gone = w_->Add(DirRef::Named(Made("gone")));
  ASSERT_TRUE(gone.ok());
  if (UnderWine()) GTEST_SKIP() << "wine keeps the read of a removed folder pending: its end is shown on Windows only";
  std::filesystem::remove_all(dir_ / "gone");
  EXPECT_TRUE(Await(*gone, DirWatchEvent::kGone));
  // The ended watch no longer counts, so its place under the limit is free again.
  EXPECT_EQ(w_->watches(), 0);
}

// The child's parts.
int ChildMain(int argc, char** argv) {
  // argv[1] is "--child" and argv[2] the action; its parameters start at argv[3]. "exit" and
  // "sleep" need theirs, as they read it without looking at argc. An unknown action ends with 99,
  // a code that no test expects.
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
    // stdout and stderr may lead to the same file, and stdout is buffered there. Flushing first
    // puts its lines ahead of the stderr line.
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
    // FALSE keeps this process's handles out of the grandchild, so it does not hold the output
    // pipe open for the 60 seconds it sleeps.
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return 2;
    }
    std::printf("%lu\n", static_cast<unsigned long>(pi.dwProcessId));
    // Output to a pipe is buffered, and this process may now sleep for a minute while the test
    // waits for the pid. Without the flush the test would hang on its read.
    std::fflush(stdout);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (action == "spawn") Sleep(60000);
    return 0;
  }
  if (action == "spawn-detached-and-exit") {
    ProcessSpec s;
    s.program = Self();
    s.args = {"--child", "sleep", "60000"};
    s.detached = true;
    auto p = StartProcess(s);
    if (!p.ok()) return 2;
    // The pid goes out the same way as for "spawn": one line, flushed, which the owner's test
    // reads byte by byte.
    std::printf("%lld\n", static_cast<long long>((*p)->pid()));
    std::fflush(stdout);
    return 0;  // the Process goes with this process, its child stays
  }
  if (action == "grant" && argc > 5) {
    // Grants one SID after another on one folder, racing another process.
    const std::string dir = argv[3];
    // argv[4] is the number that tells the two processes apart and argv[5] the count of grants.
    // Both go into SIDs that no other call of this race uses, so an entry that is missing later
    // was overwritten.
    for (int i = 0; i < std::atoi(argv[5]); ++i) {
      const std::string sid = std::string("S-1-15-2-") + argv[4] + "-" + std::to_string(i) + "-1-1-1-1-1";
      if (GrantAccess(dir, sid, {{0x120089, 1, 3}})) return 3;
    }
    return 0;
  }
  return 99;
}

}  // namespace
}  // namespace platform

TEST(WinDirList, EntriesWithTheirKinds) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vt-dirlist-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "a.go") << "package a\n";
  auto d = platform::OpenDir::Open(dir.string());
  ASSERT_TRUE(d.ok()) << d.error().message();
  std::vector<platform::DirEntry> entries;
  ASSERT_FALSE(d->List(&entries));
  // The listing's order is not relied on; sorted by name, "a.go" comes before "sub".
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a.go");
  EXPECT_EQ(entries[0].kind, platform::EntryKind::kFile);
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_EQ(entries[1].kind, platform::EntryKind::kDir);
  EXPECT_TRUE(d->Child("sub").ok());
  // Child opens folders alone, so a file's name fails, and so does a name that leads out of the
  // folder.
  EXPECT_FALSE(d->Child("a.go").ok());
  EXPECT_FALSE(d->Child("..\\x").ok());
  fs::remove_all(dir);
}

TEST(WinFile, OpenReadWriteAndNames) {
  using namespace platform;
  auto dir = MakeTempDir(platform::TempDir(), "vt-file-");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  const std::string path = *dir + "\\a.txt";
  auto made = File::Open(path, OpenMode::kCreateNew);
  ASSERT_TRUE(made.ok()) << made.error().message();
  // The first File is still open here; the answer must be "exists" all the same, not a sharing
  // error.
  EXPECT_TRUE(File::Open(path, OpenMode::kCreateNew).error().Is("exists"));
  ASSERT_FALSE(made->Write("hello world"));
  ASSERT_FALSE(made->Close());

  auto rw = File::Open(path, OpenMode::kReadWrite);
  ASSERT_TRUE(rw.ok());
  char buf[16] = {};
  // Five bytes from offset 6: in "hello world" the 'w' is at index 6, so this reads "world".
  auto n = rw->ReadAt(buf, 5, 6);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "world");
  n = rw->Read(buf, 5);  // the offset stayed at the start
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  ASSERT_FALSE(rw->Truncate(5));
  auto info = rw->Info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->kind, EntryKind::kFile);
  EXPECT_EQ(info->size, 5);
  ASSERT_FALSE(rw->SetMode(0444));
  EXPECT_EQ(rw->Info()->mode, 0444u);
  // Write permission is put back because the append below would be refused on a read-only file.
  ASSERT_FALSE(rw->SetMode(0644));
  rw->Close();

  auto appended = File::Open(path, OpenMode::kAppend);
  ASSERT_TRUE(appended.ok());
  ASSERT_FALSE(appended->Write("!"));
  appended->Close();
  // Truncating left "hello", 5 bytes, and the append added one.
  EXPECT_EQ(StatPath(path)->size, 6);

  ASSERT_FALSE(HardLink(path, *dir + "\\b.txt"));
  auto a = StatPath(path);
  auto b = StatPath(*dir + "\\b.txt");
  ASSERT_TRUE(a.ok() && b.ok());
  // Both names lead to one file, which therefore reports two links. Making the second name again
  // fails with "exists" and does not replace it.
  EXPECT_TRUE(a->SameFile(*b));
  EXPECT_EQ(a->links, 2u);
  EXPECT_TRUE(HardLink(path, *dir + "\\b.txt").Is("exists"));

  auto temp = MakeTempFile(*dir, "t-", ".json");
  ASSERT_TRUE(temp.ok());
  EXPECT_TRUE(temp->path().ends_with(".json"));
  temp->Close();
  EXPECT_TRUE(IsFolder(*dir));
  EXPECT_FALSE(IsFolder(path));
  EXPECT_TRUE(MakeFifo(*dir + "\\p").Is("unsupported"));

  auto real = RealPath(path);
  ASSERT_TRUE(real.ok()) << real.error().message();
  EXPECT_TRUE(StatPath(*real)->SameFile(*a));

  auto od = OpenDir::Open(*dir);
  ASSERT_TRUE(od.ok());
  ASSERT_FALSE(od->MakeChild("sub", 0700));
  EXPECT_TRUE(od->MakeChild("sub", 0700).Is("exists"));
  auto inner = od->OpenFile("c.log", OpenMode::kAppend);
  ASSERT_TRUE(inner.ok()) << inner.error().message();
  inner->Close();

  // kAppendExisting never creates, whereas kAppend made c.log just above.
  EXPECT_TRUE(File::Open(*dir + "\\d.log", OpenMode::kAppendExisting).error().Is("not_found"));
  auto existing = File::Open(*dir + "\\c.log", OpenMode::kAppendExisting);
  ASSERT_TRUE(existing.ok()) << existing.error().message();
  ASSERT_FALSE(existing->Write("x"));
  existing->Close();
  EXPECT_EQ(StatPath(*dir + "\\c.log")->size, 1);
  ASSERT_FALSE(SetPathMode(*dir + "\\c.log", 0444));
  EXPECT_EQ(StatPath(*dir + "\\c.log")->mode & 0222, 0u);
  ASSERT_FALSE(SetPathMode(*dir + "\\c.log", 0644));
  {
    // The File lives in a block of its own and is gone before the removals start; an open handle
    // could keep the entry in place.
    auto e = File::Open(*dir + "\\sub\\e", OpenMode::kCreateNew);
    ASSERT_TRUE(e.ok()) << e.error().message();
  }
  // The folder is refused while it holds "e" and removed once that is deleted, so the call never
  // takes contents along.
  EXPECT_TRUE(RemoveEmptyDir(*dir + "\\sub").Is("not_empty"));
  ASSERT_FALSE(RemoveFile(*dir + "\\sub\\e"));
  EXPECT_FALSE(RemoveEmptyDir(*dir + "\\sub"));
  EXPECT_TRUE(StatPath(*dir + "\\sub").error().Is("not_found"));
  for (const char* name : {"a.txt", "b.txt", "c.log"}) EXPECT_FALSE(RemoveFile(*dir + "\\" + name));
  EXPECT_TRUE(RemoveFile(path).Is("not_found"));
  EXPECT_TRUE(StatPath(path).error().Is("not_found"));
  // The temporary .json file was never removed by name, so the folder goes with what is left in
  // it.
  std::filesystem::remove_all(*dir);
}

// What the command decision takes from the system for a path: the final
// path in its plain drive form, whatever the case and separators it was
// asked with.
TEST(WinFile, FinalPathsInDriveFormWhateverTheSpelling) {
  using namespace platform;
  auto dir = MakeTempDir(platform::TempDir(), "vt-real-");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  ASSERT_FALSE(OpenDir::Open(*dir)->MakeChild("Sub", 0700));
  auto plain = RealPath(*dir + "\\Sub");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  ASSERT_GE(plain->size(), 4u);
  // A letter followed by ":\" rules out the "\\?\" prefix that Windows puts on final paths.
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>((*plain)[0])) && plain->substr(1, 2) == ":\\") << *plain;
  EXPECT_NE(plain->back(), '\\');
  std::string other = *dir + "/SUB/./";
  // Turns the path into one with forward slashes, capitals, a "." step and a trailing slash; it
  // still names the folder "Sub".
  std::replace(other.begin(), other.end(), '\\', '/');
  auto spelled = RealPath(other);
  ASSERT_TRUE(spelled.ok()) << spelled.error().message();
  // Compared in lower case: the two must be the same path, while the spelling of the letters is
  // left open.
  EXPECT_EQ(base::AsciiLower(*spelled), base::AsciiLower(*plain));
  auto cwd = CurrentDir();
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(cwd->substr(1, 2), ":\\") << *cwd;
}

// A link is followed to its target's final path, and one that leads
// nowhere yet is told by its own text (a file written through it is made at
// the target).
TEST(WinFile, LinksAsTheDecisionReadsThem) {
  using namespace platform;
  auto dir = MakeTempDir(platform::TempDir(), "vt-link-");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  auto od = OpenDir::Open(*dir);
  ASSERT_TRUE(od.ok());
  ASSERT_FALSE(od->MakeChild("Sub", 0700));
  // wine answers a symbolic link's creation with success and makes none.
  const bool made = !od->MakeLink("to-sub", *dir + "\\Sub");
  auto link = StatPath(*dir + "\\to-sub", Follow::kNoLinks);
  // Creation can report success without making a link, so the entry itself is looked at, without
  // following it, before the test goes on.
  if (!made || !link.ok() || link->kind != EntryKind::kLink) GTEST_SKIP() << "no symbolic links are made here";
  auto through = RealPath(*dir + "\\to-sub");
  ASSERT_TRUE(through.ok()) << through.error().message();
  EXPECT_EQ(base::AsciiLower(*through), base::AsciiLower(*RealPath(*dir + "\\Sub")));
  ASSERT_FALSE(od->MakeLink("dangling", "missing\\new.txt"));
  const std::string dangling = *dir + "\\dangling";
  auto st = StatPath(dangling, Follow::kNoLinks);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->kind, EntryKind::kLink);
  // The target comes back as it was stored, relative and with nothing resolved, which is all a
  // caller can learn about a link whose target is missing.
  EXPECT_EQ(ReadLink(dangling).value_or(""), "missing\\new.txt");
  EXPECT_FALSE(RealPath(dangling).ok());
}

TEST(WinNames, PatternsAddressesAndRandomBytes) {
  using platform::ShellPatternMatches;
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.go", "main.go", true},   {"*.go", ".hidden.go", false}, {".*", ".hidden", true},
      {"a?c", "abc", true},        {"a?c", "ac", false},          {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},    {"[^a-c]x", "dx", true},       {"\\*", "*", true},
      {"\\*", "a", false},       {"[x", "[x", true},            {"*", "", true},
  };
  // The table pins down the edge cases: a leading dot must be matched by a dot in the pattern,
  // both ! and ^ negate a set, a backslash makes * literal, and an unclosed "[x" stands for
  // itself.
  for (const auto& c : cases) EXPECT_EQ(ShellPatternMatches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  EXPECT_TRUE(platform::PathPatternMatches("/proc/*/environ", "/proc/12/environ"));
  // A * stays within one path segment: it matches "12" but not "1/task/2".
  EXPECT_FALSE(platform::PathPatternMatches("/proc/*/environ", "/proc/1/task/2/environ"));

  auto v4 = platform::ParseIpAddress("127.0.0.1");
  ASSERT_TRUE(v4.has_value());
  EXPECT_FALSE(v4->v6);
  EXPECT_EQ(v4->bytes[0], 127);
  auto v6 = platform::ParseIpAddress("::1");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->v6);
  EXPECT_EQ(v6->bytes[15], 1);
  EXPECT_FALSE(platform::ParseIpAddress("127.1").has_value());
  // The lenient form lets the last number fill the remaining bytes, so "127.1" is 127.0.0.1. The
  // strict parser above refuses it.
  auto lenient = platform::ParseIpv4Lenient("127.1");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ((*lenient)[0], 127);
  EXPECT_EQ((*lenient)[3], 1);
  EXPECT_FALSE(platform::ParseIpv4Lenient("host.example").has_value());

  auto r1 = platform::RandomBytes(16), r2 = platform::RandomBytes(16);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r1->size(), 16u);
  EXPECT_NE(*r1, *r2);
}

TEST(WinFileLock, ASecondHolderOfAFolderWaitsForTheFirst) {
  const std::string dir = platform::TempDir();
  std::atomic<bool> second_in{false};
  // Declared outside the block, because the thread can finish only after `first` is destroyed at
  // the block's end. Joining inside the block would wait forever.
  std::thread other;
  {
    platform::FileLock first(dir, platform::LockOn::kFolder);
    ASSERT_FALSE(first.error()) << first.error().message();
    other = std::thread([&] {
      platform::FileLock second(dir, platform::LockOn::kFolder);
      second_in = true;
    });
    // Gives the second thread time to reach the lock. On a slow machine it may not get there, in
    // which case the check passes without having tested the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(second_in.load()) << "the second holder got in while the first held the lock";
  }
  other.join();
  EXPECT_TRUE(second_in.load());
}

TEST(WinDirList, ChangesByEntryNameAndTryLocks) {
  using namespace platform;
  auto dir = MakeTempDir(platform::TempDir(), "vt-entries-");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  std::filesystem::create_directories(*dir + "\\sub");
  std::ofstream(*dir + "\\a") << "alpha";
  auto od = OpenDir::Open(*dir);
  auto sub = od->Child("sub");
  ASSERT_TRUE(od.ok() && sub.ok());
  EXPECT_EQ(od->Stat("a")->kind, EntryKind::kFile);
  EXPECT_EQ(od->Stat("sub")->kind, EntryKind::kDir);
  EXPECT_TRUE(od->Stat("gone").error().Is("not_found"));
  ASSERT_FALSE(od->HardLink("a", *sub, "b"));
  EXPECT_TRUE(od->Stat("a")->SameFile(*sub->Stat("b")));
  EXPECT_TRUE(od->HardLink("a", *sub, "b").Is("exists"));
  std::ofstream(*dir + "\\new") << "new";
  ASSERT_FALSE(od->Rename("new", "a"));  // replaces "a"; "sub\\b" keeps the old content
  EXPECT_EQ(od->Stat("a")->size, 3);
  // "b" still names the old content "alpha", 5 bytes, while "a" now has the 3 bytes of "new": a
  // rename replaces the name and does not write into the old file.
  EXPECT_EQ(sub->Stat("b")->size, 5);
  ASSERT_FALSE(od->Remove("a"));
  EXPECT_TRUE(od->Remove("a").Is("not_found"));
  // Remove is for files: a folder is refused, even an empty one would need another call.
  EXPECT_FALSE(od->Remove("sub").ok());
  EXPECT_FALSE(CheckListable(*dir));
  EXPECT_TRUE(CheckListable(*dir + "\\gone").Is("not_found"));

  auto first = od->OpenFile("lock", OpenMode::kReadWrite);
  auto second = od->OpenFile("lock", OpenMode::kReadWrite);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(TryLockFile(*first).value_or(false));
  // The lock belongs to the open file, so a second open in the same process is kept out as well.
  // value_or(true) makes an error fail this check too, instead of passing for "not locked".
  EXPECT_FALSE(TryLockFile(*second).value_or(true));
  ASSERT_FALSE(first->Close());
  // Closing the first file releases its lock; no unlock call is needed.
  EXPECT_TRUE(TryLockFile(*second).value_or(false));
  second->Close();

  // Here * also crosses separators and matches a leading dot, unlike in the shell and path
  // patterns, but the pattern must cover the whole text: "server.pem.txt" fails.
  EXPECT_TRUE(TextPatternMatches("*.pem", "keys/server.pem"));
  EXPECT_TRUE(TextPatternMatches("*.pem", ".pem"));
  EXPECT_FALSE(TextPatternMatches("*.pem", "server.pem.txt"));
  EXPECT_GE(UsableProcessors(), 1);
  std::filesystem::remove_all(*dir);
}

// A store through a mapping reaches the file; a mapping past the file's
// end is refused. Entry times are set exactly, the heap's count grows with
// what is held, and a copy of this process is not offered. (Wine counts no
// page faults and flushes no volume.)
TEST(WinMeasuring, MappingsTimesHeapAndNoProcessCopy) {
  using namespace platform;
  auto dir = MakeTempDir(platform::TempDir(), "vt-measure-");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  const std::string path = *dir + "\\f";
  std::ofstream(path, std::ios::binary) << "hello world";
  {
    // Maps 5 of the file's 11 bytes. The store changes the first one, and the bytes outside the
    // mapping must stay as they were.
    auto map = FileMapping::Open(path, 5);
    ASSERT_TRUE(map.ok()) << map.error().message();
    map->data()[0] = 'J';
    ASSERT_FALSE(map->Flush());
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Jello world");
  in.close();
  // 12 is one byte more than the file holds. Windows would grow a writable file to fit such a
  // mapping, so the size has to be checked before.
  EXPECT_TRUE(FileMapping::Open(path, 12).error().Is("invalid"));
  EXPECT_TRUE(FileMapping::Open(*dir + "\\missing", 1).error().Is("not_found"));

  // File times count in steps of 100 ns. 1234500 ns is 12345 such steps, so nothing is rounded and
  // the times can be compared exactly.
  const std::int64_t at = 1700000000LL * 1000000000 + 1234500;  // whole 100 ns ticks
  ASSERT_FALSE(SetPathTimes(path, at, at + 1000000000));
  // The second time given is the modification time; it is one second later than the first, so a
  // swap of the two would show.
  EXPECT_EQ(StatPath(path)->mtime_ns, at + 1000000000);
  EXPECT_TRUE(SetPathOwner(path, 0, 0).Is("unsupported"));
  EXPECT_EQ(FileCreationMask(), 0u);

  const auto before = HeapBytesInUse();
  ASSERT_TRUE(before.has_value());
  std::vector<std::unique_ptr<char[]>> held;
  for (int i = 0; i < 256; ++i) held.push_back(std::make_unique<char[]>(4096));
  // 256 blocks of 4096 bytes are 1,048,576 bytes. The count may grow by more, since the vector's
  // own storage is on the heap too.
  EXPECT_GE(*HeapBytesInUse(), *before + 256 * 4096);

  EXPECT_TRUE(StartCopy([](std::string&) { return true; }).error().Is("unsupported"));
  EXPECT_TRUE(NoNewPrivilegesStep().error().Is("unsupported"));
  const base::Error written = WriteBackAll();
  // Flushing volumes can need rights that a test run lacks, so a refusal passes as well as a
  // success.
  EXPECT_TRUE(written.ok() || written.Is("permission") || written.Is("unsupported")) << written.message();
  std::filesystem::remove_all(*dir);
}

int main(int argc, char** argv) {
  // Must come before the test framework starts: a child that fell through would run the whole
  // suite and start children of its own.
  if (argc > 1 && std::string(argv[1]) == "--child") return platform::ChildMain(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
