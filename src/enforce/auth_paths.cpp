/*
 * Answers where a Runtime kind keeps its login, and which login file of another kind it reads. The
 * kind is folded and the home trimmed, the rows of that kind are picked from a fixed table, and
 * each is joined to the home and resolved through links. The forms without a home argument use the
 * current user's. An unknown kind or a blank home gives an empty list and no error.
 */
#include "enforce/auth_paths.h"

#include <cerrno>
#include <filesystem>
#include <optional>

#include "enforce/resolve_scope.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "selection/kinds.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace enforce {
namespace {

namespace fs = std::filesystem;

// `dir` and `atomic` are stated by the table and not looked up on disk, so a row is complete even
// when its path does not exist yet.
struct Row {
  std::string_view kind;
  std::string_view rel;  // "/"-separated, under the home folder
  bool dir;
  bool atomic;
  std::string_view why;
};

// The rel ".claude.json" stands for the resolved ".claude" folder followed
// by ".json": the global configuration file beside the folder.
constexpr std::string_view kBesideClaude = ".claude.json";

// The order of the rows is part of the result: callers get the rows of one kind in the order
// written here.
const std::vector<Row>& OwnRows() {
  static const std::vector<Row> rows = {
      {"claude", ".claude/.credentials.json", false, true,
       "OAuth 令牌本体（Linux/Windows 落文件；macOS 走 Keychain）—— 刷新时原子重写"},
      {"claude", ".claude/.claude.json", false, true, "全局配置的**新**位置（CLAUDE_CONFIG_DIR 搬家之后）—— 一趟里重写 8 次"},
      {"claude", kBesideClaude, false, false, "全局配置的**老**位置（家目录根下）—— 搬家后只读，见 runtime_auth_home"},
      {"codex", ".codex/auth.json", false, true, "codex 自己的登录态 —— 刷新时原子重写"},
      {"gemini", ".gemini", true, true, "gemini 的登录态目录（oauth_creds.json / google_accounts.json）"},
      {"qwen", ".qwen", true, true, "qwen 的登录态目录（oauth_creds.json）"},
      {"agy", ".gemini", true, true, "agy 复用 gemini 的登录态"},
      {"agy", ".antigravity", true, true, "agy 自己的登录态"},
      {"agy", ".agy", true, true, "agy 自己的登录态（另一个名字）"},
      {"kimi", ".kimi", true, true, "kimi 的登录态（老名字）"},
      {"kimi", ".kimi-code", true, true, "kimi 真正在用的那个目录（credentials/ 在里面）"},
      {"mimo", ".mimocode", true, true, "mimo 的老位置（npm 包目录；老版本可能仍写这儿）"},
      {"mimo", ".config/mimocode", true, true, "mimo 的 XDG 配置位置（mimocode.jsonc）"},
      {"mimo", ".local/share/mimocode", true, true, "mimo 真正的登录态目录（auth.json 在里面）"},
      {"mimo", ".local/state/mimocode", true, true, "mimo 的运行状态（locks/ —— 原子写的锁在这儿）"},
      {"codebuddy", ".codebuddy", true, true, "codebuddy 的登录态目录"},
      {"opencode", ".opencode", true, true, "opencode 的老位置（本机不存在；老版本可能仍写这儿）"},
      {"opencode", ".config/opencode", true, true, "opencode 的 XDG 配置位置"},
      {"opencode", ".local/share/opencode", true, true, "opencode 真正的登录态目录（auth.json 在里面）"},
      {"pi", ".pi", true, true, "pi 的登录态目录"},
      {"ohmypi", ".omp", true, true, "ohmypi 的登录态目录"},
  };
  return rows;
}

// The home folder trimmed of blanks and trailing "/"; empty when blank.
std::string CleanHome(std::string_view home) {
  // A trailing separator goes, so "/home/a/" becomes "/home/a". A home of "/" alone ends up empty
  // and counts as no home.
  std::string_view h = vocab::text::TrimSpace(home);
  while (!h.empty() && h.back() == '/') h.remove_suffix(1);
  return std::string(h);
}

// The folder is resolved before ".json" is added. With /home/a/.claude linked to /data/c the
// result is /data/c.json, which resolving /home/a/.claude.json would not find.
std::string Under(platform::Os os, const std::string& home, std::string_view rel) {
  if (rel == kBesideClaude) return RealPath(vocab::JoinForOS(os, {home, ".claude"})) + ".json";
  return RealPath(vocab::JoinForOS(os, {home, std::string(rel)}));
}

// A home that cannot be found becomes "", which the spec functions answer with an empty list.
std::string HostHome() {
  auto h = platform::HomeDir();
  return h.ok() ? *h : "";
}

}  // namespace

std::string RealPath(const std::string& path) {
  if (path.empty()) return "";
  if (std::optional<std::string> r = ResolveScope::Resolve(path)) return *r;
  // The system's own answer first, without taking the path apart into a
  // path object: a plan asks this for every credential root, most of which
  // do not exist. A path too long for it is worked out piece by piece.
  base::Result<std::string> real = platform::RealPath(path);
  if (real.ok()) return *std::move(real);
  // A missing path ends here and keeps the caller's spelling; only an overlong one goes on to the
  // slower way.
  if (real.error().sys_errno() != ENAMETOOLONG) return path;
  // Given an error_code, canonical reports a failed lookup instead of throwing it, so the path as
  // written can still be returned.
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  return ec ? path : p.string();
}

std::vector<RuntimeAuthPath> RuntimeOwnAuthPathSpecs(std::string_view kind, std::string_view home, platform::Os os) {
  const std::string h = CleanHome(home);
  if (h.empty()) return {};
  const std::string k = selection::FoldKind(kind);
  std::vector<RuntimeAuthPath> out;
  for (const auto& r : OwnRows()) {
    if (r.kind != k) continue;
    // RuntimeAuthPath takes AtomicWrite before IsDir, the reverse of Row. Both are bool, so
    // swapping them would still compile.
    out.push_back({Under(os, h, r.rel), r.atomic, r.dir, std::string(r.why)});
  }
  return out;
}

std::vector<std::string> RuntimeOwnAuthPaths(std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& p : RuntimeOwnAuthPathSpecs(kind, HostHome())) out.push_back(p.Path);
  return out;
}

std::vector<RuntimeForeignAuthRead> RuntimeForeignAuthReadSpecs(std::string_view kind, std::string_view home,
                                                                platform::Os os) {
  const std::string h = CleanHome(home);
  if (h.empty() || selection::FoldKind(kind) != "mimo") return {};
  // Built the same way as the claude row for this file, so both follow a moved folder to the same
  // place.
  return {{Under(os, h, kBesideClaude), false, "claude",
           "mimo 出自 claude-code / opencode 一系，启动时从这个文件导入 Claude Code 的用户级 MCP 声明；读不到它就直接致命退出"}};
}

std::vector<RuntimeForeignAuthRead> RuntimeForeignAuthReads(std::string_view kind) {
  return RuntimeForeignAuthReadSpecs(kind, HostHome());
}

std::set<std::string> ForeignAuthReadPaths(const std::vector<RuntimeForeignAuthRead>& reads) {
  std::set<std::string> out;
  for (const auto& r : reads) {
    // Blanks go first, since a blank after the last separator would shield it: " /x/y/ " becomes
    // "/x/y". A bare "/" ends up empty and is dropped.
    std::string p(vocab::text::TrimRightChars(vocab::text::TrimSpace(r.Path), "/\\"));
    if (!p.empty()) out.insert(p);
  }
  return out;
}

}  // namespace enforce
