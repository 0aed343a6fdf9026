/*
 * Controls Windows services from outside and also runs this process as one. For control, a manager
 * gives a connection, which opens or creates service handles; each object owns its system handle
 * and closes it when destroyed. For running, RunServiceDispatcher publishes the name and body
 * through g_dispatch, then the system calls ServiceMain, which registers a channel and executes
 * the body. Control requests arrive in Handler, wait in the channel's queue and are taken out by
 * NextRequest. One mutex guards both that queue and the status sent to the system.
 */
#include "platform/service_manager.h"

#include <windows.h>
#include <tlhelp32.h>
#include <winsvc.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "platform/process.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

using win::Narrow;
using win::Wide;

// Sorts the codes a caller may want to act on into kinds; other codes pass an empty kind.
base::Error ScmError(DWORD code, const std::string& what) {
  std::string kind;
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) kind = "not_found";
  else if (code == ERROR_ACCESS_DENIED) kind = "denied";
  else if (code == ERROR_SERVICE_NOT_ACTIVE || code == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) kind = "refused";
  return win::Error(code, what, kind);
}

// Call it straight after the failed call, before another system call replaces the thread's error
// code.
base::Error LastScmError(const std::string& what) { return ScmError(GetLastError(), what); }

// Owns a service manager or service handle.
class ScHandle {
 public:
  // Copying is deleted below because two owners would close the same handle twice.
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// What works depends on the rights the handle was opened with: on a query-only handle, Start,
// SendStop and the changing calls fail with "denied".
class WinService final : public ServiceHandle {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}

  base::Result<int> QueryState() override {
    SERVICE_STATUS s{};
    if (!QueryServiceStatus(h_.get(), &s)) return LastScmError("查询服务状态");
    return static_cast<int>(s.dwCurrentState);
  }

  base::Result<ServiceConfigInfo> QueryConfig() override {
    DWORD need = 0;
    // This call is expected to fail and only reports the size needed; a size still at zero means a
    // real error.
    QueryServiceConfigW(h_.get(), nullptr, 0, &need);
    if (need == 0) return LastScmError("查询服务配置");
    std::vector<unsigned char> buf(need);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(h_.get(), cfg, need, &need)) return LastScmError("查询服务配置");
    ServiceConfigInfo info;
    info.start_type = static_cast<int>(cfg->dwStartType);
    // The account name points into buf, so it is converted before buf goes away.
    if (cfg->lpServiceStartName != nullptr) info.account = Narrow(cfg->lpServiceStartName);
    return info;
  }

  base::Error Start() override {
    if (!StartServiceW(h_.get(), 0, nullptr)) return LastScmError("启动服务");
    return {};
  }

  // Returns the state reported in reply to the stop control, often still stop-pending; it does not
  // wait for the service to end.
  base::Result<int> SendStop() override {
    SERVICE_STATUS s{};
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &s)) return LastScmError("停止服务");
    return static_cast<int>(s.dwCurrentState);
  }

  base::Error SetRestartActions(const RestartActions& actions) override {
    std::vector<SC_ACTION> list;
    // The counts pass through unconverted: the system reads each delay as milliseconds and the
    // reset period below as seconds.
    for (auto d : actions.delays) list.push_back({SC_ACTION_RESTART, static_cast<DWORD>(d.count())});
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = static_cast<DWORD>(actions.reset.count());
    fa.cActions = static_cast<DWORD>(list.size());
    fa.lpsaActions = list.data();
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return LastScmError("设置恢复动作");
    return {};
  }

  // The system only marks the service for deletion; the entry goes once the service has stopped
  // and its open handles are closed.
  base::Error Delete() override {
    if (!DeleteService(h_.get())) return LastScmError("删除服务");
    return {};
  }

 private:
  ScHandle h_;
};

class WinConnection final : public ServiceManagerConnection {
 public:
  explicit WinConnection(SC_HANDLE h) : h_(h) {}

  base::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name, ServiceRights rights) override {
    DWORD access = rights == ServiceRights::kFull ? SERVICE_ALL_ACCESS : SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG;
    SC_HANDLE s = OpenServiceW(h_.get(), Wide(name).c_str(), access);
    if (s == nullptr) return LastScmError("打开服务 " + name);
    return std::unique_ptr<ServiceHandle>(std::make_unique<WinService>(s));
  }

  base::Result<std::unique_ptr<ServiceHandle>> Create(const NewService& n) override {
    std::wstring name = Wide(n.name), display = Wide(n.display_name);
    std::wstring command = Wide(WindowsCommandLine(n.program, n.args));
    std::wstring account = Wide(n.account), password = Wide(n.password);
    SC_HANDLE s = CreateServiceW(h_.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                 command.c_str(), nullptr, nullptr, nullptr,
                                 account.empty() ? nullptr : account.c_str(),
                                 password.empty() ? nullptr : password.c_str());
    // The error code is saved first because the later calls may change it. The wipe then covers
    // this wide copy of the password on success and failure alike.
    DWORD code = GetLastError();
    SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    if (s == nullptr) return ScmError(code, "建服务");
    auto service = std::make_unique<WinService>(s);
    std::wstring description = Wide(n.description);
    SERVICE_DESCRIPTIONW d{description.data()};
    // The result is ignored: the service already exists, and a missing description does not undo
    // that.
    ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d);
    return std::unique_ptr<ServiceHandle>(std::move(service));
  }

 private:
  ScHandle h_;
};

class WinServiceManager final : public ServiceManager {
 public:
  base::Result<std::unique_ptr<ServiceManagerConnection>> Connect(ManagerRights rights) override {
    DWORD access = rights == ManagerRights::kFull ? SC_MANAGER_ALL_ACCESS : SC_MANAGER_CONNECT;
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
    if (h == nullptr) return LastScmError("连接服务管理器");
    return std::unique_ptr<ServiceManagerConnection>(std::make_unique<WinConnection>(h));
  }
};

// The dispatcher calls ServiceMain without a context of its own: the one
// service of this process is handed over here before the dispatcher runs.
struct Dispatch {
  std::wstring name;
  ServiceBody* body = nullptr;
};
// Points at a local of RunServiceDispatcher, so it is set only while that call is running.
Dispatch* g_dispatch = nullptr;

class WinChannel final : public ServiceChannel {
 public:
  WinChannel() {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_START_PENDING;
  }

  bool Register(const std::wstring& name) {
    // Passing this as the context lets the static Handler find the channel. Reports need the
    // handle stored here, so registration comes first.
    handle_ = RegisterServiceCtrlHandlerExW(name.c_str(), &WinChannel::Handler, this);
    return handle_ != nullptr;
  }

  void ReportStartPending() override { Report(SERVICE_START_PENDING, 0, 0); }
  void ReportRunning() override { Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0); }
  void ReportStopPending() override { Report(SERVICE_STOP_PENDING, 0, 0); }
  void ReportStopped(int exit_code) { Report(SERVICE_STOPPED, 0, static_cast<DWORD>(exit_code)); }
  // Sends the last status unchanged, without raising the checkpoint.
  void ReportAgain() override {
    std::lock_guard<std::mutex> lock(mu_);
    SetServiceStatus(handle_, &status_);
  }

  std::optional<Request> NextRequest(std::chrono::milliseconds limit) override {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition guards against spurious wake-ups and returns at once if a request is already
    // queued; nullopt means the limit passed with none.
    if (!cv_.wait_for(lock, limit, [&] { return !requests_.empty(); })) return std::nullopt;
    Request r = requests_.front();
    requests_.pop_front();
    return r;
  }

 private:
  // Keeps the lock through SetServiceStatus so that reports from different threads cannot overtake
  // each other. Only a running service accepts stop and shutdown.
  void Report(DWORD state, DWORD accepted, DWORD exit_code) {
    std::lock_guard<std::mutex> lock(mu_);
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = accepted;
    status_.dwWin32ExitCode = exit_code;
    status_.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 40000 : 0;
    // The checkpoint rises with each pending report to show progress, and other states send 0.
    // Start pending, running, stop pending gives 1, 0, 2.
    status_.dwCheckPoint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? ++checkpoint_ : 0;
    SetServiceStatus(handle_, &status_);
  }

  // Only queues the request and returns, leaving the work to whichever thread calls NextRequest,
  // so the dispatcher is not held up.
  static DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<WinChannel*>(context);
    Request r = Request::kOther;
    if (control == SERVICE_CONTROL_STOP) r = Request::kStop;
    else if (control == SERVICE_CONTROL_SHUTDOWN) r = Request::kShutdown;
    else if (control == SERVICE_CONTROL_INTERROGATE) r = Request::kInterrogate;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->requests_.push_back(r);
    }
    self->cv_.notify_one();
    return NO_ERROR;
  }

  SERVICE_STATUS_HANDLE handle_ = nullptr;
  SERVICE_STATUS status_{};
  DWORD checkpoint_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> requests_;
};

// The body runs on this thread, and its return value becomes the exit code in the stopped report.
// Without a dispatch entry or a registered handler it returns without reporting.
void WINAPI ServiceMain(DWORD, LPWSTR*) {
  WinChannel channel;
  if (g_dispatch == nullptr || !channel.Register(g_dispatch->name)) return;
  channel.ReportStartPending();
  int code = g_dispatch->body->Execute(channel);
  channel.ReportStopped(code);
}

// Gives C:\Windows\Services.exe as services.exe; a path without a slash is used whole.
std::wstring LowerBase(std::wstring_view path) {
  std::size_t slash = path.find_last_of(L"\\/");
  std::wstring name(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
  for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
  return name;
}

}  // namespace

std::unique_ptr<ServiceManager> NewServiceManager() { return std::make_unique<WinServiceManager>(); }

bool StartedByServiceManager() {
  win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return false;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  // Names are gathered first because the parent may be listed before this process, when its id is
  // not yet known.
  std::vector<std::pair<DWORD, std::wstring>> names;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
    names.emplace_back(e.th32ProcessID, LowerBase(e.szExeFile));
  }
  for (const auto& [pid, name] : names) {
    if (parent != 0 && pid == parent) return name == L"services.exe";
  }
  // Reached when no parent id was found or the parent is no longer in the snapshot.
  return false;
}

// Blocks until the service has stopped. In a process the service manager did not start, the
// dispatcher call fails and the error is returned.
base::Error RunServiceDispatcher(const std::string& name, ServiceBody& body) {
  Dispatch d{Wide(name), &body};
  g_dispatch = &d;
  // The table borrows d's name buffer, so d has to outlive the dispatcher call; the null entry
  // marks the end.
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), &ServiceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD code = GetLastError();
  g_dispatch = nullptr;
  if (!ok) return ScmError(code, "连接服务调度器");
  return {};
}

}  // namespace platform
