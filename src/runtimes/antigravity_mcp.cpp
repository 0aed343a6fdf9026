/*
 * Checks for and writes the "marrowbay" entry in a JSON configuration file that also holds the
 * user's own settings. Registration follows a link, loads the document, merges one entry into it,
 * and rewrites the file only when that entry differs. The check is looser than the writer: it
 * accepts two section names and any non-blank command, while the writer touches only mcpServers.
 * No state is kept in memory, so the file is the sole link between the two.
 */
#include "runtimes/antigravity_mcp.h"


#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

namespace {

// Object members in byte order of their names, at every depth.
base::Json SortedDeep(const base::Json& v) {
  // An entry built as command then args is therefore written with args first, and the output does
  // not depend on the order of insertion.
  if (v.is_object()) {
    base::Json sorted = base::SortKeys(v);
    for (auto& [k, child] : sorted.items()) child = SortedDeep(child);
    return sorted;
  }
  // Elements keep their places, since order in an array has meaning; only objects inside them are
  // sorted.
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(SortedDeep(e));
    return out;
  }
  return v;
}

// "/a/b.json" gives "/a", "/b.json" gives "/", and a bare "b.json" gives ".", so the result is
// never empty.
std::string ParentDir(const std::string& path) {
  auto cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

// Only command and args are compared. An entry with an extra member such as env still counts as
// the same, and a missing args member equals an empty list.
bool SameEntry(const base::Json& entry, const std::string& command, const std::vector<std::string>& args) {
  if (!entry.is_object()) return false;
  auto c = entry.find("command");
  if (c == entry.end() || !c->is_string() || c->get<std::string>() != command) return false;
  std::vector<std::string> have;
  auto a = entry.find("args");
  if (a != entry.end() && a->is_array()) {
    // A non-string argument becomes an empty string instead of being dropped, so the count still
    // tells: ["tool-server", 5] differs from {"tool-server"}.
    for (const auto& v : *a) have.push_back(v.is_string() ? v.get<std::string>() : std::string());
  }
  return have == args;
}

}  // namespace

std::string AgyMCPConfigPath() {
  auto home = platform::HomeDir();
  if (!home.ok() || text::TrimSpace(*home).empty()) return {};
  std::string h = *home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  // A home of "/" already ends in the separator and gives "/.gemini/config/mcp_config.json"; other
  // homes have lost their trailing slashes and get one back.
  if (h != "/") h += '/';
  return h + ".gemini/config/mcp_config.json";
}

MarrowbayMCPEntry AgyRegistrationEntry(const std::string& executable) {
  MarrowbayMCPEntry e;
  e.Command = std::string(text::TrimSpace(executable));
  if (e.Command.empty()) {
    auto self = platform::ExecutablePath();
    e.Command = self.ok() && !self->empty() ? *self : "vantrel";
  }
  e.Args = {"tool-server"};
  return e;
}

// An unreadable file, broken JSON and a document that is not an object all count as not
// registered, with no error passed on.
bool AgyMarrowbayRegistered(const std::string& path) {
  if (text::TrimSpace(path).empty()) return false;
  auto data = platform::ReadFile(path);
  if (!data.ok()) return false;
  auto doc = base::ParseJson(*data);
  if (!doc.ok() || !doc->is_object()) return false;
  // A section that is missing, malformed or has a blank command does not end the search; the next
  // name is still tried.
  for (const char* key : {"mcpServers", "mcp"}) {
    auto servers = doc->find(key);
    if (servers == doc->end() || !servers->is_object()) continue;
    auto entry = servers->find("marrowbay");
    if (entry == servers->end() || !entry->is_object()) continue;
    auto cmd = entry->find("command");
    if (cmd != entry->end() && cmd->is_string() && !text::TrimSpace(cmd->get<std::string>()).empty()) return true;
  }
  return false;
}

base::Result<bool> AgyRegisterMarrowbay(const std::string& rawPath, const std::string& command,
                                        const std::vector<std::string>& args) {
  if (text::TrimSpace(rawPath).empty()) {
    return base::Error::New("Antigravity 的 MCP 配置文件路径是空的", "invalid");
  }
  // A symlinked configuration (dotfile managers) is updated at its target so
  // the link itself stays.
  std::string path = rawPath;
  int mode = 0644;
  // The link itself has to be examined here, because a stat that follows links would report the
  // target's kind.
  if (auto st = platform::StatPath(path, platform::Follow::kNoLinks); st.ok() && st->kind == platform::EntryKind::kLink) {
    if (auto real = platform::RealPath(path); real.ok()) path = *real;
  }
  // Read after the link is resolved, so the mode is that of the file to be replaced. When there is
  // none, 0644 stands.
  if (auto st = platform::StatPath(path); st.ok()) mode = static_cast<int>(st->mode);

  base::Json doc = base::Json::object();
  auto data = platform::ReadFile(path);
  if (!data.ok()) {
    // Only a missing file may start from an empty document. Going on after another read error
    // would replace the user's settings with this one entry.
    if (data.error().sys_errno() != ENOENT) return data.error();
  } else if (!text::TrimSpace(*data).empty()) {
    auto parsed = base::ParseJson(*data);
    // A JSON null is accepted like a blank file, and doc stays an empty object.
    if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) {
      return base::Error::New(path + " 不是一个 JSON 对象，没有改动它；修好或挪走这个文件后再试", "invalid");
    }
    if (parsed->is_object()) doc = std::move(parsed).value();
  }

  base::Json servers = base::Json::object();
  // A mcpServers member that is not an object, such as [1], is replaced by a fresh one.
  if (auto it = doc.find("mcpServers"); it != doc.end() && it->is_object()) servers = *it;
  // Returns before any write, so an unchanged file keeps its inode and modification time.
  if (auto it = servers.find("marrowbay"); it != servers.end() && SameEntry(*it, command, args)) return false;

  base::Json entry = base::Json::object();
  entry["command"] = command;
  entry["args"] = args;
  // The whole entry is replaced, so members of an older "marrowbay" entry do not survive, while
  // the other servers do.
  servers["marrowbay"] = std::move(entry);
  doc["mcpServers"] = std::move(servers);

  const std::string dir = ParentDir(path);
  if (!platform::StatPath(dir).ok()) {
    if (auto err = platform::MkdirAll(dir, 0755)) return err;
  }
  if (auto err = platform::WriteFileAtomic(path, base::WriteJsonIndent(SortedDeep(doc)) + "\n", mode)) return err;
  return true;
}

}  // namespace runtimes
