/*
 * Answers the page's requests by running `vantrel` and passing on what it printed. Plain-text
 * commands go out as fields beside their failure, JSON commands are parsed as a check and then
 * sent as printed, and the health test picks one entry out of a longer list. The Runtime list
 * tries one command first and falls back to a second when the first gives no fresh inventory. The
 * handlers hold the bridge by reference, so it must outlive the route table.
 */
#include "desktop/passthrough.h"

#include <httplib.h>

#include "desktop/runtime_state.h"

namespace desktop {
namespace {

void Fields(httplib::Response& res, const Bridge& bridge, std::vector<std::string> args, std::string_view prefix) {
  CliRun run = bridge.Run(args);
  WriteJson(res, ErrFields(prefix, run.failure, run.out));
}

// Fields with prefix "error" for a failed run or an answer that is not
// JSON; the answer's bytes otherwise.
void JsonOrFields(httplib::Response& res, const CliRun& run, const std::string& what) {
  if (run.failure) {
    WriteJson(res, ErrFields("error", run.failure, run.out));
    return;
  }
  // Parsing only proves that the output is JSON. The page gets the printed bytes, so key order and
  // number spelling stay as they were.
  auto parsed = base::ParseJson(run.out);
  if (!parsed.ok()) {
    WriteJson(res, ErrFields("error", NotJson(what, parsed.error().message()), run.out));
    return;
  }
  WriteJsonBytes(res, run.out);
}

// The command takes no kind, so the wanted Runtime is picked from its answer afterwards: the first
// entry with that kind wins. An empty kind is refused before anything runs.
void RuntimeTest(httplib::Response& res, const Bridge& bridge, const std::string& kind) {
  if (kind.empty()) {
    WriteJson(res, CodeAnswer("missing_kind"));
    return;
  }
  CliRun run = bridge.Run({"runtimes", "--verify", "--json"});
  if (run.failure) {
    WriteJson(res, ErrFields("error", run.failure, run.out));
    return;
  }
  auto parsed = base::ParseJson(run.out);
  // The order matters: the list is looked up only once the output is known to be an object that
  // has it, since [] with a key throws on an array or a string.
  const bool shaped = parsed.ok() && parsed->is_object() && parsed->contains("runtimes") &&
                      (*parsed)["runtimes"].is_array();
  if (!shaped) {
    WriteJson(res, ErrFields("error",
                             NotJson("runtimes --verify --json", parsed.ok() ? "no runtimes list" : parsed.error().message()),
                             run.out));
    return;
  }
  for (const auto& entry : (*parsed)["runtimes"]) {
    if (TextOf(entry, "kind") != kind) continue;
    auto test = entry.find("health_test");
    WriteJsonBytes(res, test == entry.end() ? std::string() : base::WriteJson(*test));
    return;
  }
  WriteJson(res, CodeAnswer("no_such_runtime", {kind}));
}

}  // namespace

bool UsableInventory(std::string_view output, const base::Time& now) {
  auto parsed = base::ParseJson(output);
  if (!parsed.ok() || !parsed->is_object()) return false;
  auto items = parsed->find("items");
  // An empty list counts as unusable, so {"items":[]} sends /api/runtimes on to its second
  // command.
  if (items == parsed->end() || !items->is_array() || items->empty()) return false;
  return InventoryFresh(*parsed, now);
}

void AddPassThroughRoutes(RouteTable& routes, const Bridge& bridge) {
  routes.Add("/api/perms", ReadOnly(), [&bridge](const httplib::Request&, httplib::Response& res, std::string_view) {
    Fields(res, bridge, {"perms"}, "err");
  });
  routes.Add("/api/runtimes", ReadOnly(), [&bridge](const httplib::Request&, httplib::Response& res, std::string_view) {
    CliRun listed = bridge.Run({"runtime", "list", "--json"});
    if (!listed.failure && UsableInventory(listed.out, base::Time::NowUTC())) {
      WriteJsonBytes(res, listed.out);
      return;
    }
    // A failure of the first command is dropped here; the page sees only the result or the failure
    // of this one.
    JsonOrFields(res, bridge.Run({"runtimes", "--json"}), "runtimes --json");
  });
  routes.Add("/api/env", ReadOnly(), [&bridge](const httplib::Request&, httplib::Response& res, std::string_view) {
    JsonOrFields(res, bridge.Run({"env", "probe", "--json"}), "env probe --json");
  });
  routes.Add("/api/env-bootstrap", PostOnly(),
             [&bridge](const httplib::Request&, httplib::Response& res, std::string_view) {
               Fields(res, bridge, {"env", "bootstrap"}, "err");
             });
  routes.Add("/api/runtime/test", PostOnly(),
             [&bridge](const httplib::Request& req, httplib::Response& res, std::string_view) {
               RuntimeTest(res, bridge, TextOf(BodyObject(req), "kind"));
             });
  routes.Add("/api/employees", ReadOnly(), [&bridge](const httplib::Request&, httplib::Response& res, std::string_view) {
    Fields(res, bridge, {"employee", "list"}, "err");
  });
  routes.Add("/api/skills", ReadOnly(), [&bridge](const httplib::Request&, httplib::Response& res, std::string_view) {
    Fields(res, bridge, {"skill", "list"}, "err");
  });
}

}  // namespace desktop
