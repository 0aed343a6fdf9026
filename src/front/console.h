// `console` and `open`: what runs on this machine, where the Local Console
// (the desktop program on loopback) is, and opening it in a browser. Reads
// local state only: config.json, the run locks and the loopback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "front/io.h"
#include "platform/os.h"

namespace front {

inline constexpr int kDefaultManagementPort = 18092;
inline constexpr std::string_view kManagementBinaryName = "marrowbay-desktop";

struct ConsoleProbe {
  bool running = false;
  int port = 0;
  std::string url;        // "http://127.0.0.1:<port>/"
  std::string open_url;   // url with the console's key when it is known
  std::string workspace;  // the console's current workspace
};

struct LiveRunOwnerInfo {
  int64_t pid = 0;
  std::string binary;
  std::string workspace;
};

struct ConsoleState {
  bool console_running = false;
  int console_port = 0;
  std::string console_url;
  std::string console_open_url;  // with the key: printed or opened by `open` only
  std::string console_workspace;
  std::string device;
  std::string workspace;
  std::string path;
  bool paired = false;
  int64_t agent_pid = 0;
  std::string agent_binary;
  std::string agent_workspace;
  std::string config_path;
};

// MARROWBAY_MANAGEMENT_PORT (trimmed) when it is 1..65535, else 18092.
int ManagementPort();

// Whether the desktop program answers GET /api/summary on 127.0.0.1:port
// with 200 and a summary object, within 400 ms to connect and 1.2 s (or
// `limit`, when shorter) for the request.
ConsoleProbe ProbeManagement(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(1200));

// One line (two when the console does not run) for the executor's start,
// `pair` and `doctor`.
void PrintManagementLine(std::ostream& out);

bool ManagementBinaryOnPath();
std::string ManagementStartHint(bool on_path);

// The first live owner (in file-name order) of the *.lock files of a lock
// folder; pid 0 when none.
LiveRunOwnerInfo LiveRunOwnerIn(const std::string& lock_dir);
LiveRunOwnerInfo LiveRunOwner();

// Gathers the state under a time limit (5 s in the commands).
ConsoleState ReadConsoleState(std::chrono::milliseconds limit = std::chrono::seconds(5));

bool ExecutorMismatch(const ConsoleState& s);
bool ConsoleMismatch(const ConsoleState& s);

// The status block (also printed before the usage when no command is given).
std::string ConsoleBlock(const ConsoleState& s, std::string_view prog);
// The one-line JSON document of `console --json`, with its newline.
std::string ConsoleJSONDoc(const ConsoleState& s);

// The command that opens a web address in the default browser.
std::vector<std::string> OpenURLCommand(platform::Os os, std::string_view url);

// How `open` reaches the terminal and the browser; the defaults look at
// standard output and start the browser detached.
struct OpenDeps {
  std::function<bool()> stdout_is_tty;
  std::function<base::Error(const std::vector<std::string>& argv)> launch;
};
OpenDeps DefaultOpenDeps();

// Opens the page (or says why not); never fails.
void OpenConsole(bool force, const ConsoleState& s, Io& io, const OpenDeps& deps);

base::Error RunConsole(const Words& args, Io& io);
base::Error RunConsoleWith(const Words& args, Io& io, const OpenDeps& deps);
base::Error RunOpen(const Words& args, Io& io);
base::Error RunOpenWith(const Words& args, Io& io, const OpenDeps& deps);

// Starts a program detached from this process (own session, standard
// streams on the null device) without waiting for it.
base::Error LaunchDetached(const std::vector<std::string>& argv);

}  // namespace front
