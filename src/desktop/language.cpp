/*
 * Answers the console's requests for texts, language choice, links and commands. The translation
 * table is parsed on first use and kept, and the locale check and the i18n answer both draw on it;
 * the preference file and the links override are read from disk on each request, so an edit shows
 * without a restart. Trouble with the table, the preference or the override ends in a fallback
 * plus fields that say why, while an unparseable commands document is answered with 500.
 */
#include "desktop/language.h"

#include <httplib.h>

#include <filesystem>

#include "platform/atomic_file.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

constexpr char kLinksSchema[] = "marrowbay-links/3";

// One entry with text in `field` is enough, and text of spaces counts as none. A `record` that is
// not an object gives false, which covers the null that Member() returns for an absent "web" or
// "downloads".
bool AnyMember(const base::Json& record, std::initializer_list<const char*> entries, const char* field) {
  if (!record.is_object()) return false;
  for (const char* name : entries) {
    auto it = record.find(name);
    if (it != record.end() && !TrimSpace(TextOf(*it, field)).empty()) return true;
  }
  return false;
}

bool AnyURL(const base::Json& web) {
  return AnyMember(web, {"product_site", "product_help", "company_site", "company_support"}, "url");
}

bool AnyStatus(const base::Json& downloads) { return AnyMember(downloads, {"macos", "windows", "android", "ios"}, "status"); }

base::Json Member(const base::Json& doc, const char* key) {
  if (!doc.is_object()) return base::Json();
  auto it = doc.find(key);
  return it == doc.end() ? base::Json() : *it;
}

// A document that is not an object is replaced by an empty one, since setting a named field on an
// array or a string would throw. The error fields are left out when empty, so their presence marks
// a problem.
base::Json WithSource(base::Json doc, std::string source, std::string code = {},
                      std::vector<std::string> args = {}) {
  if (!doc.is_object()) doc = base::Json::object();
  doc["source"] = std::move(source);
  if (!code.empty()) doc["source_error_code"] = std::move(code);
  if (!args.empty()) doc["source_error_args"] = std::move(args);
  return doc;
}

}  // namespace

Language::Language(Assets assets, LanguagePaths paths) : assets_(assets), paths_(std::move(paths)) {}

void Language::Load() const {
  // A run that returns early still counts as done: after a failure the error stays for the life of
  // the object and no later call tries again.
  std::call_once(once_, [this] {
    auto parsed = base::ParseJson(assets_.i18n);
    if (!parsed.ok()) {
      load_error_ = "i18n.json is not valid JSON: " + parsed.error().message();
      return;
    }
    const base::Json strings = Member(*parsed, "strings");
    if (!strings.is_object() || strings.empty()) {
      load_error_ = "i18n.json contains no strings";
      return;
    }
    // Set last, so a non-null Table() has a non-empty "strings" object.
    table_ = std::move(*parsed);
  });
}

const base::Json* Language::Table() const {
  Load();
  return table_ ? &*table_ : nullptr;
}

std::string Language::LoadError() const {
  Load();
  return load_error_;
}

bool Language::KnownLocale(std::string_view code) const {
  const base::Json* table = Table();
  // Without a table English stays valid, so a stored "en" is still read as "file" and can still be
  // saved.
  if (table == nullptr) return code == "en";
  for (const auto& locale : Member(*table, "locales")) {
    if (TextOf(locale, "code") == code) return true;
  }
  return false;
}

std::string Language::PrefsPath() const {
  if (paths_.config_root.empty()) return {};
  return vocab::JoinForOS(platform::HostOs(), {paths_.config_root, "console_prefs.json"});
}

LanguageChoice Language::ReadPrefs() const {
  const std::string path = PrefsPath();
  if (path.empty()) return {"en", "default_no_home"};
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link to a deleted file is reported as unreadable
    // and not as a first run.
    const bool missing = !fs::exists(fs::symlink_status(path, ec));
    return {"en", missing ? "default_first_run" : "default_unreadable"};
  }
  auto parsed = base::ParseJson(*data);
  if (!parsed.ok() || !parsed->is_object()) return {"en", "default_corrupt"};
  std::string language = TextOf(*parsed, "language");
  if (KnownLocale(language)) return {language, "file"};
  return {"en", "default_unknown_locale"};
}

// `language` is not checked here; the route asks KnownLocale() first. The file is written whole
// with this single key, and its folder must be made before it.
base::Error Language::WritePrefs(const std::string& language) const {
  const std::string path = PrefsPath();
  if (path.empty()) return base::Error::New("invalid argument");
  if (auto err = platform::MkdirAll(paths_.config_root, 0700)) return err;
  base::Json doc = base::Json::object();
  doc["language"] = language;
  return platform::WriteFileAtomic(path, base::WriteJsonIndentLine(doc), 0600);
}

std::string Language::LinksPath() const {
  // A path from the variable is returned without a look at the disk, so a missing file there
  // surfaces as links_unreadable; a missing home file just means no override.
  std::string given(TrimSpace(paths_.links_env));
  if (!given.empty()) return given;
  if (paths_.home.empty()) return {};
  const std::string home_file = vocab::JoinForOS(platform::HostOs(), {paths_.home, ".marrowbay", "links.json"});
  std::error_code ec;
  if (fs::exists(home_file, ec) && !fs::is_directory(home_file, ec)) return home_file;
  return {};
}

base::Json Language::LoadLinks() const { return LoadLinksFrom(assets_.links, LinksPath()); }

base::Json LoadLinksFrom(std::string_view embedded, const std::string& path) {
  // Parsed before the override because each refusal below answers with it; if it fails, the
  // override is not read at all.
  auto builtin = base::ParseJson(embedded);
  if (!builtin.ok()) {
    return WithSource(base::Json::object(), "embedded (binary; NOT PARSEABLE)", "not_json",
                      {"links.json (embedded)", builtin.error().message()});
  }
  if (path.empty()) return WithSource(*builtin, "embedded (binary)");
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) {
    return WithSource(*builtin, "embedded (binary); override unreadable: " + path, "links_unreadable",
                      {path, data.error().message()});
  }
  auto over = base::ParseJson(*data);
  if (!over.ok()) {
    return WithSource(*builtin, "embedded (binary); override not JSON: " + path, "not_json",
                      {path, over.error().message()});
  }
  const std::string schema = TextOf(*over, "schema");
  if (schema == kLinksSchema && AnyURL(Member(*over, "web")) && AnyStatus(Member(*over, "downloads"))) {
    return WithSource(*over, path);
  }
  // This code also covers a current schema that lacks a url or a status, in which case the shown
  // and the wanted schema are both marrowbay-links/3.
  std::string shown(TrimSpace(schema));
  if (shown.empty()) shown = "(none)";
  return WithSource(*builtin, "embedded (binary); override has old schema: " + path, "links_old_schema",
                    {path, shown, kLinksSchema});
}

void Language::AddRoutes(RouteTable& routes) const {
  // The handlers keep `this`, so the object must outlive the route table.
  routes.Add("/api/i18n", ReadOnly(), [this](const httplib::Request&, httplib::Response& res, std::string_view) {
    const base::Json* table = Table();
    base::Json j = base::Json::object();
    if (table == nullptr) {
      j["error"] = LoadError();
      j["language"] = "en";
      WriteJson(res, j);
      return;
    }
    for (const char* key : {"schema", "locales", "default", "strings"}) j[key] = Member(*table, key);
    LanguageChoice choice = ReadPrefs();
    j["language"] = choice.language;
    j["language_source"] = choice.source;
    j["prefs_path"] = PrefsPath();
    WriteJson(res, j);
  });
  routes.Add("/api/prefs", ReadOrPost(), [this](const httplib::Request& req, httplib::Response& res, std::string_view) {
    base::Json j = base::Json::object();
    if (req.method == "POST") {
      const std::string asked(TrimSpace(TextOf(BodyObject(req), "language")));
      if (!KnownLocale(asked)) {
        LanguageChoice choice = ReadPrefs();
        j["error"] = "unknown_locale";
        j["asked"] = asked;
        j["language"] = choice.language;
        j["language_source"] = choice.source;
        WriteJson(res, j);
        return;
      }
      // No return here: a failed write goes on to the read below, so the answer carries both the
      // error and the language that ReadPrefs() still finds.
      if (auto err = WritePrefs(asked)) {
        j["error"] = "write_failed";
        j["detail"] = err.message();
      }
    }
    LanguageChoice choice = ReadPrefs();
    j["language"] = choice.language;
    j["language_source"] = choice.source;
    j["prefs_path"] = PrefsPath();
    WriteJson(res, j);
  });
  routes.Add("/api/links", ReadOnly(), [this](const httplib::Request&, httplib::Response& res, std::string_view) {
    WriteJson(res, LoadLinks());
  });
  routes.Add("/api/commands", ReadOnly(), [this](const httplib::Request&, httplib::Response& res, std::string_view) {
    auto doc = base::ParseJson(assets_.commands);
    if (!doc.ok()) {
      WritePlain(res, 500, "not_json: commands.json (embedded): " + doc.error().message());
      return;
    }
    WriteJson(res, *doc);
  });
}

}  // namespace desktop
