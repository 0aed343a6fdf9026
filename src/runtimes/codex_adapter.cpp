#include "runtimes/codex_adapter.h"

#include <nlohmann/json.hpp>

#include "runtimes/capabilities.h"
#include "runtimes/event_json.h"
#include "runtimes/progress_phrases.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

namespace {
constexpr std::string_view kSandboxKey = "sandbox_mode=";
constexpr const char* kFullAccess = "sandbox_mode=danger-full-access";

std::string_view LastElement(std::string_view p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  std::size_t k = p.find_last_of("/\\");
  return k == std::string_view::npos ? p : p.substr(k + 1);
}
}  // namespace

CapabilitySet CodexAdapter::Capabilities() const { return CodexCapabilities(); }

PreparedCommand CodexAdapter::Command(const platform::CancelToken& ctx, const RunSpec& spec) const {
  PreparedCommand c;
  c.program = spec.Bin;
  c.args.push_back("exec");
  c.args.insert(c.args.end(), spec.Extra.begin(), spec.Extra.end());
  c.args.insert(c.args.end(), {"--json", "--skip-git-repo-check"});
  if (!spec.Resume.empty()) c.args.insert(c.args.end(), {"resume", spec.Resume});
  c.args.insert(c.args.end(), {"--", "-"});
  c.dir = spec.Dir;
  c.cancel = ctx;
  return c;
}

std::string CodexAdapter::ExplainFailure(std::string_view t) const {
  if (text::Contains(t, "usage limit")) {
    return "Codex 的额度用尽了，这不是这句话本身的问题。等额度恢复、换账号，或用 `--runtime \"codex -c "
           "model_provider=…\"` 指向别的模型来源。";
  }
  // The program starts this sentence with a capital letter; match either case.
  const std::string lower = text::AsciiLower(t);
  if (text::Contains(lower, "not inside a trusted directory") || text::Contains(lower, "not inside a git repo")) {
    return "Codex 拒绝在这个目录里跑。Marrowbay 已经带了 --skip-git-repo-check，若仍被拒，多半是 "
           "~/.codex/config.toml 里另有限制。";
  }
  return {};
}

std::vector<std::string> CodexAdapter::LogHints() const { return ExpandHome({"~/.codex/sessions"}); }

OwnedArgs CodexAdapter::Owned() const {
  OwnedArgs o;
  o.flags = {
      {"--sandbox", true},  {"-s", true},     {"--dangerously-bypass-approvals-and-sandbox", false},
      {"--approve-for-me", false}, {"--json", false}, {"--output-last-message", true},
      {"-o", true},         {"--skip-git-repo-check", false},
  };
  o.configKeys = {"sandbox_mode", "approval_policy", "default_permissions", "developer_instructions"};
  o.configKeyPrefixes = {"permissions.marrowbay_task."};
  return o;
}

ParsedAnswer CodexAdapter::Parse(std::string_view out) const {
  bool events = false;
  std::string failure;
  std::string session;
  std::vector<std::string> texts;
  for (std::string_view raw : text::Split(out, '\n')) {
    std::string_view line = text::TrimSpace(raw);
    if (line.empty() || line.front() != '{') continue;
    auto jd = ej::DecodeObject(line);
    if (!jd) continue;
    const base::JsonView j = jd->root();
    std::string type, thread_id, message;
    if (!ej::Str(j, "type", &type) || !ej::Str(j, "thread_id", &thread_id) || !ej::Str(j, "message", &message)) {
      continue;
    }
    // item and error are objects of text fields when present
    std::string item_type, item_text, error_message;
    bool has_error = false;
    if (!ej::Absent(j, "item")) {
      const base::JsonView item = j["item"];
      std::string id, msg;
      if (!item.is_object() || !ej::Str(item, "id", &id) || !ej::Str(item, "type", &item_type) ||
          !ej::Str(item, "text", &item_text) || !ej::Str(item, "message", &msg)) {
        continue;
      }
    }
    if (!ej::Absent(j, "error")) {
      const base::JsonView err = j["error"];
      if (!err.is_object() || !ej::Str(err, "message", &error_message)) continue;
      has_error = true;
    }
    events = true;
    if (type == "error") {
      if (!message.empty()) failure = message;
    } else if (type == "turn.failed") {
      if (has_error) failure = error_message;
    } else if (type == "item.completed") {
      std::string_view t = text::TrimSpace(item_text);
      if (item_type == "agent_message" && !t.empty()) texts.emplace_back(t);
    } else if (type == "thread.started") {
      session = thread_id;
    }
  }
  std::string answer(text::TrimSpace(text::Join(texts, "\n\n")));
  if (answer.empty()) answer = std::string(text::TrimSpace(failure));
  if (answer.empty() && !events) answer = std::string(text::TrimSpace(out));
  return {answer, session};
}

ProgressItem CodexAdapter::Progress(std::string_view raw) {
  std::string_view line = text::TrimSpace(raw);
  if (line.empty() || line.front() != '{') return {};
  auto jd = ej::DecodeObject(line);
  if (!jd) return {};
  const base::JsonView j = jd->root();
  std::string type;
  if (!ej::Str(j, "type", &type)) return {};
  bool has_usage = false;
  long long in = 0, cached = 0, cache_write = 0, out_tokens = 0;
  if (!ej::Absent(j, "usage")) {
    const base::JsonView u = j["usage"];
    if (!u.is_object() || !ej::Int(u, "input_tokens", &in) || !ej::Int(u, "cached_input_tokens", &cached) ||
        !ej::Int(u, "cache_write_input_tokens", &cache_write) || !ej::Int(u, "output_tokens", &out_tokens)) {
      return {};
    }
    has_usage = true;
  }
  bool has_item = false;
  std::string id, item_type, item_text, command, output, status;
  std::optional<long long> exit_code;
  std::vector<std::pair<std::string, std::string>> changes;
  if (!ej::Absent(j, "item")) {
    const base::JsonView item = j["item"];
    if (!item.is_object() || !ej::Str(item, "id", &id) || !ej::Str(item, "type", &item_type) ||
        !ej::Str(item, "text", &item_text) || !ej::Str(item, "command", &command) ||
        !ej::Str(item, "aggregated_output", &output) || !ej::OptInt(item, "exit_code", &exit_code) ||
        !ej::Str(item, "status", &status)) {
      return {};
    }
    if (!ej::Absent(item, "changes")) {
      const base::JsonView ch = item["changes"];
      if (!ch.is_array()) return {};
      for (base::JsonView c : ch) {
        std::string path, kind;
        if (c.is_null()) {
          changes.emplace_back();
          continue;
        }
        if (!c.is_object() || !ej::Str(c, "path", &path) || !ej::Str(c, "kind", &kind)) return {};
        changes.emplace_back(std::move(path), std::move(kind));
      }
    }
    has_item = true;
  }

  if (type == "turn.completed" && has_usage) {
    long long fresh = in - cached;
    if (fresh < 0) fresh = 0;
    usage_.Tokens.In += fresh;
    usage_.Tokens.CacheRead += cached;
    usage_.Tokens.CacheWrite += cache_write;
    usage_.Tokens.Out += out_tokens;
    return {};
  }
  if (!has_item) return {};
  if (item_type == "agent_message") {
    std::string_view t = text::TrimSpace(item_text);
    if (t.empty()) return {};
    return {"think", ClipProgress(t), {}};
  }
  if (item_type == "command_execution") {
    std::string cmd(text::TrimSpace(command));
    const bool is_test = LooksLikeTest(UnwrapShell(cmd));
    if (type == "item.started") {
      if (!id.empty() && is_test) tests_.insert(id);
      return {is_test ? "test" : "shell", "跑 shell 命令", ClipDetail(cmd)};
    }
    if (type == "item.completed") {
      auto it = id.empty() ? tests_.end() : tests_.find(id);
      if (it == tests_.end() || !exit_code) return {};
      tests_.erase(it);
      std::string detail = ClipDetail(text::TrimSpace(output));
      if (*exit_code != 0) return {"test_fail", "测试失败", std::move(detail)};
      return {"test_pass", "测试通过", std::move(detail)};
    }
    return {};
  }
  if (item_type == "file_change" && type == "item.started" && !changes.empty()) {
    std::vector<std::string> names, paths;
    for (const auto& [path, kind] : changes) {
      names.emplace_back(LastElement(path));
      paths.push_back(path);
    }
    return {"edit", ClipProgress("改 " + text::Join(names, "、")),
            ClipDetail(text::TrimSpace(text::Join(paths, "\n")))};
  }
  return {};
}

SystemPromptChannel CodexAdapter::SystemPromptChannelOf() const {
  return {{}, {}, {}, "codex exec --help 全表没有系统提示项（-c 覆盖的是配置，不是追加式系统提示）"};
}

PermArgs CodexAdapter::WriteModeArgs(bool) const { return {{"--dangerously-bypass-approvals-and-sandbox"}, true}; }

PermArgs CodexAdapter::ExecModeArgs(bool) const { return {{}, true}; }

MCPArgsResult CodexAdapter::MCPArgs(std::string_view, const MarrowbayMCPEntry& entry) const {
  MCPArgsResult r;
  auto hooks = GetToolChannelHooks();
  if (!hooks.codexMCPConfigArgs) return r;  // the tool channel is not wired in: not carried
  r.args = hooks.codexMCPConfigArgs(entry.Command, entry.Args);
  r.carried = true;
  return r;
}

std::vector<std::string> CodexAdapter::NeutralizeOwnSandbox(const std::vector<std::string>& extra) const {
  std::vector<std::string> out;
  bool applied = false;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const std::string& a = extra[i];
    if (a.compare(0, kSandboxKey.size(), kSandboxKey) == 0) {
      out.push_back(kFullAccess);
      applied = true;
    } else if (a == "-c" && i + 1 < extra.size() && extra[i + 1].compare(0, kSandboxKey.size(), kSandboxKey) == 0) {
      out.push_back("-c");
      out.push_back(kFullAccess);
      ++i;
      applied = true;
    } else {
      out.push_back(a);
    }
  }
  if (!applied) {
    out.push_back("-c");
    out.push_back(kFullAccess);
  }
  return out;
}

std::unique_ptr<RuntimeAdapter> NewCodexAdapter() { return std::make_unique<CodexAdapter>(); }

}  // namespace runtimes
