// The console's language and its documents: the translation table (English,
// Simplified and Traditional Chinese; the page has no text of its own), the
// remembered choice of language in console_prefs.json, the links document
// with its operator override, and the commands document of the help tab.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/assets.h"
#include "desktop/routes.h"

namespace desktop {

struct LanguagePaths {
  std::string config_root;  // "" when unknown
  std::string home;         // "" when unknown
  std::string links_env;    // MARROWBAY_LINKS as set
};

// Where the language in effect came from.
struct LanguageChoice {
  std::string language;
  std::string source;  // "file", "default_no_home", "default_first_run", ...
};

// The links document from the built-in text and the override file at
// `override_path` ("" for none): the override replaces it whole when it has
// the current schema, a web address and a download status; otherwise the
// built-in document says in `source`, `source_error_code` and
// `source_error_args` why the override was not used.
base::Json LoadLinksFrom(std::string_view embedded, const std::string& override_path);

class Language {
 public:
  Language(Assets assets, LanguagePaths paths);

  // The parsed table, or null with LoadError(). Parsed once.
  const base::Json* Table() const;
  std::string LoadError() const;
  bool KnownLocale(std::string_view code) const;

  std::string PrefsPath() const;
  LanguageChoice ReadPrefs() const;
  base::Error WritePrefs(const std::string& language) const;

  // The override file's path, or "".
  std::string LinksPath() const;
  // The links document to answer, with its `source` fields.
  base::Json LoadLinks() const;

  // /api/i18n, /api/prefs, /api/links, /api/commands.
  void AddRoutes(RouteTable& routes) const;

 private:
  void Load() const;

  Assets assets_;
  LanguagePaths paths_;
  mutable std::once_flag once_;
  mutable std::optional<base::Json> table_;
  mutable std::string load_error_;
};

}  // namespace desktop
