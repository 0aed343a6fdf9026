// The parts of process handling that are the same on every system.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/process.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace platform {

namespace {
// Takes a view with its length, so a NUL inside the string is seen and does not end the search.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
}  // namespace

// Looks at `env`, not spec.env, so the caller must pass the environment the child will really get.
// A NUL is refused because the system takes C strings: "a\0b" would reach the program as "a".
base::Error CheckStartSpec(const ProcessSpec& spec, const std::vector<std::string>& env) {
  if (spec.program.empty()) return base::Error::New("exec: no program given", "invalid");
  bool bad = HasNul(spec.program) || HasNul(spec.dir);
  for (const auto& a : spec.args) bad = bad || HasNul(a);
  for (const auto& e : env) bad = bad || HasNul(e);
  if (bad) return base::Error::New("exec: argument, environment or folder holds a NUL byte", "invalid");
  if (spec.in.kind == Stdio::Kind::kStdout || spec.out.kind == Stdio::Kind::kStdout) {
    return base::Error::New("exec: only standard error can follow standard output", "invalid");
  }
  return {};
}
namespace {

// An entry without "=" is a name as a whole, so EnvValue can pass a bare name through here and get
// the same case folding.
std::string EnvKey(std::string_view entry, Os os) {
  // A leading "=" belongs to the name (Windows per-drive folders "=C:=C:\x").
  std::size_t eq = entry.find('=', 1);
  std::string name(entry.substr(0, eq == std::string_view::npos ? entry.size() : eq));
  if (os == Os::kWindows) {
    // The cast to unsigned char matters: toupper is undefined for the negative values a plain char
    // can have.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return name;
}

// A path that is missing or cannot be examined counts as not executable, since the error code is
// dropped. Under Windows rules a regular file is enough, also on a POSIX host.
bool IsExecutableFile(const std::filesystem::path& p, Os os) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  if (os == Os::kWindows) return true;
#if defined(_WIN32)
  return true;
#else
  return ::access(p.c_str(), X_OK) == 0;
#endif
}

bool HasSeparator(std::string_view name, Os os) {
  if (name.find('/') != std::string_view::npos) return true;
  // The colon makes a drive-relative name such as "C:tool" a path, which keeps it out of the
  // folder search.
  return os == Os::kWindows && (name.find('\\') != std::string_view::npos ||
                                name.find(':') != std::string_view::npos);
}

}  // namespace

std::string ExitStatus::ToString() const {
  // Tested before the code, which is only -1 for a child ended by a signal.
  if (signal != 0) {
    switch (signal) {
      case 9: return "signal: killed";
      case 15: return "signal: terminated";
      case 2: return "signal: interrupt";
      case 6: return "signal: aborted";
      case 11: return "signal: segmentation fault";
      default: return "signal: " + std::to_string(signal);
    }
  }
  return "exit status " + std::to_string(code);
}

base::Result<std::string> ReadAll(PipeEnd& in) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    // A failed read discards what was collected so far.
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The first pass notes the last index of each name, the second emits that entry where the name
// first appears. For A=1, B=2, A=3 the first pass sets last[A] to 2; the second puts A=3 first,
// then B=2, and skips the third entry because A is already placed.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env, Os os) {
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (env[i].find('=', 1) == std::string::npos) continue;
    last[EnvKey(env[i], os)] = i;
  }
  std::unordered_map<std::string, std::size_t> placed;  // key -> index in out
  std::vector<std::string> out;
  out.reserve(env.size());
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (env[i].find('=', 1) == std::string::npos) {
      out.push_back(env[i]);
      continue;
    }
    std::string key = EnvKey(env[i], os);
    if (placed.count(key)) continue;
    placed[key] = out.size();
    out.push_back(env[last[key]]);
  }
  return out;
}

std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name,
                                    Os os) {
  std::string key = EnvKey(name, os);
  // Searching from the back makes the first match the last entry, the same winner as in DedupEnv.
  // "A=" gives an empty value, not none.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::size_t eq = it->find('=', 1);
    if (eq == std::string::npos) continue;
    if (EnvKey(*it, os) == key) return it->substr(eq + 1);
  }
  return std::nullopt;
}

namespace {

void AppendWindowsArg(std::string& out, std::string_view arg) {
  // An empty argument has to take the quoted path, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    out.append(arg);
    return;
  }
  out += '"';
  // Backslashes are held back, because how many to write depends on what follows them: they are
  // special only before a double quote.
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Before a quote each backslash is doubled and one more escapes the quote: one backslash and a
    // quote become three backslashes and a quote. Before other characters the count stays as it
    // was.
    if (c == '"') out.append(slashes * 2 + 1, '\\');
    else out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out;
  AppendWindowsArg(out, program);
  for (const auto& a : args) {
    out += ' ';
    AppendWindowsArg(out, a);
  }
  return out;
}

bool IsBatchEntry(std::string_view path) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!path.empty() && blank(path.front())) path.remove_prefix(1);
  while (!path.empty() && blank(path.back())) path.remove_suffix(1);
  // Also guards the substr below, whose start would wrap around for a shorter path.
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".cmd" || tail == ".bat";
}

base::Result<std::string> LookPath(std::string_view name, std::string_view path_list, Os os,
                                   std::string_view pathext) {
  if (name.empty()) return base::Error::New("exec: empty program name", "not_found");
  std::vector<std::string> suffixes = ExecutableSuffixes(os, pathext);
  auto try_candidate = [&](const std::string& base) -> std::optional<std::string> {
    if (os == Os::kWindows) {
      // A name that already carries one of the suffixes is tried as it stands.
      std::string lower = base;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      for (const auto& s : suffixes) {
        // Only the copy of the name is lowered, so the suffixes have to be in lower case to match.
        // The strict size test keeps a name that is nothing but a suffix from counting as carrying
        // one.
        if (lower.size() > s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0 &&
            IsExecutableFile(base, os)) {
          return base;
        }
      }
    }
    for (const auto& s : suffixes) {
      if (IsExecutableFile(base + s, os)) return base + s;
    }
    return std::nullopt;
  };
  // A name with a separator is never looked for in path_list, even when the check fails.
  if (HasSeparator(name, os)) {
    if (auto found = try_candidate(std::string(name))) return *found;
    return base::Error::New("exec: \"" + std::string(name) + "\": no such executable file",
                            "not_found");
  }
  const char sep = PathListSeparator(os);
  std::size_t start = 0;
  // "<=" lets an empty last element count: "/bin:" has size 5, the second round starts at 5 and
  // finds an empty folder. An empty list gives one such round as well.
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(sep, start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string dir(path_list.substr(start, end - start));
    start = end + 1;
    if (dir.empty()) {
      if (os == Os::kWindows) continue;
      dir.push_back('.');  // (not `dir = "."`: GCC 12 -O2 misreports it under -Wrestrict)
    }
    // Join in the folder's own style: Windows takes "/" as well, and a folder
    // written with "/" stays usable when Windows rules run elsewhere.
    char join = PathSeparator(os);
    if (os == Os::kWindows && dir.find('/') != std::string::npos && dir.find('\\') == std::string::npos) {
      join = '/';
    }
    // A folder already ending in the separator gets no second one.
    if (dir.back() != join) dir += join;
    if (auto found = try_candidate(dir + std::string(name))) return *found;
  }
  return base::Error::New("exec: \"" + std::string(name) + "\": executable file not found in $PATH",
                          "not_found");
}

namespace {

// Without a limit this thread reads standard output itself; with one it needs a second reader
// thread, since it has to wait for the child meanwhile.
base::Result<Output> CaptureWithin(ProcessSpec spec, std::optional<std::chrono::milliseconds> limit) {
  spec.out = Stdio::Pipe();
  spec.err = Stdio::Pipe();
  auto started = StartProcess(spec);
  if (!started.ok()) return started.error();
  auto& proc = *started;
  auto out_pipe = proc->TakeStdout();
  auto err_pipe = proc->TakeStderr();
  Output result;
  base::Error out_read, err_read;
  auto read_into = [](PipeEnd& pipe, std::string& text, base::Error& failed) {
    auto r = ReadAll(pipe);
    if (r.ok()) text = std::move(*r);
    else failed = r.error();
  };
  // Both pipes must be drained at the same time: a child blocked on a full error pipe would never
  // end its output. std::ref is needed because std::thread copies its arguments.
  std::thread err_reader(read_into, std::ref(*err_pipe), std::ref(result.err), std::ref(err_read));
  bool late = false;
  if (limit) {
    // The output is read beside the wait: the pipes end once the tree is
    // stopped.
    std::thread out_reader(read_into, std::ref(*out_pipe), std::ref(result.out), std::ref(out_read));
    auto ended = proc->WaitFor(*limit);
    // A good result without a value means the child is still running. If WaitFor itself fails,
    // nothing is stopped here and Wait below reports the outcome.
    if (ended.ok() && !*ended) {
      late = true;
      proc->KillTree(std::chrono::milliseconds(500));
    }
    out_reader.join();
  } else {
    read_into(*out_pipe, result.out, out_read);
  }
  // The join must come before result.err and err_read are used, as the thread writes both.
  err_reader.join();
  auto status = proc->Wait();
  // Checked first, so a stopped child is reported as a timeout and not by its signal or a broken
  // read.
  if (late) {
    return base::Error::New("exec: " + spec.program + " did not end within " + std::to_string(limit->count()) +
                                " ms and was stopped",
                            "timeout");
  }
  if (!status.ok()) return status.error();
  if (out_read) return out_read;
  if (err_read) return err_read;
  result.status = *status;
  return result;
}

}  // namespace

base::Result<Output> RunAndCapture(ProcessSpec spec) { return CaptureWithin(std::move(spec), std::nullopt); }

base::Result<Output> RunAndCapture(ProcessSpec spec, std::chrono::milliseconds limit) {
  return CaptureWithin(std::move(spec), limit);
}

// For "ab\n\ncd" the calls give "ab", an empty line, "cd" and then "eof", so an empty line is a
// value and not the end. A read error drops the part of the line already taken.
base::Result<std::string> ReadLine(PipeEnd& in) {
  std::string line;
  char c = 0;
  for (;;) {
    auto n = in.Read(&c, 1);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      if (line.empty()) return base::Error::New("read: end of input", "eof");
      return line;
    }
    if (c == '\n') break;
    line += c;
  }
  // Reached only after a "\n"; a "\r" just before the end of input stays in the last line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace platform
