#include "selection/provider_catalog.h"

#include <map>

#include "selection/kinds.h"

namespace selection {
namespace {

const std::map<std::string, ProviderCatalogEntry>& Catalog() {
  static const std::map<std::string, ProviderCatalogEntry> m = {
      {"openrouter",
       {"OpenRouter", "https://openrouter.ai", {},
        "**刻意留空**：OpenRouter 是聚合层，模型清单随时在变（几百项），写死一份必然过期。界面因此让用户直接填模型 ID —— "
        "这正是「枚举不出来 ≠ 不让选」那条规则存在的理由。",
        "sk-or-…", "sk-or-", "同上。"}},
      {"groq",
       {"Groq", "https://api.groq.com", {}, "留空：Groq 的可用模型随时上下架，枚举一份必然过期。", "gsk_…", "gsk_",
        "同上。"}},
      {"xiaomi",
       {"小米 MiMo", "", {}, "留空：本机没有可验证的公开端点/模型清单。", "", "",
        "**端点也留空是结论，不是遗漏**：MiMo 的条款自身禁止 automation（面板 P0-10 记着 AUTH REQUIRED），我们没有验过它的"
        "端点，不编一个。"}},
      {"anthropic",
       {"Anthropic", "https://api.anthropic.com",
        {"claude-opus-4-20250514", "claude-sonnet-4-20250514", "claude-3-7-sonnet-latest", "claude-3-5-haiku-latest"},
        "Anthropic 公开文档的模型标识。清单可能落后于官方 —— 所以界面同时允许自定义模型 ID，不把用户锁死在这几项上。",
        "sk-ant-…", "sk-ant-", "端点与 Desktop ProviderVerify 里那张 defaultHost 表逐条一致（那张是真发过请求验过的）。"}},
      {"openai",
       {"OpenAI", "https://api.openai.com", {"gpt-4o", "gpt-4o-mini", "o3", "o4-mini"},
        "OpenAI 公开文档的模型标识；同样允许自定义。", "sk-…", "sk-", "同上。"}},
      {"dashscope",
       {"阿里云百炼 / DashScope", "https://dashscope.aliyuncs.com",
        {"qwen3-coder-plus", "qwen3-coder-flash", "qwen-max", "qwen-plus", "qwen-turbo"},
        "百炼公开文档的模型标识（qwen3-coder-plus 是 Qwen Code 的常用项）。", "sk-…", "sk-", "同上。"}},
      {"deepseek",
       {"DeepSeek", "https://api.deepseek.com", {"deepseek-chat", "deepseek-reasoner"},
        "DeepSeek 公开文档的两个模型标识。", "sk-…", "sk-", "同上。"}},
      {"google",
       {"Google（Gemini）", "https://generativelanguage.googleapis.com", {"gemini-2.5-pro", "gemini-2.5-flash"},
        "Gemini 公开文档的模型标识。**不设 KeyPrefix**：Google 的 Key 形状不止一种（AIza… 与服务账号），前缀校验会误伤。",
        "AIza… 或项目密钥", "", "同上。"}},
      {"moonshot",
       {"Moonshot（Kimi）", "https://api.moonshot.cn", {"kimi-k2-0905-preview", "moonshot-v1-128k"},
        "Moonshot 公开文档的模型标识。", "sk-…", "sk-", "同上。"}},
  };
  return m;
}

}  // namespace

std::optional<ProviderCatalogEntry> ProviderCatalogLookup(std::string_view key) {
  auto it = Catalog().find(FoldKind(key));
  if (it == Catalog().end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ProviderCatalogKeys() {
  std::vector<std::string> keys;
  for (const auto& [k, v] : Catalog()) keys.push_back(k);
  return keys;
}

std::string ProviderDisplayName(std::string_view key) {
  auto e = ProviderCatalogLookup(key);
  if (e && !e->Display.empty()) return e->Display;
  return std::string(key);
}

std::optional<runtimes::ProviderCatalogFacts> ProviderCatalogFactsOf(std::string_view key) {
  auto e = ProviderCatalogLookup(key);
  if (!e) return std::nullopt;
  return runtimes::ProviderCatalogFacts{e->Display, e->DefaultBaseURL, e->Models, e->KeyHint, e->KeyPrefix};
}

}  // namespace selection
