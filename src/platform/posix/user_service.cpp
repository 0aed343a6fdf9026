/*
 * Installs, queries and controls a per-user systemd service. UnitText turns a spec into a unit
 * file, checking and escaping each value, and ReadUnitTarget takes the program and working
 * directory back out of such a file. SystemdUser ties these to the unit directory and to
 * systemctl: it writes or removes the file, then has systemd reload and act on it, and Query
 * combines the file's content with what systemctl reports. The service name gives both the file
 * name and the unit name, so the two stay in step.
 */
#include "platform/user_service.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/atomic_file.h"
#include "base/quote.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace platform {

namespace systemd {

namespace {

// "%" starts a specifier everywhere in a unit file.
std::string EscapePercent(std::string_view s) {
  // Doubling gives a literal percent sign: "50%" is written as "50%%".
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One word of ExecStart=: quoted, with "$" kept from variable expansion.
std::string ExecWord(std::string_view s) {
  // The word a$b"50% comes out as "a$$b\"50%%", outer quotes included. Percent signs are doubled
  // last, over the finished word, which is harmless because the steps before add none.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return EscapePercent(out);
}

// Reverses EscapePercent: "50%%" gives "50%". A single percent sign, as in "%h", is kept as it
// stands and not expanded.
std::string UnescapePercent(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

// The first word of an ExecStart= value, quotes and escapes undone.
std::string FirstExecWord(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  // Prefixes that change how the command runs ("-", "@", "+", "!", ":").
  while (i < v.size() && std::string_view("-@+!:").find(v[i]) != std::string_view::npos) ++i;
  std::string word;
  // A quoted word runs to the first unescaped quote, so spaces inside a path survive; an unquoted
  // one ends at a blank.
  if (i < v.size() && v[i] == '"') {
    for (++i; i < v.size() && v[i] != '"'; ++i) {
      // Skips the escaping character and lets the line below append the one it protects: \" gives
      // a quote and $$ gives one dollar sign.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      else if (v[i] == '$' && i + 1 < v.size() && v[i + 1] == '$') ++i;
      word += v[i];
    }
    return UnescapePercent(word);
  }
  for (; i < v.size() && v[i] != ' ' && v[i] != '\t'; ++i) word += v[i];
  return UnescapePercent(word);
}

// One assignment of Environment=: quoted, with its escapes; no "$"
// expansion happens there.
std::string EnvironmentWord(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return EscapePercent(out);
}

bool HasControl(std::string_view s) {
  // The bytes must be unsigned: as signed char, the bytes of UTF-8 text outside ASCII would be
  // negative and pass for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

base::Error Unfit(std::string_view what, std::string_view value, std::string_view why) {
  return base::Error::New(std::string(what) + " 写不进 systemd 单元：" + base::Quote(value) + std::string(why) +
                              "。换一个名字里没有这些字符的目录再装",
                          "invalid");
}

// A value written as it is after "Key=": it must stay on its line and
// keep its ends.
base::Error CheckUnquoted(std::string_view what, std::string_view value) {
  if (HasControl(value)) return Unfit(what, value, " 里有换行或控制字符（单元里会多出一行）");
  if (value.ends_with('\\')) return Unfit(what, value, " 以反斜杠结尾（单元会把下一行接到它后面）");
  // The reader would trim the value, so the unit would then name a different path from the one
  // asked for.
  if (base::Trim(value) != value) return Unfit(what, value, " 首尾有空白（单元读的时候会把它去掉）");
  return {};
}

// A value written inside double quotes: only a line break can break it.
base::Error CheckQuoted(std::string_view what, std::string_view value) {
  if (HasControl(value)) return Unfit(what, value, " 里有换行或控制字符（单元里会多出一行）");
  return {};
}


}  // namespace

// Fails on the first value that cannot be represented and returns no partial text. Directory, log
// path and description are written bare and so meet the stricter check; program, arguments and
// environment go inside quotes.
base::Result<std::string> UnitText(const UserServiceSpec& spec) {
  if (auto err = CheckUnquoted("项目目录", spec.working_dir)) return err;
  if (auto err = CheckUnquoted("日志路径", spec.log_path)) return err;
  if (auto err = CheckUnquoted("说明", spec.description)) return err;
  if (auto err = CheckQuoted("程序路径", spec.program)) return err;
  std::string exec = ExecWord(spec.program);
  for (const auto& a : spec.args) {
    if (auto err = CheckQuoted("参数", a)) return err;
    exec += ' ';
    exec += ExecWord(a);
  }
  std::string env;
  for (const auto& [key, value] : spec.environment) {
    if (auto err = CheckQuoted("环境变量", key + "=" + value)) return err;
    // The quotes surround the whole KEY=value pair, so a value with spaces stays one assignment.
    env += "Environment=" + EnvironmentWord(key + "=" + value) + "\n";
  }
  std::string log = EscapePercent(spec.log_path);
  std::string out;
  out += "[Unit]\n";
  out += "Description=" + EscapePercent(spec.description) + "\n";
  // Zero switches off systemd's limit on frequent starts, so a program that keeps failing is
  // restarted without end, together with Restart=always and RestartSec=5 below.
  out += "StartLimitIntervalSec=0\n\n";
  out += "[Service]\n";
  out += "Type=simple\n";
  out += "WorkingDirectory=" + EscapePercent(spec.working_dir) + "\n";
  out += env;
  out += "ExecStart=" + exec + "\n";
  out += "Restart=always\n";
  out += "RestartSec=5\n";
  // Both streams append to one log, so its earlier content survives a restart.
  out += "StandardOutput=append:" + log + "\n";
  out += "StandardError=append:" + log + "\n\n";
  out += "[Install]\n";
  out += "WantedBy=default.target\n";
  return out;
}

// Section headers are not tracked: a key counts wherever it appears. The first non-empty value
// wins, and a missing key leaves its field empty.
UnitTarget ReadUnitTarget(std::string_view text) {
  UnitTarget t;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = base::Trim(text.substr(0, nl));
    // Removes the line with its newline; a last line without one consumes the rest, so the loop
    // ends.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Splits at the first "=" only, so a value may contain more of them. A commented line such as
    // "#ExecStart=x" has the key "#ExecStart" and matches nothing.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::Trim(line.substr(0, eq));
    std::string_view value = base::Trim(line.substr(eq + 1));
    if (key == "ExecStart" && t.program.empty()) t.program = FirstExecWord(value);
    if (key == "WorkingDirectory" && t.working_dir.empty()) {
      // A leading "-" tells systemd to tolerate a missing directory and is not part of the path.
      if (value.starts_with('-')) value.remove_prefix(1);
      t.working_dir = UnescapePercent(value);
    }
  }
  return t;
}

}  // namespace systemd

namespace {

// Applies to each systemctl call separately, so an install made of several calls may take several
// times as long.
constexpr auto kCallLimit = std::chrono::seconds(30);

class SystemdUser final : public UserServiceManager {
 public:
  SystemdUser(std::string unit_dir, std::string systemctl)
      : unit_dir_(std::move(unit_dir)), systemctl_(std::move(systemctl)) {}

  std::string Mechanism() const override { return "systemd_user"; }

  std::string DefinitionPath(const std::string& name) const override {
    return unit_dir_ + "/" + name + ".service";
  }

  base::Error Available() override {
    // A harmless request that succeeds only if systemctl can be run and the user's service manager
    // answers.
    auto out = Call({"show-environment"});
    if (!out.ok()) return out.error();
    return {};
  }

  // Never fails as a whole: each source fills in what it can. With systemctl unreachable, the
  // state still carries what the unit file says.
  UserServiceState Query(const std::string& name) override {
    UserServiceState s;
    auto text = platform::ReadFile(DefinitionPath(name));
    // A definition this user may not read is there all the same: installed,
    // in a state that cannot be told, not "not installed".
    s.defined = text.ok() || (text.error().sys_errno() != ENOENT && text.error().sys_errno() != ENOTDIR);
    if (text.ok()) {
      auto t = systemd::ReadUnitTarget(*text);
      s.program = t.program;
      s.working_dir = t.working_dir;
    }
    auto out = Call({"show", Unit(name), "--no-pager",
                     "--property=LoadState,ActiveState,SubState,MainPID,ExecMainStatus,ExecMainCode"});
    if (!out.ok()) return s;
    ReadShow(*out, s);
    return s;
  }

  // The spec is checked and systemd asked to answer before anything on disk changes, so either
  // failure leaves an existing installation untouched.
  base::Error Install(const UserServiceSpec& spec) override {
    auto text = systemd::UnitText(spec);
    if (!text.ok()) return text.error();
    if (auto err = Available()) return err;
    if (auto err = platform::MkdirAll(unit_dir_, 0700)) return err;
    const std::string path = DefinitionPath(spec.name);
    auto old = platform::ReadFile(path);
    if (!old.ok()) return InstallNew(spec.name, path, *text);
    return Replace(spec.name, path, *old, *text);
  }

  base::Error Remove(const std::string& name) override {
    // Disabling comes first, while the unit file is still there to tell systemctl which links to
    // remove. Its error is held back until the end, so the file is deleted even when this step
    // fails.
    auto off = Call({"disable", "--now", Unit(name)});
    const std::string path = DefinitionPath(name);
    // A file already gone counts as removed, which lets Remove be repeated.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      return base::Error::FromErrno(errno, "删不掉 " + path);
    }
    (void)Call({"daemon-reload"});
    (void)Call({"reset-failed", Unit(name)});
    return off.ok() ? base::Error() : off.error();
  }

  base::Error Start(const std::string& name) override {
    auto r = Call({"start", Unit(name)});
    return r.ok() ? base::Error() : r.error();
  }

  base::Error Stop(const std::string& name) override {
    auto r = Call({"stop", Unit(name)});
    return r.ok() ? base::Error() : r.error();
  }

 private:
  static std::string Unit(const std::string& name) { return name + ".service"; }

  // A first install: enabled and started, or taken away again.
  base::Error InstallNew(const std::string& name, const std::string& path, const std::string& text) {
    if (auto err = platform::WriteFileAtomic(path, text, 0644)) return err;
    base::Error err = CallError({"daemon-reload"});
    if (!err) err = CallError({"enable", "--now", Unit(name)});
    // Undoes the steps in reverse: stop and disable while systemd still knows the unit, delete the
    // file, then reload so that it is forgotten. The results are ignored so that the caller gets
    // the first error.
    if (err) {
      (void)Call({"disable", "--now", Unit(name)});
      std::remove(path.c_str());
      (void)Call({"daemon-reload"});
    }
    return err;
  }

  // A re-install over a working unit: the new definition replaces the old
  // one in one rename and its program is started again; when any step
  // fails the old definition is put back and run as it ran before.
  base::Error Replace(const std::string& name, const std::string& path, const std::string& old_text,
                      const std::string& text) {
    // Has to be asked before the new file is written and restarted. An unknown state compares
    // unequal to true and counts as not running.
    const bool was_running = Query(name).running == true;
    if (auto err = platform::WriteFileAtomic(path, text, 0644)) return err;
    base::Error err = CallError({"daemon-reload"});
    if (!err) err = CallError({"enable", Unit(name)});
    // An enable with --now would leave an already running service on its old program; restart
    // replaces the process.
    if (!err) err = CallError({"restart", Unit(name)});
    if (!err) return {};
    // Here a set error means the old file could not be written back; the message then carries both
    // failures.
    if (auto back = platform::WriteFileAtomic(path, old_text, 0644)) {
      return err.Wrap("新单元没装上，旧单元也没能放回去（" + back.message() + "）");
    }
    (void)Call({"daemon-reload"});
    if (was_running) (void)Call({"start", Unit(name)});
    return err.Wrap("新单元没装上，原来那一份已放回");
  }

  base::Error CallError(std::vector<std::string> words) {
    auto r = Call(std::move(words));
    return r.ok() ? base::Error() : r.error();
  }

  // systemctl --user WORDS: its standard output, or an error carrying what
  // it said.
  base::Result<std::string> Call(std::vector<std::string> words) {
    // words must not be empty, since words[0] names the command in the error text. The words go as
    // separate arguments, not as one command line.
    ProcessSpec spec;
    spec.program = systemctl_;
    spec.args = {"--user"};
    spec.args.insert(spec.args.end(), words.begin(), words.end());
    auto r = RunAndCapture(spec, kCallLimit);
    if (!r.ok()) return r.error();
    if (!r->status.ok()) {
      // Standard error explains a failure best; standard output is used only when that is empty.
      std::string said(base::Trim(r->err.empty() ? r->out : r->err));
      return base::Error::New("systemctl --user " + words[0] + "：" + r->status.ToString() +
                              (said.empty() ? "" : "\n" + said));
    }
    return std::move(r->out);
  }

  // Parses Key=value lines in whatever order they come, so conclusions that need several keys wait
  // until after the loop.
  static void ReadShow(const std::string& out, UserServiceState& s) {
    std::string load, active, sub, code;
    std::string_view v = out;
    while (!v.empty()) {
      std::size_t nl = v.find('\n');
      std::string_view line = v.substr(0, nl);
      v.remove_prefix(nl == std::string_view::npos ? v.size() : nl + 1);
      std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(line.substr(0, eq));
      std::string value(line.substr(eq + 1));
      if (!value.empty()) s.detail.push_back(std::string(line));
      if (key == "LoadState") load = value;
      else if (key == "ActiveState") active = value;
      else if (key == "SubState") sub = value;
      else if (key == "MainPID") s.pid = std::strtoll(value.c_str(), nullptr, 10);
      else if (key == "ExecMainCode") code = value;
      else if (key == "ExecMainStatus" && !value.empty()) s.last_exit_code = std::atoi(value.c_str());
    }
    s.loaded = load == "loaded";
    // running has three outcomes: true, false, or unset when the answer is unclear. "activating"
    // is false in "auto-restart", where the service waits for its next start, and unset in other
    // substates; an unlisted or missing ActiveState leaves it unchanged.
    if (active == "active" || active == "reloading") s.running = true;
    else if (active == "inactive" || active == "failed" || active == "deactivating") s.running = false;
    else if (active == "activating") s.running = sub != "auto-restart" ? std::optional<bool>() : false;
    // A non-zero pid is kept only together with running == true, so callers do not take a stale
    // one for a live process.
    if (s.running != true) s.pid = 0;
    // ExecMainCode 0: the unit never ran a main process.
    if (code == "0" || code.empty()) s.last_exit_code.reset();
  }

  std::string unit_dir_, systemctl_;
};

}  // namespace

// An XDG_CONFIG_HOME that is not an absolute path is ignored: "/x" gives "/x/systemd/user", while
// "x" falls back to the home directory. Without a known home the result is empty, which callers
// must check for.
std::string DefaultUserUnitDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    return std::string(x) + "/systemd/user";
  }
  auto home = HomeDir();
  if (!home.ok() || home->empty()) return {};
  return *home + "/.config/systemd/user";
}

std::unique_ptr<UserServiceManager> NewUserServiceManager(std::string unit_dir, std::string systemctl) {
  return std::make_unique<SystemdUser>(std::move(unit_dir), std::move(systemctl));
}

}  // namespace platform
