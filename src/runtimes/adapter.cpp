/*
 * Holds what runtime adapters share: the texts of their enums, the default route for progress
 * items, a fallback adapter, and helpers for arguments, start errors, versions and home paths.
 * Progress is read through ProgressInto, which by default wraps Progress, so list and single-item
 * callers see the same items. An adapter's owned flags and keys feed ScrubOwned, which takes them
 * out of the user's arguments. Start errors go through ClassifyExecError first, because the two
 * predicates test the kinds it assigns.
 */
#include "runtimes/adapter.h"

#include <cerrno>
#include <mutex>

#include "platform/paths.h"
#include "runtimes/capabilities.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

std::string_view CapLevelText(CapLevel l) {
  switch (l) {
    case CapLevel::kYes: return "yes";
    case CapLevel::kNo: return "no";
    case CapLevel::kUnknown: return "unknown";
    case CapLevel::kUnenforceable: return "unenforceable";
    case CapLevel::kAuthRequired: return "auth-required";
  }
  // Reached only by a value outside the enum, for instance one made by a cast.
  return "unknown";
}

std::optional<CapLevel> CapLevelFromText(std::string_view s) {
  // Searching through CapLevelText keeps the spellings in one place, but a new level must be added
  // to this list too, or its text reads as none. The comparison is exact, so "Yes" is not found.
  for (CapLevel l : {CapLevel::kYes, CapLevel::kNo, CapLevel::kUnknown, CapLevel::kUnenforceable,
                     CapLevel::kAuthRequired}) {
    if (CapLevelText(l) == s) return l;
  }
  return std::nullopt;
}

std::string_view UsageInputSemanticsText(UsageInputSemantics s) {
  switch (s) {
    case UsageInputSemantics::kNoUsage: return "no-usage";
    case UsageInputSemantics::kUnknown: return "unknown";
    case UsageInputSemantics::kExcludesCache: return "excludes-cache";
    case UsageInputSemantics::kIncludesCache: return "includes-cache";
    // Leaves the switch so that kUnstated and values outside the enum share one answer.
    case UsageInputSemantics::kUnstated: break;
  }
  return "unstated";
}

// ---------------------------------------------------------------- progress

void RuntimeAdapter::ProgressInto(std::string_view line, ProgressList& out) {
  ProgressItem p = Progress(line);
  if (!p.action.empty()) out.Add(std::move(p));
}

std::vector<ProgressItem> ProgressAllOf(RuntimeAdapter& a, std::string_view line) {
  ProgressList items;
  // Goes through the virtual ProgressInto rather than Progress, so an adapter that yields several
  // items for a line has them all collected.
  a.ProgressInto(line, items);
  return items.Release();
}

ProgressItem FirstProgressOf(RuntimeAdapter& a, std::string_view line) {
  ProgressList items;
  a.ProgressInto(line, items);
  if (items.empty()) return {};
  // The list is local, so its first item can be moved out; without std::move the element would be
  // copied.
  return std::move(items[0]);
}

// ---------------------------------------------------------------- generic

namespace {

// The fallback for a program whose conventions are not known. It promises nothing it cannot show:
// no resume, streaming, usage or enforceable permissions, and both progress methods yield no
// items.
class GenericAdapter final : public RuntimeAdapter {
 public:
  explicit GenericAdapter(std::string name) : name_(std::move(name)) {}

  CapabilitySet Capabilities() const override { return GenericCapabilities(); }

  PreparedCommand Command(const platform::CancelToken& ctx, const RunSpec& spec) const override {
    PreparedCommand c;
    c.program = spec.Bin;
    c.args = spec.Extra;
    c.args.push_back("-p");
    // A prompt starting with a dash could be taken for a flag. By the usual convention "--" ends
    // the options, so "-x" is passed as -p -- -x.
    if (!spec.Text.empty() && spec.Text[0] == '-') c.args.push_back("--");
    c.args.push_back(spec.Text);
    c.dir = spec.Dir;
    c.cancel = ctx;
    return c;
  }
  long long ContextUsedTokens() const override { return 0; }
  bool CostObservable() const override { return false; }
  std::string ExplainFailure(std::string_view) const override { return {}; }
  std::vector<std::string> LogHints() const override { return {}; }
  std::string Name() const override { return name_; }
  OwnedArgs Owned() const override {
    OwnedArgs o;
    // True means -p takes the next argument as its value, so ScrubOwned removes a user's "-p"
    // together with the text after it.
    o.flags["-p"] = true;
    return o;
  }
  // The whole trimmed output is the answer; the session id stays empty, in line with
  // SupportsResume.
  ParsedAnswer Parse(std::string_view out) const override { return {std::string(text::TrimSpace(out)), {}}; }
  std::string ParseVersion(std::string_view out) const override { return ParseVersionLine(out); }
  ProgressItem Progress(std::string_view) override { return {}; }
  void ProgressInto(std::string_view, ProgressList&) override {}
  bool SupportsResume() const override { return false; }
  bool SupportsStream() const override { return false; }
  SystemPromptChannel SystemPromptChannelOf() const override {
    return {{}, {}, {}, "认不出是哪一家，不许猜它认什么参数"};
  }
  UsageInputSemantics UsageInputSemanticsOf() const override { return UsageInputSemantics::kNoUsage; }
  std::vector<std::string> VersionArgs() const override { return {}; }
  bool WebObservable() const override { return false; }
  PermArgs WriteModeArgs(bool) const override { return {{}, false}; }

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<RuntimeAdapter> NewGenericAdapter(std::string name) {
  return std::make_unique<GenericAdapter>(std::move(name));
}

// ---------------------------------------------------------------- helpers

std::string AdapterLabel(const RuntimeAdapter& a) {
  std::vector<std::string> parts;
  if (a.SupportsResume()) parts.push_back("支持会话接续");
  // Asks for the arguments with writing denied, since the label tells whether read-only can be
  // enforced. This part is always present, so a generic adapter reads "generic（只读无法强制）".
  parts.push_back(a.WriteModeArgs(false).enforceable ? "只读可强制" : "只读无法强制");
  return a.Name() + "（" + text::Join(parts, "、") + "）";
}

PermArgs ExecArgsFor(const RuntimeAdapter& a, bool execGranted) {
  if (const auto* e = As<ExecModeCapable>(a)) return e->ExecModeArgs(execGranted);
  return {{}, false};
}

namespace {

bool KeyOwned(std::string_view override_text, const std::vector<std::string>& keys,
              const std::vector<std::string>& prefixes) {
  // The key ends at the first "=", so "a.b=c=d" has the key "a.b". Without "=" find gives npos and
  // the whole text is the key.
  std::string_view key = override_text.substr(0, override_text.find('='));
  for (const auto& k : keys) {
    if (key == k) return true;
  }
  for (const auto& p : prefixes) {
    // A key shorter than the prefix yields just itself from substr and so cannot match.
    if (key.substr(0, p.size()) == p) return true;
  }
  return false;
}

}  // namespace

ScrubResult ScrubOwned(const std::vector<std::string>& args, const std::map<std::string, bool>& flags,
                       const std::vector<std::string>& configKeys,
                       const std::vector<std::string>& configKeyPrefixes) {
  ScrubResult r;
  // With no owned keys, -c and --config get no special reading and are judged by the flags map
  // like other flags.
  const bool config_owned = !configKeys.empty() || !configKeyPrefixes.empty();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < args.size();
    if (arg.empty() || arg[0] != '-' || arg == "-" || arg == "--") {
      r.kept.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    // Without "=" eq is npos, and substr then takes the whole argument as the name.
    const std::string_view name = std::string_view(arg).substr(0, eq);
    if (config_owned) {
      // -ckey=v and -c=key=v
      if (arg.size() > 2 && arg.compare(0, 2, "-c") == 0 && name != "-c") {
        std::string_view ov = std::string_view(arg).substr(arg[2] == '=' ? 3 : 2);
        if (KeyOwned(ov, configKeys, configKeyPrefixes)) {
          r.removed.push_back(arg);
        } else {
          r.kept.push_back(arg);
        }
        continue;
      }
      if (name == "-c" || name == "--config") {
        std::string_view ov;
        bool uses_next = false;
        if (eq != std::string::npos) {
          ov = std::string_view(arg).substr(eq + 1);
        } else if (has_next) {
          ov = args[i + 1];
          uses_next = true;
        }
        if (KeyOwned(ov, configKeys, configKeyPrefixes)) {
          r.removed.push_back(arg);
          if (uses_next) {
            // Flag and value go together; a value left behind would become a stray positional
            // argument.
            r.removed.push_back(args[i + 1]);
            ++i;
          }
        } else {
          // Only the flag is kept here. Its separate value is judged by the next round, which
          // keeps it too when it has no leading dash.
          r.kept.push_back(arg);
        }
        continue;
      }
    }
    auto it = flags.find(std::string(name));
    if (it == flags.end()) {
      r.kept.push_back(arg);
      continue;
    }
    r.removed.push_back(arg);
    // The next argument is the value only when the flag takes one and none is attached. With -p
    // owned, "-p x y" keeps "y", while "-p=x y" removes just the first argument.
    if (it->second && eq == std::string::npos && has_next) {
      r.removed.push_back(args[i + 1]);
      ++i;
    }
  }
  return r;
}

base::Error ClassifyExecError(const base::Error& err) {
  if (err.ok()) return err;
  // Either the kind or the system error number is enough. The new error replaces the original text
  // with a fixed sentence.
  if (err.Is("not_found") || err.sys_errno() == ENOENT) {
    return base::Error::New("本机找不到可执行的 Runtime", "runtime_not_found");
  }
  if (err.Is("permission") || err.sys_errno() == EACCES || err.sys_errno() == EPERM) {
    return base::Error::New("外层沙箱挡住了 Runtime 的可执行文件", "runtime_blocked");
  }
  return err;
}

// Tests the kind only, so a raw ENOENT is not recognised until ClassifyExecError has converted it.
bool IsRuntimeNotFound(const base::Error& err) { return err.Is("runtime_not_found"); }
bool IsRuntimeBlocked(const base::Error& err) { return err.Is("runtime_blocked"); }

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The version token starting at line[i] (a digit), or empty.
std::string TokenAt(std::string_view line, std::size_t i) {
  std::size_t j = i;
  bool dot = false;
  while (j < line.size()) {
    if (IsDigit(line[j])) {
      ++j;
    } else if (line[j] == '.' && j + 1 < line.size() && IsDigit(line[j + 1])) {
      dot = true;
      ++j;
    } else {
      break;
    }
  }
  // A number without a dot, such as a count or a year, is not a version.
  if (!dot) return {};
  if (j < line.size() && line[j] == '-') {  // the run after the hyphen may be empty ("1.2.3-")
    ++j;
    while (j < line.size() && (IsAlnum(line[j]) || line[j] == '.')) ++j;
  }
  return std::string(line.substr(i, j - i));
}

}  // namespace

std::string ParseVersionLine(std::string_view all) {
  for (std::string_view raw : text::Split(all, '\n')) {
    std::string_view line = text::TrimSpace(raw);
    if (line.empty()) continue;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (!IsDigit(line[i])) continue;
      if (i > 0) {
        char p = line[i - 1];
        if (p == 'v' || p == 'V') {
          // A "v" may stand before the number only if it does not end a longer word. The token
          // starts at the digit, so "v0.55.1" gives "0.55.1".
          if (i > 1 && IsAlnum(line[i - 2])) continue;
        } else if (IsAlnum(p)) {
          continue;
        }
      }
      std::string tok = TokenAt(line, i);
      // An empty token lets the scan go on: "Build 7 v2.1.3" passes over 7 and gives "2.1.3".
      if (!tok.empty()) return tok;
    }
  }
  return {};
}

std::vector<std::string> ExpandHomeIn(const std::vector<std::string>& paths, const std::string& home,
                                      platform::Os os) {
  if (text::TrimSpace(home).empty()) return paths;
  const char sep = platform::PathSeparator(os);
  // Trailing separators are stripped so that the join below adds just one; a home that is a single
  // character stays as it is.
  std::string h = home;
  while (h.size() > 1 && (h.back() == '/' || h.back() == sep)) h.pop_back();
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    // Only a leading "~/" is expanded; a bare "~" or "~name/x" is passed through unchanged.
    if (p.compare(0, 2, "~/") != 0) {
      out.push_back(p);
      continue;
    }
    std::string rest = p.substr(2);
    for (char& c : rest) {
      if (c == '/') c = sep;
    }
    out.push_back(h + sep + rest);
  }
  return out;
}

std::vector<std::string> ExpandHome(const std::vector<std::string>& paths) {
  auto home = platform::HomeDir();
  if (!home.ok()) return paths;
  return ExpandHomeIn(paths, *home, platform::HostOs());
}

}  // namespace runtimes
