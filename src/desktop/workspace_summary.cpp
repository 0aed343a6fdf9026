/*
 * Reads the identity store from disk and serves it over two HTTP routes. IdentityStoreDir picks
 * one of two roots, and both the current configuration and the archive are read from the folder it
 * returns. The files are read anew on each call, so nothing is cached here and a summary shows
 * what is on disk at that moment. Switching the workspace does not write the store from this code:
 * it goes through the Bridge, and the answer is built from agents fetched after the switch.
 */
#include "desktop/workspace_summary.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>

#include "platform/atomic_file.h"
#include "desktop/agent_binding.h"
#include "platform/os.h"
#include "vocab/config_roots.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

bool Holds(const std::string& dir, const char* name) {
  // Without this check an empty root would turn into the relative path "config.json" and be looked
  // up in the working directory.
  if (dir.empty()) return false;
  std::error_code ec;
  return fs::exists(fs::path(dir) / name, ec);
}

// The order must match the fields array in ReadCurrentConfig, which pairs the two by index.
const char* const kConfigKeys[] = {"api", "workspace", "device", "path", "runtime", "runtime_kind"};
const char* const kRecordKeys[] = {"api", "workspace", "device", "path", "runtime", "runtime_kind", "archived_at",
                                   "fixture_origin"};

// Gives a null Json when the file can't be read, doesn't parse or isn't an object, so callers can
// tell failure with is_object().
base::Json ReadObject(const std::string& path) {
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) return base::Json();
  auto parsed = base::ParseJson(*data);
  if (!parsed.ok() || !parsed->is_object()) return base::Json();
  return std::move(*parsed);
}

}  // namespace

// The result is "" when the chosen root is unknown; both readers below check for that before
// building a path.
std::string IdentityStoreDir(const StoreRoots& roots) {
  if (!roots.protected_root.empty() &&
      (Holds(roots.protected_root, "config.json") || !Holds(roots.config_root, "config.json"))) {
    return roots.protected_root;
  }
  return roots.config_root;
}

base::Json CurrentConfig::ToJson() const {
  base::Json j = base::Json::object();
  j["api"] = api;
  j["workspace"] = workspace;
  j["device"] = device;
  j["path"] = path;
  j["runtime"] = runtime;
  j["runtime_kind"] = runtime_kind;
  return j;
}

CurrentConfig ReadCurrentConfig(const StoreRoots& roots) {
  CurrentConfig c;
  const std::string dir = IdentityStoreDir(roots);
  if (dir.empty()) return c;
  base::Json obj = ReadObject((fs::path(dir) / "config.json").string());
  std::string* fields[] = {&c.api, &c.workspace, &c.device, &c.path, &c.runtime, &c.runtime_kind};
  for (std::size_t i = 0; i < std::size(kConfigKeys); ++i) *fields[i] = TextOf(obj, kConfigKeys[i]);
  return c;
}

base::Json ReadArchive(const StoreRoots& roots) {
  std::vector<base::Json> records;
  const std::string dir = IdentityStoreDir(roots);
  std::error_code ec;
  if (!dir.empty()) {
    // A missing "workspaces" folder sets ec and leaves the list empty; an error midway ends the
    // walk but keeps the records gathered so far.
    for (fs::directory_iterator it(fs::path(dir) / "workspaces", ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      // Kept apart from ec, so a failed type query skips one entry instead of ending the loop.
      std::error_code tec;
      if (p.extension() != ".json" || !it->is_regular_file(tec)) continue;
      base::Json obj = ReadObject(p.string());
      if (!obj.is_object()) continue;
      base::Json rec = base::Json::object();
      // Copies the listed keys alone; whatever else the record file holds stays out of the answer.
      for (const char* key : kRecordKeys) rec[key] = TextOf(obj, key);
      records.push_back(std::move(rec));
    }
  }
  std::stable_sort(records.begin(), records.end(), [](const base::Json& a, const base::Json& b) {
    const std::string x = TextOf(a, "archived_at"), y = TextOf(b, "archived_at");
    // Dates compare as text, in descending order: "a", "", "b" becomes "b", "a", "". Equal ones
    // keep the order of the directory walk.
    if (x.empty() != y.empty()) return y.empty();
    return x > y;
  });
  base::Json list = base::Json::array();
  for (auto& r : records) list.push_back(std::move(r));
  return list;
}

base::Json ReadSummary(const StoreRoots& roots, const Bridge& bridge) {
  base::Json j = base::Json::object();
  j["current"] = ReadCurrentConfig(roots).ToJson();
  j["workspaces"] = ReadArchive(roots);
  j["agent"] = AgentsDocument(FetchLocalAgents(bridge));
  j["os"] = std::string(platform::HostOsWord());
  j["arch"] = std::string(platform::HostArchWord());
  return j;
}

void AddWorkspaceRoutes(RouteTable& routes, const StoreRoots& roots, const Bridge& bridge) {
  // roots is copied into the handler but bridge is held by reference, so the Bridge must outlive
  // the routes.
  routes.Add("/api/summary", ReadOnly(), [roots, &bridge](const httplib::Request&, httplib::Response& res, std::string_view) {
    WriteJson(res, ReadSummary(roots, bridge));
  });
  routes.Add("/api/use", PostOnly(), [&bridge](const httplib::Request& req, httplib::Response& res, std::string_view) {
    const std::string ws = TextOf(BodyObject(req), "workspace");
    // A workspace id never begins with "-": such a value could only be
    // taken for a flag.
    if (ws.empty() || ws[0] == '-') {
      WriteJson(res, CodeAnswer("missing_workspace"));
      return;
    }
    CliRun run = bridge.Run({"use", ws});
    if (run.failure) {
      WriteJson(res, ErrFields("error", run.failure, run.out));
      return;
    }
    // Fetched once, after the switch succeeded, so both views below describe the same agents.
    LocalAgents agents = FetchLocalAgents(bridge);
    base::Json j = base::Json::object();
    j["ok"] = true;
    j["out"] = run.out;
    j["agent"] = AgentsDocument(agents);
    MergeInto(j, BindingView(agents));
    WriteJson(res, j);
  });
}

}  // namespace desktop
