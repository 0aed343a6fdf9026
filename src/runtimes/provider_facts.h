// Which model provider and model family a Runtime kind runs on, each with
// its reason, read from the kind's credential spec; a fact that the
// credentials do not pin down stays empty and the reason says why.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runtimes/credentials.h"

namespace runtimes {

struct RuntimeProviderFacts {
  std::string Provider;  // empty when it cannot be stated
  std::string ProviderWhy;
  std::string ModelFamily;  // empty when it cannot be stated
  std::string ModelFamilyWhy;
  bool operator==(const RuntimeProviderFacts&) const = default;
};

// provider (left out when empty), provider_why, model_family (left out when
// empty), model_family_why.
nlohmann::ordered_json ProviderFactsToJson(const RuntimeProviderFacts& f);

// The facts of a completed credential spec. `catalog` names providers for
// the aggregator reason (the key itself when it gives nothing).
RuntimeProviderFacts ProviderFactsFor(const CredentialSpec& cred, const ProviderCatalogLookup& catalog = {});

}  // namespace runtimes
