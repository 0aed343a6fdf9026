/*
 * Keeps a JSON snapshot per workspace, token included, so that this machine can return to a
 * workspace after its config is replaced. ArchiveConfig writes the snapshots; ListArchived first
 * refreshes the one for the current config and then scans the directory, and the matching
 * functions search that result. PrincipalProof reads the same files to find a token for an
 * account. Snapshots marked as test fixtures stay in the listing but are a last choice as proof.
 * Damaged files are skipped, so one of them does not hide the rest.
 */
#include "workspaces/archive.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/quote.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "front/config.h"
#include "front/config_lock.h"
#include "front/identity.h"
#include "vocab/path_id.h"

namespace workspaces {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kBlanks = " \t\r\n\v\f";

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Changes only the bytes A to Z, so the result does not depend on the locale and UTF-8 text passes
// through intact.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

WsEntry EntryFrom(const Json& obj) {
  WsEntry e;
  e.ws = Text(obj, "workspace");
  e.name = Text(obj, "name");
  e.api = Text(obj, "api");
  e.path = Text(obj, "path");
  e.archived_at = Text(obj, "archived_at");
  e.token = Text(obj, "token");
  e.fixture_origin = std::string(base::Trim(Text(obj, "fixture_origin")));
  return e;
}

// The registry reads each file as a JSON object; its text fields are used
// and values of other kinds (the executor's numeric settings) are kept, so
// such a file still counts as a workspace of this machine.
base::Result<Json> ReadTextMap(const std::string& path) {
  auto obj = front::ReadIdentityFile(path);
  if (!obj.ok()) return obj.error();
  if (!obj->is_object()) return base::Error::New(path + " 不是一个 JSON 对象", "json");
  return obj;
}

// A path without "." and ".." elements and without a trailing separator.
fs::path Cleaned(const std::string& p) {
  // Works on the text alone and does not follow symbolic links: "/a/./b/../c/" becomes "/a/c". The
  // size check in the loop keeps a lone "/" from becoming empty.
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

}  // namespace

bool IsFixtureSnapshot(const WsEntry& e) { return !base::Trim(e.fixture_origin).empty(); }

// Cuts at 8 bytes, for display. Two workspaces can share this prefix, so it must not serve as a
// key.
std::string Short(std::string_view ws) { return std::string(ws.substr(0, std::min<size_t>(8, ws.size()))); }

std::string WorkspacesDir() { return front::WorkspacesDir(); }

base::Result<std::string> ArchiveFilePath(std::string_view ws) {
  std::string dir = WorkspacesDir();
  if (dir.empty()) return base::Error::New("拿不到 HOME 目录");
  // The id turns into a file name on the next line, so an id that fails the check must not get
  // that far.
  if (auto err = vocab::CheckPathID("工作区 ID", ws)) return err;
  return (fs::path(dir) / (std::string(ws) + ".json")).string();
}

// A missing key, a value that is not a string and a non-object all give an empty string, so
// callers test for emptiness and need no type checks.
std::string Text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A config without a workspace or token is skipped and still returns success, so success does not
// prove that a file was written.
base::Error ArchiveConfig(const Json& cfg) {
  std::string ws = Text(cfg, "workspace");
  if (ws.empty() || Text(cfg, "token").empty()) return {};
  auto path = ArchiveFilePath(ws);
  if (!path.ok()) return path.error();
  Json copy = cfg;
  // An existing archive time is kept. A caller that wants a fresh one has to erase the field
  // first, as ListArchived does. All other fields of the config are copied along unchanged.
  if (Text(copy, "archived_at").empty()) copy["archived_at"] = base::FormatRFC3339(base::Time::Now());
  return front::WriteIdentityFile(*path, copy);
}

// Has to run before the config file is overwritten, because it reads the outgoing workspace from
// there. Nothing happens when next_ws is the same workspace or when there is no token to lose. A
// failed save is only a warning: the function returns nothing, so the caller carries on unless the
// user interrupts.
void ArchiveCurrentConfig(std::string_view next_ws, front::Io& io, std::string_view prog_name) {
  std::string cfg_path = front::ConfigPath();
  if (cfg_path.empty()) return;
  auto cfg = front::ReadIdentityFile(cfg_path);
  if (!cfg.ok()) return;
  std::string ws = Text(*cfg, "workspace");
  if (ws.empty() || ws == next_ws) return;
  if (Text(*cfg, "token").empty()) return;
  if (auto err = ArchiveConfig(*cfg)) {
    io.err << "⚠️  上一个工作区 " << base::NeutralizeControls(Short(ws)) << " 的配置没能存进档案：" << err.message()
           << "\n    它的令牌明文只在创建时出现过一次，覆盖之后找不回来。\n    要保住它就先按 Ctrl-C，手工备份 " << cfg_path
           << "。\n";
    return;
  }
  io.out << "  上一个工作区 " << Short(ws) << " 已存档，随时可以切回去（" << prog_name << " use " << Short(ws) << "）\n";
}

std::vector<std::string> ArchiveFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // The error_code forms do not throw, so a missing directory gives an empty list and a failure
  // midway keeps the names found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json") files.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting makes ties between equal archive times come out the
  // same on every run.
  std::sort(files.begin(), files.end());
  return files;
}

base::Result<std::vector<WsEntry>> ScanArchivedRegistry() {
  std::string dir = WorkspacesDir();
  if (dir.empty()) return base::Error::New("拿不到 HOME 目录");
  std::vector<std::string> files = ArchiveFiles(dir);
  std::vector<WsEntry> entries;
  for (const auto& f : files) {
    auto obj = ReadTextMap(f);
    if (!obj.ok()) continue;
    WsEntry e = EntryFrom(*obj);
    // An id that cannot be a file name is not ours to use anywhere.
    if (!e.ws.empty() && !vocab::IsSafePathID(e.ws)) continue;
    // Entries with a blank id are kept too, since the check above rejects only ids that are
    // present and unusable.
    entries.push_back(std::move(e));
  }
  // Times are compared as text, which follows real time as long as the stamps share one format and
  // offset. Entries without a time sort last, and the stable sort leaves equal times in file name
  // order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WsEntry& a, const WsEntry& b) { return a.archived_at > b.archived_at; });
  return entries;
}

// Listing also writes: the current config is archived before the scan so that it appears in the
// result. A failure of that write is ignored, and the scan then shows what is on disk.
base::Result<Listing> ListArchived() {
  Listing out;
  std::string cfg_path = front::ConfigPath();
  if (!cfg_path.empty()) {
    auto cfg = ReadTextMap(cfg_path);
    if (cfg.ok()) {
      out.current = Text(*cfg, "workspace");
      Json copy = *cfg;
      copy.erase("archived_at");  // a fresh time, so the current one sorts first
      (void)ArchiveConfig(copy);
    }
  }
  auto entries = ScanArchivedRegistry();
  if (!entries.ok()) return entries.error();
  out.entries = std::move(entries).value();
  // The emptiness test matters because entries may have a blank id, which would otherwise equal a
  // blank current workspace.
  for (auto& e : out.entries) e.current = !out.current.empty() && e.ws == out.current;
  return out;
}

// Separates three outcomes: an error for blank or ambiguous text, an empty optional for no match,
// and the entry for exactly one. With the ids "ab12" and "ab34", "ab" is an error that lists both
// and "AB1" finds the first.
base::Result<std::optional<WsEntry>> MatchWorkspaceIn(const std::vector<WsEntry>& entries, std::string_view text) {
  std::string want = base::ToLower(base::Trim(text));
  if (want.empty()) return base::Error::New("要给一个工作区 uuid 或前缀");
  std::vector<const WsEntry*> hits;
  for (const auto& e : entries) {
    if (base::ToLower(e.ws).starts_with(want)) hits.push_back(&e);
  }
  if (hits.empty()) return std::optional<WsEntry>();
  if (hits.size() == 1) return std::optional<WsEntry>(*hits[0]);
  std::string list;
  for (const auto* e : hits) list += "\n  " + Short(e->ws) + "  " + e->api;
  return base::Error::New("前缀 " + base::Quote(want) + " 匹配到 " + std::to_string(hits.size()) + " 个，写长一点：" + list);
}

base::Result<std::optional<WsEntry>> MatchLocalWorkspace(std::string_view text) {
  auto listing = ListArchived();
  if (!listing.ok()) return listing.error();
  return MatchWorkspaceIn(listing->entries, text);
}

// Without HOME there is no default directory to compare with, so a configured directory counts as
// isolated. With HOME=/h, the value "/h/x/../.marrowbay/" cleans to the default and does not
// count.
bool IsolatedConfigDir() {
  std::string dir(base::Trim(Env("MARROWBAY_CONFIG_DIR")));
  if (dir.empty()) return false;
  std::string home = Env("HOME");
  if (base::Trim(home).empty()) return true;
  return Cleaned(dir) != Cleaned((fs::path(home) / ".marrowbay").string());
}

// The explicit switch comes first, so an off value such as "0" overrules every signal below it.
// Any other text, such as "2", is ignored and the remaining signals decide, in the order written.
std::string FixtureOrigin() {
  std::string f = AsciiLower(base::Trim(Env("MARROWBAY_FIXTURE")));
  if (f == "1" || f == "on" || f == "yes" || f == "true") return "fixture_env";
  if (f == "0" || f == "no" || f == "off" || f == "false") return "";
  if (!base::Trim(Env("MARROWBAY_TEST_RUN_ID")).empty()) return "test_run_id";
  if (IsolatedConfigDir()) return "isolated_config_dir";
  if (!base::Trim(Env("MARROWBAY_PRINCIPAL_WS")).empty() && !base::Trim(Env("MARROWBAY_PRINCIPAL_TOKEN")).empty()) {
    return "principal_env";
  }
  return "";
}

void StampFixtureOrigin(front::Io& io) {
  std::string origin = FixtureOrigin();
  if (origin.empty()) return;
  std::string path = front::ConfigPath();
  if (path.empty()) return;
  bool stamped = false;
  (void)front::UpdateIdentityFile(path, /*create=*/false, [&](Json& obj) {
    // An origin that is already recorded stays as it is, so later runs neither change the label
    // nor print the message again.
    if (!base::Trim(Text(obj, "fixture_origin")).empty()) return false;
    obj["fixture_origin"] = origin;
    stamped = true;
    return true;
  });
  if (stamped) io.out << "  （这份配置标成了测试夹具：" << origin << " —— 自动找回不会选它）\n";
}

// Tries the environment pair, then the current config, then the archives. Half an environment pair
// is ignored, because an id and a token prove something only together. An empty pair means that no
// proof was found.
std::pair<std::string, std::string> PrincipalProof(std::string_view api) {
  std::string pws(base::Trim(Env("MARROWBAY_PRINCIPAL_WS")));
  std::string ptok(base::Trim(Env("MARROWBAY_PRINCIPAL_TOKEN")));
  if (!pws.empty() && !ptok.empty()) return {pws, ptok};
  // A blank address on either side matches; otherwise the two must be equal character for
  // character, so callers strip trailing slashes first.
  auto matches = [&](const Json& obj) {
    std::string a = Text(obj, "api");
    return api.empty() || a.empty() || a == api;
  };
  auto cfg = ReadTextMap(front::ConfigPath());
  if (cfg.ok() && !Text(*cfg, "workspace").empty() && !Text(*cfg, "token").empty() && matches(*cfg)) {
    return {Text(*cfg, "workspace"), Text(*cfg, "token")};
  }
  std::string dir = WorkspacesDir();
  if (dir.empty()) return {};
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json") files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  std::optional<WsEntry> best_plain, best_fixture;
  for (const auto& f : files) {
    auto obj = ReadTextMap(f);
    if (!obj.ok() || Text(*obj, "workspace").empty() || Text(*obj, "token").empty() || !matches(*obj)) continue;
    WsEntry e = EntryFrom(*obj);
    // This must be a reference, so that the assignment below updates the chosen slot and not a
    // copy.
    auto& best = IsFixtureSnapshot(e) ? best_fixture : best_plain;
    std::string best_at = best ? best->archived_at : std::string();
    // The comparison is strict, so of two equal times the earlier file name stays. An entry
    // without a time is not greater than the empty start value and is not picked.
    if (e.archived_at > best_at) best = e;
  }
  // An ordinary workspace wins even when a fixture snapshot is newer; a fixture is used only when
  // nothing else matched.
  if (best_plain) return {best_plain->ws, best_plain->token};
  if (best_fixture) return {best_fixture->ws, best_fixture->token};
  return {};
}

}  // namespace workspaces
