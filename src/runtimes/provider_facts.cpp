/*
 * Works out from a credential spec which provider a kind runs on and which model family that
 * implies, and turns both into JSON. The provider is settled first and the family is derived from
 * it, so an unknown provider also leaves the family empty. An empty fact is a valid outcome whose
 * reason is still filled in.
 */
#include "runtimes/provider_facts.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

nlohmann::ordered_json ProviderFactsToJson(const RuntimeProviderFacts& f) {
  base::Json j = base::Json::object();
  // The two facts are written only when known, while both reasons are always present, so a reader
  // can tell "left empty on purpose" from a missing record.
  if (!f.Provider.empty()) j["provider"] = f.Provider;
  j["provider_why"] = f.ProviderWhy;
  if (!f.ModelFamily.empty()) j["model_family"] = f.ModelFamily;
  j["model_family_why"] = f.ModelFamilyWhy;
  return j;
}

RuntimeProviderFacts ProviderFactsFor(const CredentialSpec& cred, const ProviderCatalogLookup& catalog) {
  RuntimeProviderFacts f;
  const auto& slots = cred.ProviderSlots;
  // An explicit provider wins over the slots, even when there are several of them.
  if (!cred.CredentialProvider.empty()) {
    f.Provider = cred.CredentialProvider;
    f.ProviderWhy = "来自 CredentialSpec.CredentialProvider（这家只接一家 provider）。";
  } else if (slots.size() == 1) {
    f.Provider = slots.front().Provider;
    f.ProviderWhy = "这家只有一格 provider slot（认 " + text::Join(slots.front().KeyEnv, " / ") + "），所以它就是这一家。";
  } else if (slots.empty()) {
    f.ProviderWhy =
        "**留空是结论**：这一条一个凭据变量都不认（协议型 acp/mcp，或者靠 Runtime 自己的登录态），谈不上「接的是哪家 "
        "provider」。";
  } else {
    std::vector<std::string> names;
    for (const auto& s : slots) names.push_back(s.Provider);
    f.ProviderWhy = "**留空是结论**：这家能接 " + std::to_string(slots.size()) + " 家 provider（" +
                    text::Join(names, " / ") +
                    "）。挑一个填进去，界面会把一个多 provider 的执行器绑死在一家上 —— 与 CredentialProvider "
                    "那一格同一条口径。要看全部就读 provider_slots。";
  }

  if (f.Provider.empty()) {
    f.ModelFamilyWhy = "provider 都说不出来，模型族更说不出来。";
    return f;
  }
  const std::string family(ProviderModelFamily(f.Provider));
  // This must run before the family is filled in: if the chosen provider's own slot has a base URL
  // variable, the endpoint can be redirected and the family is unknown. With "anthropic" and
  // ANTHROPIC_BASE_URL the family stays empty; slots of other providers do not count.
  for (const auto& s : slots) {
    if (s.Provider == f.Provider && !s.BaseURLEnv.empty()) {
      f.ModelFamilyWhy = "**留空是结论**：这家认 " + s.BaseURLEnv +
                         "，可以指向任何一个兼容端点（kimi-code / mimo 都是 claude-code 的分支，slotExtras "
                         "里逐条实测过）。执行器与模型 provider 不是同一层 —— 静态渲染一个模型族，屏幕上写着 " +
                         family + " 而实际跑的是别家。";
      return f;
    }
  }
  if (!family.empty()) {
    f.ModelFamily = family;
    f.ModelFamilyWhy = "provider=" + f.Provider + " 且这家**换不了端点**（没有 BaseURL 变量），所以它跑的就是 " +
                       family + " 这一族。";
    return f;
  }
  // Reached only when the provider maps to no single family. The key serves as the name if there
  // is no catalog, no entry or an empty display name.
  std::string display = f.Provider;
  if (catalog) {
    if (auto facts = catalog(f.Provider); facts && !facts->Display.empty()) display = facts->Display;
  }
  f.ModelFamilyWhy = "**留空是结论**：" + display + " 是聚合层（背后几十家模型），说一个族出来就是编。";
  return f;
}

}  // namespace runtimes
