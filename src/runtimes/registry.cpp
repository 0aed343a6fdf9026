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
#include "vocab/text_util.h"

namespace runtimes {

namespace {

std::mutex g_mu;  // guards everything below
std::atomic<uint64_t> g_generation{1};
void Bump() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

BuiltinAdapterConstructors& Ctors() {
  static BuiltinAdapterConstructors c = DefaultAdapterConstructors();
  return c;
}

struct State {
  bool built = false;
  InstallSpecSource source;  // empty: no catalogue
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

AdapterConstructor Direct(std::string kind,
                          std::function<std::unique_ptr<RuntimeAdapter>()> BuiltinAdapterConstructors::*field) {
  return [kind, field]() -> base::Result<std::unique_ptr<RuntimeAdapter>> {
    std::function<std::unique_ptr<RuntimeAdapter>()> f;
    {
      std::lock_guard lock(g_mu);
      f = Ctors().*field;
    }
    if (!f) return Unavailable(kind);
    auto a = f();
    if (!a) return Unavailable(kind);
    return a;
  };
}

AdapterConstructor OverSpec(std::string specName) {
  return [specName]() -> base::Result<std::unique_ptr<RuntimeAdapter>> {
    auto spec = BuiltinSpec(specName);
    if (!spec.ok()) return spec.error();
    return NewSpecAdapter(*spec);
  };
}

// The OpenCode-family specs are built once during filling and shared by
// their rows' constructors.
AdapterConstructor OverBuiltSpec(std::shared_ptr<const RuntimeSpec> spec) {
  return [spec]() { return NewSpecAdapter(*spec); };
}

AdapterConstructor Qwen() {
  return []() -> base::Result<std::unique_ptr<RuntimeAdapter>> {
    std::function<std::unique_ptr<RuntimeAdapter>(std::unique_ptr<RuntimeAdapter>)> f;
    {
      std::lock_guard lock(g_mu);
      f = Ctors().qwen;
    }
    if (!f) return Unavailable("qwen");
    auto spec = BuiltinSpec("qwen-code");
    if (!spec.ok()) return spec.error();
    auto inner = NewSpecAdapter(*spec);
    if (!inner.ok()) return inner.error();
    auto a = f(std::move(inner).value());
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

const char* const kInstallKinds[] = {"claude", "codex",    "gemini", "qwen", "codebuddy", "opencode",
                                     "kimi",   "mimo",     "pi",     "agy",  "ohmypi"};

bool IsProtocolKind(std::string_view kind) { return kind == "acp" || kind == "mcp"; }

std::vector<RuntimeDescriptor> BuildBuiltin(const InstallSpecSource& installSpecFor) {
  // 1. Static columns, in the contract order.
  auto opencode = std::make_shared<const RuntimeSpec>(BuiltinSpec("opencode").value());
  auto mimo = std::make_shared<const RuntimeSpec>(BuiltinSpec("mimo-code").value());
  std::vector<RuntimeDescriptor> rows;
  rows.push_back(Row("claude", "Claude Code", {"claude-code", "claudecode"}, {}, {"claude"}, "",
                     Direct("claude", &BuiltinAdapterConstructors::claude)));
  rows.push_back(
      Row("codex", "Codex", {"codex-cli"}, {}, {"codex"}, "", Direct("codex", &BuiltinAdapterConstructors::codex)));
  rows.push_back(Row("gemini", "Gemini CLI（已退役 · 见 agy）", {"gemini-cli"}, {}, {"gemini"}, "",
                     Direct("gemini", &BuiltinAdapterConstructors::gemini)));
  rows.push_back(Row("agy", "Antigravity", {"antigravity", "antigravity-cli"}, {"agy"}, {"antigravity"}, "",
                     Direct("agy", &BuiltinAdapterConstructors::agy)));
  rows.push_back(Row("qwen", "Qwen Code", {"qwen-code", "qwencode"}, {}, {"qwen"}, "", Qwen()));
  rows.push_back(Row("codebuddy", "CodeBuddy / WorkBuddy", {"codebuddy-code", "workbuddy", "cbc"}, {"cbc"},
                     {"codebuddy"}, "codebuddy", OverSpec("codebuddy-code")));
  rows.push_back(Row("opencode", "OpenCode", {"open-code"}, {}, {"opencode"}, "", OverBuiltSpec(opencode)));
  rows.push_back(Row("kimi", "Kimi Code", {"kimi-cli", "kimi-code"}, {"kimi"}, {"kimi-"}, "", OverSpec("kimi-code")));
  rows.push_back(Row("mimo", "MiMo Code", {"mimo-cli", "mimo-code"}, {"mimo"}, {"mimo-"}, "", OverBuiltSpec(mimo)));
  rows.push_back(Row("pi", "Pi", {"pi-coding-agent"}, {"pi"}, {}, "", OverSpec("pi")));
  rows.push_back(Row("ohmypi", "Oh My Pi", {"oh-my-pi", "omp"}, {"omp"}, {}, "", OverSpec("oh-my-pi")));
  rows.push_back(Row("acp", "Generic ACP Runtime", {"generic-acp", "acp-agent"}, {}, {}, "", OverSpec("generic-acp")));
  rows.push_back(Row("mcp", "Generic MCP Runtime", {"generic-mcp", "mcp-agent"}, {}, {}, "", OverSpec("generic-mcp")));

  // 2. Install specs of the executable kinds, once each, in this order.
  std::map<std::string, InstallSpec> install;
  for (const char* k : kInstallKinds) install[k] = installSpecFor ? installSpecFor(k) : RuntimeInstallSpecFor(k, {});
  // 3. The OpenCode-family specs were built above. 4. Fill the columns.
  for (auto& d : rows) {
    if (IsProtocolKind(d.Kind)) {
      d.Install = ProtocolInstallSpec();
      d.Cred = BuiltinCredentialSpec(d.Kind);
      continue;
    }
    d.Auth = BuiltinAuthProbe(d.Kind);
    d.Install = install[d.Kind];
    d.Cred = BuiltinCredentialSpec(d.Kind);
  }
  return rows;
}

// Fills the built-in rows on first use. The install-spec source runs
// outside the lock: the catalogue behind it may read the registry itself.
void EnsureBuilt() {
  InstallSpecSource source;
  {
    std::lock_guard lock(g_mu);
    if (St().built) return;
    source = St().source;
  }
  auto rows = BuildBuiltin(source);
  std::lock_guard lock(g_mu);
  State& s = St();
  if (s.built) return;
  s.builtin = std::move(rows);
  s.live = std::make_shared<const std::vector<RuntimeDescriptor>>(s.builtin);
  s.built = true;
}

std::string Norm(std::string_view s) { return base::ToLower(vocab::text::TrimSpace(s)); }

}  // namespace

BuiltinAdapterConstructors DefaultAdapterConstructors() {
  BuiltinAdapterConstructors c;
  c.claude = [] { return NewClaudeAdapter(UsageInputSemantics::kExcludesCache); };
  c.codex = [] { return NewCodexAdapter(); };
  c.gemini = [] { return NewGeminiAdapter(); };
  c.agy = [] { return NewAgyAdapter(); };
  c.qwen = [](std::unique_ptr<RuntimeAdapter> spec) { return NewQwenAdapter(std::move(spec)); };
  return c;
}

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

void SetBuiltinAdapterConstructorsForTest(BuiltinAdapterConstructors ctors) {
  std::lock_guard lock(g_mu);
  Ctors() = std::move(ctors);
  Bump();
}

void InitRuntimeRegistry(InstallSpecSource installSpecFor) {
  std::lock_guard lock(g_mu);
  State& s = St();
  s.source = std::move(installSpecFor);
  s.built = false;  // refilled, with this source, on the next read
  Bump();
}

void RefreshRuntimeInstallSpecs() {
  InstallSpecSource source;
  {
    std::lock_guard lock(g_mu);
    if (!St().built) return;  // the first use fills the column anyway
    source = St().source;
  }
  std::map<std::string, InstallSpec> install;
  for (const char* k : kInstallKinds) install[k] = source ? source(k) : RuntimeInstallSpecFor(k, {});
  std::lock_guard lock(g_mu);
  State& s = St();
  for (auto& d : s.builtin) {
    if (auto it = install.find(d.Kind); it != install.end()) d.Install = it->second;
  }
  // The live list keeps its user-declared rows; built-in kinds take the new column.
  std::vector<RuntimeDescriptor> live = *s.live;
  for (auto& d : live) {
    if (auto it = install.find(d.Kind); it != install.end() && !d.UserSupplied) d.Install = it->second;
  }
  s.live = std::make_shared<const std::vector<RuntimeDescriptor>>(std::move(live));
  Bump();
}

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

void PublishRuntimeRegistry(std::vector<RuntimeDescriptor> rows) {
  auto live = std::make_shared<const std::vector<RuntimeDescriptor>>(std::move(rows));
  EnsureBuilt();
  std::lock_guard lock(g_mu);
  St().live = std::move(live);
  Bump();
}

uint64_t RuntimeRegistryGeneration() { return g_generation.load(std::memory_order_acquire); }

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

std::string ExecutableBaseName(std::string_view path, platform::Os os) {
  const bool win = os == platform::Os::kWindows;
  auto isSep = [&](char c) { return c == '/' || (win && c == '\\'); };
  std::string_view p = vocab::text::TrimSpace(path);
  if (p.empty()) return ".";
  while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
  if (p.empty()) return std::string(1, win ? '\\' : '/');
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
  if (key.size() >= 4 && key.substr(key.size() - 4) == ".exe") key.resize(key.size() - 4);
  if (key.empty() || key == "." || key == "\\" || key == "/") return std::nullopt;
  auto rows = RuntimeRegistry();
  for (const auto& d : *rows) {
    for (const auto& e : d.BinExact) {
      if (e == key) return d;
    }
  }
  for (const auto& d : *rows) {
    for (const auto& p : d.BinPrefix) {
      if (!p.empty() && key.compare(0, p.size(), p) == 0) return d;
    }
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<RuntimeAdapter>> NewAdapterForKind(std::string_view kind) {
  if (kind == "generic") return NewGenericAdapter("generic");
  auto d = LookupDescriptorByKind(kind);
  if (!d) return base::Error::New("未知的 Runtime kind " + std::string(kind), "not_found");
  if (!d->New) return Unavailable(d->Kind);
  return d->New();
}

}  // namespace runtimes
