#include <windows.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/agent_path.h"
#include "platform/windows/start.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

// One Job Object per started tree. Killing a tree by pid goes through this
// table; the job is closed (ending whatever is left in it) when the root
// exits or its Process goes away.
struct Job {
  HANDLE job = nullptr;  // closed under g_jobs_mu
  // A detached tree's job is not killed when its handle closes (this
  // process may end first); what the root leaves behind is ended here when
  // the root exits while this process still holds the job.
  bool end_on_close = false;
};
std::mutex g_jobs_mu;
std::map<Pid, std::shared_ptr<Job>> g_jobs;

void CloseJob(Pid pid, const std::shared_ptr<Job>& job) {
  std::lock_guard<std::mutex> lock(g_jobs_mu);
  auto it = g_jobs.find(pid);
  if (it != g_jobs.end() && it->second == job) g_jobs.erase(it);
  if (job->job != nullptr) {
    if (job->end_on_close) TerminateJobObject(job->job, 1);
    CloseHandle(job->job);
    job->job = nullptr;
  }
}

// `detached`: a job that is not killed on close (see Job::end_on_close).
base::Result<std::shared_ptr<Job>> NewKillOnCloseJob(bool detached = false) {
  HANDLE h = CreateJobObjectW(nullptr, nullptr);
  if (h == nullptr) return win::Error(GetLastError(), "CreateJobObject");
  auto job = std::make_shared<Job>();
  job->job = h;
  if (detached) {
    job->end_on_close = true;
    return job;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    job->job = nullptr;
    return win::Error(e, "SetInformationJobObject(KILL_ON_JOB_CLOSE)");
  }
  return job;
}

class WinPipe final : public PipeEnd {
 public:
  explicit WinPipe(HANDLE h) : h_(h) {}
  ~WinPipe() override { Close(); }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!h_.valid()) return base::Error::New("read: pipe closed");
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30));
    if (!ReadFile(h_.get(), buf, want, &got, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
      return win::Error(e, "read");
    }
    return static_cast<std::size_t>(got);
  }
  base::Error Write(std::string_view data) override {
    if (!h_.valid()) return base::Error::New("write: pipe closed");
    while (!data.empty()) {
      DWORD put = 0;
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
      if (!WriteFile(h_.get(), data.data(), want, &put, nullptr)) {
        return win::Error(GetLastError(), "write");
      }
      data.remove_prefix(put);
    }
    return {};
  }
  void Close() override { h_.reset(); }
  std::intptr_t native() const override {
    return h_.valid() ? reinterpret_cast<std::intptr_t>(h_.get()) : -1;
  }

 private:
  win::Handle h_;
};

class WinProcess final : public Process {
 public:
  WinProcess(Pid pid, HANDLE process, std::shared_ptr<Job> job, bool detached)
      : pid_(pid), process_(process), job_(std::move(job)), detached_(detached) {}
  ~WinProcess() override {
    if (detached_) return;  // runs on; the reaper thread closes its job
    if (job_) CloseJob(pid_, job_);  // kill-on-close ends the whole tree
    else if (WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) KillProcessTree(pid_);
  }

  Pid pid() const override { return pid_; }
  std::unique_ptr<PipeEnd> TakeStdin() override { return std::move(in_); }
  std::unique_ptr<PipeEnd> TakeStdout() override { return std::move(out_); }
  std::unique_ptr<PipeEnd> TakeStderr() override { return std::move(err_); }

  base::Result<ExitStatus> Wait() override {
    for (;;) {
      auto r = WaitFor(std::chrono::hours(24));
      if (!r.ok()) return r.error();
      if (r->has_value()) return **r;
    }
  }

  base::Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout) override {
    DWORD ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
    DWORD w = WaitForSingleObject(process_.get(), ms);
    if (w == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (w != WAIT_OBJECT_0) return win::Error(GetLastError(), "wait " + std::to_string(pid_));
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) {
      return win::Error(GetLastError(), "GetExitCodeProcess " + std::to_string(pid_));
    }
    // The root is gone: close its job so nothing it left behind runs on.
    if (job_) CloseJob(pid_, job_);
    ExitStatus st;
    st.code = static_cast<int>(code);
    return std::optional<ExitStatus>(st);
  }

  void KillTree(std::chrono::milliseconds grace) override { KillProcessTree(pid_, grace); }

  std::unique_ptr<PipeEnd> in_, out_, err_;

 private:
  const Pid pid_;
  win::Handle process_;
  std::shared_ptr<Job> job_;
  const bool detached_;
};

// The environment block: "A=1\0B=2\0\0".
std::wstring EnvBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += win::Wide(e);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// An inheritable duplicate of `h` for the child; the original is untouched.
base::Result<win::Handle> Inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return win::Error(GetLastError(), "DuplicateHandle");
  }
  return win::Handle(dup);
}

// "" when the process's token is an AppContainer token, else why not.
std::string InsideAppContainer(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return "OpenProcessToken: " + win::ErrorText(GetLastError());
  win::Handle owned(token);
  DWORD is = 0, got = 0;
  if (!GetTokenInformation(token, TokenIsAppContainer, &is, sizeof is, &got)) {
    return "GetTokenInformation(TokenIsAppContainer): " + win::ErrorText(GetLastError());
  }
  return is ? "" : "TokenIsAppContainer = 0";
}

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) out.push_back(win::Narrow(p));
  FreeEnvironmentStringsW(block);
  return WithAgentPath(std::move(out), Os::kWindows);
}

base::Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& spec) { return StartProcessWith(spec, nullptr); }

namespace {

// One argument as the command shell and then the batch file's program read
// it: quoted when it holds anything the shell acts on; inside the quotes a
// double quote is doubled (the shell stays in its quoted state, the
// program reads one quote), backslashes before a quote or the closing quote
// are doubled, and "%" is written so that the shell's expansion gives "%"
// back ("%cd:~,%" expands to nothing).
std::string BatchArgument(std::string_view a) {
  if (!a.empty() && a.find_first_of(" \t&()[]{}^=;!'+,`~%|<>\"") == std::string_view::npos) return std::string(a);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++backslashes;
      out += c;
      continue;
    }
    if (c == '"') {
      out.append(backslashes, '\\');
      out += "\"\"";
    } else if (c == '%') {
      out += "%%cd:~,%";
    } else {
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes, '\\');
  out += '"';
  return out;
}

}  // namespace

std::string WindowsBatchCommandLine(std::string_view shell, const std::vector<std::string>& args) {
  std::string line = WindowsCommandLine(shell, {"/d", "/s", "/c"});
  line += " \"";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += BatchArgument(args[i]);
  }
  line += '"';
  return line;
}

base::Error CheckBatchArguments(const std::vector<std::string>& args) {
  // A line break ends the shell's command whatever the quoting.
  for (const auto& a : args) {
    if (a.find_first_of("\r\n") != std::string::npos) {
      return base::Error::New("批处理入口的参数里有换行，cmd.exe 会把它后面的内容当成另一条命令", "invalid");
    }
  }
  return {};
}

namespace {

// The program's file, looked up in the child's PATH with its PATHEXT.
base::Result<std::string> ProgramPath(const std::string& program, const std::vector<std::string>& env) {
  std::optional<std::string> p = EnvValue(env, "PATH", Os::kWindows);
  std::optional<std::string> ext = EnvValue(env, "PATHEXT", Os::kWindows);
  return LookPath(program, p.value_or(""), Os::kWindows, ext.value_or(""));
}

// Child stream `i` as `s` names it, as an inheritable handle (left invalid
// when the child gets none); the parent's end of a pipe goes to
// `parent_end`. `child_out` is the child's standard output, already set.
base::Result<win::Handle> ChildHandle(int i, const Stdio& s, const win::Handle& child_out,
                                      std::unique_ptr<PipeEnd>* parent_end) {
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  switch (s.kind) {
    case Stdio::Kind::kNull: {
      HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return win::Error(GetLastError(), "open NUL");
      return win::Handle(h);
    }
    case Stdio::Kind::kInherit: {
      HANDLE own = GetStdHandle(i == 0 ? STD_INPUT_HANDLE : i == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
      if (own == nullptr || own == INVALID_HANDLE_VALUE) return win::Handle();  // the child gets none either
      return Inheritable(own);
    }
    case Stdio::Kind::kStdout:
      if (!child_out.valid()) return win::Handle();
      return Inheritable(child_out.get());
    case Stdio::Kind::kFile: {
      // A file the caller opened: the child gets that very one.
      if (s.handle != -1) return Inheritable(reinterpret_cast<HANDLE>(s.handle));
      DWORD access = i == 0 ? GENERIC_READ : (s.append ? FILE_APPEND_DATA : GENERIC_WRITE);
      DWORD disposition = i == 0 ? OPEN_EXISTING : (s.append ? OPEN_ALWAYS : CREATE_ALWAYS);
      HANDLE h = CreateFileW(win::Wide(s.path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return win::Error(GetLastError(), "open " + s.path);
      return win::Handle(h);
    }
    case Stdio::Kind::kPipe: {
      HANDLE r = nullptr, w = nullptr;
      if (!CreatePipe(&r, &w, nullptr, 0)) return win::Error(GetLastError(), "CreatePipe");
      HANDLE child_end = i == 0 ? r : w;
      *parent_end = std::make_unique<WinPipe>(i == 0 ? w : r);
      win::Handle owned(child_end);
      if (!SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return win::Error(GetLastError(), "SetHandleInformation");
      }
      return owned;
    }
  }
  return win::Handle();
}

// The child's three standard handles, all inheritable duplicates closed
// after the start.
base::Error OpenChildHandles(const ProcessSpec& spec, win::Handle child[3], std::unique_ptr<PipeEnd> parent_ends[3]) {
  const Stdio* want[3] = {&spec.in, &spec.out, &spec.err};
  for (int i = 0; i < 3; ++i) {
    auto h = ChildHandle(i, *want[i], child[1], &parent_ends[i]);
    if (!h.ok()) return h.error();
    child[i] = std::move(*h);
  }
  return {};
}

// The start's attribute list: only the three standard handles are
// inherited, whatever else is inheritable in this process at the moment,
// and a confined child gets its container's identity.
class StartAttributes {
 public:
  StartAttributes() = default;
  StartAttributes(const StartAttributes&) = delete;
  StartAttributes& operator=(const StartAttributes&) = delete;
  ~StartAttributes() {
    if (attrs_) DeleteProcThreadAttributeList(attrs_);
  }

  base::Error Fill(const win::Handle child[3], const ContainerIdentity* container) {
    for (int i = 0; i < 3; ++i) {
      const win::Handle& h = child[i];
      if (h.valid() && std::find(inherit_.begin(), inherit_.end(), h.get()) == inherit_.end()) {
        inherit_.push_back(h.get());
      }
    }
    const DWORD attr_count = container ? 2 : 1;
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, attr_count, 0, &attr_size);
    buf_.resize(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(attrs, attr_count, 0, &attr_size)) {
      return win::Error(GetLastError(), "InitializeProcThreadAttributeList");
    }
    attrs_ = attrs;
    if (!inherit_.empty() && !UpdateProcThreadAttribute(attrs_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit_.data(),
                                                        inherit_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return win::Error(GetLastError(), "UpdateProcThreadAttribute(HANDLE_LIST)");
    }
    if (!container) return {};
    caps_.AppContainerSid = container->sid;
    caps_.Capabilities = container->caps.empty() ? nullptr : const_cast<SID_AND_ATTRIBUTES*>(container->caps.data());
    caps_.CapabilityCount = static_cast<DWORD>(container->caps.size());
    if (!UpdateProcThreadAttribute(attrs_, 0, PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES, &caps_, sizeof caps_,
                                   nullptr, nullptr)) {
      return win::Error(GetLastError(), "挂 SECURITY_CAPABILITIES 属性失败");
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return attrs_; }
  bool InheritsAny() const { return !inherit_.empty(); }

 private:
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs_ = nullptr;
  std::vector<HANDLE> inherit_;
  SECURITY_CAPABILITIES caps_ = {};
};

// The program CreateProcessW starts and its command line. A batch entry of
// a confined child runs through the command shell, with its whole argument
// list as one quoted tail.
struct CommandToStart {
  std::string app_path;
  std::string line;
};

base::Result<CommandToStart> CommandFor(const ProcessSpec& spec, const std::string& path,
                                        const ContainerIdentity* container) {
  CommandToStart c{path, spec.windows_command_line.empty() ? WindowsCommandLine(path, spec.args)
                                                            : spec.windows_command_line};
  if (!container || !IsBatchEntry(path) || !spec.windows_command_line.empty()) return c;
  if (auto err = CheckBatchArguments(spec.args)) return err;
  c.app_path = EnvValue(Environ(), "COMSPEC", Os::kWindows).value_or("");
  if (c.app_path.empty()) {
    std::string root = EnvValue(Environ(), "SystemRoot", Os::kWindows).value_or("");
    c.app_path = (root.empty() ? std::string("C:\\Windows") : root) + "\\System32\\cmd.exe";
  }
  std::vector<std::string> all{path};
  all.insert(all.end(), spec.args.begin(), spec.args.end());
  c.line = WindowsBatchCommandLine(c.app_path, all);
  return c;
}

// Creates the child suspended. A detached child leaves a job this process
// is in, where that job lets it (else the start is refused with access
// denied, and the child stays in that job: this process's own job is then
// not ours to escape).
base::Result<PROCESS_INFORMATION> CreateSuspended(const ProcessSpec& spec, const std::string& path,
                                                  const CommandToStart& command, const std::vector<std::string>& env,
                                                  const win::Handle child[3], const StartAttributes& attrs) {
  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child[0].get();
  si.StartupInfo.hStdOutput = child[1].get();
  si.StartupInfo.hStdError = child[2].get();
  si.lpAttributeList = attrs.get();
  std::wstring cmdline = win::Wide(command.line);
  std::wstring app = win::Wide(command.app_path);
  std::wstring block = EnvBlock(env);
  std::wstring dir = win::Wide(spec.dir);
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_NEW_PROCESS_GROUP;
  if (spec.hide_window) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi = {};
  auto create = [&](DWORD extra) {
    return CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, attrs.InheritsAny(), flags | extra,
                          block.data(), spec.dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  };
  BOOL made_process = FALSE;
  if (spec.detached) made_process = create(CREATE_BREAKAWAY_FROM_JOB);
  if (!made_process && (!spec.detached || GetLastError() == ERROR_ACCESS_DENIED)) made_process = create(0);
  if (!made_process) {
    DWORD e = GetLastError();
    if (e == ERROR_DIRECTORY && !spec.dir.empty()) return win::Error(e, "chdir " + spec.dir, "not_found");
    return win::Error(e, "fork/exec " + path);
  }
  return pi;
}

// Puts the suspended child into a kill-on-close job before it runs a
// single instruction. When the job cannot be had the child still runs
// (stopping it then falls back to taskkill /T) unless it is confined: a
// confined child must be stoppable as a whole, so it never runs outside its
// job and is ended here.
base::Result<std::shared_ptr<Job>> JoinJob(const PROCESS_INFORMATION& pi, bool detached, bool confined) {
  const Pid pid = static_cast<Pid>(pi.dwProcessId);
  std::shared_ptr<Job> job;
  auto made = NewKillOnCloseJob(detached);
  if (made.ok() && AssignProcessToJobObject((*made)->job, pi.hProcess)) {
    job = *made;
    std::lock_guard<std::mutex> lock(g_jobs_mu);
    g_jobs[pid] = job;
  } else if (made.ok()) {
    CloseHandle((*made)->job);
    (*made)->job = nullptr;
  }
  if (!confined || job) return job;
  const DWORD e = made.ok() ? GetLastError() : ERROR_GEN_FAILURE;
  TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hProcess);
  std::string cause = made.ok() ? win::ErrorText(e) : made.error().message();
  return base::Error::New("进程已创建（pid=" + std::to_string(pid) + "，挂起中）但没能挂进 Job Object，已终止它：" + cause +
                          "——不许退化成停不干净地跑");
}

// Whatever the system did with the container attribute: a confined child
// runs only when its token says it is inside an AppContainer, and only once
// its first thread resumed. Otherwise its tree is ended here.
base::Error ResumeConfined(const PROCESS_INFORMATION& pi, const win::Handle& thread,
                           const std::shared_ptr<Job>& job) {
  const Pid pid = static_cast<Pid>(pi.dwProcessId);
  std::string why = InsideAppContainer(pi.hProcess);
  if (!why.empty()) {
    KillProcessTree(pid);
    CloseJob(pid, job);
    CloseHandle(pi.hProcess);
    return base::Error::New("进程已创建（pid=" + std::to_string(pid) + "，挂起中）但它不在 AppContainer 里（" + why +
                                "），已终止它——不许不套边界地跑",
                            "unsupported");
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD e = GetLastError();
    KillProcessTree(pid);
    CloseJob(pid, job);
    CloseHandle(pi.hProcess);
    return base::Error::New("进程已创建并挂进 Job Object（pid=" + std::to_string(pid) + "）但 ResumeThread 失败，已连树收掉：" +
                            win::ErrorText(e));
  }
  return {};
}

// Reaper: when the root exits, the job is closed even if nobody waits.
void CloseJobWhenRootExits(Pid pid, HANDLE process, const std::shared_ptr<Job>& job) {
  HANDLE wait = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &wait, SYNCHRONIZE, FALSE, 0)) return;
  std::thread([pid, job, wait] {
    WaitForSingleObject(wait, INFINITE);
    CloseHandle(wait);
    CloseJob(pid, job);
  }).detach();
}

}  // namespace

base::Result<std::unique_ptr<Process>> StartProcessWith(const ProcessSpec& spec, const ContainerIdentity* container) {
  if (!spec.program.empty() && !spec.child_steps.empty()) {
    return base::Error::New("exec: set-up steps between start and program are not available on this system",
                            "unsupported");
  }
  std::vector<std::string> env = DedupEnv(spec.env ? *spec.env : Environ(), Os::kWindows);
  if (base::Error bad = CheckStartSpec(spec, env)) return bad;
  base::Result<std::string> found = ProgramPath(spec.program, env);
  if (!found.ok()) return found.error();
  const std::string& path = *found;

  win::Handle child[3];
  std::unique_ptr<PipeEnd> parent_ends[3];
  if (base::Error e = OpenChildHandles(spec, child, parent_ends)) return e;
  StartAttributes attrs;
  if (base::Error e = attrs.Fill(child, container)) return e;
  base::Result<CommandToStart> command = CommandFor(spec, path, container);
  if (!command.ok()) return command.error();
  base::Result<PROCESS_INFORMATION> created = CreateSuspended(spec, path, *command, env, child, attrs);
  if (!created.ok()) return created.error();
  const PROCESS_INFORMATION pi = *created;
  win::Handle thread(pi.hThread);
  const Pid pid = static_cast<Pid>(pi.dwProcessId);

  base::Result<std::shared_ptr<Job>> joined = JoinJob(pi, spec.detached, container != nullptr);
  if (!joined.ok()) return joined.error();
  std::shared_ptr<Job> job = *joined;
  if (container) {
    if (base::Error e = ResumeConfined(pi, thread, job)) return e;
  } else {
    ResumeThread(thread.get());
  }

  auto proc = std::make_unique<WinProcess>(pid, pi.hProcess, job, spec.detached);
  if (job) CloseJobWhenRootExits(pid, pi.hProcess, job);
  proc->in_ = std::move(parent_ends[0]);
  proc->out_ = std::move(parent_ends[1]);
  proc->err_ = std::move(parent_ends[2]);
  return std::unique_ptr<Process>(std::move(proc));
}

namespace {

base::Error TaskkillTree(Pid pid) {
  ProcessSpec s;
  std::optional<std::string> path_env = EnvValue(Environ(), "PATH", Os::kWindows);
  auto found = LookPath("taskkill", path_env.value_or(""), Os::kWindows);
  if (found.ok()) {
    s.program = *found;
  } else {
    std::optional<std::string> root = EnvValue(Environ(), "SystemRoot", Os::kWindows);
    s.program = (root && !root->empty() ? *root : std::string("C:\\Windows")) +
                "\\System32\\taskkill.exe";
  }
  s.args = {"/T", "/F", "/PID", std::to_string(pid)};
  s.hide_window = true;
  auto p = StartProcess(s);
  if (!p.ok()) return p.error();
  auto st = (*p)->Wait();
  if (!st.ok()) return st.error();
  if (!st->ok()) return base::Error::New("taskkill: " + st->ToString());
  return {};
}

}  // namespace

void KillProcessTree(Pid pid, std::chrono::milliseconds) {
  if (pid < 1) return;
  {
    std::lock_guard<std::mutex> lock(g_jobs_mu);
    auto it = g_jobs.find(pid);
    if (it != g_jobs.end() && it->second->job != nullptr &&
        TerminateJobObject(it->second->job, 1)) {
      return;
    }
  }
  if (!TaskkillTree(pid)) return;
  win::Handle h(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (h.valid()) TerminateProcess(h.get(), 1);
}

bool HasOwnTree(Pid pid) {
  std::lock_guard<std::mutex> lock(g_jobs_mu);
  auto it = g_jobs.find(pid);
  return it != g_jobs.end() && it->second->job != nullptr;
}

void ReapOrphans() {}  // Windows has no zombies to collect.

}  // namespace platform
