/*
 * Finds out what runs on this machine and reports it or opens the console page. ReadConsoleState
 * gathers one snapshot from three sources: an HTTP probe of the loopback port, config.json and the
 * run lock files. A source that cannot be read leaves its fields at their defaults instead of
 * raising an error. The text block, the JSON document and OpenConsole work from that snapshot
 * alone, so what one command prints is consistent. The two commands check their arguments first,
 * then take the snapshot, then print.
 */
#include "front/console.h"

#include <curl/curl.h>


#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/quote.h"
#include "front/config.h"
#include "front/console_address.h"
#include "front/run_singleton.h"
#include "front/runlock.h"
#include "front/usage.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "vocab/text_util.h"

namespace front {
namespace {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

// Caps two separate connects in ProbeManagement: the plain TCP check and curl's own connection.
constexpr long kDialLimitMs = 400;
constexpr size_t kSummaryBodyLimit = 4 << 20;

std::string Safe(std::string_view s) { return base::NeutralizeControls(s); }
// The cut counts bytes, not characters, and an id shorter than eight bytes is shown whole.
std::string Short(std::string_view id) { return Safe(id.substr(0, 8)); }

std::string PathHint() {
  return "   (it is on your PATH after install; the installer/MSI also adds a \"MarrowBay Desktop\" Start-menu entry)";
}

// The install command of the hint. The address is the MARROWBAY_INSTALL_URL
// setting; without it the command shows a placeholder (no address is made
// up: a pasted placeholder fails before anything is downloaded or run).
std::string InstallCommand() {
  const char* v = std::getenv("MARROWBAY_INSTALL_URL");
  // A string_view must not be built from a null pointer, so an unset variable becomes "". A value
  // of blanks is trimmed to empty and so counts as unset too.
  std::string_view t = TrimSpace(v ? v : "");
  if (t.empty()) {
    return "curl -fsSL <安装脚本地址> | sh（地址见产品下载页；设了 MARROWBAY_INSTALL_URL 这里就给出完整命令）";
  }
  // The address comes from the environment and the user pastes the line into a shell, so it is
  // quoted to remain a single word.
  return "curl -fsSL " + base::ShellWord(Safe(t)) + " | sh";
}

// This is curl's write callback, and `user` is the string given as CURLOPT_WRITEDATA. The size is
// tested before appending, so the body stays within 4 MiB. Returning fewer bytes than were offered
// makes curl_easy_perform fail, and the probe then reports the console as not running.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  if (body->size() + len > kSummaryBodyLimit) return 0;  // aborts the transfer
  body->append(data, len);
  return len;
}

struct Summary {
  std::string workspace;
};

// Whether something accepts a TCP connection on 127.0.0.1:port within
// `limit_ms`. Answers "no" before any HTTP machinery is loaded.
bool LoopbackAccepts(int port, long limit_ms) {
  return platform::LoopbackAccepts(port, std::chrono::milliseconds(limit_ms));
}

// Runs on the nested "current" object of the reply, not on the reply itself.
void DecodeCurrent(base::JsonIn& in, Summary* s) { in.Str("workspace", &s->workspace); }

}  // namespace

int ManagementPort() {
  const char* v = std::getenv("MARROWBAY_MANAGEMENT_PORT");
  std::string_view t = TrimSpace(v ? v : "");
  int port = 0;
  // from_chars skips no blanks, hence the trim above, and it stops quietly at the first character
  // that does not fit. Comparing `end` with the end of the text is what rejects "80x". A value too
  // large for an int sets ec, while "70000" parses and fails only the range test. Each of these
  // gives the default port.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || port < 1 || port > 65535) {
    return kDefaultManagementPort;
  }
  return port;
}

// Each early return hands back port and url with running still false. open_url is filled in before
// the request, so it can be set although the probe fails; callers must look at running first.
ConsoleProbe ProbeManagement(int port, std::chrono::milliseconds limit) {
  ConsoleProbe p;
  p.port = port;
  p.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Clamps the limit to 1..1200 ms: the 5 s default of ReadConsoleState becomes 1200, and zero or
  // less becomes 1. The lower bound matters because curl takes a timeout of 0 as no limit at all.
  long total = static_cast<long>(std::min<int64_t>(1200, std::max<int64_t>(1, limit.count())));
  if (!LoopbackAccepts(port, std::min(kDialLimitMs, total))) return p;

  CURL* curl = curl_easy_init();
  if (!curl) return p;
  std::string body;
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/api/summary";
  // The console answers only with its key, which it keeps for this user.
  std::string cookie;
  // The stored key is used only when it was recorded for this very port. Otherwise the request
  // goes out without a cookie and open_url stays empty.
  if (auto known = ReadConsoleAddress(ConsoleAddressPath()); known && known->port == port) {
    cookie = ConsoleCookieName(port) + "=" + known->key;
    p.open_url = ConsoleOpenURL(port, known->key);
    curl_easy_setopt(curl, CURLOPT_COOKIE, cookie.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  // "*" switches proxies off for every host. Without it a proxy set in the environment could
  // receive this loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(kDialLimitMs, total));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total);
  // Keeps libcurl from using signals for its timeouts, which could disturb the rest of the
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed, so a 302 stays a 302 and fails the status test below.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when no response arrived. The code has to be read before the cleanup, which frees the
  // handle.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) return p;

  // Some other program may be listening on the port, so a 200 is not enough: the body must also be
  // a JSON object that decodes without error before running is set.
  auto j = base::ParseJson(body);
  if (!j.ok() || !j->is_object()) return p;
  Summary s;
  base::JsonIn in(*j, "summary");
  in.Obj("current", "current", &s, DecodeCurrent);
  if (in.error()) return p;
  p.running = true;
  p.workspace = s.workspace;
  return p;
}

bool ManagementBinaryOnPath() {
  const char* path = std::getenv("PATH");
  return platform::LookPath(kManagementBinaryName, path ? path : "").ok();
}

std::string ManagementStartHint(bool on_path) {
  if (on_path) {
    return "起它：" + std::string(kManagementBinaryName) +
           "   （装完就在 PATH 上；用安装包/MSI 装的话，开始菜单里也有一个 \"MarrowBay Desktop\"）";
  }
  return "这台机器上还没有它（PATH 上找不到 " + std::string(kManagementBinaryName) +
         "；安装器那一趟多半只装成了 CLI）——\n  重跑一次安装器把它补上：" + InstallCommand() +
         "\n  （没有它也不耽误干活：run / task / doctor 这些命令都不靠它）";
}

void PrintManagementLine(std::ostream& out) {
  ConsoleProbe p = ProbeManagement(ManagementPort());
  if (p.running) {
    // Prints the plain url and not open_url, so the key does not end up in the executor's output.
    out << "Management: " << p.url;
    if (!p.workspace.empty()) out << "  · 工作区 " << Short(p.workspace);
    out << "\n";
    return;
  }
  out << "Management: 未启动（本机管理台是另一个程序，不随 run 启动）\n"
      << "  " << ManagementStartHint(ManagementBinaryOnPath()) << "\n";
}

// Works in two passes, collecting the lock files and then sorting them, because a directory is
// listed in no fixed order. With several live owners, the sort makes repeated calls choose the
// same one.
LiveRunOwnerInfo LiveRunOwnerIn(const std::string& lock_dir) {
  if (lock_dir.empty()) return {};
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(lock_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // is_directory gets its own error code. If it shared `ec`, one entry that cannot be examined
    // would end the loop and hide the remaining lock files.
    std::error_code dec;
    // The length test must come first: for a name shorter than five characters, size() - 5 would
    // wrap around and substr would throw.
    if (name.size() < 5 || name.substr(name.size() - 5) != ".lock" || it->is_directory(dec)) continue;
    names.push_back(it->path());
  }
  std::sort(names.begin(), names.end());
  for (const auto& p : names) {
    auto owner = runlock::Read(p.string());
    if (!owner.ok()) continue;
    // A lock file can outlive the process that wrote it, so its presence proves nothing. Only an
    // owner found alive is returned; unreadable and dead ones are passed over.
    if (runlock::Liveness(*owner).alive) return {owner->pid, owner->binary, owner->workspace};
  }
  return {};
}

LiveRunOwnerInfo LiveRunOwner() { return LiveRunOwnerIn(RunLockDir()); }

// The limit is handed to the probe only; reading the config file and scanning the locks are not
// timed.
ConsoleState ReadConsoleState(std::chrono::milliseconds limit) {
  ConsoleState s;
  s.config_path = ConfigPath();
  ConsoleProbe p = ProbeManagement(ManagementPort(), limit);
  s.console_running = p.running;
  s.console_port = p.port;
  s.console_url = p.url;
  s.console_open_url = p.open_url;
  s.console_workspace = p.workspace;
  if (!s.config_path.empty()) {
    if (auto data = platform::ReadStateFile(s.config_path); data.ok()) {
      if (auto j = base::ParseJson(*data); j.ok() && j->is_object()) {
        // Gives an empty text for a key that is absent or not a string, so one odd field does not
        // cost the others. With {"workspace":"w1","device":7} the workspace is kept and the device
        // falls back to the host name below.
        auto text = [&](const char* key) -> std::string {
          auto it = j->find(key);
          return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        s.workspace = text("workspace");
        s.path = text("path");
        s.device = text("device");
      }
    }
  }
  if (s.device.empty()) s.device = DeviceIDFromHostname();
  // A workspace made only of blanks counts as not paired.
  s.paired = !TrimSpace(s.workspace).empty();
  LiveRunOwnerInfo o = LiveRunOwner();
  s.agent_pid = o.pid;
  s.agent_binary = o.binary;
  s.agent_workspace = o.workspace;
  return s;
}

// Reports a mismatch only when both sides are known. Config "w2" with a live executor on "w1"
// gives true; an executor whose lock recorded no workspace gives false, since nothing can be
// compared.
bool ExecutorMismatch(const ConsoleState& s) {
  return s.agent_pid > 0 && s.paired && !TrimSpace(s.agent_workspace).empty() && s.agent_workspace != s.workspace;
}

bool ConsoleMismatch(const ConsoleState& s) {
  return s.console_running && s.paired && !s.console_workspace.empty() && s.console_workspace != s.workspace;
}

// Builds the block in a fixed order: headline, facts, warnings, then exactly one next step. Values
// read from the lock or the config pass through Safe or Short before they reach the terminal.
std::string ConsoleBlock(const ConsoleState& s, std::string_view prog_view) {
  std::string prog(prog_view);
  bool agent = s.agent_pid > 0;
  std::string b;
  if (s.console_running && agent) {
    b += "MarrowBay is running.\n";
  } else if (s.console_running) {
    b += "MarrowBay Local Console is running. The executor is not.\n";
  } else if (!agent) {
    b += "MarrowBay is installed. Nothing is running yet.\n";
  } else {
    b += "The executor is running. The Local Console is not.\n";
  }
  b += "\n";
  if (s.console_running) {
    b += "  Local Console:  " + s.console_url + "\n";
  } else {
    b += "  Local Console:  not running  (it is a separate program; `" + prog + " run` does not start it)\n";
    b += "                  start it:    " + std::string(kManagementBinaryName) + PathHint() + "\n";
  }
  if (!agent) {
    b += "  Executor:       not running\n";
  } else {
    b += "  Executor:       running  (pid " + std::to_string(s.agent_pid) + ")\n";
    if (!s.agent_binary.empty()) b += "                  binary " + Safe(s.agent_binary) + "\n";
    if (!s.agent_workspace.empty()) {
      b += "                  serving workspace " + Short(s.agent_workspace) + "\n";
    } else {
      b += "                  serving workspace unknown (the run lock did not record one)\n";
    }
  }
  b += "  Device:         " + Safe(s.device) + "\n";
  if (s.paired) {
    b += "  Workspace:      " + Short(s.workspace) + "\n";
    if (!s.path.empty()) b += "  Directory:      " + Safe(s.path) + "\n";
    b += "  Status:         Paired\n";
  } else {
    b += "  Workspace:      none yet\n";
    b += "  Status:         Not paired\n";
  }
  // The comparison uses the full ids but the text shows eight bytes of each, so two ids that
  // differ only later look alike in the warning.
  if (ConsoleMismatch(s)) {
    b += "\n  ⚠️  The console is serving workspace " + Short(s.console_workspace) + ", this directory is " +
         Short(s.workspace) + ".\n";
    b += "      Tasks you send here will not show up on that page.\n";
  }
  if (ExecutorMismatch(s)) {
    b += "\n  ⚠️  The executor (pid " + std::to_string(s.agent_pid) + ") is serving workspace " +
         Short(s.agent_workspace) + ", this directory is " + Short(s.workspace) + ".\n";
    b += "      Nothing here will pick up your tasks. Start one in this directory:\n";
    b += "          " + prog + " run\n";
  }
  b += "\n";
  // The order of the tests sets the priority: pairing, then the executor, then the console. An
  // unpaired machine is told to pair even when both programs run, and a paired one without an
  // executor is told to run it even when the console is up.
  if (!s.paired) {
    b += "Next: create a workspace in the directory you want MarrowBay to work in.\n\n";
    b += "    cd /path/to/your/project\n";
    b += "    " + prog + " pair\n";
  } else if (!agent) {
    b += "Next: start the executor in your project directory, so what the phone says gets picked up.\n\n";
    b += "    " + prog + " run\n";
  } else if (s.console_running) {
    b += "Open the console to manage Runtime, permissions, workspaces and mobile pairing.\n\n";
    b += "    " + prog + " open\n";
  } else {
    b += "Next: open the Local Console to manage Runtime, permissions, workspaces and mobile pairing.\n\n";
    b += "    " + std::string(kManagementBinaryName) + PathHint() + "\n";
  }
  return b;
}

// Unlike the text block, this gives ids in full and without Safe. It leaves out console_open_url,
// which carries the key. There is no field for a console mismatch; a reader can compare console_ws
// with workspace.
std::string ConsoleJSONDoc(const ConsoleState& s) {
  base::Json j = base::Json::object();
  j["agent_binary"] = s.agent_binary;
  j["agent_pid"] = s.agent_pid;
  j["agent_running"] = s.agent_pid > 0;
  j["agent_ws"] = s.agent_workspace;
  j["agent_ws_mismatch"] = ExecutorMismatch(s);
  j["config"] = s.config_path;
  j["console_port"] = s.console_port;
  j["console_running"] = s.console_running;
  j["console_url"] = s.console_url;
  j["console_ws"] = s.console_workspace;
  j["device"] = s.device;
  j["paired"] = s.paired;
  j["workspace"] = s.workspace;
  return base::WriteJson(j) + "\n";
}

std::vector<std::string> OpenURLCommand(platform::Os os, std::string_view url) {
  switch (os) {
    case platform::Os::kWindows:
      // `start` is built into cmd, so it needs "cmd /c". It can take its first quoted argument as
      // a window title; the empty argument fills that place so that the address is not mistaken
      // for one.
      return {"cmd", "/c", "start", "", std::string(url)};
    case platform::Os::kDarwin:
      return {"open", std::string(url)};
    case platform::Os::kLinux:
      // Leaves the switch for the xdg-open return below, which also gives the function a result
      // for a value outside the enum.
      break;
  }
  return {"xdg-open", std::string(url)};
}

OpenDeps DefaultOpenDeps() {
  // The two entries are matched to the fields of OpenDeps by position, so they must keep that
  // order.
  return {[] { return platform::StreamIsTerminal(platform::StdStream::kOut); }, LaunchDetached};
}

void OpenConsole(bool force, const ConsoleState& s, Io& io, const OpenDeps& deps) {
  std::string prog = ProgName();
  if (!s.console_running) {
    io.out << "Local Console is not running.\n"
           << "  start it: " << kManagementBinaryName << PathHint() << "\n"
           << "  then:     " << prog << " open\n";
    return;
  }
  // The address with the console's key opens it; without the key (a
  // console of another configuration folder) the page says how to get in.
  const std::string& url = s.console_open_url.empty() ? s.console_url : s.console_open_url;
  // When output goes to a pipe or a file, only the address is printed, on a line of its own, so a
  // script can capture it. `force` skips this test and launches the browser anyway.
  if (!force && !deps.stdout_is_tty()) {
    io.out << url << "\n";
    return;
  }
  if (auto err = deps.launch(OpenURLCommand(platform::HostOs(), url))) {
    // Here the address with the key is printed when there is one, because the user has to copy it
    // by hand. After a successful launch the line below shows the plain url instead.
    io.out << url << "\n"
           << "  (could not launch a browser: " << err.message() << " — copy the address above)\n";
    return;
  }
  io.out << "Opening " << s.console_url << "\n";
}

base::Error RunConsoleWith(const Words& args, Io& io, const OpenDeps& deps) {
  bool json = false, open = false;
  // Every word is checked before any state is read, so a mistyped option fails at once, without a
  // probe and without partial output.
  for (const auto& a : args) {
    if (a == "--json") {
      json = true;
    } else if (a == "--open") {
      open = true;
    } else {
      return base::Error::New("console: 不认识的参数 " + base::Quote(a) + "（只有 --json / --open）", "usage");
    }
  }
  ConsoleState s = ReadConsoleState();
  // --json wins over --open: this branch returns before the browser step, which keeps standard
  // output a single JSON document.
  if (json) {
    io.out << ConsoleJSONDoc(s);
    // Output may still sit in the buffer, so a failed write, such as on a full disk, might show up
    // only at the flush. Testing the stream before it could report success for lost data.
    io.out.flush();
    return io.out ? base::Error() : base::Error::New("写 JSON 失败");
  }
  io.out << ConsoleBlock(s, ProgName());
  // Passes force as true because --open is an explicit request: the browser is launched even when
  // standard output is not a terminal.
  if (open) OpenConsole(true, s, io, deps);
  return {};
}

base::Error RunConsole(const Words& args, Io& io) { return RunConsoleWith(args, io, DefaultOpenDeps()); }

// Returns an error only for an unknown word; a console that is not running or a browser that fails
// to start is reported in the output and still counts as success. Repeating --force changes
// nothing.
base::Error RunOpenWith(const Words& args, Io& io, const OpenDeps& deps) {
  bool force = false;
  for (const auto& a : args) {
    if (a != "--force") return base::Error::New("open: 不认识的参数 " + base::Quote(a) + "（只有 --force）", "usage");
    force = true;
  }
  ConsoleState s = ReadConsoleState();
  OpenConsole(force, s, io, deps);
  return {};
}

base::Error RunOpen(const Words& args, Io& io) { return RunOpenWith(args, io, DefaultOpenDeps()); }

}  // namespace front
