/*
 * Answers the pairing and QR routes. A link comes from the stored configuration, with no command
 * run, or from a `qr` run through the bridge; /api/qr turns both into JSON with the same code. The
 * pairing session is state shared between requests: a POST stores its view and expiry in the
 * PairSessionStore, and later requests for the session or its picture read them back until the
 * expiry has passed. Addresses and paths from a request are checked before they become command
 * arguments.
 */
#include "desktop/pairing.h"

#include <httplib.h>

#include <filesystem>

#include "vocab/text_util.h"
#include "workspaces/qr.h"
#include "workspaces/qr_cmd.h"

namespace desktop {
namespace {

using vocab::text::TrimSpace;
constexpr int kQrPixels = 512;

void AnswerQr(httplib::Response& res, const std::string& text, workspaces::QrLevel level) {
  auto png = workspaces::QrPng(text, level, kQrPixels);
  if (!png.ok()) {
    WritePlain(res, 500, png.error().message());
    return;
  }
  WritePng(res, std::move(*png));
}

// A zero time means no limit, so a session stored with one is served until another replaces it.
bool Expired(const base::Time& expiry) { return !expiry.IsZero() && expiry.Before(base::Time::NowUTC()); }

// The pairing link of the stored address, made here as `qr --json` makes
// it: no gateway is asked, no credential leaves the machine and nothing is
// written. Moving the link to another address is `qr` run on request.
CliRun StoredQr(const StoreRoots& roots) {
  // The result has the shape of a command run, output first and failure second, so AnswerQrJson()
  // takes this and RunQr() alike.
  const std::string dir = IdentityStoreDir(roots);
  if (dir.empty()) return {{}, Plain("no configuration folder: the home folder is unknown")};
  auto doc = workspaces::StoredQrDocument((std::filesystem::path(dir) / "config.json").string(), "vantrel");
  if (!doc.ok()) return {doc.error().message(), Plain(doc.error().message())};
  return {*doc, {}};
}

// `qr --json`, which looks for an address a phone reaches (for `api` when
// it is given) and may write it into the configuration.
CliRun RunQr(const Bridge& bridge, const std::string& api) {
  std::vector<std::string> args = {"qr", "--json"};
  if (!api.empty()) {
    args.push_back("--api");
    args.push_back(api);
  }
  return bridge.Run(args);
}

void AnswerQrJson(httplib::Response& res, const CliRun& run) {
  base::Json j = base::Json::object();
  if (run.failure) {
    j["error"] = FirstLine(run.out, run.failure);
    WriteJson(res, j);
    return;
  }
  // A run can succeed and still print something other than an object; the raw output then goes
  // along with the error.
  auto parsed = base::ParseJson(run.out);
  if (!parsed.ok() || !parsed->is_object()) {
    WriteJson(res, ErrFields("error", NotJson("qr --json", parsed.ok() ? "not a JSON object" : parsed.error().message()),
                             run.out));
    return;
  }
  WriteJson(res, *parsed);
}

void StartSession(httplib::Response& res, const Bridge& bridge, PairSessionStore& sessions, const std::string& api) {
  // Each return before Put() leaves the earlier session in the store, so a failed attempt does not
  // end a session that is still valid.
  std::vector<std::string> args = {"qr", "--all", "--json"};
  if (!api.empty()) {
    args.push_back("--api");
    args.push_back(api);
  }
  CliRun run = bridge.Run(args);
  base::Json j = base::Json::object();
  if (run.failure) {
    j["code"] = "cli_error";
    // A failure with a code is passed on as code and arguments, one without as its first line of
    // text, so either error_code or error is set but not both.
    if (!run.failure.code.empty()) {
      j["error_code"] = run.failure.code;
      j["error_args"] = run.failure.args;
    } else {
      j["error"] = FirstLine(run.out, run.failure);
    }
    WriteJson(res, j);
    return;
  }
  auto parsed = base::ParseJson(TrimSpace(run.out));
  if (!parsed.ok() || !parsed->is_object()) {
    j["code"] = "cli_output_not_json";
    j["error"] = FirstLine(run.out, Plain(parsed.ok() ? "not a JSON object" : parsed.error().message()));
    WriteJson(res, j);
    return;
  }
  const base::Json& out = *parsed;
  // A successful run without a link is refused here, so a session with nothing to draw is not
  // stored.
  if (TrimSpace(TextOf(out, "link")).empty()) {
    j["code"] = "no_pair_link";
    j["error_code"] = "no_pair_link";
    WriteJson(res, j);
    return;
  }
  // Absent and null both give the fallback: "count": null becomes 0. Other values pass through
  // with their type unchecked.
  auto member = [&](const char* key, base::Json fallback) {
    auto it = out.find(key);
    return it == out.end() || it->is_null() ? fallback : *it;
  };
  base::Json view = base::Json::object();
  view["kind"] = "pair_session";
  view["link"] = TextOf(out, "link");
  view["api"] = TextOf(out, "api");
  view["device"] = TextOf(out, "device");
  view["expires_at"] = TextOf(out, "expires_at");
  view["ttl_seconds"] = member("ttl_seconds", 0);
  view["count"] = member("count", 0);
  view["workspaces"] = member("workspaces", base::Json::array());
  view["notes"] = member("notes", base::Json::array());
  view["warning"] = TextOf(out, "warning");
  // The time makes the address new for each session, which keeps a browser from showing the
  // previous picture from its cache. The picture's handler does not read the parameter.
  view["qr"] = "/api/pair/session.png?t=" + std::to_string(base::Time::NowUTC().UnixNano());
  auto expiry = base::ParseRFC3339(TextOf(out, "expires_at"));
  // Stored before the answer is written, so the picture's address works as soon as the client has
  // it. An expires_at that cannot be parsed is stored as a default Time.
  sessions.Put(view, expiry.ok() ? *expiry : base::Time());
  j["code"] = "ok";
  j["session"] = view;
  WriteJson(res, j);
}

}  // namespace

void PairSessionStore::Put(base::Json view, base::Time expiry) {
  // View and expiry change under one lock, so a reader does not get the link of one session with
  // the expiry of another.
  std::lock_guard<std::mutex> lock(mu_);
  view_ = std::move(view);
  expiry_ = expiry;
  set_ = true;
}

bool PairSessionStore::Get(base::Json* view, base::Time* expiry) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Until the first Put() both outputs stay untouched, so callers must look at the result. What
  // they receive are copies, which a later session does not change.
  if (!set_) return false;
  *view = view_;
  *expiry = expiry_;
  return true;
}

// The value follows its flag as a separate argument, and one that begins with a dash could be read
// as an option: "--all" is refused, "a-b" passes. Empty passes because the callers then leave the
// flag out.
bool SafeFlagValue(std::string_view value) { return value.empty() || value.front() != '-'; }

void AddPairingRoutes(RouteTable& routes, const StoreRoots& roots, const Bridge& bridge, const Language& language,
                      PairSessionStore& sessions) {
  // The handlers hold references, so roots, bridge, language and sessions must outlive the route
  // table.
  routes.Add("/api/mobile-qr.png", ReadOnly(),
             [&language](const httplib::Request& req, httplib::Response& res, std::string_view) {
               const std::string target(TrimSpace(req.get_param_value("target")));
               if (target != "macos" && target != "windows" && target != "android" && target != "ios") {
                 WritePlain(res, 400, "bad_target: use macos, windows, android or ios");
                 return;
               }
               base::Json links = language.LoadLinks();
               base::Json entry;
               if (links.contains("downloads") && links["downloads"].is_object()) {
                 // value() throws on anything but an object, hence the check before it. A target
                 // without an entry gives null and ends in the 404 below.
                 entry = links["downloads"].value(target, base::Json());
               }
               const std::string status = TextOf(entry, "status");
               const std::string url = TextOf(entry, "url");
               // Both conditions must hold: an entry with status COMING_SOON answers 404 with
               // "no_download_url: status=COMING_SOON" even if it has a url.
               if (status != "READY" || TrimSpace(url).empty()) {
                 WritePlain(res, 404, "no_download_url: status=" + status);
                 return;
               }
               AnswerQr(res, url, workspaces::QrLevel::kMedium);
             });
  routes.Add("/api/pair", PostOnly(), [&bridge](const httplib::Request& req, httplib::Response& res, std::string_view) {
    base::Json body = BodyObject(req);
    const std::string api = TextOf(body, "api"), path = TextOf(body, "path");
    if (!SafeFlagValue(api) || !SafeFlagValue(path)) {
      // Names the value that was refused; when both are, it is `api`.
      WriteJson(res, ErrFields("err", Coded("bad_argument", {SafeFlagValue(api) ? path : api}), ""));
      return;
    }
    std::vector<std::string> args = {"pair"};
    if (!api.empty()) args.insert(args.end(), {"--api", api});
    if (!path.empty()) args.insert(args.end(), {"--path", path});
    CliRun run = bridge.Run(args);
    WriteJson(res, ErrFields("err", run.failure, run.out));
  });
  routes.Add("/api/pair/session", ReadOrPost(),
             [&bridge, &sessions](const httplib::Request& req, httplib::Response& res, std::string_view) {
               if (req.method == "POST") {
                 const std::string api(TrimSpace(req.get_param_value("api")));
                 if (!SafeFlagValue(api)) {
                   // The code is set to cli_error, as for a failed run, though no command was
                   // started.
                   base::Json j = CodeAnswer("bad_argument", {api});
                   j["code"] = "cli_error";
                   WriteJson(res, j);
                   return;
                 }
                 StartSession(res, bridge, sessions, api);
                 return;
               }
               if (req.method != "GET" && req.method != "HEAD") {
                 WritePlain(res, 405, "method_not_allowed: use GET or POST");
                 return;
               }
               base::Json view;
               base::Time expiry;
               base::Json j = base::Json::object();
               if (!sessions.Get(&view, &expiry)) {
                 j["code"] = "no_session";
               } else if (Expired(expiry)) {
                 j["code"] = "expired";
                 j["expires_at"] = TextOf(view, "expires_at");
               } else {
                 j["code"] = "ok";
                 j["session"] = view;
               }
               WriteJson(res, j);
             });
  routes.Add("/api/pair/session.png", ReadOnly(),
             [&sessions](const httplib::Request&, httplib::Response& res, std::string_view) {
               base::Json view;
               base::Time expiry;
               if (!sessions.Get(&view, &expiry)) {
                 WritePlain(res, 409, "no_session: start a pairing session first");
               } else if (Expired(expiry)) {
                 WritePlain(res, 410, "expired: start a new pairing session");
               } else {
                 AnswerQr(res, TextOf(view, "link"), workspaces::QrLevel::kHigh);
               }
             });
  // GET reads the link of the stored address; POST {"api"} runs `qr` on the
  // user's request: for the address given, or (none given) looking for one
  // a phone reaches.
  routes.Add("/api/qr", ReadOrPost(),
             [&bridge, &roots](const httplib::Request& req, httplib::Response& res, std::string_view) {
               if (req.method != "POST") {
                 AnswerQrJson(res, StoredQr(roots));
                 return;
               }
               const std::string api(TrimSpace(TextOf(BodyObject(req), "api")));
               if (!SafeFlagValue(api)) {
                 WriteJson(res, ErrFields("error", Coded("bad_argument", {api}), ""));
                 return;
               }
               AnswerQrJson(res, RunQr(bridge, api));
             });
  routes.Add("/qr.png", ReadOnly(), [&roots](const httplib::Request&, httplib::Response& res, std::string_view) {
    CliRun run = StoredQr(roots);
    if (run.failure) {
      WritePlain(res, 502, FirstLine(run.out, run.failure));
      return;
    }
    auto parsed = base::ParseJson(run.out);
    // Output that does not parse gives an empty link and so ends as no_pair_link, not as an error
    // of its own.
    const std::string link = parsed.ok() ? TextOf(*parsed, "link") : std::string();
    if (link.empty()) {
      WritePlain(res, 502, "no_pair_link");
      return;
    }
    AnswerQr(res, link, workspaces::QrLevel::kMedium);
  });
}

}  // namespace desktop
