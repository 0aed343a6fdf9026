// The model providers that Runtimes can be pointed at: display name,
// default API base address, the models offered for choice and the shape of
// their API keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/credentials.h"

namespace selection {

struct ProviderCatalogEntry {
  std::string Display;
  std::string DefaultBaseURL;      // empty when none is known
  std::vector<std::string> Models;  // empty: the list is left open
  std::string ModelsWhy;
  std::string KeyHint;
  std::string KeyPrefix;  // empty: keys have no single prefix
  std::string Why;
};

// The entry of a provider key (trimmed and lower-cased first).
std::optional<ProviderCatalogEntry> ProviderCatalogLookup(std::string_view key);
// Every key of the catalog, sorted.
std::vector<std::string> ProviderCatalogKeys();
// The entry as the Runtime layer's credential slots read it
// (runtimes::ProviderCatalogLookup).
std::optional<runtimes::ProviderCatalogFacts> ProviderCatalogFactsOf(std::string_view key);
// The entry's display name; the key exactly as passed when there is none.
std::string ProviderDisplayName(std::string_view key);

}  // namespace selection
