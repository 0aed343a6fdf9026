#include "front/agents.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "front/config.h"
#include "front/config_lock.h"
#include "front/run_singleton.h"
#include "front/runlock.h"
#include "front/usage.h"
#include "vocab/text_util.h"

namespace front {
namespace {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

// Text read from a lock file or config.json, safe for a terminal.
std::string Safe(std::string_view s) { return base::NeutralizeControls(s); }
std::string Short(std::string_view id) { return Safe(id.substr(0, 8)); }

base::Json InfoJSON(const LocalAgentInfo& a) {
  base::JsonOut out;
  out.Int("pid", a.pid);
  out.Str("workspace", a.workspace);
  out.Str("path", a.path);
  out.Str("device", a.device);
  out.Str("binary", a.binary);
  out.Str("host", a.host);
  out.Str("runtime_kind", a.runtime_kind, true);
  out.Str("started_at", base::FormatRFC3339Nano(a.started_at));
  out.Str("lock", a.lock);
  out.Bool("serves_current", a.serves_current);
  out.Str("liveness", a.liveness);
  return out.take();
}

base::Json InfoList(const std::vector<LocalAgentInfo>& v) {
  base::Json a = base::Json::array();
  for (const auto& i : v) a.push_back(InfoJSON(i));
  return a;
}

}  // namespace

base::Result<RunLockScan> ScanRunLocksIn(const std::string& lock_dir) {
  if (lock_dir.empty()) return base::Error::New("lock_dir_unavailable");
  RunLockScan scan;
  std::error_code ec;
  fs::directory_iterator it(lock_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return scan;
    return base::Error::New("lock_dir_unreadable");
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Error::New("lock_dir_unreadable");
    std::string name = it->path().filename().string();
    if (!name.starts_with("run-") || !name.ends_with(".lock")) continue;
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    auto owner = runlock::Read(it->path().string());
    if (!owner.ok()) continue;
    runlock::Verdict v = runlock::Liveness(*owner);
    LocalAgentInfo info{owner->pid,  owner->workspace,  owner->path, owner->device, owner->binary,
                        owner->host, owner->kind,       owner->started_at, it->path().string(), false,
                        v.word};
    (v.alive ? scan.live : scan.stale).push_back(std::move(info));
  }
  auto order = [](const LocalAgentInfo& a, const LocalAgentInfo& b) {
    if (a.started_at.UnixNano() != b.started_at.UnixNano()) return a.started_at.UnixNano() > b.started_at.UnixNano();
    return a.pid < b.pid;
  };
  std::sort(scan.live.begin(), scan.live.end(), order);
  std::sort(scan.stale.begin(), scan.stale.end(), order);
  return scan;
}

base::Result<RunLockScan> ScanRunLocks() { return ScanRunLocksIn(RunLockDir()); }

bool SameWorkspace(std::string_view a, std::string_view b) {
  return base::EqualFold(TrimSpace(a), TrimSpace(b));
}

std::string AgentBindingCode(std::string_view current, const std::vector<LocalAgentInfo>& live) {
  if (TrimSpace(current).empty()) return "unknown";
  if (live.empty()) return "none";
  for (const auto& a : live) {
    if (SameWorkspace(a.workspace, current)) return "ok";
  }
  return "mismatch";
}

LocalAgentNext NextStepFor(std::string_view code, const std::vector<LocalAgentInfo>& live, std::string_view prog) {
  LocalAgentNext n;
  if (code == "ok") {
    n.code = "none_needed";
  } else if (code == "none") {
    n.code = "start_first_agent";
    n.command = std::string(prog) + " run";
  } else if (code == "mismatch") {
    n.code = "start_agent";
    n.command = std::string(prog) + " run";
    for (const auto& a : live) {
      if (a.pid > 0 && !a.serves_current) n.kill_candidates.push_back(a.pid);
    }
  } else {
    n.code = "unknown";
  }
  return n;
}

LocalAgentReport LocalAgentStatusIn(const std::string& lock_dir, std::string_view workspace, std::string_view path,
                                    std::string_view prog) {
  LocalAgentReport r;
  r.current_workspace = std::string(TrimSpace(workspace));
  r.current_path = std::string(TrimSpace(path));
  auto scan = ScanRunLocksIn(lock_dir);
  if (!scan.ok()) {
    r.code = "unknown";
    r.unknown_reason = scan.error().message();
    r.next.code = "unknown";
    return r;
  }
  std::set<std::string> seen;
  for (auto& a : scan->live) {
    a.serves_current = !r.current_workspace.empty() && SameWorkspace(a.workspace, r.current_workspace);
    std::string_view ws = TrimSpace(a.workspace);
    if (ws.empty()) continue;
    if (seen.insert(base::ToLower(ws)).second) r.serving.push_back(a.workspace);
  }
  std::sort(r.serving.begin(), r.serving.end());
  r.agents = std::move(scan->live);
  r.stale = std::move(scan->stale);
  r.code = AgentBindingCode(r.current_workspace, r.agents);
  r.mismatch = r.code == "mismatch";
  if (r.code == "unknown" && r.unknown_reason.empty()) r.unknown_reason = "no_current_workspace";
  r.next = NextStepFor(r.code, r.agents, prog);
  return r;
}

LocalAgentReport LocalAgentStatus(std::string_view workspace, std::string_view path) {
  return LocalAgentStatusIn(RunLockDir(), workspace, path, ProgName());
}

std::pair<std::string, std::string> CurrentWorkspaceFromConfig() {
  std::string path = ConfigPath();
  if (path.empty()) return {};
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) return {};
  auto j = base::ParseJson(*data);
  if (!j.ok() || !j->is_object()) return {};
  auto text = [&](const char* key) -> std::string {
    auto it = j->find(key);
    if (it == j->end() || !it->is_string()) return {};
    return std::string(TrimSpace(it->get<std::string>()));
  };
  return {text("workspace"), text("path")};
}

std::string JoinPIDs(const std::vector<int64_t>& pids) {
  std::string s;
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(pids[i]);
  }
  return s;
}

std::string LocalAgentReportJSON(const LocalAgentReport& r) {
  base::Json j = base::Json::object();
  j["schema"] = "marrowbay.local-agents/v1";
  j["code"] = r.code;
  j["mismatch"] = r.mismatch;
  j["current_workspace"] = r.current_workspace;
  j["current_path"] = r.current_path;
  j["serving"] = base::Json(r.serving);
  j["agents"] = InfoList(r.agents);
  j["stale"] = InfoList(r.stale);
  base::Json next = base::Json::object();
  next["code"] = r.next.code;
  if (!r.next.command.empty()) next["command"] = r.next.command;
  if (!r.next.kill_candidates.empty()) next["kill_candidates"] = r.next.kill_candidates;
  j["next"] = std::move(next);
  if (!r.unknown_reason.empty()) j["unknown_reason"] = r.unknown_reason;
  return base::WriteJsonIndent(j);
}

void WarnMismatchTo(std::ostream& out, const LocalAgentReport& r, std::string_view prog) {
  if (r.code == "unknown") {
    out << "\n⚠️ 问不出这台机器上有没有执行体在跑（" << r.unknown_reason
        << "）—— 这一格是**不知道**，不是「没有」。\n";
  } else if (r.code == "none") {
    out << "\n⚠️ 这台机器上**没有登记在案的执行体在跑** —— 切过去之后发的任务不会有人认领。\n"
        << "   下一步：" << r.next.command << "\n"
        << "   （旁路 MARROWBAY_ALLOW_MULTI_RUN 起的执行体不会被登记，如果你是那么起的，这一句不作数）\n";
  } else if (r.code == "mismatch") {
    out << "\n⚠️ 切过去了，但**没有执行体在服务这个工作区**。\n"
        << "   你切到的：" << Short(r.current_workspace) << "\n"
        << "   正在跑的执行体（" << r.agents.size() << " 个）绑的是别的工作区：\n";
    for (const auto& a : r.agents) {
      out << "     · pid " << a.pid << " → 工作区 " << Short(a.workspace) << " · 目录 " << Safe(a.path) << "\n";
      if (!TrimSpace(a.binary).empty()) out << "       二进制 " << Safe(a.binary) << "\n";
    }
    out << "\n   为什么会这样：执行体**保持启动时那次绑定**，`" << prog
        << " use` 改的是配置，动不了已经在跑的进程。\n"
        << "   代价：你现在在这个工作区里发的任务会排在队列里**没有人认领**，而屏幕上不会报错。\n"
        << "\n   下一步（你来决定，产品不替你动任何进程）：\n"
        << "     · 让这个工作区也有人干活：" << r.next.command << "\n";
    if (!r.next.kill_candidates.empty()) {
      out << "     · 上面那些要不要停由你定；要停的话：kill " << JoinPIDs(r.next.kill_candidates) << "\n"
          << "       （不停也行 —— 一台机器允许同时服务多个工作区，闸只按「工作区 id + 目录 + Runtime」算）\n";
    }
  }
}

void PrintAgents(std::ostream& out, const LocalAgentReport& r, std::string_view lock_dir, std::string_view prog) {
  out << "配置里当前的工作区："
      << (TrimSpace(r.current_workspace).empty() ? std::string("（还没有 —— 这台机器还没 pair 过）")
                                                 : Short(r.current_workspace))
      << "\n";
  if (!r.current_path.empty()) out << "  目录 " << Safe(r.current_path) << "\n";
  out << "\n";
  if (!r.agents.empty()) {
    out << "登记在案、正在跑的执行体（" << r.agents.size() << " 个）：\n";
    bool any = false;
    for (const auto& a : r.agents) {
      any = any || a.serves_current;
      char pid[32];
      std::snprintf(pid, sizeof pid, "%-7lld", static_cast<long long>(a.pid));
      out << (a.serves_current ? "→ " : "  ") << "pid " << pid << " 工作区 " << Short(a.workspace) << "  起于 "
          << FormatLocalStamp(a.started_at) << "\n";
      out << "             目录 " << Safe(a.path) << "\n";
      if (!TrimSpace(a.binary).empty()) out << "             二进制 " << Safe(a.binary) << "\n";
      if (a.liveness == runlock::kAliveUnverifiedIdent) {
        out << "             （pid 复用那一格问不出来，保守当它还活着）\n";
      }
    }
    if (any) {
      out << "\n→ 是「绑着当前工作区」的那个。\n";
    } else if (!TrimSpace(r.current_workspace).empty()) {
      out << "\n上面**没有一个**绑着当前工作区。\n";
    }
  } else {
    out << "登记在案的执行体：一个都没有。\n";
  }
  if (!r.stale.empty()) {
    out << "\n死掉的锁残骸（" << r.stale.size() << " 个，不影响使用，下一个执行体会自动接管）：\n";
    for (const auto& a : r.stale) {
      char pid[32];
      std::snprintf(pid, sizeof pid, "%-7lld", static_cast<long long>(a.pid));
      out << "   pid " << pid << " 工作区 " << Short(a.workspace) << "（" << a.liveness << "）\n";
    }
  }
  if (r.code == "ok") {
    out << "\n✓ 当前工作区有执行体在服务它。\n";
  } else {
    WarnMismatchTo(out, r, prog);
  }
  out << "\n（登记来自 " << lock_dir << "；旁路 MARROWBAY_ALLOW_MULTI_RUN 起的执行体不会被登记）\n";
}

base::Error RunAgents(const Words& args, Io& io) {
  bool json = false;
  std::string prog = ProgName();
  for (const auto& a : args) {
    if (a != "--json") return base::Error::New("用法: " + prog + " agents [--json]", "usage");
    json = true;
  }
  auto [ws, path] = CurrentWorkspaceFromConfig();
  std::string dir = RunLockDir();
  LocalAgentReport r = LocalAgentStatusIn(dir, ws, path, prog);
  if (json) {
    io.out << LocalAgentReportJSON(r) << "\n";
    io.out.flush();
    if (!io.out) return base::Error::New("写 JSON 失败");
    return {};
  }
  PrintAgents(io.out, r, dir, prog);
  return {};
}

}  // namespace front
