/*
 * Keeps the table of runtime kinds and turns a kind name or an executable path into a descriptor
 * or a working adapter. The built-in rows are made once, on first use, and become the first live
 * list; publishing swaps in a whole new list and raises the generation number. Lookups work on a
 * snapshot of the live list, so they run without the lock. Each row carries a constructor that is
 * called only when an adapter is wanted, so a missing adapter shows up then and not while the
 * table is filled.
 */
#include "runtimes/registry.h"
#include "runtimes/registry_generation.h"

#include <atomic>
#include <map>
#include <mutex>

#include "base/unicode.h"
#include "runtimes/agy_adapter.h"
#include "runtimes/claude_adapter.h"
#include "runtimes/codex_adapter.h"
#include "runtimes/gemini_adapter.h"
#include "runtimes/install_specs.h"
#include "runtimes/qwen_adapter.h"
#include "runtimes/runtime_spec.h"
#include "runtimes/spec_adapter.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace {

std::mutex g_mu;  // guards everything below
// Atomic so that it can be read without the lock. It counts publications; filling the built-in
// rows does not raise it.
std::atomic<uint64_t> g_generation{1};
void Bump() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

// `builtin` is written once and then left alone. `live` is never edited in place but replaced as a
// whole, so a reader holding the old pointer keeps a consistent list.
struct State {
  bool built = false;
  std::vector<RuntimeDescriptor> builtin;
  std::shared_ptr<const std::vector<RuntimeDescriptor>> live;
};
State& St() {
  static State s;
  return s;
}

base::Error Unavailable(std::string_view kind) {
  return base::Error::New("Runtime " + std::string(kind) + " 的适配器没有接进这个构建", "unavailable");
}

using Ctors = std::shared_ptr<const BuiltinAdapterConstructors>;

// `field` picks one member of the constructor set. It is tested when the row's constructor runs,
// so an unset member and one that returns null both end as the "unavailable" error. The shared
// pointer keeps the set alive as long as the row.
AdapterConstructor Direct(const Ctors& ctors, std::string kind,
                          std::function<std::unique_ptr<RuntimeAdapter>()> BuiltinAdapterConstructors::*field) {
  return [ctors, kind, field]() -> base::Result<std::unique_ptr<RuntimeAdapter>> {
    const auto& f = (*ctors).*field;
    if (!f) return Unavailable(kind);
    auto a = f();
    if (!a) return Unavailable(kind);
    return a;
  };
}

// The spec is looked up on each call, so a bad spec name fails only when that adapter is asked
// for.
AdapterConstructor OverSpec(const Ctors& ctors, std::string specName) {
  return [ctors, specName]() -> base::Result<std::unique_ptr<RuntimeAdapter>> {
    auto spec = BuiltinSpec(specName);
    if (!spec.ok()) return spec.error();
    return NewSpecAdapterWith(*spec, ctors->spec);
  };
}

// The OpenCode-family specs are built once during filling and shared by
// their rows' constructors.
AdapterConstructor OverBuiltSpec(const Ctors& ctors, std::shared_ptr<const RuntimeSpec> spec) {
  return [ctors, spec]() { return NewSpecAdapterWith(*spec, ctors->spec); };
}

// Two layers are built: the spec adapter first, then the Qwen adapter, which takes ownership of
// it. A failure of the inner layer is passed on unchanged.
AdapterConstructor Qwen(const Ctors& ctors) {
  return [ctors]() -> base::Result<std::unique_ptr<RuntimeAdapter>> {
    if (!ctors->qwen) return Unavailable("qwen");
    auto spec = BuiltinSpec("qwen-code");
    if (!spec.ok()) return spec.error();
    auto inner = NewSpecAdapterWith(*spec, ctors->spec);
    if (!inner.ok()) return inner.error();
    auto a = ctors->qwen(std::move(inner).value());
    if (!a) return Unavailable("qwen");
    return a;
  };
}

RuntimeDescriptor Row(std::string kind, std::string display, std::vector<std::string> aliases,
                      std::vector<std::string> exact, std::vector<std::string> prefix, std::string probeBin,
                      AdapterConstructor ctor) {
  RuntimeDescriptor d;
  d.Kind = std::move(kind);
  d.Display = std::move(display);
  d.Aliases = std::move(aliases);
  d.BinExact = std::move(exact);
  d.BinPrefix = std::move(prefix);
  d.ProbeBin = std::move(probeBin);
  d.New = std::move(ctor);
  return d;
}

// Row order matters, because lookups return the first match. The two specs fetched here through
// value() must exist for the table to be built at all.
std::vector<RuntimeDescriptor> BuildBuiltin(const Ctors& c) {
  // 1. Static columns, in the contract order.
  auto opencode = std::make_shared<const RuntimeSpec>(BuiltinSpec("opencode").value());
  auto mimo = std::make_shared<const RuntimeSpec>(BuiltinSpec("mimo-code").value());
  std::vector<RuntimeDescriptor> rows;
  rows.push_back(Row("claude", "Claude Code", {"claude-code", "claudecode"}, {}, {"claude"}, "",
                     Direct(c, "claude", &BuiltinAdapterConstructors::claude)));
  rows.push_back(Row("codex", "Codex", {"codex-cli"}, {}, {"codex"}, "",
                     Direct(c, "codex", &BuiltinAdapterConstructors::codex)));
  rows.push_back(Row("gemini", "Gemini CLI（已退役 · 见 agy）", {"gemini-cli"}, {}, {"gemini"}, "",
                     Direct(c, "gemini", &BuiltinAdapterConstructors::gemini)));
  rows.push_back(Row("agy", "Antigravity", {"antigravity", "antigravity-cli"}, {"agy"}, {"antigravity"}, "",
                     Direct(c, "agy", &BuiltinAdapterConstructors::agy)));
  rows.push_back(Row("qwen", "Qwen Code", {"qwen-code", "qwencode"}, {}, {"qwen"}, "", Qwen(c)));
  rows.push_back(Row("codebuddy", "CodeBuddy / WorkBuddy", {"codebuddy-code", "workbuddy", "cbc"}, {"cbc"},
                     {"codebuddy"}, "codebuddy", OverSpec(c, "codebuddy-code")));
  rows.push_back(Row("opencode", "OpenCode", {"open-code"}, {}, {"opencode"}, "", OverBuiltSpec(c, opencode)));
  rows.push_back(
      Row("kimi", "Kimi Code", {"kimi-cli", "kimi-code"}, {"kimi"}, {"kimi-"}, "", OverSpec(c, "kimi-code")));
  rows.push_back(Row("mimo", "MiMo Code", {"mimo-cli", "mimo-code"}, {"mimo"}, {"mimo-"}, "", OverBuiltSpec(c, mimo)));
  rows.push_back(Row("pi", "Pi", {"pi-coding-agent"}, {"pi"}, {}, "", OverSpec(c, "pi")));
  rows.push_back(Row("ohmypi", "Oh My Pi", {"oh-my-pi", "omp"}, {"omp"}, {}, "", OverSpec(c, "oh-my-pi")));
  rows.push_back(
      Row("acp", "Generic ACP Runtime", {"generic-acp", "acp-agent"}, {}, {}, "", OverSpec(c, "generic-acp")));
  rows.push_back(
      Row("mcp", "Generic MCP Runtime", {"generic-mcp", "mcp-agent"}, {}, {}, "", OverSpec(c, "generic-mcp")));

  // 2. The columns that follow from the kind. The install column of an
  // executable kind comes from the install catalogue where it is asked
  // (InstallSpecOfRow); a protocol row has none, and says why.
  for (auto& d : rows) {
    // Set before the protocol check, so protocol rows get credentials too; they skip only the auth
    // probe.
    d.Cred = BuiltinCredentialSpec(d.Kind);
    if (IsProtocolRuntimeKind(d.Kind)) {
      d.Install = ProtocolInstallSpec();
      continue;
    }
    d.Auth = BuiltinAuthProbe(d.Kind);
  }
  return rows;
}

// Fills the built-in rows on first use.
void EnsureBuilt() {
  {
    std::lock_guard lock(g_mu);
    if (St().built) return;
  }
  // Built outside the lock, so two threads may both get here on first use. The second check of
  // `built` below makes the later one drop its rows; without it, it would overwrite a list
  // published in between.
  auto rows = BuildBuiltin(std::make_shared<const BuiltinAdapterConstructors>(DefaultAdapterConstructors()));
  std::lock_guard lock(g_mu);
  State& s = St();
  if (s.built) return;
  s.builtin = std::move(rows);
  s.live = std::make_shared<const std::vector<RuntimeDescriptor>>(s.builtin);
  s.built = true;
}

// " Claude-Code " becomes "claude-code".
std::string Norm(std::string_view s) { return base::ToLower(vocab::text::TrimSpace(s)); }

}  // namespace

BuiltinAdapterConstructors DefaultAdapterConstructors() {
  BuiltinAdapterConstructors c;
  c.claude = [] { return NewClaudeAdapter(UsageInputSemantics::kExcludesCache); };
  c.codex = [] { return NewCodexAdapter(); };
  c.gemini = [] { return NewGeminiAdapter(); };
  c.agy = [] { return NewAgyAdapter(); };
  c.qwen = [](std::unique_ptr<RuntimeAdapter> spec) { return NewQwenAdapter(std::move(spec)); };
  c.spec = &MakeSpecAdapter;
  return c;
}

std::vector<RuntimeDescriptor> BuildBuiltinRuntimeDescriptors(const BuiltinAdapterConstructors& ctors) {
  return BuildBuiltin(std::make_shared<const BuiltinAdapterConstructors>(ctors));
}

// A non-empty kind decides alone: if it is unknown, `bin` is not tried. Failures do not reach the
// caller as errors; they give a generic adapter whose name says what went wrong.
std::unique_ptr<RuntimeAdapter> AdapterFor(std::string_view bin, std::string_view kind) {
  std::string k = Norm(kind);
  if (!k.empty()) {
    if (k == "generic") return NewGenericAdapter("generic");
    auto d = LookupDescriptorByKind(k);
    if (!d) return NewGenericAdapter("generic(未知 kind:" + std::string(kind) + ")");
    auto a = d->New ? d->New() : base::Result<std::unique_ptr<RuntimeAdapter>>(Unavailable(d->Kind));
    if (a.ok()) return std::move(a).value();
    return NewGenericAdapter("generic(" + d->Kind + " 的适配器没有接上)");
  }
  auto d = LookupDescriptorByBin(bin);
  if (d && d->New) {
    auto a = d->New();
    if (a.ok()) return std::move(a).value();
    return NewGenericAdapter("generic(" + d->Kind + " 的适配器没有接上)");
  }
  std::string_view base = bin;
  // The backslash separates only on Windows. The extension stays in the name: "/opt/MyTool.exe"
  // gives "generic(mytool.exe)".
  auto cut = platform::HostOs() == platform::Os::kWindows ? base.find_last_of("/\\") : base.find_last_of('/');
  if (cut != std::string_view::npos) base = base.substr(cut + 1);
  return NewGenericAdapter("generic(" + base::ToLower(base) + ")");
}

InstallSpec ProtocolInstallSpec() {
  InstallSpec s;
  s.InstallWhy =
      "这一条不对应某一个确定的可执行文件（ACP / MCP 是协议不是二进制），「怎么装」这个问题对它不成立 —— 与 detect "
      "那一格报「探测无从谈起」是同一条理由。";
  return s;
}

bool IsProtocolRuntimeKind(std::string_view kind) { return kind == "acp" || kind == "mcp"; }

InstallSpec InstallSpecOfRow(const RuntimeDescriptor& row, const RuntimeInstallRecipeLookup& catalogue) {
  // Rows supplied by the user keep their own install column, as the catalogue is consulted for
  // built-in executable kinds.
  if (row.UserSupplied || IsProtocolRuntimeKind(row.Kind)) return row.Install;
  return RuntimeInstallSpecFor(row.Kind, catalogue);
}

// The reference stays usable after the lock is released because the built-in rows do not change
// once filled.
const std::vector<RuntimeDescriptor>& BuiltinRuntimeDescriptors() {
  EnsureBuilt();
  std::lock_guard lock(g_mu);
  return St().builtin;
}

std::shared_ptr<const std::vector<RuntimeDescriptor>> RuntimeRegistry() {
  EnsureBuilt();
  std::lock_guard lock(g_mu);
  return St().live;
}

// `rows` replaces the entire live list, so built-in rows that should stay must be among them.
void PublishRuntimeRegistry(std::vector<RuntimeDescriptor> rows) {
  auto live = std::make_shared<const std::vector<RuntimeDescriptor>>(std::move(rows));
  // Has to come before the lock: EnsureBuilt takes the same non-recursive mutex. It also has to
  // come before the swap, since a later first fill would replace the published list.
  EnsureBuilt();
  std::lock_guard lock(g_mu);
  St().live = std::move(live);
  // Raised after the swap, so whoever sees the new number and then fetches the registry gets this
  // list or a newer one.
  Bump();
}

uint64_t RuntimeRegistryGeneration() { return g_generation.load(std::memory_order_acquire); }

// Only the query is trimmed and lowered, so kinds and aliases in the rows must be lower case to be
// found. The descriptor is returned as a copy and outlives the snapshot.
std::optional<RuntimeDescriptor> LookupDescriptorByKind(std::string_view name) {
  std::string key = Norm(name);
  if (key.empty()) return std::nullopt;
  auto rows = RuntimeRegistry();
  for (const auto& d : *rows) {
    if (d.Kind == key) return d;
    for (const auto& a : d.Aliases) {
      if (a == key) return d;
    }
  }
  return std::nullopt;
}

// `os` sets the path rules, so Windows paths can be handled on any host: "C:\tools\codex.exe"
// gives "codex.exe" there, and the whole string elsewhere.
std::string ExecutableBaseName(std::string_view path, platform::Os os) {
  const bool win = os == platform::Os::kWindows;
  auto isSep = [&](char c) { return c == '/' || (win && c == '\\'); };
  std::string_view p = vocab::text::TrimSpace(path);
  if (p.empty()) return ".";
  while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
  // Nothing but separators was given, so the root itself is the name.
  if (p.empty()) return std::string(1, win ? '\\' : '/');
  // Drops a drive letter: "C:foo" gives "foo", and "C:\", already cut to "C:", gives a backslash.
  if (win && p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    p.remove_prefix(2);
    if (p.empty()) return "\\";
  }
  for (std::size_t i = p.size(); i > 0; --i) {
    if (isSep(p[i - 1])) return std::string(p.substr(i));
  }
  return std::string(p);
}

std::optional<RuntimeDescriptor> LookupDescriptorByBin(std::string_view path, platform::Os os) {
  std::string key = base::ToLower(ExecutableBaseName(path, os));
  // Removed on every platform, after lowering, so "Codex.EXE" becomes "codex".
  if (key.size() >= 4 && key.substr(key.size() - 4) == ".exe") key.resize(key.size() - 4);
  if (key.empty() || key == "." || key == "\\" || key == "/") return std::nullopt;
  auto rows = RuntimeRegistry();
  // Exact names are tried across all rows before any prefix, so a prefix in an early row cannot
  // hide an exact name in a later one. "kimi" matches exactly, "kimi-cli" through the prefix
  // "kimi-".
  for (const auto& d : *rows) {
    for (const auto& e : d.BinExact) {
      if (e == key) return d;
    }
  }
  for (const auto& d : *rows) {
    for (const auto& p : d.BinPrefix) {
      // An empty prefix would match every executable, hence the check.
      if (!p.empty() && key.compare(0, p.size(), p) == 0) return d;
    }
  }
  return std::nullopt;
}

// Unlike AdapterFor, this reports failure: "not_found" for an unknown kind, "unavailable" for a
// row without a constructor.
base::Result<std::unique_ptr<RuntimeAdapter>> NewAdapterForKind(std::string_view kind) {
  if (kind == "generic") return NewGenericAdapter("generic");
  auto d = LookupDescriptorByKind(kind);
  if (!d) return base::Error::New("未知的 Runtime kind " + std::string(kind), "not_found");
  if (!d->New) return Unavailable(d->Kind);
  return d->New();
}

}  // namespace runtimes
