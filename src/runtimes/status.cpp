/*
 * Builds the status report from two gateway reads and the local session file. ShowStatus fetches
 * the workspace, then the agents, and hands both either to the JSON writer or to the human
 * printers. Both forms take their session part from ReadSessionScope, which derives the Runtime
 * from the configured command line and looks for a stored session under a hashed key.
 */
#include "runtimes/status.h"

#include <filesystem>
#include <ostream>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/quote.h"
#include "front/table_writer.h"
#include "front/usage.h"
#include "gateway/workspace_ops.h"
#include "runtimes/adapter.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kScope = "本工作区 + 本目录 + 本 Runtime + 本员工（换任意一个都是新会话）";
constexpr std::string_view kNote =
    "会话不跨设备：换台机器接着干，Runtime 会开新会话。跨设备的连续性由 Marrowbay "
    "自己的状态层（任务 / Agent / 记忆 / 文件）承担。";
constexpr std::string_view kNoResume = "不支持会话接续：每条命令都从新会话开始";
constexpr std::string_view kNotStarted = "尚未开始（下一条命令会开一个新会话）";
constexpr std::string_view kHasSession = "已有会话，下一条命令会接着它";

// A missing key, a value that is not a string and a parent that is not an object all give empty
// text, so callers handle malformed gateway data as an absent field.
std::string StrField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A gateway text shown on one line (a table cell included): line breaks and
// tabs in it must not start lines or columns of their own.
std::string OneLineField(std::string_view s) {
  std::string out;
  for (char c : base::NeutralizeControls(s)) {
    if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// Trimming only decides whether the cell counts as blank; other text keeps its outer spaces.
std::string OrDash(std::string s) {
  if (text::TrimSpace(s).empty()) return "—";
  return OneLineField(s);
}

std::string FirstBytes(const std::string& s, std::size_t n) { return s.size() <= n ? s : s.substr(0, n); }

}  // namespace

// The prefixes are tested in turn, so "cli-desktop-mac.local" becomes "mac", while
// "desktop-cli-mac" loses only its first part and becomes "cli-mac".
std::string MachineLabel(std::string_view device) {
  std::string_view d = device;
  if (d.substr(0, 4) == "cli-") d.remove_prefix(4);
  if (d.substr(0, 8) == "desktop-") d.remove_prefix(8);
  // The size test must come first: on a shorter text the subtraction would wrap around and substr
  // would throw.
  if (d.size() >= 6 && d.substr(d.size() - 6) == ".local") d.remove_suffix(6);
  return std::string(d);
}

// Quotes have no special meaning here: a quoted argument with a space in it becomes two words.
// Blank input gives an empty name and no words.
std::pair<std::string, std::vector<std::string>> SplitRuntime(std::string_view runtime) {
  std::vector<std::string> words;
  std::size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < runtime.size()) {
    while (i < runtime.size() && isSpace(runtime[i])) ++i;
    std::size_t start = i;
    while (i < runtime.size() && !isSpace(runtime[i])) ++i;
    // Trailing white space brings the scan to the end with nothing collected; the test keeps that
    // from adding an empty word.
    if (i > start) words.emplace_back(runtime.substr(start, i - start));
  }
  if (words.empty()) return {};
  std::string name = words.front();
  words.erase(words.begin());
  return {name, words};
}

std::string SessionPath(const front::Config& cfg, std::string_view runtimeName, std::string_view employee) {
  std::string root = vocab::MarrowBayConfigRoot();
  if (root.empty()) return {};
  std::string abs = cfg.path;
  std::error_code ec;
  // An empty path stays empty in the key, and one that cannot be made absolute is used as
  // configured.
  if (!cfg.path.empty()) {
    auto a = std::filesystem::absolute(cfg.path, ec);
    // Normalizing works on the text alone: "." and ".." are folded but symbolic links are not
    // resolved, so two links to one directory have separate sessions.
    if (!ec) abs = a.lexically_normal().string();
    // Normalizing keeps a trailing slash; dropping it gives "/work/app/" and "/work/app" the same
    // key. The size test preserves the root "/".
    if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  }
  // The zero bytes keep neighbouring parts apart: without them "ab" + "c" and "a" + "bc" would
  // hash alike. Changing the parts, their order or the separator gives new file names, so sessions
  // already stored would no longer be found.
  std::string key = cfg.ws;
  key.push_back('\0');
  key += abs;
  key.push_back('\0');
  key += runtimeName;
  key.push_back('\0');
  key += text::TrimSpace(employee);
  return (std::filesystem::path(root) / "sessions" / base::Sha256Hex(key).substr(0, 16)).string();
}

// A file that cannot be read counts as no session, the same as one holding only white space; no
// error reaches the caller.
std::string LoadSession(const front::Config& cfg, std::string_view runtimeName, std::string_view employee) {
  std::string p = SessionPath(cfg, runtimeName, employee);
  if (p.empty()) return {};
  auto data = platform::ReadStateFile(p);
  if (!data.ok()) return {};
  return std::string(text::TrimSpace(*data));
}

// Only the command name and the configured kind choose the adapter; the remaining words of the
// command line are ignored.
SessionScopeState ReadSessionScope(const front::Config& cfg) {
  auto [bin, rest] = SplitRuntime(cfg.runtime);
  auto adapter = AdapterFor(bin, cfg.runtime_kind);
  SessionScopeState s;
  s.Runtime = adapter->Name();
  s.SupportsResume = adapter->SupportsResume();
  // The early return leaves scope, note and path empty and the session flag false.
  if (!s.SupportsResume) {
    s.State = std::string(kNoResume);
    return s;
  }
  s.Scope = std::string(kScope);
  s.Note = std::string(kNote);
  // The key uses the adapter's own name, not the command typed in the configuration, and an empty
  // employee, so a session stored for a named employee is not the one reported here.
  s.Path = SessionPath(cfg, s.Runtime, "");
  s.HasSession = !LoadSession(cfg, s.Runtime, "").empty();
  s.State = std::string(s.HasSession ? kHasSession : kNotStarted);
  return s;
}

Json SessionScopeToJson(const SessionScopeState& s) {
  base::JsonOut out;
  out.Str("runtime", s.Runtime);
  out.Bool("supports_resume", s.SupportsResume);
  out.Str("scope", s.Scope, true);
  out.Bool("has_session", s.HasSession);
  out.Str("state", s.State, true);
  out.Str("path", s.Path, true);
  out.Bool("cross_device", s.CrossDevice);
  out.Str("note", s.Note, true);
  return out.take();
}

base::Error WriteStatusJSON(std::ostream& out, Json workspace, Json agents, const front::Config& cfg) {
  // The gateway objects are passed through with every object's keys in order.
  base::SortKeysDeep(workspace);
  base::SortKeysDeep(agents);
  // This JSON type keeps insertion order, so the order of the assignments below is the order in
  // the output.
  Json doc = Json::object();
  doc["schema"] = "marrowbay.status/v1";
  doc["workspace"] = std::move(workspace);
  doc["agents"] = std::move(agents);
  doc["session_scope"] = SessionScopeToJson(ReadSessionScope(cfg));
  if (!base::WriteJsonIndentLineTo(out, doc)) return base::Error::New("写出 status --json 失败", "io");
  return {};
}

void PrintWorkspaceHuman(std::ostream& out, const Json& workspace, const front::Config& cfg) {
  std::string name = StrField(workspace, "name");
  if (name.empty()) name = "（没有名字）";
  out << "── 工作区 ──\n";
  out << "  " << OneLineField(name) << "   " << OneLineField(FirstBytes(StrField(workspace, "id"), 8)) << "\n";
  // The configured path is the fallback; a non-empty local_paths entry for this device replaces
  // it.
  std::string dir = cfg.path;
  if (workspace.is_object()) {
    auto lp = workspace.find("local_paths");
    if (lp != workspace.end() && lp->is_object()) {
      auto mine = lp->find(cfg.device);
      if (mine != lp->end() && mine->is_string() && !mine->get<std::string>().empty()) dir = mine->get<std::string>();
    }
  }
  if (!dir.empty()) out << "  目录     " << OneLineField(dir) << "\n";
  out << "  网关     " << cfg.api << "\n";
}

void PrintAgentsHuman(std::ostream& out, const Json& agents) {
  out << "\n── Agent 运行环境（恢复视图）──\n";
  // Stays null when the agents are missing, not an array or empty, so all three print the same
  // hint instead of a table.
  const Json* list = nullptr;
  if (agents.is_object()) {
    auto it = agents.find("agents");
    if (it != agents.end() && it->is_array() && !it->empty()) list = &*it;
  }
  if (list == nullptr) {
    out << "  这个工作区里还没有恢复出任何 Agent。\n";
    out << "  在项目目录里跑 " << front::ProgName() << " run，让执行体来报到。\n";
    return;
  }
  front::CjkTabWriter tw(out, 2);
  tw << "AGENT\t角色\t状态\tRUNTIME\t机器\n";
  for (const auto& a : *list) {
    if (!a.is_object()) continue;
    std::string name = StrField(a, "name");
    // Cuts the name at the first " @ ": "dev @ mac" shows as "dev". A name that begins with the
    // separator is left whole, since cutting it would leave nothing.
    auto at = name.find(" @ ");
    if (at != std::string::npos && at > 0) name.resize(at);
    std::string device = StrField(a, "device");
    std::string machine = MachineLabel(text::TrimSpace(device).empty() ? std::string("—") : device);
    tw << OrDash(name) << "\t" << OrDash(StrField(a, "role")) << "\t" << OrDash(StrField(a, "state")) << "\t"
       << OrDash(StrField(a, "runtime")) << "\t" << OneLineField(machine) << "\n";
  }
  (void)tw.Flush();
  // A non-null list has already proved that agents is an object, so these lookups need no check of
  // their own.
  auto degraded = agents.find("degraded");
  // The type is tested before the value is read, because get<bool> throws on a string or null.
  if (degraded != agents.end() && degraded->is_boolean() && degraded->get<bool>()) {
    out << "\n  ⚠ 这份恢复视图是**降级**的 —— 有一部分没能读全。\n";
    out << "    完整情况：" << front::ProgName() << " status --json（看 gaps 那一段）\n";
  }
  auto gaps = agents.find("gaps");
  if (gaps != agents.end() && gaps->is_array() && !gaps->empty()) {
    out << "\n  ⚠ 有 " << gaps->size() << " 处缺口（gaps）—— " << front::ProgName() << " status --json 看详情\n";
  }
}

void PrintSessionScope(std::ostream& out, const front::Config& cfg) {
  SessionScopeState s = ReadSessionScope(cfg);
  out << "\n── 会话接续 ──\n";
  if (!s.SupportsResume) {
    out << "  " << s.Runtime << " 不支持会话接续：每条命令都从新会话开始。\n";
    return;
  }
  out << "  Runtime   " << s.Runtime << "\n";
  out << "  作用范围  " << s.Scope << "\n";
  out << "  当前状态  " << s.State << "\n";
  // The path is empty when no configuration root is known; the line is then left out.
  if (!s.Path.empty()) out << "  落盘位置  " << s.Path << "（0600，**绝不进同步层**）\n";
  out << "  ⓘ 会话不跨设备：换台机器接着干，Runtime 会开新会话。这是刻意的取舍——\n";
  out << "    Runtime 的会话格式是它私有的，搬上云就等于让同步层绑死某一家。\n";
  out << "    跨设备的连续性由 Marrowbay 自己的状态层（任务 / Agent / 记忆 / 文件）承担，\n";
  out << "    也就是 status 上面那两段——它们换设备是跟着走的。\n";
}

// A stream already set in opts is kept; the choice by output form applies only when there is none.
base::Error ShowStatus(const platform::CancelToken& ctx, front::Config& cfg, bool json, front::Io& io,
                       gateway::ClientOptions opts) {
  // Retry notes must not mix into the machine-readable document.
  if (opts.out == nullptr) opts.out = json ? &io.err : &io.out;
  gateway::Client client(cfg, opts);
  auto ws = gateway::Workspace(client, ctx);
  if (!ws.ok()) return ws.error();
  auto agents = gateway::Agents(client, ctx);
  if (!agents.ok()) return agents.error();
  // Both values are moved into the document, which is fine because this branch returns; the human
  // view below still reads them in place.
  if (json) return WriteStatusJSON(io.out, std::move(ws).value(), std::move(agents).value(), cfg);
  PrintWorkspaceHuman(io.out, *ws, cfg);
  PrintAgentsHuman(io.out, *agents);
  PrintSessionScope(io.out, cfg);
  io.out << "\n（要完整的机器可读视图：" << front::ProgName() << " status --json）\n";
  return {};
}

}  // namespace runtimes
