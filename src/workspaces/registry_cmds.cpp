/*
 * Lists the machine's archived workspaces and switches the active configuration to one of them.
 * The listing joins two sources, the archive entries from ListArchived and the run locks of live
 * agents, by trimmed, lower-cased workspace id. Switching resolves a prefix to a single entry,
 * archives the configuration being left, and then writes the chosen archive's JSON as the new
 * configuration. Failures come back as a base::Error, while ordinary output goes to io.out.
 */
#include "workspaces/registry_cmds.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "platform/atomic_file.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "front/agents.h"
#include "front/config.h"
#include "front/config_lock.h"
#include "front/usage.h"
#include "workspaces/archive.h"
#include "workspaces/text_util.h"

namespace workspaces {
namespace {

using Json = nlohmann::ordered_json;

// Names, paths and addresses are read from files, so control characters are neutralized before
// they reach the terminal.
std::string Shown(std::string_view s) { return base::NeutralizeControls(s); }

}  // namespace

base::Error RunWorkspaces(const front::Words& args, front::Io& io) {
  if (!args.empty()) return base::Error::New("workspaces 不接受参数");
  auto listing = ListArchived();
  if (!listing.ok()) return listing.error();
  std::string prog = front::ProgName();
  auto& out = io.out;
  if (listing->entries.empty()) {
    out << "这台机器上还没有任何工作区。\n在项目目录里跑 " << prog << " pair 建一个。\n";
    return {};
  }
  std::set<std::string> served;
  // A failed lock scan does not fail the listing: entries are then printed without a serving mark,
  // and unserved stays 0, which also drops the closing hint.
  auto scan = front::ScanRunLocks();
  if (scan.ok()) {
    for (const auto& a : scan->live) served.insert(base::ToLower(Trimmed(a.workspace)));
  }
  int fixtures = 0, unserved = 0;
  out << "这台机器上的工作区（" << listing->entries.size() << " 个）：\n\n";
  for (const auto& e : listing->entries) {
    std::string name = e.name;
    // An unnamed entry borrows the last element of its path: "/p/a" shows as "a", and an empty
    // path as ".".
    if (name.empty()) {
      std::string base = std::filesystem::path(e.path).filename().string();
      name = base.empty() ? "." : base;
    }
    out << (e.current ? "→ " : "  ") << Shown(Short(e.ws)) << "  " << PadCodePoints(Shown(name), 24) << " "
        << Shown(e.api);
    if (scan.ok()) {
      if (served.count(base::ToLower(Trimmed(e.ws)))) {
        out << "  ● 有执行体在跑";
      } else {
        out << "  ○ 本机无人在跑";
        ++unserved;
      }
    }
    out << "\n";
    if (!e.path.empty()) out << "             " << Shown(e.path) << "\n";
    if (IsFixtureSnapshot(e)) {
      out << "             ⟨测试夹具 · " << Shown(e.fixture_origin) << " · 自动找回不会选它⟩\n";
      ++fixtures;
    }
  }
  out << "\n";
  if (fixtures > 0) {
    out << "其中 " << fixtures << " 个是测试夹具留下的（跑验收脚本时造的）。\n";
    out << "它们照样能 " << prog << " use 切回去，只是自动找回不会挑它们。\n";
  }
  if (!listing->current.empty()) out << "→ 是当前正在用的那个。切换：" << prog << " use <前 8 位>\n";
  if (unserved > 0) {
    out << "\n其中 " << unserved << " 个**这台机器上**没有执行体在服务。\n";
    out << "  它们不一定没用了 —— 同一个工作区可能正被另一台机器跑着。\n";
    out << "  想让它在这台机器上跑起来：" << prog << " use <前缀> 然后 " << prog << " run\n";
    out << "  确认不要了（三种语义，看清楚再选）：" << prog << " workspace\n";
  }
  return {};
}

void WarnIfNoAgentServes(std::string_view ws, std::string_view path, front::Io& io) {
  auto report = front::LocalAgentStatus(ws, path);
  if (report.code == "ok") return;
  front::WarnMismatchTo(io.out, report, front::ProgName());
}

base::Error RunUse(const front::Words& args, front::Io& io) {
  std::string prog = front::ProgName();
  if (args.size() != 1) return base::Error::New("用法: " + prog + " use <工作区 uuid 或前缀>");
  auto match = MatchLocalWorkspace(args[0]);
  if (!match.ok()) return match.error();
  if (!match->has_value()) {
    return base::Error::New("没有前缀是 " + base::Quote(args[0]) + " 的工作区。" + prog + " workspaces 看看有哪些");
  }
  const WsEntry& chosen = **match;
  auto listing = ListArchived();
  if (!listing.ok()) return listing.error();
  // Returns before the configuration file is rewritten, but still warns when no agent serves the
  // workspace.
  if (listing->current == chosen.ws) {
    io.out << "已经在 " << Short(chosen.ws) << " 上了，没有改动。\n";
    WarnIfNoAgentServes(chosen.ws, chosen.path, io);
    return {};
  }
  // Has to come before WriteIdentityFile below, which replaces the configuration that is archived
  // here.
  ArchiveCurrentConfig(chosen.ws, io, prog);
  auto file = ArchiveFilePath(chosen.ws);
  if (!file.ok()) return file.error();
  // The content is not used. This read separates a file that cannot be read, reported with its
  // cause, from one that fails to parse below.
  if (auto data = platform::ReadFile(*file); !data.ok()) {
    return base::Error::New("读档案 " + Short(chosen.ws) + "：" + data.error().message());
  }
  auto snap = front::ReadIdentityFile(*file);
  if (!snap.ok()) return base::Error::New("档案 " + Short(chosen.ws) + " 不是合法 JSON");
  // The whole object is carried over, so keys this function does not know survive the switch. Only
  // archived_at is dropped, since it describes the archive copy.
  Json cfg = *snap;
  cfg.erase("archived_at");
  std::string cfg_path = front::ConfigPath();
  if (cfg_path.empty()) return base::Error::New("拿不到 HOME 目录");
  if (auto err = front::WriteIdentityFile(cfg_path, cfg)) return err;
  std::string path = Text(cfg, "path");
  io.out << "✓ 已切到工作区 " << Short(chosen.ws) << "\n";
  if (!path.empty()) io.out << "  目录 " << Shown(path) << "\n";
  io.out << "  网关 " << Shown(Text(cfg, "api")) << "\n";
  WarnIfNoAgentServes(chosen.ws, path, io);
  return {};
}

}  // namespace workspaces
