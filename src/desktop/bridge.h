// The bridge to the command-line program: the console does almost
// everything by running `vantrel` with a fixed argument vector (never
// through a shell: every value from a request stays one argument) under a
// time limit, and hands its answers on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/failure.h"
#include "platform/os.h"

namespace desktop {

// Where to look for the program, and how long each kind of call may take.
struct BridgeOptions {
  platform::Os os = platform::HostOs();
  std::string own_dir;                    // folder of the desktop's executable; "" when unknown
  std::vector<std::string> install_dirs;  // InstallDirs(...)
  std::string path_list;                  // the search path (PATH)
  // Reads and quick changes; pairing, health tests and the resident
  // executor's install; tool installs.
  std::chrono::milliseconds quick_limit = std::chrono::seconds(60);
  std::chrono::milliseconds slow_limit = std::chrono::minutes(5);
  std::chrono::milliseconds install_limit = std::chrono::minutes(30);
};

// The file name of the program on `os`: "vantrel.exe" on Windows, else "vantrel".
std::string ProgramFileName(platform::Os os);

// The install folders, in order, each only when its variable is set:
// Windows: %LOCALAPPDATA%\MarrowBay\bin, %ProgramFiles%\MarrowBay\bin.
// Elsewhere the program is installed on the search path: none.
std::vector<std::string> InstallDirs(platform::Os os, const std::string& local_app_data,
                                     const std::string& program_files);

// One run: the program's standard output and error as written, trimmed, and
// the failure (none on exit code 0).
struct CliRun {
  std::string out;
  Failure failure;
};

class Bridge {
 public:
  explicit Bridge(BridgeOptions options);

  // The program beside the desktop, else in an install folder, else on the
  // search path; "" when there is none.
  std::string Find() const;

  // Runs the program with `args` (no standard input, the desktop's
  // environment and folder) within the time limit of its command. Failures:
  // "cli_not_found" (no program), "cli_timeout" (the command words and the
  // limit in seconds; the program's tree is stopped), the start error, or the
  // exit status as text.
  CliRun Run(const std::vector<std::string>& args) const;
  CliRun Run(const std::vector<std::string>& args, std::chrono::milliseconds limit) const;
  // Runs a given program the same way (the executor control's own copy).
  static CliRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit);

  // The limit of a command: slow for pair, qr --all, runtimes --verify and
  // daemon install/uninstall; install for env bootstrap; else quick.
  std::chrono::milliseconds LimitFor(const std::vector<std::string>& args) const;

  const BridgeOptions& options() const { return options_; }

 private:
  BridgeOptions options_;
};

// The first line of the output that is not blank (trimmed); else the
// failure's text; else "(no output)".
std::string FirstLine(std::string_view output, const Failure& failure);

}  // namespace desktop
