// How model credentials reach each Runtime kind: login routes, API-key
// variables, the bound provider, and one provider slot (a form a user
// interface can render) per provider whose key the Runtime reads. The agent
// never holds or reads model credentials; these records only describe what
// the Runtime reads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace runtimes {

struct RuntimeDescriptor;

struct ProviderSlot {
  std::string Provider;
  std::vector<std::string> KeyEnv;
  std::string BaseURLEnv;
  std::string ModelEnv;
  std::string Why;
  std::string Display;
  std::string DefaultBaseURL;
  std::string BaseURLMode;  // "editable", "fixed", "unknown"
  std::string ModelMode;    // "editable", "fixed"
  std::string BaseURLNote;
  std::string ModelNote;
  std::vector<std::string> Models;
  std::string KeyHint;
  std::string KeyPrefix;
};

struct CredentialSpec {
  std::vector<std::string> AuthMethods;
  bool APIKeySupported = false;
  std::vector<std::string> APIKeyEnvVars;
  std::string CredentialProvider;
  std::string CredentialWhy;
  std::vector<ProviderSlot> ProviderSlots;
};

nlohmann::ordered_json ProviderSlotToJson(const ProviderSlot& s);
nlohmann::ordered_json CredentialSpecToJson(const CredentialSpec& c);

// The provider a credential variable belongs to; empty when unknown.
std::string_view CredentialEnvProvider(std::string_view var);
// The model family of a provider ("claude", "gpt", ...); empty when none.
std::string_view ProviderModelFamily(std::string_view provider);

// What the slots read of the provider catalog (kept by the Runtime
// selection layer, which passes its lookup in; without one every provider
// counts as unknown to the catalog).
struct ProviderCatalogFacts {
  std::string Display;
  std::string DefaultBaseURL;
  std::vector<std::string> Models;
  std::string KeyHint;
  std::string KeyPrefix;
};
using ProviderCatalogLookup = std::function<std::optional<ProviderCatalogFacts>(std::string_view key)>;

// The static credential column of a built-in kind (no variables or slots).
CredentialSpec BuiltinCredentialSpec(std::string_view kind);

// The row's Cred completed with its key variables (the login probe's Env)
// and provider slots.
CredentialSpec CredentialSpecFor(const RuntimeDescriptor& d, const ProviderCatalogLookup& catalog);
std::vector<ProviderSlot> ProviderSlotsFor(const RuntimeDescriptor& d, const ProviderCatalogLookup& catalog);
void FillSlotPresentation(ProviderSlot& slot, std::string_view kind, const ProviderCatalogLookup& catalog);

}  // namespace runtimes
