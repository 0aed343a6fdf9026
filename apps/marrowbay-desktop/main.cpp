// marrowbay-desktop: the local web console on 127.0.0.1. It reads its
// flags, builds the console's services once, opens the page in the browser
// and serves until it is ended.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/build_info.h"
#include "base/flags.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "desktop/bridge.h"
#include "desktop/console.h"
#include "desktop/console_server.h"
#include "desktop/identity.h"
#include "front/console_address.h"
#include "platform/arguments.h"
#include "platform/desktop_host.h"
#include "platform/liveness.h"
#include "platform/paths.h"
#include "platform/spawner.h"
#include "vocab/config_roots.h"

namespace {

constexpr char kUsageHead[] =
    "用法：\n"
    "  marrowbay-desktop [--port 18092] [--no-open]   起本机管理台（浏览器里打开）\n"
    "  marrowbay-desktop version                       打印版本 / build / commit 后退出\n"
    "  marrowbay-desktop --version                     同上\n"
    "\n"
    "flag：\n";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// One log line: date and time, then the message, on standard error.
void Log(const std::string& message) {
  std::cerr << base::FormatLayout(base::Time::Now(), "2006/01/02 15:04:05") << " " << message << "\n" << std::flush;
}

// The port text as a number; -1 when it is not one.
int PortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  int port = std::stoi(text);
  return port <= 65535 ? port : -1;
}

desktop::ConsoleOptions BuildOptions() {
  desktop::ConsoleOptions o;
  o.stamps = base::Stamps();
  o.assets = desktop::EmbeddedAssets();
  auto exe = platform::ExecutablePath();
  auto home = platform::HomeDir();
  const std::string exe_path = exe.ok() ? *exe : std::string();
  const std::string home_dir = home.ok() ? *home : std::string();
  o.bridge.os = platform::HostOs();
  o.bridge.own_dir = exe_path.empty() ? std::string() : std::filesystem::path(exe_path).parent_path().string();
  o.bridge.install_dirs = desktop::InstallDirs(o.bridge.os, Env("LOCALAPPDATA"), Env("ProgramFiles"));
  o.bridge.path_list = Env("PATH");
  o.run.roots = {vocab::MarrowBayConfigRoot(), vocab::MarrowBayProtectedRoot()};
  o.run.own_exe = exe_path;
  o.run.home = home_dir;
  o.run.desktop_commit = o.stamps.commit;
  o.language = {o.run.roots.config_root, home_dir, Env("MARROWBAY_LINKS")};
  return o;
}

// A copy already serves `port`: its page is opened, key included, when
// the address it keeps names that port and its process still runs.
void OpenRunningConsole(int port) {
  auto running = front::ReadConsoleAddress(front::ConsoleAddressPath());
  if (!running || running->port != port || !platform::ProcessAlive(running->pid)) return;
  (void)platform::OpenInBrowser(front::ConsoleOpenURL(running->port, running->key));
}

}  // namespace

int main(int argc, char** argv) {
  platform::AttachParentConsole();
  std::string port_text;
  bool no_open = false, version = false;
  base::FlagSet flags("marrowbay-desktop");
  flags.String("port", &port_text, "18092", "本地 UI 端口");
  flags.Bool("no-open", &no_open, false, "不自动打开浏览器");
  flags.Bool("version", &version, false, "打印版本 / build / commit 后退出");
  flags.SetOutput([](std::string_view) {});
  auto usage = [&] { std::cerr << kUsageHead << flags.Defaults(); };
  std::vector<std::string> words = platform::ProgramArguments(argc, argv);
  if (!words.empty()) words.erase(words.begin());
  if (auto err = flags.Parse(words)) {
    if (err.Is("help")) {
      usage();
      return 0;
    }
    std::cerr << err.message() << "\n";
    usage();
    return 2;
  }
  if (!flags.Args().empty()) {
    const std::string& word = flags.Args().front();
    if (word == "version" || word == "--version" || word == "-v") {
      version = true;
    } else {
      std::cerr << "marrowbay-desktop: 未知子命令 " << base::Quote(word) << "\n\n";
      usage();
      return 2;
    }
  }
  if (version) {
    std::cout << desktop::IdentityLine(base::Stamps()) << std::flush;
    return 0;
  }

  if (const std::string fault = desktop::StartupFault(); !fault.empty()) {
    std::cerr << fault << "\n";
    return 2;
  }
  // Every route starts vantrel. The helper that makes the keepers of those
  // starts is made now, while this process is small and runs one thread:
  // otherwise each start forks the serving console, threads and all.
  (void)platform::StartSpawner([](const std::string& line) { Log(line); });
  auto key = desktop::ConsoleKey::Make();
  if (!key.ok()) {
    Log("no key for the console: " + key.error().message());
    return 1;
  }
  desktop::Console console(BuildOptions());
  desktop::ConsoleServer server(console.Routes(), *key);
  const int port = PortNumber(port_text);
  const base::Error bound = port < 0 ? base::Error::New("listen tcp: address 127.0.0.1:" + port_text + ": invalid port")
                                     : server.Bind(port);
  const base::BuildStamps& st = base::Stamps();
  const std::string address = bound ? "http://127.0.0.1:" + port_text + "/" : front::ConsoleURL(server.port());
  Log("MarrowBay Desktop " + st.version + " (build " + st.build + ", commit " + st.commit + ") → " + address);
  if (bound) {
    if (!no_open) OpenRunningConsole(port);
    Log(bound.message());
    return 1;
  }
  const std::string open_url = front::ConsoleOpenURL(server.port(), key->text());
  if (auto err = front::WriteConsoleAddress(front::ConsoleAddressPath(),
                                            {server.port(), key->text(), platform::CurrentPid()})) {
    Log("the console's address is not kept for this user's other programs: " + err.message());
  }
  // The address with its key, for opening the console by hand.
  std::cout << open_url << "\n" << std::flush;
  if (!no_open) {
    std::thread([open_url] { platform::OpenInBrowser(open_url); }).detach();
  }
  if (auto err = server.Serve()) {
    Log(err.message());
    return 1;
  }
  return 0;
}
