// The console's route table and the rule that guards it. Paths ending in
// "/" match their whole subtree (the longest registered prefix wins); every
// other path matches only itself; a path nobody claims falls to the root.
// Before any route runs, the request must name this server in its Host
// header, and a request that changes state must be a POST that comes, when
// it says where it comes from, from the console's own page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace desktop {

// What a request does on its route.
enum class Access { kRead, kWrite };

// Which requests of a route change state: the method, and for a subtree
// route the rest of the path after its prefix.
using AccessRule = std::function<Access(std::string_view method, std::string_view rest)>;
AccessRule ReadOnly();
AccessRule PostOnly();
// GET (and any method but POST) reads; POST writes.
AccessRule ReadOrPost();
// A subtree whose listed actions write; the others read.
AccessRule WritingActions(std::set<std::string> actions);

using Handler = std::function<void(const httplib::Request&, httplib::Response&, std::string_view rest)>;

struct Route {
  std::string path;
  AccessRule access;
  Handler handler;
};

class RouteTable {
 public:
  // Later registrations of the same path replace the earlier one.
  void Add(std::string path, AccessRule access, Handler handler);
  // The route of a path, with the rest of the path after a subtree's
  // prefix; the root route ("/") when nothing else matches (null without one).
  const Route* Match(std::string_view path, std::string_view* rest) const;
  std::vector<std::string> Paths() const;

 private:
  std::vector<Route> routes_;
};

// A refusal of the guard: the status and the plain text to answer.
struct Refusal {
  int status = 0;
  std::string text;
};

// The guard for a server listening on 127.0.0.1 at `port`. `host` is the
// Host header ("" when missing), `origin` the Origin header when present.
std::optional<Refusal> CheckRequest(std::string_view host, const std::optional<std::string>& origin,
                                    std::string_view method, Access access, int port);

// Answers. JSON: Content-Type "application/json; charset=utf-8", compact,
// one line feed; bytes: a command's own JSON as it printed it.
void WriteJson(httplib::Response& res, const base::Json& value);
void WriteJsonBytes(httplib::Response& res, std::string_view bytes);
void WritePlain(httplib::Response& res, int status, std::string_view text);
void WritePng(httplib::Response& res, std::string bytes);

// The body of a request read as a JSON object; an empty object when it is
// not one.
base::Json BodyObject(const httplib::Request& req);
// A text member of an object; "" when missing or not a text.
std::string TextOf(const base::Json& object, std::string_view key);

}  // namespace desktop
