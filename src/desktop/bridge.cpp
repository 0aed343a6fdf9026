/*
 * Finds the command-line program and runs it with a time limit, collecting its output. Run looks
 * the program up anew on each call, takes the limit from LimitFor unless one is given, and leaves
 * the work to RunProgram. There a second thread drains the pipe while the calling thread waits for
 * the exit, and the two meet at the join before the output is used.
 */
#include "desktop/bridge.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

// Output past this is dropped: no command of the program prints that much.
constexpr std::size_t kOutputMax = 32u << 20;

// The error_code form reports a path that can't be checked as missing instead of throwing.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

bool Has(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// Cut to tenths, not rounded: 60000 ms gives "60", 1290 ms gives "1.2".
std::string Seconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100);
}

}  // namespace

std::string ProgramFileName(platform::Os os) {
  return os == platform::Os::kWindows ? "vantrel.exe" : "vantrel";
}

std::vector<std::string> InstallDirs(platform::Os os, const std::string& local_app_data,
                                     const std::string& program_files) {
  std::vector<std::string> dirs;
  if (os != platform::Os::kWindows) return dirs;
  for (const std::string* base : {&local_app_data, &program_files}) {
    if (!base->empty()) dirs.push_back(vocab::JoinForOS(os, {*base, "MarrowBay", "bin"}));
  }
  return dirs;
}

Bridge::Bridge(BridgeOptions options) : options_(std::move(options)) {}

std::string Bridge::Find() const {
  const platform::Os os = options_.os;
  const std::string name = ProgramFileName(os);
  if (!options_.own_dir.empty()) {
    std::string beside = vocab::JoinForOS(os, {options_.own_dir, name});
    if (Exists(beside)) return beside;
  }
  for (const auto& dir : options_.install_dirs) {
    std::string there = vocab::JoinForOS(os, {dir, name});
    if (Exists(there)) return there;
  }
  auto found = platform::LookPath(name, options_.path_list, os);
  if (found.ok()) return *found;
  return {};
}

// Flags are matched as whole arguments at any position: {"daemon", "install"} gets the slow limit,
// {"daemon", "status", "--json"} the quick one. An empty list is quick.
std::chrono::milliseconds Bridge::LimitFor(const std::vector<std::string>& args) const {
  const std::string first = args.empty() ? std::string() : args[0];
  if (first == "env" && Has(args, "bootstrap")) return options_.install_limit;
  if (first == "pair" || (first == "qr" && Has(args, "--all")) || (first == "runtimes" && Has(args, "--verify")) ||
      (first == "daemon" && (Has(args, "install") || Has(args, "uninstall")))) {
    return options_.slow_limit;
  }
  return options_.quick_limit;
}

CliRun Bridge::Run(const std::vector<std::string>& args) const { return Run(args, LimitFor(args)); }

CliRun Bridge::Run(const std::vector<std::string>& args, std::chrono::milliseconds limit) const {
  std::string program = Find();
  if (program.empty()) return {{}, Coded("cli_not_found")};
  return RunProgram(program, args, limit);
}

CliRun Bridge::RunProgram(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.in = platform::Stdio::Null();
  spec.out = platform::Stdio::Pipe();
  // Both streams share one pipe, so a single reader is enough and the texts stay in the order they
  // were written.
  spec.err = platform::Stdio::SameAsStdout();
  spec.hide_window = true;
  auto started = platform::StartProcess(spec);
  if (!started.ok()) return {{}, Plain(started.error().message())};
  std::unique_ptr<platform::Process> proc = std::move(*started);
  std::unique_ptr<platform::PipeEnd> pipe = proc->TakeStdout();

  std::string out;
  // Has to run during the wait: a child that fills the pipe would block on its write and not exit
  // before the limit.
  std::thread reader([&] {
    char buf[16384];
    for (;;) {
      auto n = pipe->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      // Past the cap the loop goes on reading and throws the bytes away, so the child isn't held
      // up by a full pipe.
      if (out.size() < kOutputMax) out.append(buf, std::min(*n, kOutputMax - out.size()));
    }
  });
  // Three outcomes: an exit status, no value when the limit passed, or an error of the wait
  // itself. The last two both stop the process tree.
  auto waited = proc->WaitFor(limit);
  Failure failure;
  if (waited.ok() && waited->has_value()) {
    if (!(*waited)->ok()) failure = Plain((*waited)->ToString());
  } else {
    proc->KillTree(std::chrono::milliseconds(500));
    proc->Wait();
    std::vector<std::string_view> words(args.begin(), args.end());
    // For `agents --json` under the quick limit the args are "agents --json" and "60".
    failure = waited.ok() ? Coded("cli_timeout", {vocab::text::Join(words, " "), Seconds(limit)})
                          : Plain(waited.error().message());
  }
  // The reader appends to `out` without a lock, so it must have ended before `out` is read below.
  reader.join();
  return {std::string(TrimSpace(out)), failure};
}

std::string FirstLine(std::string_view output, const Failure& failure) {
  for (auto line : vocab::text::Split(output, '\n')) {
    auto t = TrimSpace(line);
    if (!t.empty()) return std::string(t);
  }
  if (failure) return failure.Message();
  return "(no output)";
}

}  // namespace desktop
