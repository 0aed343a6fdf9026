/*
 * Decides whether a Runtime is logged in by trying cheap evidence in a fixed order and stopping at
 * the first that settles it. ProbeAuth calls ProbeAuthState, which takes the bare verdict from
 * ProbeAuthEvidence and adds a caveat to an "ok" that the Runtime could have written itself. The
 * search goes from environment variables through files and settings folders to one status command,
 * then to the trace of a past login and a declared fallback. Runs of that command are shared
 * between calls through StatusRunMemo. A file that is missing or does not parse counts as no
 * evidence, and the search moves on.
 */
#include "runtimes/login_state.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "platform/paths.h"
#include "platform/registry_env.h"
#include "runtimes/child_env.h"
#include "vocab/runtime_state_dirs.h"
#include "runtimes/version_memo.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace fs = std::filesystem;
namespace text = vocab::text;

namespace {

// Time limit of one status command. A run that reports a timeout is not kept by StatusRun, so the
// next caller starts the command again.
constexpr auto kStatusLimit = std::chrono::seconds(8);

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// The status command's run, shared by the callers of a short while (one
// start of the agent asks for the same login state several times) as long
// as the program file stays the same. Only a run that ended by itself is
// kept; its exit code is part of the answer.
ProbeRun StatusRun(const platform::CancelToken& ctx, const ProbeWrap& wrap, const std::string& bin,
                   const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& childEnv) {
  const std::vector<std::string> env = RuntimeProcEnv(childEnv);
  // The key holds all that may change the answer: program, arguments and child environment. \1
  // opens each list and \0 goes before each word, so {"a", "b"} and {"ab"} give different keys.
  std::string key = bin;
  for (const auto* words : {&args, &env}) {
    key += '\1';
    for (const auto& w : *words) {
      key += '\0';
      key += w;
    }
  }
  return StatusRunMemo().Get(
      key, bin, [&] { return RunProbeCommand(ctx, wrap, bin, args, kStatusLimit, env); },
      [&](const ProbeRun& r) { return r.startError.empty() && !r.timedOut && !ctx.Cancelled(); });
}

// Empty when the home folder cannot be found either; callers must take that as "unknown" and not
// build a path from it.
std::string HomeOr(std::string_view home) {
  if (!home.empty()) return std::string(home);
  auto h = platform::HomeDir();
  return h.ok() ? *h : std::string();
}

// A directory, or a regular file with content.
bool PresentPath(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return false;
  if (fs::is_directory(st)) return true;
  if (!fs::is_regular_file(st)) return false;
  auto size = fs::file_size(path, ec);
  // An empty file is no evidence: a login that was never completed may leave one behind.
  return !ec && size > 0;
}

// Stops at the first top-level member named `key`.
class TopKeySax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TopKeySax(std::string_view key) : key_(key) {}
  bool found = false;

  bool null() override { return AfterScalar(); }
  bool boolean(bool) override { return AfterScalar(); }
  bool number_integer(number_integer_t) override { return AfterScalar(); }
  bool number_unsigned(number_unsigned_t) override { return AfterScalar(); }
  bool number_float(number_float_t, const string_t&) override { return AfterScalar(); }
  bool string(string_t&) override { return AfterScalar(); }
  bool binary(binary_t&) override { return AfterScalar(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0 && started_) return false;
    if (depth_ == 0) started_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return depth_ > 0;  // the top-level object ended: stop
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the first token must open an object
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Returning false ends the parse at the key itself, so its value is not even tokenized.
    if (depth_ == 1 && k == key_) {
      found = true;
      return false;
    }
    return true;
  }
  // Keeps `found` as it was: a file broken before the key is a miss, one broken after it was
  // already a hit.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A scalar at depth 0 means that the document is not an object, so parsing stops there.
  bool AfterScalar() { return depth_ > 0; }
  std::string key_;
  // Open objects and arrays; 1 means directly inside the top-level object. In {"a": {"k": 1}} the
  // inner "k" comes at depth 2 and does not match.
  int depth_ = 0;
  bool started_ = false;
};

std::string SourceNeedle(std::string_view probe, std::string_view needle) {
  return "实跑 `" + std::string(probe) + "`，输出里出现 " + QuoteNeedle(needle);
}

}  // namespace

std::string QuoteNeedle(std::string_view needle) {
  // Counts code points, not bytes: 48 pass whole, 49 are cut to 48 and get the ellipsis.
  if (base::RuneCount(needle) <= 48) return "「" + std::string(needle) + "」";
  return "「" + base::ClipRunes(needle, 48) + "…」";
}

EnvLookupResult PlatformEnvLookup(std::string_view name) {
  std::string n(name);
  // The process comes first, then the user's and then the machine's lasting values. A blank value
  // does not end the search, so it cannot hide a filled one further down.
  if (const char* v = std::getenv(n.c_str()); v != nullptr && !Blank(v)) return {v, "process"};
  auto user = platform::RegistryString(platform::RegistryRoot::kCurrentUser, platform::kUserEnvironmentKey, n);
  if (user.ok() && !Blank(*user)) return {*user, "user_env"};
  auto machine =
      platform::RegistryString(platform::RegistryRoot::kLocalMachine, platform::kMachineEnvironmentKey, n);
  if (machine.ok() && !Blank(*machine)) return {*machine, "machine_env"};
  return {};
}

bool IsZeroAuthProbe(const AuthProbe& p) {
  // Looks only at fields that can yield a verdict or a reason for one. Texts such as Login or
  // Hint, and the OK and Missing needles without a command, do not make a declaration non-empty.
  return p.Need.empty() && p.Env.empty() && p.Files.empty() && p.ConfigDirs.empty() && p.FilesMeanUnknown.empty() &&
         p.Cmd.empty() && p.Health.Cmd.empty() && Blank(p.Health.Unprobeable) && p.Fallback.empty();
}

bool JsonTopLevelKeyExists(const std::string& path, std::string_view key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  TopKeySax sax(key);
  try {
    // The result is ignored because the handler stops the parse on a hit and at the end of the
    // object alike; only `found` tells them apart.
    nlohmann::json::sax_parse(in, &sax, nlohmann::json::input_format_t::json, false);
  } catch (...) {
    return false;
  }
  return sax.found;
}

std::string ExpandHomeOne(std::string_view path, std::string_view home) {
  if (path.substr(0, 2) != "~/") return std::string(path);
  std::string h = HomeOr(home);
  // Without a home folder the "~/" stays in place, and the path then simply fails to match a file.
  if (h.empty()) return std::string(path);
  return (fs::path(h) / std::string(path.substr(2))).string();
}

bool IsCredentialHintKey(std::string_view lowerKey) {
  for (std::string_view w : {"provider", "model", "auth", "api_key", "apikey", "token", "credential", "account", "key"}) {
    // Matches anywhere in the name, so "selectedauthtype" hits through "auth". The caller must
    // lower the key first: "selectedAuthType" as written would miss.
    if (lowerKey.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::pair<bool, std::string> ScanConfigDirForCredential(std::string_view dir, std::string_view home) {
  std::string d = ExpandHomeOne(dir, home);
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Entries read before a listing error are still scanned; only an empty result gives up here.
  if (ec && entries.empty()) return {false, {}};
  // Directory order is unspecified, and the first hit is named in the sentence, so sorting keeps
  // the answer the same from run to run.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    std::string name = e.path().filename().string();
    std::string lower = base::ToLower(name);
    // The length test must come first: for a shorter name size() - 5 would wrap around and substr
    // would throw. The lowered name lets "d.JSON" through.
    if (lower.size() < 5 || lower.substr(lower.size() - 5) != ".json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) continue;
    // The ordered type keeps the keys in file order, so the key reported is the first in the file.
    // Broken JSON gives a discarded value instead of an exception.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    for (const auto& [k, v] : j.items()) {
      if (!IsCredentialHintKey(base::ToLower(k))) continue;
      // Only null and "" count as unset; false, 0 or an empty object still make a hit.
      if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
      return {true, "配置文件 " + name + " 里有键 " + k + "（只看键名是否存在，不读值）"};
    }
  }
  return {false, {}};
}

namespace {

// Said of a login state taken from what the Runtime itself may have
// written: its own folders stay writable for it inside the boundary, and
// its status command reads its settings.
constexpr std::string_view kRuntimeWritable =
    "——这份依据在 Runtime 自己写得动的地方（它在边界里也改得动），只说明它这么写着，不证明真登录了";

// `path` lies in a Runtime's own state folder (or is the global
// configuration file beside ~/.claude).
bool RuntimeMayWrite(const std::string& path, const std::string& home) {
  if (home.empty()) return false;
  const std::string h(text::TrimRightChars(home, "/"));
  if (path == h + "/.claude.json") return true;
  for (const auto& d : vocab::RuntimeStateDirs()) {
    const std::string root = h + "/" + std::string(d.folder);
    // The slash after the root keeps out a neighbour whose name merely begins with the folder's
    // name. The comparison is on text alone, so `path` must be expanded already.
    if (path == root || path.rfind(root + "/", 0) == 0) return true;
  }
  return false;
}

// The verdict with Source as the evidence alone.
AuthReport ProbeAuthEvidence(const platform::CancelToken& ctx, std::string_view bin, bool installed,
                             const AuthProbe& p, const ProbeEnv& env);

}  // namespace

AuthReport ProbeAuthState(const platform::CancelToken& ctx, std::string_view bin, bool installed, const AuthProbe& p,
                          const ProbeEnv& env) {
  AuthReport r = ProbeAuthEvidence(ctx, bin, installed, p, env);
  // Added in one place so that each "ok" return below only has to set the flag.
  if (r.State == "ok" && r.RuntimeWritable) r.Source += kRuntimeWritable;
  return r;
}

namespace {

AuthReport ProbeAuthEvidence(const platform::CancelToken& ctx, std::string_view bin, bool installed, const AuthProbe& p,
                             const ProbeEnv& env) {
  AuthReport r;
  // Comes before all evidence: a key in the environment does not make a missing program "ok".
  if (!installed) {
    r.State = "not_applicable";
    r.Source = "本机没有这个可执行文件，登录态无从谈起";
    return r;
  }
  if (p.Need.empty() && p.Env.empty() && p.Files.empty() && p.Cmd.empty() && p.Fallback.empty()) {
    r.State = "unknown";
    r.Source = "没有为这家声明任何不消耗额度的鉴权探测手段，状态问不出来（不猜）";
    return r;
  }
  const EnvLookupFn lookup = env.lookup ? env.lookup : EnvLookupFn(PlatformEnvLookup);
  for (const auto& name : p.Env) {
    auto found = lookup(name);
    if (!Blank(found.value)) {
      r.State = "ok";
      r.Source = "环境变量 " + name + " 非空（" + found.where + "，只看有没有，不读值）";
      return r;
    }
  }
  for (const auto& entry : p.Files) {
    std::string path = entry;
    std::string key;
    // The last colon splits the entry, so "~/x.json:k" gives the file "~/x.json" and the key "k".
    // A colon in first place does not split.
    auto colon = entry.rfind(':');
    if (colon != std::string::npos && colon > 0) {
      path = entry.substr(0, colon);
      key = entry.substr(colon + 1);
    }
    path = ExpandHomeOne(path, env.home);
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    if (colon != std::string::npos && colon > 0) {
      if (JsonTopLevelKeyExists(path, key)) {
        r.State = "ok";
        r.Source = "配置文件 " + path + " 里有顶层键 " + key + "（只看键是否存在，不读值）";
        r.RuntimeWritable = RuntimeMayWrite(path, HomeOr(env.home));
        return r;
      }
    } else if (PresentPath(path)) {
      r.State = "ok";
      r.Source = "凭据文件存在：" + path + "（只看存在，不读内容）";
      r.RuntimeWritable = RuntimeMayWrite(path, HomeOr(env.home));
      return r;
    }
  }
  for (const auto& dir : p.ConfigDirs) {
    auto [hit, sentence] = ScanConfigDirForCredential(dir, env.home);
    if (hit) {
      r.State = "ok";
      r.Source = sentence;
      r.RuntimeWritable = RuntimeMayWrite(ExpandHomeOne(dir, env.home), HomeOr(env.home));
      return r;
    }
  }
  // Held back and not returned at once, because the status command can still give a firmer answer;
  // it counts only when the command is not run or prints nothing.
  std::string pastLogin;
  for (const auto& f : p.FilesMeanUnknown) {
    std::string path = ExpandHomeOne(f, env.home);
    if (PresentPath(path)) {
      pastLogin = "凭据文件存在：" + path + "（说明登过；但这一版还接不接受这个账号，不花额度问不出来）";
      break;
    }
  }
  if (!p.Cmd.empty() && !bin.empty()) {
    // Set before the run and kept, so the report names the command even when a later step decides.
    r.Probe = ProbeText(bin, p.Cmd);
    auto run = StatusRun(ctx, env.wrap, std::string(bin), p.Cmd, env.childEnv);
    const std::string& out = run.output;
    // Missing is tried before OK, so output that holds needles of both lists counts as not logged
    // in. The search is case-sensitive, and empty needles are passed over because they would match
    // any output.
    for (const auto& needle : p.Missing) {
      if (needle.empty() || out.find(needle) == std::string::npos) continue;
      r.State = p.Need == "login" ? "login_required" : p.Need == "credentials" ? "credentials_required" : "unknown";
      r.Source = SourceNeedle(r.Probe, needle);
      return r;
    }
    for (const auto& needle : p.OK) {
      if (needle.empty() || out.find(needle) == std::string::npos) continue;
      r.State = "ok";
      r.Source = SourceNeedle(r.Probe, needle);
      // Holds wherever the program lies, since the command answers from settings that the Runtime
      // can change.
      r.RuntimeWritable = true;
      return r;
    }
    // Unrecognised output ends the search as "unknown"; only silence lets the past login and the
    // fallback speak.
    if (!Blank(out)) {
      r.State = "unknown";
      r.Source = "实跑 `" + r.Probe + "` 有输出，但既不像已登录也不像未登录，不猜";
      return r;
    }
  }
  if (!pastLogin.empty()) {
    r.State = "unknown";
    r.Source = pastLogin;
    return r;
  }
  if (!p.Fallback.empty()) {
    r.State = p.Fallback;
    r.Source = p.FallbackWhy;
    return r;
  }
  r.State = "unknown";
  r.Source = "声明了探测手段但一条都没命中，状态问不出来（不猜）";
  return r;
}

}  // namespace

AuthReport ProbeAuth(const platform::CancelToken& ctx, std::string_view bin, bool installed, const AuthProbe& p,
                     const ProbeEnv& env) {
  AuthReport r = ProbeAuthState(ctx, bin, installed, p, env);
  // "unknown" gets the login command too, since logging in may be what is needed.
  if (r.State != "ok" && r.State != "not_applicable") {
    r.Login = p.Login;
    r.LoginNote = p.LoginNote;
  }
  return r;
}

}  // namespace runtimes
