/*
 * Holds one fixed row per Runtime kind and derives lookups, lists, a command line and a planned
 * action from it. The rows sit in a map that is built on first use and then only read, so the
 * public functions hand out copies and share no changing state. An empty package name marks a kind
 * with no install route, and the command and action functions turn that into an empty result.
 * Whether a row may be installed unasked is a separate flag, so a row can have a working command
 * and still be left out of the automatic list.
 */
#include "provision/runtime_installs.h"

#include <map>

#include "vocab/text_util.h"

namespace provision {
namespace {

// Fills what the npm rows have in common: the version is asked for with "--version" and read as
// three dotted numbers, so a line holding "0.153.4" yields that text through the capture group.
RuntimeInstall Npm(std::string kind, std::string pkg, std::vector<std::string> bins, bool autoInstall,
                   std::string why) {
  return {std::move(kind), std::move(pkg), std::move(bins), "--version", R"((\d+\.\d+\.\d+))", autoInstall,
          std::move(why)};
}
// Leaves the package, program names and version fields empty and AutoInstall false. The empty
// package is what the functions below test, so Why is the place where the reason for it is kept.
RuntimeInstall NoPackage(std::string kind, std::string why) {
  RuntimeInstall r;
  r.Kind = std::move(kind);
  r.Why = std::move(why);
  return r;
}

std::string ProtocolWhy(const std::string& proto) {
  return "这一条不对应某一个确定的可执行文件（" + proto +
         " 是协议不是二进制），「怎么装」这个问题对它不成立 —— 与探测那一格报「无从谈起」同一条理由。";
}

// The map is made once, at the first call, and initialisation of a local static is thread-safe.
// Its key order is what makes the lists below come out sorted by kind.
const std::map<std::string, RuntimeInstall>& Table() {
  static const std::map<std::string, RuntimeInstall> t = [] {
    std::map<std::string, RuntimeInstall> m;
    // The pair's key is copied from r.Kind before the row is moved into the value. A second row
    // with the same kind would be dropped without an error, because emplace keeps the first.
    auto add = [&](RuntimeInstall r) { m.emplace(r.Kind, std::move(r)); };
    add(Npm("claude", "@anthropic-ai/claude-code", {"claude"}, true,
            "2026-09-06 `npm view @anthropic-ai/claude-code version` → 2.1.263；`npm view … bin` → { claude: "
            "'bin/claude.exe' }，装完 PATH 上出现的正是 probe 找的 `claude`。另有本机 `npm ls -g --depth=0` "
            "列出同一个包（PATH 上的 claude 在 ~/.npm-global/bin/claude）。"));
    add(Npm("codex", "@openai/codex", {"codex"}, true,
            "2026-09-06 `npm view @openai/codex version` → 0.153.4；`bin` → { codex: 'bin/codex.js' }。本机 "
            "`npm ls -g --depth=0` 也列着它（~/.npm-global/bin/codex）。"));
    add(Npm("qwen", "@qwen-code/qwen-code", {"qwen"}, true,
            "2026-09-06 `npm view @qwen-code/qwen-code version` → 0.23.0；`bin` → { qwen: 'cli-entry.js' "
            "}。本机另有一份是它自己的安装脚本放进 ~/.local/lib 的（不在 npm-global 下）—— 包名靠 manifest 与 "
            "npm view 两条独立证据对上，不靠目录位置证。"));
    // Two program names are listed because the package puts both on the search path.
    add(Npm("codebuddy", "@tencent-ai/codebuddy-code", {"codebuddy", "cbc"}, true,
            "2026-09-06 `npm view @tencent-ai/codebuddy-code version` → 2.146.0；`bin` → { 'codebuddy-code', "
            "codebuddy, cbc, 'cbc-prewarm' } —— 注册表里 BinExact 是 cbc、BinPrefix 是 codebuddy，两个名字这个包都给了。"));
    add(Npm("opencode", "opencode-ai", {"opencode"}, true,
            "2026-09-06 `npm view opencode-ai version` → 1.18.29；`bin` → { opencode: 'bin/opencode.exe' }。"));
    add(Npm("kimi", "@moonshot-ai/kimi-code", {"kimi"}, true,
            "2026-09-06 `npm view @moonshot-ai/kimi-code version` → 0.41.0；`bin` → { kimi: 'dist/main.mjs' }。"));
    add(Npm("mimo", "@mimo-ai/cli", {"mimo"}, true,
            "2026-09-06 `npm view @mimo-ai/cli version` → 0.1.14；`bin` → { mimo: 'bin/mimo' }。⚠️ 本机 PATH "
            "上真正被选中的那个 mimo 是 ~/.mimocode/bin/mimo（它自己的安装器放的 bun 产物），npm "
            "那份排在后面。两条路都真实存在，这里记的是**包**那一条。"));
    add(Npm("pi", "@earendil-works/pi-coding-agent", {"pi"}, true,
            "2026-09-06 `npm view @earendil-works/pi-coding-agent version` → 0.85.1；`bin` → { pi: "
            "'dist/bundle/cli.js' } —— 与注册表里 BinExact 的 `pi` 对上。"));
    // The one row with a package but AutoInstall false: RuntimeInstallCommand still gives a
    // command for it, while AutoInstallableRuntimes leaves it out.
    add(Npm("gemini", "@google/gemini-cli", {"gemini"}, false,
            "包是真的：2026-09-06 `npm view @google/gemini-cli version` → 0.58.0，`bin` → { gemini "
            "}。**不自动装是裁定不是能力问题**：gemini 已退役（2026-09-04），Google 不再提供可独立登录使用的 gemini "
            "CLI（本机实测要 GEMINI_API_KEY）。替用户装一个装完也登不上的东西，比不装更糟。Google 这一家的当前形态是 agy。"));
    add(NoPackage("agy",
                  "**留空是结论不是遗漏。** 本机的 agy 是 ~/.local/bin/agy —— 一个 Mach-O 原生二进制（file 实测），不在 "
                  "npm-global 里，也没有任何 package manifest 可查；`agy install` 的原话是 \"Configure environment "
                  "paths and shell settings\"（本机 `agy --help` 实测），那是配 PATH 不是装包。它从哪来没有任何本机证据，"
                  "所以一条命令都不填 —— 猜一条 curl 的代价是用户照着跑一个不存在的脚本。"));
    add(NoPackage("ohmypi",
                  "npm 上确实有一个叫 oh-my-pi 的包，但 2026-09-06 两条证据都说它**不是**注册表里这一家：`npm view "
                  "oh-my-pi version` → 0.2.0，而注册表记着 omp 的版本是 17.x；`npm view oh-my-pi bin` → { "
                  "'oh-my-pi': 'bin/oh-my-pi.js' }，装完 PATH 上出现的是 `oh-my-pi` 而不是 `omp`。对不上就不是同一个东西 "
                  "—— 宁可留空。⚠️ UNVERIFIED：omp 17.x 到底从哪儿装，我们没有任何证据。"));
    add(NoPackage("acp", ProtocolWhy("ACP")));
    add(NoPackage("mcp", ProtocolWhy("MCP")));
    return m;
  }();
  return t;
}

}  // namespace

// The keys in Table are lower-case, so " Claude " is trimmed and lowered to "claude" and found. A
// new row needs a lower-case kind, or no lookup can reach it.
std::optional<RuntimeInstall> RuntimeInstallFor(std::string_view kind) {
  std::string k = vocab::text::AsciiLower(vocab::text::TrimSpace(kind));
  auto it = Table().find(k);
  if (it == Table().end()) return std::nullopt;
  return it->second;
}

std::vector<RuntimeInstall> AllRuntimeInstalls() {
  std::vector<RuntimeInstall> out;
  for (const auto& [k, r] : Table()) out.push_back(r);
  return out;
}

std::vector<std::string> AutoInstallableRuntimes() {
  std::vector<std::string> out;
  for (const auto& [k, r] : Table()) {
    // Both conditions count: the flag alone would admit a row that has no command to run.
    if (r.AutoInstall && !r.NPMPackage.empty()) out.push_back(k);
  }
  return out;
}

std::string RuntimeInstallCommand(const RuntimeInstall& row) {
  if (row.NPMPackage.empty()) return {};
  return "npm install -g " + row.NPMPackage;
}

std::vector<InstallAction> RuntimeInstallActions(const RuntimeInstall& row) {
  if (row.NPMPackage.empty()) return {};
  InstallAction a;
  a.Tool = row.Kind;
  a.Method = kMethodPackageManager;
  a.Command = RuntimeInstallCommand(row);
  // npm fetches from its registry, so the gate is told about network use. The level is userspace,
  // unlike the system-level actions made by SystemPlanActions.
  a.Network = true;
  a.Level = kLevelUserspace;
  return {a};
}

}  // namespace provision
