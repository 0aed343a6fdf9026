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

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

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

base::Result<std::unique_ptr<Process>> StartProcessWith(const ProcessSpec& spec, const ContainerIdentity* container) {
  if (spec.program.empty()) return base::Error::New("exec: no program given", "invalid");
  if (!spec.child_steps.empty()) {
    return base::Error::New("exec: set-up steps between start and program are not available on this system",
                            "unsupported");
  }
  bool bad = HasNul(spec.program) || HasNul(spec.dir);
  for (const auto& a : spec.args) bad = bad || HasNul(a);
  std::vector<std::string> env = DedupEnv(spec.env ? *spec.env : Environ(), Os::kWindows);
  for (const auto& e : env) bad = bad || HasNul(e);
  if (bad) return base::Error::New("exec: argument, environment or folder holds a NUL byte", "invalid");
  if (spec.in.kind == Stdio::Kind::kStdout || spec.out.kind == Stdio::Kind::kStdout) {
    return base::Error::New("exec: only standard error can follow standard output", "invalid");
  }

  std::string path = spec.program;
  {
    std::optional<std::string> p = EnvValue(env, "PATH", Os::kWindows);
    std::optional<std::string> ext = EnvValue(env, "PATHEXT", Os::kWindows);
    auto found = LookPath(path, p.value_or(""), Os::kWindows, ext.value_or(""));
    if (!found.ok()) return found.error();
    path = *found;
  }

  // Child-side handles, all inheritable duplicates closed after the start.
  win::Handle child[3];
  std::unique_ptr<PipeEnd> parent_ends[3];
  const Stdio* want[3] = {&spec.in, &spec.out, &spec.err};
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *want[i];
    switch (s.kind) {
      case Stdio::Kind::kNull: {
        HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return win::Error(GetLastError(), "open NUL");
        child[i].reset(h);
        break;
      }
      case Stdio::Kind::kInherit: {
        HANDLE own = GetStdHandle(i == 0 ? STD_INPUT_HANDLE : i == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
        if (own == nullptr || own == INVALID_HANDLE_VALUE) break;  // the child gets none either
        auto dup = Inheritable(own);
        if (!dup.ok()) return dup.error();
        child[i] = std::move(*dup);
        break;
      }
      case Stdio::Kind::kStdout: {
        if (!child[1].valid()) break;
        auto dup = Inheritable(child[1].get());
        if (!dup.ok()) return dup.error();
        child[i] = std::move(*dup);
        break;
      }
      case Stdio::Kind::kFile: {
        if (s.handle != -1) {  // a file the caller opened: the child gets that very one
          auto dup = Inheritable(reinterpret_cast<HANDLE>(s.handle));
          if (!dup.ok()) return dup.error();
          child[i] = std::move(*dup);
          break;
        }
        DWORD access = i == 0 ? GENERIC_READ : (s.append ? FILE_APPEND_DATA : GENERIC_WRITE);
        DWORD disposition = i == 0 ? OPEN_EXISTING : (s.append ? OPEN_ALWAYS : CREATE_ALWAYS);
        HANDLE h = CreateFileW(win::Wide(s.path).c_str(), access,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                               disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return win::Error(GetLastError(), "open " + s.path);
        child[i].reset(h);
        break;
      }
      case Stdio::Kind::kPipe: {
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, nullptr, 0)) return win::Error(GetLastError(), "CreatePipe");
        HANDLE child_end = i == 0 ? r : w;
        HANDLE parent_end = i == 0 ? w : r;
        parent_ends[i] = std::make_unique<WinPipe>(parent_end);
        child[i].reset(child_end);
        if (!SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
          return win::Error(GetLastError(), "SetHandleInformation");
        }
        break;
      }
    }
  }

  // Only the three standard handles are inherited, whatever else is
  // inheritable in this process at the moment.
  std::vector<HANDLE> inherit_list;
  for (auto& h : child) {
    if (h.valid() && std::find(inherit_list.begin(), inherit_list.end(), h.get()) == inherit_list.end()) {
      inherit_list.push_back(h.get());
    }
  }
  const DWORD attr_count = container ? 2 : 1;
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, attr_count, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, attr_count, 0, &attr_size)) {
    return win::Error(GetLastError(), "InitializeProcThreadAttributeList");
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!inherit_list.empty() &&
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit_list.data(),
                                 inherit_list.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return win::Error(GetLastError(), "UpdateProcThreadAttribute(HANDLE_LIST)");
  }
  SECURITY_CAPABILITIES caps = {};
  if (container) {
    caps.AppContainerSid = container->sid;
    caps.Capabilities = container->caps.empty() ? nullptr : const_cast<SID_AND_ATTRIBUTES*>(container->caps.data());
    caps.CapabilityCount = static_cast<DWORD>(container->caps.size());
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES, &caps, sizeof caps, nullptr,
                                   nullptr)) {
      return win::Error(GetLastError(), "挂 SECURITY_CAPABILITIES 属性失败");
    }
  }

  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child[0].get();
  si.StartupInfo.hStdOutput = child[1].get();
  si.StartupInfo.hStdError = child[2].get();
  si.lpAttributeList = attrs;

  std::string app_path = path;
  std::string line = spec.windows_command_line.empty() ? WindowsCommandLine(path, spec.args) : spec.windows_command_line;
  if (container && IsBatchEntry(path) && spec.windows_command_line.empty()) {
    // A batch entry runs through the command shell, with its whole argument
    // list as one quoted tail.
    if (auto err = CheckBatchArguments(spec.args)) return err;
    app_path = EnvValue(Environ(), "COMSPEC", Os::kWindows).value_or("");
    if (app_path.empty()) {
      std::string root = EnvValue(Environ(), "SystemRoot", Os::kWindows).value_or("");
      app_path = (root.empty() ? std::string("C:\\Windows") : root) + "\\System32\\cmd.exe";
    }
    std::vector<std::string> all{path};
    all.insert(all.end(), spec.args.begin(), spec.args.end());
    line = WindowsBatchCommandLine(app_path, all);
  }
  std::wstring cmdline = win::Wide(line);
  std::wstring app = win::Wide(app_path);
  std::wstring block = EnvBlock(env);
  std::wstring dir = win::Wide(spec.dir);
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_NEW_PROCESS_GROUP;
  if (spec.hide_window) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi = {};
  // A detached child leaves a job this process is in, where that job lets
  // it (else the start is refused with access denied, and the child stays
  // in that job: this process's own job is then not ours to escape).
  BOOL made_process = FALSE;
  if (spec.detached) {
    made_process = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, !inherit_list.empty(),
                                  flags | CREATE_BREAKAWAY_FROM_JOB, block.data(),
                                  spec.dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  }
  if (!made_process && (!spec.detached || GetLastError() == ERROR_ACCESS_DENIED)) {
    made_process = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, !inherit_list.empty(), flags,
                                  block.data(), spec.dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  }
  if (!made_process) {
    DWORD e = GetLastError();
    if (e == ERROR_DIRECTORY && !spec.dir.empty()) return win::Error(e, "chdir " + spec.dir, "not_found");
    return win::Error(e, "fork/exec " + path);
  }
  win::Handle thread(pi.hThread);
  const Pid pid = static_cast<Pid>(pi.dwProcessId);

  // Into a kill-on-close job before it runs a single instruction. When the
  // job cannot be had the child still runs; stopping it then falls back to
  // taskkill /T.
  std::shared_ptr<Job> job;
  auto made = NewKillOnCloseJob(spec.detached);
  if (made.ok() && AssignProcessToJobObject((*made)->job, pi.hProcess)) {
    job = *made;
    std::lock_guard<std::mutex> lock(g_jobs_mu);
    g_jobs[pid] = job;
  } else if (made.ok()) {
    CloseHandle((*made)->job);
    (*made)->job = nullptr;
  }
  if (container && !job) {
    // A confined child must be stoppable as a whole: it never runs outside
    // its job.
    const DWORD e = made.ok() ? GetLastError() : ERROR_GEN_FAILURE;
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    std::string cause = made.ok() ? win::ErrorText(e) : made.error().message();
    return base::Error::New("进程已创建（pid=" + std::to_string(pid) + "，挂起中）但没能挂进 Job Object，已终止它：" + cause +
                            "——不许退化成停不干净地跑");
  }
  if (container) {
    // Whatever the system did with the container attribute: the child runs
    // only when its token says it is inside an AppContainer.
    std::string why = InsideAppContainer(pi.hProcess);
    if (!why.empty()) {
      KillProcessTree(pid);
      CloseJob(pid, job);
      CloseHandle(pi.hProcess);
      return base::Error::New("进程已创建（pid=" + std::to_string(pid) + "，挂起中）但它不在 AppContainer 里（" + why +
                                  "），已终止它——不许不套边界地跑",
                              "unsupported");
    }
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1) && container) {
    const DWORD e = GetLastError();
    KillProcessTree(pid);
    CloseJob(pid, job);
    CloseHandle(pi.hProcess);
    return base::Error::New("进程已创建并挂进 Job Object（pid=" + std::to_string(pid) + "）但 ResumeThread 失败，已连树收掉：" +
                            win::ErrorText(e));
  }

  auto proc = std::make_unique<WinProcess>(pid, pi.hProcess, job, spec.detached);
  if (job) {
    // Reaper: when the root exits, the job is closed even if nobody waits.
    HANDLE wait = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), pi.hProcess, GetCurrentProcess(), &wait, SYNCHRONIZE,
                        FALSE, 0)) {
      std::thread([pid, job, wait] {
        WaitForSingleObject(wait, INFINITE);
        CloseHandle(wait);
        CloseJob(pid, job);
      }).detach();
    }
  }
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
