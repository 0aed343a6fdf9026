/*
 * Keeps the console's routes, guards requests and shapes answers. A path is looked up with Match,
 * the found route's rule turns the method and the rest of the path into an Access, and
 * CheckRequest takes that Access to decide whether the request may go on. The guard functions
 * return an empty optional for a pass and a Refusal otherwise. The remaining helpers fill an
 * httplib response or read a request body without reporting parse errors.
 */
#include "desktop/routes.h"

#include <httplib.h>

#include "vocab/text_util.h"

namespace desktop {

AccessRule ReadOnly() {
  return [](std::string_view, std::string_view) { return Access::kRead; };
}

// Ignoring the method is what makes this strict: a GET is classed as a write too, and CheckRequest
// then answers it with 405.
AccessRule PostOnly() {
  return [](std::string_view, std::string_view) { return Access::kWrite; };
}

AccessRule ReadOrPost() {
  return [](std::string_view method, std::string_view) { return method == "POST" ? Access::kWrite : Access::kRead; };
}

AccessRule WritingActions(std::set<std::string> actions) {
  return [actions = std::move(actions)](std::string_view, std::string_view rest) {
    // The whole rest must equal a listed action: with "start" listed, "start" writes while
    // "start/x" and "" read.
    return actions.count(std::string(rest)) ? Access::kWrite : Access::kRead;
  };
}

void RouteTable::Add(std::string path, AccessRule access, Handler handler) {
  for (auto& r : routes_) {
    if (r.path == path) {
      // Replacing in place keeps paths unique, so Match never has to choose between two equal
      // entries.
      r = {std::move(path), std::move(access), std::move(handler)};
      return;
    }
  }
  routes_.push_back({std::move(path), std::move(access), std::move(handler)});
}

// The pointer refers to an element of routes_, so a later Add may leave it dangling.
const Route* RouteTable::Match(std::string_view path, std::string_view* rest) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    const bool subtree = !r.path.empty() && r.path.back() == '/';
    // substr clamps to the path's length, so a path shorter than the prefix just compares unequal:
    // "/api/agent" does not match "/api/agent/".
    if (subtree ? path.substr(0, r.path.size()) == r.path : path == r.path) {
      if (best == nullptr || r.path.size() > best->path.size()) best = &r;
    }
  }
  if (best != nullptr && rest != nullptr) {
    *rest = best->path.back() == '/' ? path.substr(best->path.size()) : std::string_view();
  }
  return best;
}

std::vector<std::string> RouteTable::Paths() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.path);
  return out;
}

namespace {

// "127.0.0.1:<port>" or "localhost:<port>" (the name in any letter case).
bool IsOwnAuthority(std::string_view authority, int port) {
  const std::string suffix = ":" + std::to_string(port);
  // The "<=" also refuses a bare ":18092", which has the right suffix but no name before it.
  if (authority.size() <= suffix.size() || authority.substr(authority.size() - suffix.size()) != suffix) return false;
  std::string_view name = authority.substr(0, authority.size() - suffix.size());
  return name == "127.0.0.1" || vocab::text::AsciiLower(name) == "localhost";
}

}  // namespace

std::optional<Refusal> CheckHost(std::string_view host, int port) {
  if (IsOwnAuthority(host, port)) return std::nullopt;
  return Refusal{403, "forbidden: this console answers only requests addressed to 127.0.0.1:" + std::to_string(port) +
                          " or localhost:" + std::to_string(port)};
}

std::optional<Refusal> CheckRequest(std::string_view host, const std::optional<std::string>& origin,
                                    std::string_view method, Access access, int port) {
  if (auto refused = CheckHost(host, port)) return refused;
  // Reads end here, whatever their Origin; the checks below concern writes only.
  if (access != Access::kWrite) return std::nullopt;
  if (method != "POST") return Refusal{405, "method_not_allowed: use POST"};
  if (origin.has_value()) {
    std::string_view o = *origin;
    constexpr std::string_view kScheme = "http://";
    if (o.substr(0, kScheme.size()) != kScheme || !IsOwnAuthority(o.substr(kScheme.size()), port)) {
      return Refusal{403, "forbidden: changes are accepted only from this console's own page"};
    }
  }
  return std::nullopt;
}

void WriteJson(httplib::Response& res, const base::Json& value) {
  res.status = 200;
  res.set_content(base::WriteJsonLine(value), "application/json; charset=utf-8");
}

void WriteJsonBytes(httplib::Response& res, std::string_view bytes) {
  res.status = 200;
  res.set_content(std::string(bytes), "application/json; charset=utf-8");
}

void WritePlain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void WritePng(httplib::Response& res, std::string bytes) {
  res.status = 200;
  // Keeps browsers from storing the image, so a later request fetches it anew.
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(bytes), "image/png");
}

void WritePage(httplib::Response& res, std::string_view html) {
  res.status = 200;
  // A provider of known length is sent uncompressed.
  res.set_content_provider(html.size(), "text/html; charset=utf-8",
                           [html](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // The library asks for a piece at a time; offset counts from the
                             // start of the page.
                             return sink.write(html.data() + offset, length);
                           });
}

base::Json BodyObject(const httplib::Request& req) {
  auto parsed = base::ParseJson(req.body);
  // Valid JSON of another type, such as an array, is treated like a parse error.
  if (!parsed.ok() || !parsed->is_object()) return base::Json::object();
  return std::move(*parsed);
}

std::string TextOf(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void PutText(base::Json& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

}  // namespace desktop
