/*
 * Runs the `runtimes` command: it probes each registered Runtime plus one generic row, judges how
 * usable each is on this machine, and prints tables or JSON. RunRuntimes fills empty service hooks
 * through Resolve, parses the flags, and may leave early for the tool contract, parity, explain or
 * matrix output. Otherwise it builds an Entry per row, where the health result feeds the login
 * check and both feed usability and readiness. Counts gathered on the way serve both output forms.
 * One cancel token, cancelled by a Deadline, is shared by all the probes.
 */
#include "selection/runtimes_command.h"
#include "selection/provider_catalog.h"

#include <map>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/quote.h"
#include "base/text.h"
#include "front/usage.h"
#include "runtimes/credentials.h"
#include "runtimes/install_specs.h"
#include "runtimes/provider_facts.h"
#include "runtimes/registry.h"
#include "runtimes/user_runtimes.h"
#include "selection/readiness.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace selection {

namespace {

using Json = nlohmann::ordered_json;

// Keeps what the caller supplied; F must test false when it is empty, as std::function does.
template <class F>
void Fill(F& mine, const F& theirs) {
  if (!mine) mine = theirs;
}

// What a member left empty stands for.
RuntimesCommandServices Builtin(const runtimes::ProbeWrap& wrap) {
  RuntimesCommandServices s;
  // Without a hook from the caller, --parity and --probe-tool-contract end in an error instead of
  // printing nothing.
  s.parity = [](bool, std::ostream&) { return base::Error::New("这个构建里还没有接上六档权限对齐矩阵"); };
  s.probeToolContract = [](const platform::CancelToken&, std::ostream&) {
    return base::Error::New("这个构建里还没有接上工具契约探针（受控工具通道）");
  };
  // The wrap is captured by copy, since the hook outlives the reference passed to Builtin.
  s.probe = [wrap](const platform::CancelToken& ctx, const runtimes::RuntimeAdapter& adapter, std::string_view bin) {
    return runtimes::ProbeRuntime(ctx, adapter, bin, wrap);
  };
  runtimes::ProbeEnv env;
  env.wrap = wrap;
  s.auth = [env](const platform::CancelToken& ctx, std::string_view path, bool installed,
                 const runtimes::AuthProbe& p) { return runtimes::ProbeAuth(ctx, path, installed, p, env); };
  s.healthTest = [env](const platform::CancelToken& ctx, std::string_view path, bool installed,
                       const runtimes::AuthProbe& p) {
    runtimes::HealthOptions opts;
    opts.env = env;
    return runtimes::RunHealthTest(ctx, path, installed, p, opts);
  };
  s.now = [] { return base::Time::NowUTC(); };
  return s;
}

// The caller's probeWrap goes into the built-in hooks, so the default probes also run under it.
RuntimesCommandServices Resolve(RuntimesCommandServices s) {
  const RuntimesCommandServices d = Builtin(s.probeWrap);
  Fill(s.parity, d.parity);
  Fill(s.probeToolContract, d.probeToolContract);
  // Builtin sets nothing here, so this hook can still be empty afterwards; RunRuntimes tests it
  // before use.
  Fill(s.toolChannelSupported, d.toolChannelSupported);
  Fill(s.probe, d.probe);
  Fill(s.auth, d.auth);
  Fill(s.healthTest, d.healthTest);
  Fill(s.now, d.now);
  if (s.progName.empty()) s.progName = front::ProgName();
  return s;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx): "状态" has six bytes and
// counts 2. The result is code points, not screen columns.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Pads with blanks to `width` code points; never cuts.
std::string Pad(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = CodePoints(s); n < width; ++n) out.push_back(' ');
  return out;
}

// state and source are written even when empty; the other members are left out when they have no
// text.
Json AuthJson(const runtimes::AuthReport& a) {
  Json j = Json::object();
  j["state"] = a.State;
  j["source"] = a.Source;
  if (!a.Hint.empty()) j["hint"] = a.Hint;
  if (!a.Probe.empty()) j["probe"] = a.Probe;
  if (!a.Login.empty()) j["login"] = a.Login;
  if (!a.LoginNote.empty()) j["login_note"] = a.LoginNote;
  return j;
}

Json HealthTestJson(const runtimes::HealthTestReport& h) {
  Json j = Json::object();
  j["state"] = h.State;
  j["source"] = h.Source;
  if (!h.Probe.empty()) j["probe"] = h.Probe;
  j["elapsed_ms"] = h.ElapsedMS;
  return j;
}

// A key already present in `into` gets the new value but keeps its place. In EntryJson the specs
// are merged last, so they would win over an earlier member of the same name.
void Merge(Json& into, const Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

// All that is learnt about one row. Protocol is set when there is no executable name or no adapter
// to probe with. Capabilities is the row's own copy of the matrix cells, which RunRuntimes may
// adjust for this machine.
struct Entry {
  std::string Kind, Display, Adapter;
  runtimes::RuntimeHealth Health;
  runtimes::AuthReport Auth;
  runtimes::HealthTestReport HealthTest;
  std::string Usability;
  ReadinessVerdict Readiness;
  bool Protocol = false;
  runtimes::CapabilitySet Capabilities;
  std::vector<std::string> LogHints;
  runtimes::InstallSpec Install;
  runtimes::UninstallSpec Uninstall;
  runtimes::CredentialSpec Cred;
  runtimes::RuntimeProviderFacts Facts;
};

Json EntryJson(const Entry& e) {
  Json j = Json::object();
  j["kind"] = e.Kind;
  j["display"] = e.Display;
  j["adapter"] = e.Adapter;
  j["health"] = runtimes::RuntimeHealthToJson(e.Health);
  j["auth"] = AuthJson(e.Auth);
  j["health_test"] = HealthTestJson(e.HealthTest);
  j["usability"] = e.Usability;
  j["readiness"] = ToJson(e.Readiness);
  j["protocol"] = e.Protocol;
  Json caps = Json::object();
  // Seeded with zeros so that these five levels appear in cap_counts even when no cell has them:
  // cells yes, yes and unknown give yes 2, unknown 1 and three zeros.
  std::map<std::string, int> counts = {{"yes", 0}, {"no", 0}, {"unenforceable", 0}, {"auth-required", 0}, {"unknown", 0}};
  for (const auto& [k, f] : e.Capabilities) {
    const std::string level(runtimes::CapLevelText(f.level));
    caps[k] = {{"level", level}, {"why", f.why}};
    counts[level]++;
  }
  j["capabilities"] = caps;
  Json cc = Json::object();
  for (const auto& [k, n] : counts) cc[k] = n;
  j["cap_counts"] = cc;
  if (!e.LogHints.empty()) j["log_hints"] = e.LogHints;
  Merge(j, runtimes::InstallSpecToJson(e.Install));
  Merge(j, runtimes::UninstallSpecToJson(e.Uninstall));
  Merge(j, runtimes::CredentialSpecToJson(e.Cred));
  Merge(j, runtimes::ProviderFactsToJson(e.Facts));
  return j;
}

std::string UsabilityIcon(const std::string& u) {
  static const std::map<std::string, std::string> m = {
      {"ready", "✅"}, {"degraded", "⚠️"}, {"unsupported", "—"}, {"not_installed", "·"},
      {"user_supplied", "🧩"}, {"login_required", "🔑"}, {"credentials_required", "🔑"}};
  auto it = m.find(u);
  return it == m.end() ? "·" : it->second;
}

std::string UsabilityLabel(const std::string& u) {
  static const std::map<std::string, std::string> m = {
      {"ready", "可用"}, {"degraded", "状态不明"}, {"unsupported", "非可执行"}, {"not_installed", "未安装"},
      {"user_supplied", "由你指定"}, {"login_required", "待登录"}, {"credentials_required", "待配凭据"}};
  auto it = m.find(u);
  // A value without a label is shown as it is, while UsabilityIcon falls back to the dot.
  return it == m.end() ? u : it->second;
}

// The last column depends on usability: the path when ready, the probe's error when there is
// nothing to run, otherwise where the login state was read from, with the error as a substitute if
// that is empty.
std::string AuthCell(const Entry& e) {
  if (e.Usability == "ready") return e.Health.Path;
  if (e.Usability == "unsupported" || e.Usability == "not_installed") return e.Health.Err;
  if (e.Usability == "user_supplied") return "用 --runtime <可执行文件> 指定；本层照 generic 适配器调它";
  return e.Auth.Source.empty() ? e.Health.Err : e.Auth.Source;
}

std::string VersionCell(const Entry& e) {
  if (!e.Health.Version.empty()) return e.Health.Version;
  // Tells an installed Runtime that gave no version from one that is not there at all.
  return e.Health.Installed ? "问不出" : "—";
}

std::pair<std::string, std::string> HealthTestCells(const std::string& state) {
  static const std::map<std::string, std::pair<std::string, std::string>> m = {
      {"ready", {"✅", "READY（模型真的回了话）"}},
      {"error", {"⚠️", "ERROR（跑了但认不出结果）"}},
      {"unknown", {"?", "UNKNOWN（探了，但说不出它此刻答不答得出来）"}},
      {"auth_required", {"🔑", "AUTH_REQUIRED（凭据不对/过期/没选）"}},
      {"not_installed", {"·", "NOT_INSTALLED"}},
      {"not_startable", {"💥", "NOT_STARTABLE（装着，但这份安装是坏的 —— 重装它，别去登录）"}},
      {"provider_unavailable", {"🛰️", "PROVIDER_UNAVAILABLE（限流/额度/不可达）"}}};
  auto it = m.find(state);
  // "not_run", the state set when --verify is absent, has no entry in the map and lands here.
  return it == m.end() ? std::pair<std::string, std::string>{"—", "未跑（这一趟没带 --verify）"} : it->second;
}

// Cancels `ctx` after `limit` unless stopped first.
class Deadline {
 public:
  // The thread holds copies of both tokens and relies on copies of a token sharing one state:
  // cancelling its copy of `ctx` reaches the probes, and the destructor's Cancel reaches its copy
  // of `stop`.
  Deadline(const platform::CancelToken& ctx, std::chrono::seconds limit)
      : thread_([ctx, limit, stop = stop_] {
          if (!stop.WaitFor(limit)) ctx.Cancel("deadline");
        }) {}
  ~Deadline() {
    // Wakes the thread at once, so the join does not sit out the remaining limit. The join itself
    // is required, because destroying a joinable std::thread terminates the program.
    stop_.Cancel();
    thread_.join();
  }

 private:
  // Must be declared before thread_: members are initialised in this order, and the thread's
  // lambda copies stop_.
  platform::CancelToken stop_;
  std::thread thread_;
};

}  // namespace

// Describes the executable a user names with --runtime. RunRuntimes appends it after the
// registered rows; its UserSupplied flag makes the usability "user_supplied" whatever the probes
// report.
runtimes::RuntimeDescriptor GenericDescriptor() {
  runtimes::RuntimeDescriptor d;
  d.Kind = "generic";
  d.Display = "Custom Runtime";
  d.UserSupplied = true;
  d.Install.InstallSupported = false;
  d.Install.InstallWhy = "这是用户用 --runtime 自己指定的可执行文件。它怎么装只有用户知道，Marrowbay 不猜。";
  d.Cred.CredentialWhy =
      "这是用户用 --runtime 自己指定的可执行文件。它怎么鉴权只有用户知道，Marrowbay 不猜 —— 与 genericDescriptor() "
      "那里刻意不声明 authProbe 是同一条理由。";
  d.New = []() { return runtimes::NewAdapterForKind("generic"); };
  return d;
}

// The first match wins, so the order is the rule. An installed but unhealthy Runtime whose login
// is missing is "login_required", not "degraded", and "ready" is reached only when it is
// installed, healthy and its login state is none of the three tested.
std::string RuntimeUsabilityOf(bool userSupplied, bool protocol, const runtimes::RuntimeHealth& h,
                               const runtimes::AuthReport& a) {
  if (userSupplied) return "user_supplied";
  if (protocol) return "unsupported";
  if (!h.Installed) return "not_installed";
  if (a.State == "login_required") return "login_required";
  if (a.State == "credentials_required") return "credentials_required";
  if (!h.Healthy || a.State == "unknown") return "degraded";
  return "ready";
}

// Breaks after every 96 code points without regard to words and indents the following lines by
// `width`; the first is not indented, as the caller has already written what precedes it. A text
// of 200 code points becomes lines of 96, 96 and 8.
std::string WrapIndent(std::string_view text, int width) {
  if (CodePoints(text) <= 96) return std::string(text);
  std::string out, piece;
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The highest bound is tested first because each test has only a lower bound: 0xE7 fails the
    // first, passes the second and gives 3 bytes. A stray continuation byte counts as one
    // character.
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    len = std::min(len, text.size() - i);
    // Tested before the next character is added, so a text of exactly 192 code points gives two
    // full lines and no empty third.
    if (n == 96) {
      out += piece + "\n" + std::string(static_cast<size_t>(width), ' ');
      piece.clear();
      n = 0;
    }
    piece.append(text.substr(i, len));
    ++n;
    i += len;
  }
  return out + piece;
}

base::Error ExplainRuntime(const std::vector<runtimes::MatrixRow>& matrix, std::string_view kind, std::ostream& out) {
  const std::string k = base::AsciiLower(vocab::text::TrimSpace(kind));
  for (const auto& row : matrix) {
    if (row.Kind != k) continue;
    out << row.Kind << "（适配器 " << row.Adapter << "）\n\n";
    for (const auto& cap : runtimes::CapabilityColumns()) {
      auto it = row.Capabilities.find(cap);
      // A capability the row lacks is printed with blank level and reason, so every kind shows the
      // same list of columns.
      const std::string level = it == row.Capabilities.end() ? "" : std::string(runtimes::CapLevelText(it->second.level));
      const std::string why = it == row.Capabilities.end() ? "" : WrapIndent(it->second.why, 34);
      out << "  " << Pad(cap, 13) << " " << Pad(level, 14) << " " << why << "\n";
    }
    return {};
  }
  std::string known;
  for (const auto& d : *runtimes::RuntimeRegistry()) {
    if (!known.empty()) known += " / ";
    known += d.Kind;
  }
  return base::Error::New("没有这一家：" + base::Quote(kind) + "。已注册的是 " + known, "usage");
}

base::Error RunRuntimes(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                        const RuntimesCommandServices& in) {
  const RuntimesCommandServices svc = Resolve(in);
  bool json = false, matrix = false, parity = false, verify = false, toolContract = false;
  std::string explain;
  base::FlagSet fs("runtimes");
  fs.Bool("json", &json, false, "输出机器可读的 JSON（脚本判据用它，别去 grep 表头）");
  fs.Bool("matrix", &matrix, false, "只打能力矩阵");
  fs.Bool("parity", &parity, false, "打六档权限对齐矩阵（决定 SUPPORTED 名单）");
  fs.String("explain", &explain, "", "打印某一家的每一格结论**凭什么**（kind 名）");
  fs.Bool("verify", &verify, false, "对每家 Runtime 真的跑一次最小健康探测（消耗极小额度）");
  fs.Bool("probe-tool-contract", &toolContract, false,
          "对每家已装的 Runtime 真跑一次 write_file + run_shell_command 工具调用，把 non-interactive 下的真实工具能力写进 "
          "tool_contract_evidence.json（消耗极小额度）");
  // Parser messages go to `err`, which keeps `out` free for the report that scripts read.
  fs.SetOutput([&err](std::string_view s) { err << s; });
  if (base::Error e = fs.Parse(args)) return e;

  // Has to come before the matrix and the registry are read below, or the user's own kinds would
  // be missing from them. A failure only warns, and the command goes on.
  if (base::Error e = runtimes::RegisterCustomRuntimes(vocab::MarrowBayConfigRoot())) {
    err << "⚠️ 自定义 Runtime 配置没能加载（内置的不受影响）: " << e.message() << "\n";
  }
  // When several of these flags are given, the order here decides: tool contract, parity, explain,
  // matrix. None of them reaches the per-row probing below.
  if (toolContract) return svc.probeToolContract(platform::CancelToken(), out);
  if (parity) return svc.parity(json, out);
  if (!explain.empty()) return ExplainRuntime(runtimes::CapabilityMatrix(), explain, out);
  const std::vector<runtimes::MatrixRow> mat = runtimes::CapabilityMatrix();
  if (matrix) {
    out << runtimes::RenderCapabilityMatrix(mat);
    return {};
  }

  platform::CancelToken ctx;
  // One time limit for all rows together, not for each: 60 seconds, or 300 with --verify, where
  // each row also gets a health test. The timer thread ends when this function returns.
  Deadline deadline(ctx, std::chrono::seconds(verify ? 300 : 60));
  const base::Time started = svc.now();
  std::map<std::string, runtimes::CapabilitySet> byKind;
  for (const auto& r : mat) byKind.emplace(r.Kind, r.Capabilities);

  // A copy, so that adding the generic row does not change the registry.
  std::vector<runtimes::RuntimeDescriptor> rows = *runtimes::RuntimeRegistry();
  rows.push_back(GenericDescriptor());
  std::vector<Entry> entries;
  std::map<std::string, int> counts;
  for (const auto& row : rows) {
    Entry e;
    e.Kind = row.Kind;
    e.Display = row.Display;
    auto made = row.New ? row.New() : runtimes::NewAdapterForKind("generic");
    std::unique_ptr<runtimes::RuntimeAdapter> adapter = made.ok() ? std::move(*made) : nullptr;
    // A row whose own adapter cannot be made is probed with the generic one. If that fails too,
    // the adapter stays null and the row is treated as having nothing to probe.
    if (!adapter) {
      auto g = runtimes::NewAdapterForKind("generic");
      if (g.ok()) adapter = std::move(*g);
    }
    if (adapter) {
      e.Adapter = adapter->Name();
      e.LogHints = adapter->LogHints();
    }
    if (auto it = byKind.find(row.Kind); it != byKind.end()) e.Capabilities = it->second;
    e.Install = runtimes::InstallSpecOfRow(row, svc.installCatalogue);
    e.Cred = runtimes::CredentialSpecFor(row, ProviderCatalogFactsOf);
    e.Facts = runtimes::ProviderFactsFor(e.Cred);
    const std::string bin = runtimes::ProbeBinOf(row);
    if (!bin.empty() && adapter) {
      e.Health = svc.probe(ctx, *adapter, bin);
    } else {
      e.Protocol = true;
      e.Health.Adapter = e.Adapter;
      e.Health.Err = "这一条不对应某一个确定的可执行文件，探测无从谈起";
    }
    // Set after the probe, whose result replaces the whole Health value.
    e.Health.Kind = row.Kind;
    // Needs the path found by the probe, so it cannot be worked out together with the install spec
    // above.
    e.Uninstall = runtimes::UninstallFor(e.Install, e.Health.Path);
    e.Auth = svc.auth(ctx, e.Health.Path, e.Health.Installed, row.Auth);
    if (verify) {
      e.HealthTest = svc.healthTest(ctx, e.Health.Path, e.Health.Installed, row.Auth);
    } else {
      e.HealthTest.State = "not_run";
      e.HealthTest.Source = "未跑（--verify 才真的调一次模型）；上面 auth 只说明凭据存在与否";
    }
    // Uses the login result as probed; for a user-supplied row e.Auth is overwritten further down,
    // after usability and readiness are settled.
    e.Usability = RuntimeUsabilityOf(row.UserSupplied, e.Protocol, e.Health, e.Auth);
    ReadinessFacts f;
    f.UserSupplied = row.UserSupplied;
    f.Protocol = e.Protocol;
    f.Health = e.Health;
    f.Auth = e.Auth;
    // Copied only when a test really ran, so that the "not_run" filler does not enter the verdict.
    if (verify) f.HealthTest = e.HealthTest;
    // Without the tool channel's check nothing is said of it (a kind is
    // not judged unable to carry it).
    if (svc.toolChannelSupported) {
      f.ToolChannel = !e.Protocol && e.Health.Installed && svc.toolChannelSupported(row.Kind);
    }
    e.Readiness = RuntimeReadinessOf(f);
    // A login on this machine removes the recorded obstacle but proves nothing about the
    // capability, so such cells become unknown, not yes. Only this entry's copy changes; the
    // printed matrix and the gap lists come from `mat` and keep the recorded level.
    if (e.Auth.State == "ok") {
      for (auto& [k, fact] : e.Capabilities) {
        if (fact.level != runtimes::CapLevel::kAuthRequired) continue;
        fact.level = runtimes::CapLevel::kUnknown;
        fact.why = "这台机器已经登录了，卡住的原因不再是登录；但这一格**在这台机器上没验过**。原记录：" + fact.why;
      }
    }
    if (row.UserSupplied) {
      e.Auth = runtimes::AuthReport{};
      e.Auth.State = "not_applicable";
      e.Auth.Source = "这是用户自己的可执行文件，它怎么鉴权只有用户知道，Marrowbay 不猜";
    }
    if (e.Health.Installed) counts["installed"]++;
    if (e.Health.Healthy) counts["healthy"]++;
    // Rows that are not installed get no usability count; they can be told from "registered" and
    // "installed".
    if (e.Usability != "not_installed") counts[e.Usability]++;
    // A state "READY" is counted under "readiness_ready"; the prefix keeps it apart from the
    // usability count "ready".
    counts["readiness_" + base::AsciiLower(e.Readiness.State)]++;
    entries.push_back(std::move(e));
  }
  const std::vector<std::string> gaps = runtimes::CapabilityCellsAt(mat, "unknown");
  const std::vector<std::string> blocked = runtimes::CapabilityCellsAt(mat, "auth-required");
  // Includes the generic row added above.
  counts["registered"] = static_cast<int>(rows.size());
  counts["unknown_cells"] = static_cast<int>(gaps.size());
  counts["auth_blocked_cells"] = static_cast<int>(blocked.size());

  if (json) {
    Json doc = Json::object();
    // The time taken before the first probe, not the time of writing.
    doc["generated_at"] = base::FormatRFC3339Nano(started.UTC());
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(EntryJson(e));
    doc["runtimes"] = list;
    // A default-constructed Json is null, so an empty list is written as null and not as [].
    doc["gaps"] = gaps.empty() ? Json() : Json(gaps);
    doc["blocked_on_auth"] = blocked.empty() ? Json() : Json(blocked);
    Json c = Json::object();
    for (const auto& [k, n] : counts) c[k] = n;  // sorted keys
    doc["counts"] = c;
    out << base::WriteJsonIndentLine(doc);
    // Flushed before the stream is tested, so that a write error held back by buffering shows up
    // here and becomes the command's error.
    out.flush();
    if (!out) return base::Error::New("写不出 JSON 报告");
    return {};
  }

  // Looks up with find because a state no row had was never entered; it reads as 0 and no key is
  // added.
  auto count = [&](const char* k) {
    auto it = counts.find(k);
    return it == counts.end() ? 0 : it->second;
  };
  out << "这台机器上的 Runtime（" << count("registered") << " 家已注册 · " << count("installed") << " 家装着 · "
      << count("ready") << " 家可直接用 · " << count("login_required") + count("credentials_required")
      << " 家卡在登录/凭据）\n\n";
  out << "  " << Pad("", 2) << " " << Pad("Runtime", 22) << " " << Pad("版本", 11) << " " << Pad("状态", 12) << " "
      << "登录态 / 位置\n";
  for (const auto& e : entries) {
    out << "  " << Pad(UsabilityIcon(e.Usability), 2) << " " << Pad(e.Display, 22) << " " << Pad(VersionCell(e), 11)
        << " " << Pad(UsabilityLabel(e.Usability), 12) << " " << AuthCell(e) << "\n";
  }
  out << "\n探测六态（决定这一家能不能被派活）：\n";
  for (const auto& e : entries) {
    out << "  " << Pad(e.Display, 22) << " " << Pad(e.Readiness.State, 28) << " " << e.Readiness.Why << "\n";
    if (!e.Readiness.NextStep.empty()) {
      // The two blank cells repeat the widths of the name and state columns, which puts the next
      // step under the reason.
      out << "  " << Pad("", 22) << " " << Pad("", 28) << " ↳ 下一步：" << e.Readiness.NextStep << "\n";
    }
  }
  if (verify) {
    out << "\nREADY 终判（免费探测，不调用模型）：\n";
    for (const auto& e : entries) {
      auto [icon, label] = HealthTestCells(e.HealthTest.State);
      out << "  " << Pad(icon, 3) << " " << Pad(e.Display, 22) << " " << label << "\n";
    }
  }
  out << "\n" << runtimes::RenderCapabilityMatrix(mat);
  // These cells come from the recorded matrix, so they are listed even when the Runtime is logged
  // in on this machine.
  if (!blocked.empty()) {
    out << "\n卡在登录/凭据的格子 " << blocked.size()
        << " 个 —— 这几格是**取证那台机器**上缺对应登录态、没能实采，说的不是你这台机器的状态（你这台的事实在上面「探测六态」那一段）。看每一条卡在哪："
        << svc.progName << " runtimes --explain <kind>\n";
    for (const auto& c : blocked) out << "  ! " << c << "\n";
  }
  if (!gaps.empty()) {
    out << "\n没验过的格子 " << gaps.size() << " 个（`" << svc.progName << " runtimes --explain <kind>` 看每一条的原因）：\n";
    for (const auto& c : gaps) out << "  ? " << c << "\n";
  }
  out << "\n用法：--runtime <可执行文件> --runtime-kind <上表第一列>\n";
  return {};
}

}  // namespace selection
