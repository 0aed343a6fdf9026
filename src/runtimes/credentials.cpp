/*
 * Builds the credential record of a Runtime kind from static tables and its descriptor.
 * CredentialSpecFor is the main path: it copies the descriptor's Cred, takes the key variables
 * from the login probe, and has ProviderSlotsFor group them by provider. Each new slot gets its
 * variable names from FindSlotExtra, and FillSlotPresentation then turns those and the optional
 * catalog into modes and notes. The JSON functions write the finished records. The tables are
 * function-local constants, so nothing is changed between calls.
 */
#include "runtimes/credentials.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/unicode.h"
#include "runtimes/descriptors.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace {

// An empty baseURLEnv or modelEnv means there is no such variable, which later decides the slot's
// mode. The views must point at storage as long-lived as the table, here string literals.
struct SlotExtra {
  std::string_view baseURLEnv, modelEnv, why;
};

// Several variables may name the same provider, and that shared value is what merges them into one
// slot. A variable absent here never opens a slot.
const std::map<std::string_view, std::string_view>& EnvProviders() {
  static const std::map<std::string_view, std::string_view> m = {
      {"ANTHROPIC_API_KEY", "anthropic"}, {"ANTHROPIC_AUTH_TOKEN", "anthropic"}, {"OPENAI_API_KEY", "openai"},
      {"GEMINI_API_KEY", "google"},       {"GOOGLE_API_KEY", "google"},          {"DASHSCOPE_API_KEY", "dashscope"},
      {"QWEN_API_KEY", "dashscope"},      {"MOONSHOT_API_KEY", "moonshot"},      {"KIMI_API_KEY", "moonshot"},
      {"DEEPSEEK_API_KEY", "deepseek"},   {"OPENROUTER_API_KEY", "openrouter"},  {"GROQ_API_KEY", "groq"},
      {"XIAOMI_API_KEY", "xiaomi"},       {"MIMO_API_KEY", "xiaomi"},
  };
  return m;
}

// The pointer leads into a static map and stays valid after the call. Null means the pair has no
// row; the caller then leaves both variable names empty and writes a general reason.
const SlotExtra* FindSlotExtra(std::string_view kind, std::string_view provider) {
  static const std::map<std::pair<std::string_view, std::string_view>, SlotExtra> m = {
      {{"claude", "anthropic"},
       {"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
        "两个变量名都出现在已安装的 Claude Code 可执行文件里，所以它可以指向别家的兼容端点，不绑死某一家 provider。"}},
      {{"gemini", "google"},
       {"", "GEMINI_MODEL",
        "包里有 GEMINI_MODEL；没有换端点的变量（只有遥测相关的名字），所以 BaseURL 留空是结论。"}},
      {{"kimi", "moonshot"},
       {"KIMI_BASE_URL", "",
        "包里有 KIMI_BASE_URL；它也带着 Anthropic 的变量（源自 Claude Code），但登录探测没有声明它们，所以不开 anthropic "
        "这一格：探测和表单必须用同一份清单。"}},
      {{"opencode", "anthropic"}, {"ANTHROPIC_BASE_URL", "", "可执行文件里有这个变量名。"}},
      {{"opencode", "openai"}, {"OPENAI_BASE_URL", "", "可执行文件里有这个变量名。"}},
      {{"mimo", "anthropic"}, {"ANTHROPIC_BASE_URL", "", "可执行文件里有这个变量名（它源自 Claude Code）。"}},
  };
  auto it = m.find({kind, provider});
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// The match is exact and case-sensitive. The returned view refers to a literal, so callers may
// keep it.
std::string_view CredentialEnvProvider(std::string_view var) {
  auto it = EnvProviders().find(var);
  return it == EnvProviders().end() ? std::string_view{} : it->second;
}

// A provider can have key variables and still no family: openrouter and groq give an empty view.
std::string_view ProviderModelFamily(std::string_view provider) {
  static const std::map<std::string_view, std::string_view> m = {
      {"anthropic", "claude"}, {"openai", "gpt"},   {"google", "gemini"},   {"dashscope", "qwen"},
      {"moonshot", "kimi"},    {"deepseek", "deepseek"}, {"xiaomi", "mimo"},
  };
  auto it = m.find(provider);
  return it == m.end() ? std::string_view{} : it->second;
}

// A kind that matches no branch gets a default record with no methods and no reason.
// APIKeySupported stays false here even where api_key is among the methods, because
// CredentialSpecFor derives it later from the variables.
CredentialSpec BuiltinCredentialSpec(std::string_view kind) {
  CredentialSpec c;
  if (kind == "claude") {
    c.AuthMethods = {"cli_login", "existing_credential", "api_key"};
    c.CredentialProvider = "anthropic";
    c.CredentialWhy =
        "CLI 自带 login、logout、status；登录态存在系统钥匙串里，外加 ~/.claude.json 的顶层键 oauthAccount；key 变量是 "
        "ANTHROPIC_API_KEY 和 ANTHROPIC_AUTH_TOKEN。不声明 browser_oauth：要看到它得真登一次。";
  } else if (kind == "codex") {
    c.AuthMethods = {"cli_login", "device_code", "api_key"};
    c.CredentialProvider = "openai";
    c.CredentialWhy =
        "`codex login` 有设备码开关，也能从标准输入读 key，还有 status 子命令；不声明 browser_oauth，理由同 claude。";
  } else if (kind == "gemini") {
    c.AuthMethods = {"cli_login", "api_key"};
    c.CredentialProvider = "google";
    c.CredentialWhy = "没有 login 子命令：登录是会话里的 /auth 命令；key 走 GEMINI_API_KEY 和 GOOGLE_API_KEY。";
  } else if (kind == "agy") {
    c.AuthMethods = {"cli_login"};
    c.CredentialProvider = "google";
    c.CredentialWhy = "没有 login 子命令：不带参数启动就会登录；它的文件只能拿来探测，也不知道任何 key 变量，所以一个都不声明。";
  } else if (kind == "qwen") {
    c.AuthMethods = {"api_key", "cli_login", "browser_oauth"};
    c.CredentialWhy =
        "它的 auth 子命令已被移除；有六个 OpenAI 兼容的 key 变量；cli_login 指交互式启动它；浏览器登录会存下 "
        "~/.qwen/oauth_creds.json。";
  } else if (kind == "codebuddy") {
    c.AuthMethods = {"cli_login"};
    c.CredentialProvider = "tencent";
    c.CredentialWhy = "在交互程序里用 /login 登录；完全没有 API key 的入口（唯一一家有登录、没有 key 路径的）。";
  } else if (kind == "opencode") {
    c.AuthMethods = {"cli_login", "api_key"};
    c.CredentialWhy =
        "`opencode auth` 有 login、list、logout；五个 key 变量；provider 留空：把多 provider 的 Runtime "
        "绑到一家，会把每个配置都绑过去。";
  } else if (kind == "kimi") {
    c.AuthMethods = {"cli_login", "device_code", "api_key"};
    c.CredentialProvider = "moonshot";
    c.CredentialWhy = "有 `kimi login`，走设备码流程；交互里的 /login 也行。";
  } else if (kind == "mimo") {
    c.AuthMethods = {"cli_login", "api_key"};
    c.CredentialWhy = "`mimo providers`（别名 auth）配置 provider；五个 key 变量；provider 留空，理由同 opencode。";
  } else if (kind == "pi") {
    c.AuthMethods = {"api_key"};
    c.CredentialProvider = "google";
    c.CredentialWhy = "没有 login 子命令；有 --api-key 选项和四个变量；默认 provider 是 google。";
  } else if (kind == "ohmypi") {
    c.AuthMethods = {"api_key"};
    c.CredentialWhy = "没有在真实安装上验证过任何东西；只有声明的四个变量；没有登录参数，也没有 provider 的证据。";
  } else if (kind == "acp" || kind == "mcp") {
    c.CredentialWhy =
        "这一条不对应某一个确定的可执行文件（ACP / MCP 是协议不是二进制），「怎么给它凭据」这个问题对它不成立 —— 与 "
        "AuthNotApplicable 那一档同一条理由。";
  }
  return c;
}

// Provider, BaseURLEnv and ModelEnv must be set before this call, since the modes and notes are
// derived from them. Without a catalog entry the default URL, models and key fields keep the
// values they had.
void FillSlotPresentation(ProviderSlot& slot, std::string_view kind, const ProviderCatalogLookup& catalog) {
  std::string k(kind);
  std::optional<ProviderCatalogFacts> entry;
  // Calling an empty std::function throws, hence the test. The trimmed, lower-cased name is used
  // for the lookup alone; the slot keeps its own spelling.
  if (catalog) entry = catalog(base::ToLower(vocab::text::TrimSpace(slot.Provider)));
  slot.Display = entry && !entry->Display.empty() ? entry->Display : slot.Provider;
  if (entry) {
    slot.DefaultBaseURL = entry->DefaultBaseURL;
    slot.Models = entry->Models;
    slot.KeyHint = entry->KeyHint;
    slot.KeyPrefix = entry->KeyPrefix;
  }
  // A variable outranks the catalog. The claude slot is "editable" with or without an entry, while
  // the codex slot, which has no variable, is "fixed" when the catalog gives an endpoint and
  // "unknown" otherwise.
  if (!slot.BaseURLEnv.empty()) {
    slot.BaseURLMode = "editable";
    slot.BaseURLNote = "可以改：留空就走官方端点，也可以填自建或代理地址。";
  } else if (entry && !entry->DefaultBaseURL.empty()) {
    slot.BaseURLMode = "fixed";
    slot.BaseURLNote = "不可修改：" + k + " 不支持改端点，实际走 " + slot.Display + " 的官方端点。";
  } else {
    slot.BaseURLMode = "unknown";
    slot.BaseURLNote = "说不出来：我们没有验过这家的官方端点，也不知道 " + k + " 能不能改。它实际连到哪儿由 " + k + " 自己决定。";
  }
  // There is no "unknown" for models: no variable means "fixed", even if the catalog lists some.
  // The list only picks between the two editable notes.
  if (!slot.ModelEnv.empty()) {
    slot.ModelMode = "editable";
    slot.ModelNote = !slot.Models.empty() ? "可以改：下面是已知的几个，也可以直接填模型 ID。"
                                          : "可以改：这家的模型清单列不全，直接填模型 ID。";
  } else {
    slot.ModelMode = "fixed";
    slot.ModelNote = "由 Runtime 配置决定：" + k + " 跑的是它自己的默认模型。要换模型得改 " + k + " 自己的设置。";
  }
}

// Slots stand in the order in which their providers first appear. GEMINI_API_KEY, GOOGLE_API_KEY,
// OPENAI_API_KEY give two slots: google with two key variables, then openai with one.
std::vector<ProviderSlot> ProviderSlotsFor(const RuntimeDescriptor& d, const ProviderCatalogLookup& catalog) {
  std::vector<ProviderSlot> slots;
  for (const auto& name : d.Auth.Env) {
    std::string_view provider = CredentialEnvProvider(name);
    // The skipped variable still shows up in APIKeyEnvVars, which is copied from the probe without
    // this filter.
    if (provider.empty()) continue;
    auto it = std::find_if(slots.begin(), slots.end(), [&](const ProviderSlot& s) { return s.Provider == provider; });
    if (it != slots.end()) {
      it->KeyEnv.push_back(name);
      continue;
    }
    ProviderSlot s;
    s.Provider = std::string(provider);
    s.KeyEnv = {name};
    if (const SlotExtra* x = FindSlotExtra(d.Kind, provider)) {
      s.BaseURLEnv = std::string(x->baseURLEnv);
      s.ModelEnv = std::string(x->modelEnv);
      s.Why = std::string(x->why);
    } else {
      s.Why = "KeyEnv 取自 " + d.Kind + " 的 authProbe.Env（探测真正在读的那一份）。" +
              "**BaseURL / Model 两格留空是结论**：2026-08-14 在本机翻过这家的二进制，" +
              "没有找到任何一个属于这家 provider 的换端点 / 指定模型的变量名。";
    }
    // Runs last because it reads the variable names set above.
    FillSlotPresentation(s, d.Kind, catalog);
    slots.push_back(std::move(s));
  }
  return slots;
}

CredentialSpec CredentialSpecFor(const RuntimeDescriptor& d, const ProviderCatalogLookup& catalog) {
  CredentialSpec c = d.Cred;
  // The probe's list replaces the row's own instead of extending it; an empty probe list leaves
  // the row's in place. The flag below follows from whichever list remains, so the two cannot
  // disagree. Slots come from the probe's list alone.
  if (!d.Auth.Env.empty()) c.APIKeyEnvVars = d.Auth.Env;
  c.APIKeySupported = !c.APIKeyEnvVars.empty();
  c.ProviderSlots = ProviderSlotsFor(d, catalog);
  return c;
}

nlohmann::ordered_json ProviderSlotToJson(const ProviderSlot& s) {
  base::JsonOut out;
  out.Str("provider", s.Provider);
  out.StrList("key_env", std::optional<std::vector<std::string>>(s.KeyEnv));
  out.Str("base_url_env", s.BaseURLEnv, true);
  out.Str("model_env", s.ModelEnv, true);
  out.Str("why", s.Why);
  out.Str("display", s.Display);
  out.Str("default_base_url", s.DefaultBaseURL, true);
  out.Str("base_url_mode", s.BaseURLMode);
  out.Str("model_mode", s.ModelMode);
  out.Str("base_url_note", s.BaseURLNote);
  out.Str("model_note", s.ModelNote);
  out.StrList("models", s.Models, true);
  out.Str("key_hint", s.KeyHint, true);
  out.Str("key_prefix", s.KeyPrefix, true);
  return out.take();
}

// The trailing true leaves an empty field out. For agy, which has no key variables,
// api_key_env_vars and provider_slots vanish, while api_key_supported has no such flag and is
// written as false.
nlohmann::ordered_json CredentialSpecToJson(const CredentialSpec& c) {
  base::JsonOut out;
  out.StrList("auth_methods", c.AuthMethods, true);
  out.Bool("api_key_supported", c.APIKeySupported);
  out.StrList("api_key_env_vars", c.APIKeyEnvVars, true);
  out.Str("credential_provider", c.CredentialProvider, true);
  out.Str("credential_why", c.CredentialWhy, true);
  out.List("provider_slots", c.ProviderSlots, ProviderSlotToJson, true);
  return out.take();
}

}  // namespace runtimes
