/*
 * Resolves the settings of one command by layering config.json, the environment and the flags into
 * a single Config, each layer overwriting what the one before it set. LoadConfig then runs the
 * adopt hook, fills defaults, insists on a workspace and token, and runs the check hook last; that
 * order matters because later steps rely on values the earlier ones settle. The path functions
 * decide per call which of two root directories holds an identity item, so nothing is cached here.
 * The device id comes from the same store and falls back to a name derived from the host.
 */
#include "front/config.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/quote.h"
#include "base/text.h"
#include "front/config_lock.h"
#include "front/identity.h"
#include "platform/paths.h"
#include "vocab/config_roots.h"

namespace front {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlanks = " \t\r\n\v\f";

// An unset variable and an empty one both give an empty string, so callers cannot use an empty
// variable to clear a setting.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool Exists(const std::string& p) {
  // The link itself is examined, not its target, so a dangling symbolic link still counts as
  // present. An error counts as absent.
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

bool IsDir(const std::string& p) {
  // Unlike Exists, this follows symbolic links, so a link to a directory qualifies.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string Join(const std::string& dir, std::string_view name) {
  // An unknown root must stay empty; joining onto it would give a relative path inside the current
  // directory.
  if (dir.empty()) return {};
  return (fs::path(dir) / std::string(name)).string();
}

base::Error TypeError(std::string_view key, const base::Json& v, std::string_view want) {
  return base::JsonShapeError(key, want, v);
}

// A missing or null key is no error and leaves `*out` as it was, which keeps the default of the
// field.
base::Error TakeText(const base::Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(key, *it, "文本");
  *out = it->get<std::string>();
  return {};
}

// Integers are accepted as JSON integers or as floats with an integral value
// that fits (some writers print large integers as 3e+10).
base::Error TakeInt64(const base::Json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // Values above INT64_MAX are refused before the conversion, which would otherwise turn
    // 9223372036854775808 into a negative number.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return TypeError(key, *it, "整数（纳秒）");
    }
    *out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.2e18 && d < 9.2e18) {
      *out = static_cast<int64_t>(d);
      return {};
    }
  }
  return TypeError(key, *it, "整数");
}

// Reads config.json into the stored fields of `c`.
base::Error DecodeConfig(const std::string& text, Config* c) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const base::Json& obj = *parsed;
  // A file holding just `null` is treated like an empty object: every field keeps its default.
  if (obj.is_null()) return {};
  if (!obj.is_object()) return base::JsonShapeError("", "对象", obj);
  if (auto e = TakeText(obj, "api", &c->api)) return e;
  if (auto e = TakeText(obj, "workspace", &c->ws)) return e;
  if (auto e = TakeText(obj, "token", &c->token)) return e;
  if (auto e = TakeText(obj, "device", &c->device)) return e;
  if (auto e = TakeText(obj, "path", &c->path)) return e;
  if (auto e = TakeText(obj, "runtime", &c->runtime)) return e;
  if (auto e = TakeText(obj, "runtime_kind", &c->runtime_kind)) return e;
  // `n` starts from the current value so that a missing key writes the same value back.
  int64_t n = c->watch_every.count();
  if (auto e = TakeInt64(obj, "watch_every", &n)) return e;
  c->watch_every = base::Duration(n);
  n = c->watch_stall.count();
  if (auto e = TakeInt64(obj, "watch_stall", &n)) return e;
  c->watch_stall = base::Duration(n);
  n = c->max_parallel;
  if (auto e = TakeInt64(obj, "max_parallel", &n)) return e;
  // The lookup is sound because `n` began as an int: it can be out of range only when the key was
  // present and supplied it.
  if (n > INT_MAX || n < INT_MIN) return TypeError("max_parallel", obj["max_parallel"], "整数");
  c->max_parallel = static_cast<int>(n);
  return {};
}

// Accepts a whole decimal number from 1 to INT_MAX and leaves `*out` alone otherwise: "+5" gives
// 5, while "0", "-2" and "5x" are refused.
bool ParsePositiveInt(const std::string& s, int* out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  // std::from_chars does not accept a leading plus sign, so it is skipped by hand.
  if (*b == '+') ++b;
  int v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || v <= 0) return false;
  *out = v;
  return true;
}

std::string RuntimeKindUsage(const ConfigRules& rules) {
  // Without a kinds callback the listing names generic alone; with kinds "a" and "b" it reads "a /
  // b / generic".
  std::vector<std::string> kinds = rules.runtime_kinds ? rules.runtime_kinds() : std::vector<std::string>();
  std::string s = "适配器：";
  for (const auto& k : kinds) s += k + " / ";
  return s + "generic（留空按可执行文件名识别）";
}

// The flag set shared by every command word. Text flags and max-parallel
// default to the value reached so far; the token flag defaults to empty so
// that the listing never shows the stored token (an absent flag keeps it).
struct FlagBinding {
  // Held apart from Config so that LoadConfig copies it over only when the flag was given.
  std::string token;
};

// Call this after the file and environment layers, because the current values of `c` become the
// flag defaults. The set receives pointers into `c` and `b`, so both must still exist when it
// parses.
void RegisterFlags(base::FlagSet& fs, Config& c, FlagBinding& b, const ConfigRules& rules) {
  fs.String("api", &c.api, c.api, "网关地址");
  fs.String("ws", &c.ws, c.ws, "工作区 uuid");
  fs.String("token", &b.token, "", "工作区访问令牌");
  fs.String("device", &c.device, c.device, "本设备 id");
  fs.String("path", &c.path, c.path, "本机工作目录");
  fs.String("runtime", &c.runtime, c.runtime, "Runtime 命令");
  fs.Int("max-parallel", &c.max_parallel, c.max_parallel,
         "同时最多跑几条命令（1 = 严格串行）。同一家 Runtime 永不并发；同工作区里不同 agent 请改不同文件");
  fs.String("runtime-kind", &c.runtime_kind, c.runtime_kind, RuntimeKindUsage(rules));
  fs.Bool("no-resume", &c.no_resume, false, "从新会话开始（这是复位：新会话会被记下，之后接的是它）");
  fs.String("from", &c.from, "", "源设备 id（pull 用，留空自动挑最近上报的一台）");
  fs.Bool("once", &c.once, false, "只处理一轮就退出");
  fs.Bool("full", &c.full, false, "push 时强制全量清单，不用 git 差异");
  fs.Bool("json", &c.json, false, "输出机器可读的完整 JSON，而不是给人看的那一屏");
  fs.Bool("allow-unenforced-readonly", &c.allow_unenforced_readonly, false,
          "Runtime 保证不了只读时也照跑（执行后用目录指纹核验）");
  fs.Dur("interval", &c.interval, std::chrono::seconds(3), "轮询间隔");
  // Stored watchdog settings act as the defaults of their flags.
  fs.Dur("watch-every", &c.watch_every, c.watch_every, "执行体侧 watchdog 多久看一次（留空取默认 30s）");
  fs.Dur("watch-stall", &c.watch_stall, c.watch_stall, "多久没真进展且没在算就判僵住（留空取默认 20m）");
  fs.Int("context-limit", &c.context_limit, 0,
         "context 用量上限（token 数）。0 = 关闭 Context Exhaustion Detection；>0 时 OpenCode 系 Runtime 用量到 92% 就主动交还 + 续跑");
  fs.Float("context-rotate-pct", &c.context_rotate_pct, 0.92,
           "触发主动交还的用量比例（默认 0.92，对应 SESSION_ROTATION_REQUIRED）");
  fs.Dur("timeout", &c.timeout, base::Duration(0), "单条命令执行上限（0 = 不设上限，跑到任务完成为止）");
}

std::string WorkingDir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

IdentityRoots CurrentIdentityRoots() {
  IdentityRoots r;
  r.config_root = vocab::MarrowBayConfigRoot();
  // With no configuration root the protected root stays empty too, and the path functions then
  // return an empty path.
  if (!r.config_root.empty()) r.protected_root = vocab::MarrowBayProtectedRoot();
  return r;
}

std::string IdentityItemPath(std::string_view item) {
  // The names bind by the order in which IdentityRoots declares its fields, so reordering those
  // would swap the two roots.
  auto [root, prot] = CurrentIdentityRoots();
  if (!prot.empty() && IsDir(prot)) {
    std::string in_prot = Join(prot, item);
    if (Exists(in_prot)) return in_prot;
    // Not moved yet (a refused or failed move): read it where it still is.
    std::string in_root = Join(root, item);
    if (!in_root.empty() && Exists(in_root)) return in_root;
    // When neither place has the item, a new one belongs in the protected root.
    return in_prot;
  }
  return Join(root, item);
}

std::string IdentityDir() {
  auto [root, prot] = CurrentIdentityRoots();
  if (!prot.empty() && IsDir(prot)) {
    bool pending = false;
    for (auto item : {kConfigFileName, kWorkspacesDirName}) {
      // An item is pending when it exists in the configuration root alone. If config.json has
      // moved but workspaces has not, the whole directory answer stays the configuration root,
      // although IdentityItemPath already finds config.json in the protected one.
      if (!root.empty() && Exists(Join(root, item)) && !Exists(Join(prot, item))) pending = true;
    }
    if (!pending) return prot;
  }
  return root;
}

std::string ConfigPath() { return IdentityItemPath(kConfigFileName); }
std::string WorkspacesDir() { return IdentityItemPath(kWorkspacesDirName); }

// For the words a --ws b --once c, the flags are --ws b --once and the positional words are a c.
// Separating them first lets flags stand after positional words.
std::pair<Words, Words> SplitArgs(const Words& words) {
  Words flags, positional;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty() || w[0] != '-') {
      positional.push_back(w);
      continue;
    }
    flags.push_back(w);
    std::string name = w.substr(w.find_first_not_of('-') == std::string::npos ? w.size() : w.find_first_not_of('-'));
    bool is_switch = name == "once" || name == "no-resume" || name == "full" || name == "allow-unenforced-readonly";
    // A following word that begins with a dash is not taken as a value, so such a value has to be
    // written as --name=-value. An empty word is taken, which lets a flag be set to empty text.
    if (name.find('=') == std::string::npos && !is_switch && i + 1 < words.size() &&
        (words[i + 1].empty() || words[i + 1][0] != '-')) {
      flags.push_back(words[++i]);
    }
  }
  return {flags, positional};
}

std::string ConfigFlagUsage(std::string_view word, const ConfigRules& rules) {
  // A fresh Config makes the listing show built-in defaults rather than this device's stored
  // settings.
  Config c;
  FlagBinding b;
  base::FlagSet fs{std::string(word)};
  RegisterFlags(fs, c, b, rules);
  return fs.Usage();
}

base::Result<Config> LoadConfig(std::string_view word, const Words& words, Io& io, const ConfigRules& rules,
                                const TakenEnv& taken) {
  // This hides front::Env for the rest of the function, so variables removed from the process
  // environment are still found, and found first.
  auto Env = [&taken](const char* name) {
    if (auto it = taken.find(std::string_view(name)); it != taken.end()) return it->second;
    return front::Env(name);
  };
  Config c;
  std::string path = ConfigPath();
  if (!path.empty()) {
    auto data = platform::ReadStateFile(path);
    if (data.ok()) {
      // A file that can be read but not decoded stops the command; carrying on would silently run
      // with other settings than the stored ones.
      if (auto err = DecodeConfig(*data, &c)) return err.Wrap("解析 " + path);
    } else if (data.error().Is("not_regular") || data.error().Is("too_large")) {
      return data.error();  // there, but not a configuration we may read
    }
  }

  // Environment.
  auto env_into = [&Env](const char* name, std::string* field) {
    std::string v = Env(name);
    if (!v.empty()) *field = v;
  };
  env_into("MARROWBAY_API", &c.api);
  env_into("MARROWBAY_WS", &c.ws);
  env_into("MARROWBAY_TOKEN", &c.token);
  env_into("MARROWBAY_DEVICE", &c.device);
  env_into("MARROWBAY_PATH", &c.path);
  env_into("MARROWBAY_RUNTIME", &c.runtime);
  env_into("MARROWBAY_RUNTIME_KIND", &c.runtime_kind);
  int mp = 0;
  // A value that is not a positive integer is ignored and the stored number stays.
  if (ParsePositiveInt(std::string(base::Trim(Env("MARROWBAY_MAX_PARALLEL"))), &mp)) c.max_parallel = mp;
  // Set before the flags are registered, so that 4 also appears as the default in the flag
  // listing.
  if (c.max_parallel <= 0) c.max_parallel = 4;

  // Flags.
  base::FlagSet fs{std::string(word)};
  fs.SetOutput([&io](std::string_view s) { io.err << s; });
  FlagBinding b;
  RegisterFlags(fs, c, b, rules);
  auto [flag_words, positional] = SplitArgs(words);
  if (auto err = fs.Parse(flag_words)) return err;
  // Without this test, an absent flag would wipe the token that came from the file or environment.
  if (fs.Changed("token")) c.token = b.token;
  c.args = positional;
  for (const auto& w : fs.Args()) c.args.push_back(w);

  // Recorded after parsing, which Changed depends on, and before adoption can alter the values.
  // Values that came from config.json do not count as explicit.
  ExplicitParts ex;
  ex.api = !base::Trim(Env("MARROWBAY_API")).empty() || fs.Changed("api");
  ex.ws = !base::Trim(Env("MARROWBAY_WS")).empty() || fs.Changed("ws");
  ex.token = !base::Trim(Env("MARROWBAY_TOKEN")).empty() || fs.Changed("token");
  ex.path = !base::Trim(Env("MARROWBAY_PATH")).empty() || fs.Changed("path");

  // Runs ahead of the defaults and the required checks, since it may supply the token or gateway
  // they look at.
  if (rules.adopt) {
    if (auto err = rules.adopt(c, ex, io)) return err;
  }

  if (c.api.empty()) c.api = "http://localhost:18091";
  while (!c.api.empty() && c.api.back() == '/') c.api.pop_back();
  if (c.device.empty()) {
    // The derived id is also stored, so a later change of host name does not change the device id
    // once it is in config.json.
    c.device = DeviceIDFromHostname();
    PersistDeviceIdentityIfMissing(c.device);
  }
  if (c.path.empty()) c.path = WorkingDir();

  if (c.ws.empty()) return base::Error::New("缺少工作区 uuid（--ws / MARROWBAY_WS）");
  if (c.token.empty()) {
    return base::Error::New(
        "缺少访问令牌（--token / MARROWBAY_TOKEN）。它只在 POST /api/workspaces 的响应里出现一次，丢了只能重建工作区");
  }
  // Comes last so that the hook judges the final values, after adoption and slash removal.
  if (rules.check) {
    if (auto err = rules.check(c, ex)) return err;
  }
  return c;
}

std::string DeviceIDForHost(std::string_view host) {
  std::string h(base::Trim(host));
  // For example, " box " gives "cli-box".
  return "cli-" + (h.empty() ? std::string("unknown-host") : h);
}

std::string DeviceIDFromHostname() {
  auto host = platform::HostName();
  // A failed host lookup is treated as a blank name and gives "cli-unknown-host".
  return DeviceIDForHost(host.ok() ? *host : std::string());
}

std::string CanonicalDeviceID() {
  std::string env(base::Trim(Env("MARROWBAY_DEVICE")));
  if (!env.empty()) return env;
  // The stored device counts only when the file reads as texts throughout:
  // pairing, share links and listings read it that way, and must all agree.
  auto obj = ReadIdentityFile(ConfigPath());
  // The text test comes first because reading a non-text device as a string below would throw.
  if (obj.ok() && AllTexts(*obj)) {
    auto it = obj->find("device");
    // The stored id is trimmed only for the blank test and returned as written, whereas the
    // environment value above is returned trimmed.
    if (it != obj->end() && !base::Trim(it->get<std::string>()).empty()) return it->get<std::string>();
  }
  return DeviceIDFromHostname();
}

void PersistDeviceIdentityIfMissing(std::string_view id) {
  std::string path = ConfigPath();
  // A blank id is never stored, as it would count as missing on the next read.
  if (path.empty() || base::Trim(id).empty()) return;
  (void)UpdateIdentityFile(path, /*create=*/false, [&](base::Json& obj) {
    auto it = obj.find("device");
    // The test is made on the object handed to the callback, so a usable device found there is
    // kept. A missing, blank or non-text device is replaced. The outcome of the update is dropped,
    // so a failed write does not stop the command.
    if (it != obj.end() && it->is_string() && !base::Trim(it->get<std::string>()).empty()) return false;
    obj["device"] = std::string(id);
    return true;
  });
}

}  // namespace front
