#include "tests/fakes/gateway/fake_gateway.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <set>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <httplib.h>

#include "base/hash.h"
#include "base/unicode.h"
#include "platform/atomic_file.h"
#include "platform/std_streams.h"
#include "platform/tcp.h"
#include "tests/fakes/gateway/gateway_state.h"

namespace fakes {

using internal::Access;
using internal::Body;
using internal::Call;
using internal::Dump;
using internal::Fail;
using internal::Ok;
using internal::Reply;
using internal::Route;
using internal::State;
using internal::Str;

// --- Answer and LoggedRequest ----------------------------------------------

Answer Answer::Status(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer Answer::WithJson(int status, const Json& body) { return Status(status, Dump(body)); }

// The message becomes the one member of a JSON object, so Error(503, "busy") answers status 503
// with an object whose "error" is "busy".
Answer Answer::Error(int status, const std::string& message) {
  return WithJson(status, Json{{"error", message}});
}

// The request is handled as usual once the delay is over. Serve waits before it calls Dispatch, so
// the request takes effect after the delay, not before it.
Answer Answer::Pass(std::chrono::milliseconds delay) {
  Answer a;
  a.kind = Kind::kPass;
  a.delay = delay;
  return a;
}

// No answer is ever written: Serve holds the request until ReleaseHangs or Stop, then shuts the
// connection down.
Answer Answer::Hang() {
  Answer a;
  a.kind = Kind::kHang;
  return a;
}

// The length announced to the client must exceed the bytes sent, or the answer would look
// complete. Serve therefore uses declared_length only when it is larger than the body, and
// otherwise announces the body's size plus 100.
Answer Answer::ResetMidBody(std::string partial_body, std::size_t declared_length) {
  Answer a;
  a.kind = Kind::kResetMidBody;
  a.body = std::move(partial_body);
  a.declared_length = declared_length;
  return a;
}

// The connection ends before Dispatch runs, so the request changes nothing. DropAnswer looks the
// same to the client but leaves the request's effect in place.
Answer Answer::Close() {
  Answer a;
  a.kind = Kind::kClose;
  return a;
}

// Serve carries the request out and saves the state, then shuts the connection instead of
// answering. This tests a client that repeats a request which had already succeeded.
Answer Answer::DropAnswer() {
  Answer a;
  a.kind = Kind::kDropAnswer;
  return a;
}

// These words must stay the ones FromJson accepts, since ToJson writes them and its output is
// meant to be readable by FromJson. The return after the switch covers a value outside the
// enumeration.
static const char* KindWord(Answer::Kind k) {
  switch (k) {
    case Answer::Kind::kRespond: return "respond";
    case Answer::Kind::kPass: return "pass";
    case Answer::Kind::kHang: return "hang";
    case Answer::Kind::kResetMidBody: return "reset";
    case Answer::Kind::kClose: return "close";
    case Answer::Kind::kDropAnswer: return "drop";
  }
  return "respond";
}

// Headers become an object keyed by name, so of two headers with the same name the later value is
// the one written.
Json Answer::ToJson() const {
  Json headers_json = Json::object();
  for (const auto& [k, v] : headers) headers_json[k] = v;
  return Json{{"action", KindWord(kind)},       {"status", status},
              {"body", body},                   {"content_type", content_type},
              {"headers", headers_json},        {"delay_ms", delay.count()},
              {"declared_length", declared_length}};
}

// Reads the form ToJson writes, with defaults for what is absent: an empty object is a plain 200
// response. A member of the wrong type makes the JSON library throw, which the catch turns into an
// error, so callers have just the Result to check.
base::Result<Answer> Answer::FromJson(const Json& j) {
  if (!j.is_object()) return base::Error::New("an answer must be a JSON object");
  Answer a;
  try {
    std::string action = j.value("action", std::string("respond"));
    if (action == "respond") {
      a.kind = Kind::kRespond;
    } else if (action == "pass") {
      a.kind = Kind::kPass;
    } else if (action == "hang") {
      a.kind = Kind::kHang;
    } else if (action == "reset") {
      a.kind = Kind::kResetMidBody;
    } else if (action == "close") {
      a.kind = Kind::kClose;
    } else if (action == "drop") {
      a.kind = Kind::kDropAnswer;
    } else {
      return base::Error::New("unknown answer action \"" + action + "\" (respond, pass, hang, reset, close, drop)");
    }
    a.status = j.value("status", 200);
    // The range is checked whatever the action, so a "hang" with status 42 is refused too.
    if (a.status < 100 || a.status > 599) return base::Error::New("answer status out of range");
    // A string is sent as it stands, without quotes; any other JSON value is sent as its
    // serialised text. So "hi" gives the two bytes hi, and an object gives its JSON.
    if (j.contains("body")) a.body = j["body"].is_string() ? j["body"].get<std::string>() : Dump(j["body"]);
    a.content_type = j.value("content_type", a.content_type);
    if (j.contains("headers")) {
      // A header value that is not a string throws here and ends as a "bad answer" error.
      for (const auto& [k, v] : j["headers"].items()) a.headers.emplace_back(k, v.get<std::string>());
    }
    a.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
    a.declared_length = j.value("declared_length", std::size_t{0});
  } catch (const std::exception& e) {
    return base::Error::New(std::string("bad answer: ") + e.what());
  }
  return a;
}

// Names are compared without regard to case, and the first match wins. An absent header and an
// empty one both give "".
std::string LoggedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

Json LoggedRequest::ToJson() const {
  Json h = Json::object();
  for (const auto& [k, v] : headers) h[k] = v;
  Json j = Json{{"method", method}, {"path", path},           {"query", query},   {"headers", h},
                {"body", body},     {"body_size", body_size}, {"status", status}, {"at_us", at_us}};
  // The hash is present for blob uploads. Serve leaves body empty for those, so body_size and this
  // hash are what a test can compare.
  if (!body_sha256.empty()) j["body_sha256"] = body_sha256;
  return j;
}

// --- the server ------------------------------------------------------------

namespace {

// One scripted plan: requests that match method and pattern take the answers from the front. The
// queue must not be empty while the entry is listed, because NextScripted calls front() unchecked;
// Script and the scripts route both turn an empty list away.
struct ScriptEntry {
  std::string method;
  std::string pattern;
  std::deque<Answer> answers;
};

// Shuts down the accepted socket of one connection (found by its ports) so
// that the peer sees it close; the server closes the socket itself.
void ShutdownConnection(int local_port, int remote_port) {
  (void)platform::ShutdownTcpConnection(local_port, remote_port);
}

// The type itself is 16 characters, so the character at index 16 decides: "application/json;
// charset=utf-8" passes on its semicolon, while "application/json5" fails on the 5. Case does not
// matter.
bool IsJsonContentType(const std::string& ct) {
  return base::EqualFold(std::string_view(ct).substr(0, 16), "application/json") &&
         (ct.size() == 16 || ct[16] == ';' || ct[16] == ' ');
}

// Grants tiers (for the device, or for one task) and takes them off the
// pending and awaiting lists. Holds mu.
void GrantLocked(Json& ws, const std::string& device, const std::vector<std::string>& tiers,
                 const std::string& task) {
  Json& p = State::Perms(ws, device);
  // An empty task name means the grant is for the device as a whole; otherwise it goes to that
  // task's own list.
  Json& granted = task.empty() ? p["granted"] : State::TaskPerms(ws, device, task)["granted"];
  std::set<std::string> drop(tiers.begin(), tiers.end());
  for (const auto& t : tiers) {
    // Granting the same tier twice leaves one entry.
    if (std::find(granted.begin(), granted.end(), Json(t)) == granted.end()) granted.push_back(t);
  }
  auto remove = [&](Json& list) {
    // The list is rebuilt without the granted tiers. Entries that are not strings are kept.
    Json kept = Json::array();
    for (const auto& v : list) {
      if (!(v.is_string() && drop.count(v.get<std::string>()))) kept.push_back(v);
    }
    list = std::move(kept);
  };
  // The device's pending list is cleared of these tiers even when the grant is for a single task;
  // the task's awaiting_approval list is touched only when a task is named.
  remove(p["pending"]);
  if (!task.empty()) remove(State::TaskPerms(ws, device, task)["awaiting_approval"]);
}

}  // namespace

// The server's whole working state. It sits behind a unique_ptr and never moves, which the admin
// handlers and the server's lambdas rely on, as they keep a raw pointer to it. A std::mutex cannot
// be taken twice by one thread, so functions marked "Holds mu" expect the caller to have locked it
// and must not call the public FakeGateway methods.
struct FakeGateway::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;  // wakes delays and hangs
  bool stopping = false;
  // A counter instead of a flag, so that a release frees the hangs waiting at that moment and not
  // later ones: a request that began to hang at 2 leaves once the value is 3, and the next hang
  // waits for 4.
  unsigned hang_epoch = 0;

  State state;
  std::vector<ScriptEntry> scripts;
  FakeGateway::Faults faults;
  // Draws come from a seeded generator, so the same seed with the same order of matching requests
  // gives the same faults.
  std::mt19937_64 fault_draws{1};
  Json fault_counts = Json::object();
  // Requests to /__fake/ are left out, so a test's own steering does not show up among the
  // client's calls.
  std::vector<LoggedRequest> log;
  std::vector<Route> routes;
  std::string admin_token = internal::RandomHex(16);
  std::string state_file;

  // Null while the server is stopped; Stop uses that to see whether there is anything to do.
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = 0;

  // Dispatch takes the first route that matches both path and method, so the order of these three
  // groups decides between overlapping patterns. The list is not changed after construction.
  Impl() {
    routes = internal::GatewayRoutes();
    for (auto& r : AdminRoutes()) routes.push_back(std::move(r));
    for (auto& r : internal::PermsRoutes()) routes.push_back(std::move(r));
  }

  std::vector<Route> AdminRoutes();

  // Holds mu.
  void SetFaultsLocked(FakeGateway::Faults f) {
    // Reseeding and clearing the counts together makes each new setting start from the same point,
    // whatever was drawn before.
    fault_draws.seed(f.seed);
    faults = std::move(f);
    fault_counts = Json::object();
  }

  // Writes the state file, when one is set. Holds mu.
  void SaveLocked() {
    if (state_file.empty()) return;
    // A failed write is reported on stderr and nothing more: the request that led to it still gets
    // its normal answer.
    base::Error err = platform::WriteFileAtomic(state_file, internal::DumpIndent(state.ToJson()) + "\n");
    if (err) std::fprintf(stderr, "fake-gateway: state not saved: %s\n", err.message().c_str());
  }

  // Waits for `d`, or until the server stops. Returns false when it stops.
  bool Sleep(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d) {
    // wait_for gives mu up while it sleeps and returns the value of `stopping`, hence the
    // negation. State read before this call may have changed after it.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Earlier entries win, and a method of "*" matches any method. An entry with two answers serves
  // the first two matching requests; the third finds it gone and moves on to later entries, then
  // to NextFault. Holds mu.
  std::optional<Answer> NextScripted(const std::string& method, const std::string& path) {
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if ((it->method == "*" || it->method == method) && internal::MatchPattern(it->pattern, path, nullptr)) {
        Answer a = std::move(it->answers.front());
        it->answers.pop_front();
        // The iterator is invalid after the erase, which is harmless here because the function
        // returns at once.
        if (it->answers.empty()) scripts.erase(it);
        return a;
      }
    }
    return std::nullopt;
  }

  // A random fault for this request, when the faults draw one. Holds mu.
  std::optional<Answer> NextFault(const std::string& method, const std::string& path) {
    if (faults.rate <= 0) return std::nullopt;
    // Method and path are checked before the draw, so requests outside the fault's scope do not
    // use up a number and cannot shift the sequence for the others.
    if (faults.method != "*" && faults.method != method) return std::nullopt;
    if (!internal::MatchPattern(faults.path, path, nullptr)) return std::nullopt;
    // With a rate of 0.25, a draw of 0.1 injects a fault and one of 0.25 or more lets the request
    // through.
    if (std::uniform_real_distribution<double>(0, 1)(fault_draws) >= faults.rate) return std::nullopt;
    const std::string key = method + " " + path;
    fault_counts[key] = fault_counts.value(key, 0) + 1;
    if (faults.answers.empty()) return Answer::Error(503, "fake-gateway: injected fault");
    // The choice of answer is a second draw from the same generator, so it is repeatable too, and
    // it advances the sequence for later requests.
    std::uniform_int_distribution<std::size_t> pick(0, faults.answers.size() - 1);
    return faults.answers[pick(fault_draws)];
  }

  void Serve(const httplib::Request& req, std::string body, httplib::Response& res);
  Reply Dispatch(Call& call, const httplib::Request& req);
};

// Takes one request from arrival to answer. The body comes by value because the handler is given a
// pointer to it through owned_body. From the lock on, mu is held except during the waits for a
// delay or a hang, so handlers run one at a time.
void FakeGateway::Impl::Serve(const httplib::Request& req, std::string body, httplib::Response& res) {
  // Admin requests skip the log, the scripts and the faults. A script for "*" can therefore never
  // block the call that would clear it or release its hangs.
  const bool admin = req.path.rfind("/__fake/", 0) == 0;
  // A blob's bytes are hashed before the lock, so that uploads on several
  // connections are checked side by side.
  const bool blob_upload = (req.method == "POST" || req.method == "PUT") && internal::IsBlobPath(req.path);
  const std::string body_sha256 = blob_upload ? base::Sha256Hex(body) : "";
  std::unique_lock<std::mutex> lock(mu);
  // A position is kept, not a reference: log may grow or be cleared while mu is given up during a
  // wait.
  std::size_t index = log.size();
  if (!admin) {
    LoggedRequest lr;
    lr.at_us = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    lr.method = req.method;
    lr.path = req.path;
    std::size_t q = req.target.find('?');
    // The query is taken from the target as sent, still encoded: "/api/x?q=a%20b" is logged as
    // "q=a%20b".
    if (q != std::string::npos) lr.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these for its own bookkeeping; they never came over the wire.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      lr.headers.emplace_back(k, v);
    }
    lr.body_size = body.size();
    if (blob_upload) {
      // The bytes of a blob are not copied into the log; its hash and size stand in for them.
      lr.body_sha256 = body_sha256;
    } else {
      lr.body = body;
    }
    log.push_back(std::move(lr));
  }
  auto set_status = [&](int status) {
    // Admin requests have no entry, and the log may have been cleared during a wait, so the
    // position is checked before use. Requests that end in a hang, a reset, a close or a drop do
    // not come here and keep the entry's initial status.
    if (!admin && index < log.size()) log[index].status = status;
  };

  // Scripts go before random faults. A request answered by a script makes no draw, so adding
  // scripts changes which requests the seeded sequence falls on.
  std::optional<Answer> scripted = admin ? std::nullopt : NextScripted(req.method, req.path);
  if (!admin && !scripted) scripted = NextFault(req.method, req.path);
  // This kind passes over the block below, because the request has to take effect first; it is
  // dealt with after Dispatch.
  const bool drop_answer = scripted && scripted->kind == Answer::Kind::kDropAnswer;
  if (scripted && !drop_answer) {
    Answer& a = *scripted;
    // Sleep returns false when the server is stopping. The request is then abandoned so that Stop
    // need not wait out the delay.
    if (a.delay.count() > 0 && !Sleep(lock, a.delay)) {
      ShutdownConnection(req.local_port, req.remote_port);
      return;
    }
    switch (a.kind) {
      case Answer::Kind::kPass:
        break;
      case Answer::Kind::kRespond:
        res.status = a.status;
        for (const auto& [k, v] : a.headers) res.set_header(k, v);
        res.set_content(a.body, a.content_type.c_str());
        set_status(a.status);
        return;
      case Answer::Kind::kHang: {
        // The current value is noted under the lock, so a release that comes after this point is
        // always noticed.
        unsigned epoch = hang_epoch;
        cv.wait(lock, [&] { return stopping || hang_epoch != epoch; });
        ShutdownConnection(req.local_port, req.remote_port);
        return;
      }
      case Answer::Kind::kResetMidBody: {
        // A 10-byte body with declared_length 500 announces 500 bytes; with 0, or anything up to
        // 10, it announces 110. Either way the client is left waiting for bytes that never come.
        std::size_t declared = a.declared_length > a.body.size() ? a.declared_length : a.body.size() + 100;
        // httplib calls the provider after Serve has returned and the Answer is gone, so the body
        // is moved to shared storage that the lambda keeps alive.
        auto body = std::make_shared<std::string>(std::move(a.body));
        res.status = a.status;
        for (const auto& [k, v] : a.headers) res.set_header(k, v);
        int lp = req.local_port, rp = req.remote_port;
        res.set_content_provider(declared, a.content_type.c_str(),
                                 [body, lp, rp](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   // The partial body goes out on the first call; then the socket
                                   // is shut and false tells httplib to give the response up.
                                   if (offset == 0 && !body->empty()) sink.write(body->data(), body->size());
                                   ShutdownConnection(lp, rp);
                                   return false;
                                 });
        return;
      }
      case Answer::Kind::kClose:
        ShutdownConnection(req.local_port, req.remote_port);
        return;
      case Answer::Kind::kDropAnswer:
        break;  // handled once the request took effect
    }
  }

  Call call;
  call.method = req.method;
  call.path = req.path;
  call.device = req.get_header_value("X-Device-Id");
  for (const auto& [k, v] : req.headers) call.headers.emplace_back(k, v);
  for (const auto& [k, v] : req.params) call.query.emplace(k, v);
  call.body = body;
  // The string lives until Serve returns, so the pointer holds for the handler that runs inside
  // Dispatch, but must not be kept beyond it.
  call.owned_body = &body;
  call.body_sha256 = body_sha256;
  call.state = &state;
  Reply reply = Dispatch(call, req);
  // Reads, refused requests and replies that declare no change do not rewrite the state file.
  // Admin changes are saved the same way.
  if (req.method != "GET" && reply.status < 400 && reply.changes_state) SaveLocked();
  // This comes after the save, so the effect is kept although the client sees a broken connection.
  if (drop_answer) {
    ShutdownConnection(req.local_port, req.remote_port);
    return;
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
  set_status(reply.status);
}

// Finds the route, checks who is calling, parses the body and runs the handler, in that order: a
// caller without the right token gets 401 before the body is looked at. Runs with mu held by
// Serve.
Reply FakeGateway::Impl::Dispatch(Call& call, const httplib::Request& req) {
  const Route* route = nullptr;
  // Tells a known path with the wrong method (405) from an unknown path (404).
  bool other_method = false;
  // Routes are matched on the path as sent, segment by segment, and each
  // {name} part is decoded afterwards: an escaped "/" inside an id stays in
  // that id, as at the gateway.
  const std::string raw_path = req.target.substr(0, req.target.find('?'));
  for (const auto& r : routes) {
    std::map<std::string, std::string> params;
    if (!internal::MatchPattern(r.pattern, raw_path, &params)) continue;
    // The false keeps "+" as a plus sign, since it stands for a space in queries and not in paths.
    // "a%2Fb" becomes "a/b" here, after it was matched as one segment.
    for (auto& [name, value] : params) value = httplib::detail::decode_url(value, false);
    if (r.method != req.method) {
      other_method = true;
      // The search goes on, because the same path may be listed again with another method.
      continue;
    }
    route = &r;
    call.params = std::move(params);
    break;
  }
  if (!route) {
    if (other_method) return Fail(405, "这个地址不接受 " + req.method);
    return Fail(404, "没有这个接口：" + req.method + " " + req.path);
  }

  switch (route->access) {
    case Access::kPublic:
      break;
    case Access::kAdmin:
      if (req.get_header_value("X-Fake-Admin") != admin_token) {
        return Fail(401, "需要 X-Fake-Admin 头（fake-gateway 启动时打印的管理令牌）");
      }
      // Admin routes without a {ws} part leave call.ws unset, so their handlers must not use it.
      if (!call.Param("ws").empty()) {
        call.ws = state.Workspace(call.Param("ws"));
        if (!call.ws) return Fail(404, "没有这个工作区：" + call.Param("ws"));
      }
      break;
    case Access::kWorkspaceToken:
    case Access::kWorkspace: {
      // An unknown workspace answers like a wrong token: the token was not
      // issued here.
      call.ws = state.Workspace(call.Param("ws"));
      // The check for an empty bearer matters by itself: without it, a request with no token would
      // match a workspace whose stored token is empty.
      if (!call.ws || call.Bearer().empty() || call.Bearer() != Str(*call.ws, "token")) {
        return Fail(401, "未授权：令牌不对或该工作区没有令牌");
      }
      // Routes of this kind need the workspace's token but no device, so the device checks below
      // are skipped.
      if (route->access == Access::kWorkspaceToken) break;
      if (call.device.empty()) return Fail(400, "缺少 X-Device-Id 头");
      bool known = false;
      for (const auto& d : (*call.ws)["devices"]) known = known || d == call.device;
      if (!known) {
        // A strict workspace refuses devices it does not know; any other one registers a new
        // device on its first request.
        if ((*call.ws).value("strict_devices", false)) return Fail(403, "设备 " + call.device + " 不属于这个工作区");
        State::AddDevice(*call.ws, call.device);
      }
      break;
    }
  }

  // An empty body needs no Content-Type and leaves call.json as it was, which is why handlers that
  // need an object test for one themselves.
  if (route->body == Body::kJson && !call.body.empty()) {
    if (!IsJsonContentType(req.get_header_value("Content-Type"))) {
      return Fail(415, "请求体应是 application/json");
    }
    // With exceptions off, a parse failure comes back as a discarded value, which the next line
    // turns into a 400.
    call.json = Json::parse(call.body.begin(), call.body.end(), nullptr, false);
    if (call.json.is_discarded()) return Fail(400, "请求体不是合法的 JSON");
    // The JSON value null stands for "no body" (the task interventions send it).
    if (!call.json.is_object() && !call.json.is_null()) return Fail(400, "请求体应是 JSON 对象");
  }

  try {
    // A handler that throws, for example on a JSON member of the wrong type, becomes a 500 with
    // the message in it, so the test sees the cause.
    return route->handler(call);
  } catch (const std::exception& e) {
    return Fail(500, std::string("fake-gateway: ") + e.what());
  }
}

// --- the /__fake/ routes -----------------------------------------------------

std::vector<Route> FakeGateway::Impl::AdminRoutes() {
  using A = Access;
  using B = Body;
  // Dispatch resolves the {ws} part before the handler runs, so handlers under this prefix can use
  // c.ws without a check. They run with mu held, which is why they call GrantLocked and
  // SetFaultsLocked directly.
  const std::string ws = "/__fake/workspaces/{ws}";
  auto need_object = [](const Call& c) { return c.json.is_object(); };
  return {
      {"POST", "/__fake/workspaces", A::kAdmin, B::kJson,
       [need_object](Call& c) {
         if (!need_object(c)) return Fail(400, "请求体应是 {id, token, name, devices, strict_devices}");
         std::string id = Str(c.json, "id"), token = Str(c.json, "token");
         // An id or token left out is made up here, and both are returned so that the caller can
         // use them.
         if (id.empty()) id = internal::NewUuid();
         if (token.empty()) token = internal::RandomHex(24);
         Json& w = c.state->PutWorkspace(id, token, Str(c.json, "name"));
         if (c.json.contains("devices") && c.json["devices"].is_array()) {
           for (const auto& d : c.json["devices"]) {
             if (d.is_string()) State::AddDevice(w, d.get<std::string>());
           }
         }
         // The setting is touched only when the request names it.
         if (c.json.contains("strict_devices")) w["strict_devices"] = c.json.value("strict_devices", false);
         return Ok(Json{{"id", id}, {"token", token}}, 201);
       }},
      {"POST", ws + "/tasks", A::kAdmin, B::kJson,
       [need_object](Call& c) {
         if (!need_object(c)) return Fail(400, "请求体应是任务记录");
         auto id = State::AddTask(*c.ws, c.json);
         if (!id.ok()) return Fail(400, id.error().message());
         return Ok(Json{{"id", *id}, {"task", *State::Task(*c.ws, *id)}}, 201);
       }},
      {"GET", ws + "/tasks/{id}", A::kAdmin, B::kNone,
       [](Call& c) {
         Json* t = State::Task(*c.ws, c.Param("id"));
         return t ? Ok(*t) : Fail(404, "任务不存在：" + c.Param("id"));
       }},
      {"GET", ws + "/tasks/{id}/log", A::kAdmin, B::kNone,
       [](Call& c) {
         if (!State::Task(*c.ws, c.Param("id"))) return Fail(404, "任务不存在：" + c.Param("id"));
         return Ok(State::TaskLog(*c.ws, c.Param("id")));
       }},
      {"POST", ws + "/tasks/{id}/checkpoint", A::kAdmin, B::kJson,
       [need_object](Call& c) {
         if (!State::Task(*c.ws, c.Param("id"))) return Fail(404, "任务不存在：" + c.Param("id"));
         if (!need_object(c)) return Fail(400, "请求体应是断点记录");
         // The checkpoint is stored with the task's log record, not in the task itself.
         State::TaskLog(*c.ws, c.Param("id"))["checkpoint"] = c.json;
         return Ok(Json{{"ok", true}});
       }},
      {"POST", ws + "/grants", A::kAdmin, B::kJson,
       [](Call& c) {
         std::string device = Str(c.json, "device");
         if (device.empty()) return Fail(400, "请求体缺少 device");
         std::vector<std::string> tiers;
         if (c.json.contains("tiers") && c.json["tiers"].is_array()) {
           for (const auto& t : c.json["tiers"]) {
             if (t.is_string()) tiers.push_back(t.get<std::string>());
           }
         }
         std::string task = Str(c.json, "task");
         GrantLocked(*c.ws, device, tiers, task);
         // The acknowledgement belongs to a task, so it has no effect in a device-wide grant.
         if (!task.empty() && c.json.value("boundary_ack", false)) {
           State::TaskPerms(*c.ws, device, task)["boundary_ack"] = true;
         }
         return Ok(Json{{"ok", true}});
       }},
      {"POST", ws + "/env/instructions", A::kAdmin, B::kJson,
       [](Call& c) {
         if (!c.json.is_object() || !c.json.contains("instructions") || !c.json["instructions"].is_array()) {
           return Fail(400, "请求体应是 {instructions: [...]}");
         }
         (*c.ws)["env_instructions"] = c.json["instructions"];
         return Ok(Json{{"ok", true}});
       }},
      {"POST", ws + "/employees", A::kAdmin, B::kJson,
       [](Call& c) {
         if (!c.json.is_object() || !c.json.contains("employees") || !c.json["employees"].is_array()) {
           return Fail(400, "请求体应是 {employees: [...]}");
         }
         (*c.ws)["employees"] = c.json["employees"];
         return Ok(Json{{"ok", true}});
       }},
      {"POST", "/__fake/scripts", A::kAdmin, B::kJson,
       [this](Call& c) {
         std::string method = Str(c.json, "method"), path = Str(c.json, "path");
         if (method.empty() || path.empty()) return Fail(400, "请求体缺少 method 或 path");
         if (!c.json.contains("answers") || !c.json["answers"].is_array() || c.json["answers"].empty()) {
           return Fail(400, "请求体缺少 answers（非空列表）");
         }
         ScriptEntry entry{method, path, {}};
         for (const auto& aj : c.json["answers"]) {
           auto a = Answer::FromJson(aj);
           if (!a.ok()) return Fail(400, a.error().message());
           entry.answers.push_back(std::move(*a));
         }
         // The entry is added after each of its answers was read, so one bad answer refuses the
         // request and leaves the scripts as they were.
         scripts.push_back(std::move(entry));
         return Ok(Json{{"ok", true}});
       }},
      {"POST", "/__fake/faults", A::kAdmin, B::kJson,
       [this](Call& c) {
         if (!c.json.is_object()) return Fail(400, "请求体应是 {rate, seed, method, path, answers}");
         FakeGateway::Faults f;
         f.rate = c.json.value("rate", 0.0);
         f.seed = c.json.value("seed", std::uint64_t{1});
         f.method = c.json.value("method", std::string("*"));
         f.path = c.json.value("path", std::string("/api/*"));
         if (f.rate < 0 || f.rate > 1) return Fail(400, "rate 应在 0 到 1 之间");
         for (const auto& aj : c.json.value("answers", Json::array())) {
           auto a = Answer::FromJson(aj);
           if (!a.ok()) return Fail(400, a.error().message());
           f.answers.push_back(std::move(*a));
         }
         // The new settings replace the old ones in one step, after the checks; a refused request
         // leaves the running faults and their counts alone.
         SetFaultsLocked(std::move(f));
         return Ok(Json{{"ok", true}});
       }},
      {"DELETE", "/__fake/faults", A::kAdmin, B::kNone,
       [this](Call&) {
         SetFaultsLocked({});
         return Ok(Json{{"ok", true}});
       }},
      {"GET", "/__fake/faults", A::kAdmin, B::kNone,
       [this](Call&) {
         // Counts are kept under "METHOD path", so 2 under "GET /api/a" and 1 under "POST /api/b"
         // give a total of 3.
         int total = 0;
         for (const auto& [k, v] : fault_counts.items()) total += v.get<int>();
         return Ok(Json{{"injected", total}, {"by_request", fault_counts}});
       }},
      {"DELETE", "/__fake/scripts", A::kAdmin, B::kNone,
       [this](Call&) {
         scripts.clear();
         return Ok(Json{{"ok", true}});
       }},
      {"GET", "/__fake/requests", A::kAdmin, B::kNone,
       [this](Call&) {
         Json list = Json::array();
         for (const auto& r : log) list.push_back(r.ToJson());
         return Ok(Json{{"requests", list}});
       }},
      {"DELETE", "/__fake/requests", A::kAdmin, B::kNone,
       [this](Call&) {
         log.clear();
         return Ok(Json{{"ok", true}});
       }},
      {"GET", "/__fake/state", A::kAdmin, B::kNone, [this](Call&) { return Ok(state.ToJson()); }},
      {"POST", "/__fake/release-hangs", A::kAdmin, B::kNone,
       [this](Call&) {
         // The handler already holds mu, so the waiters cannot miss the change; they go on once
         // this request lets the lock go.
         ++hang_epoch;
         cv.notify_all();
         return Ok(Json{{"ok", true}});
       }},
      {"POST", "/__fake/reset", A::kAdmin, B::kNone,
       [this](Call&) {
         state = State();
         scripts.clear();
         SetFaultsLocked({});
         log.clear();
         return Ok(Json{{"ok", true}});
       }},
  };
}

// --- FakeGateway -------------------------------------------------------------

FakeGateway::FakeGateway() : impl_(std::make_unique<Impl>()) {}

// Stop comes first, so that no request is still using the state when the temporary blobs are
// dropped. It takes mu itself and so must run before the lock below.
FakeGateway::~FakeGateway() {
  Stop();
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->state.DropTempBlobs();
}

// Can be called again to restart: Stop ends a running server, while tasks, scripts and log stay.
// Port 0 picks a free port, to be read from port(). On failure the new server is discarded and
// nothing is left running.
base::Error FakeGateway::Start(int port) {
  Stop();
  // A peer that hangs up while an answer is written must not end the process.
  platform::IgnoreBrokenPipe();
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stopping = false;
  auto server = std::make_unique<httplib::Server>();
  // A hung or delayed request occupies its thread until it is released, so 32 such requests at
  // once would leave none for others, the admin routes included.
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // An idle connection is given up after one second, which limits how long it ties up a worker
  // thread.
  server->set_keep_alive_timeout(1);
  // A client keeps its connection for as many requests as it likes, as at
  // the gateway (the library's default closes it after five).
  server->set_keep_alive_max_count(100000);
  // Headers and body go out in separate writes: without this the body waits
  // for the client's delayed acknowledgement (some 40 ms a response).
  server->set_tcp_nodelay(true);
  // The handlers capture the Impl pointer, which stays valid because Stop joins the listener
  // before the destructor frees the Impl.
  Impl* impl = impl_.get();
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, req.body, res); };
  // A body is read into one buffer of its announced size, which the blob
  // store then keeps as it is.
  auto serve_body = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    std::string body;
    // A missing or unreadable Content-Length gives 0, and the buffer then simply grows as data
    // comes in.
    const std::size_t announced = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    // The reservation is capped at 64 MiB (64 << 20 = 67108864 bytes), so a huge announced length
    // does not claim that much memory at once. A longer body is still read in full.
    body.reserve(std::min<std::size_t>(announced, std::size_t{64} << 20));
    read([&body](const char* data, std::size_t n) {
      body.append(data, n);
      return true;
    });
    impl->Serve(req, std::move(body), res);
  };
  // The patterns accept any path, because the real routing, with its 404 and 405 answers, is done
  // by Dispatch.
  server->Get(".*", serve);
  server->Post(".*", serve_body);
  server->Put(".*", serve_body);
  server->Patch(".*", serve_body);
  server->Delete(".*", serve);
  int bound = port;
  if (port == 0) {
    // Binding happens before the listener thread starts, so the port is known and a bind failure
    // can be returned to the caller.
    bound = server->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return base::Error::New("fake gateway: cannot bind 127.0.0.1 to a free port");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    return base::Error::New("fake gateway: cannot listen on 127.0.0.1:" + std::to_string(port) +
                            " (is the port taken?)");
  }
  impl_->port = bound;
  impl_->server = std::move(server);
  httplib::Server* s = impl_->server.get();
  // Set when the listening loop ends. Without it, a loop that fails at once would leave the wait
  // below spinning for ever. It is shared so that it outlives whichever side finishes first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  impl_->listener = std::thread([s, done] {
    s->listen_after_bind();
    *done = true;
  });
  // The server ignores stop() until its loop runs, so wait for that: a Stop()
  // right after Start() must not leave the loop running for ever.
  while (!s->is_running() && !*done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// Ends the server in a fixed order: set the flag, wake the waiters, stop, join, then free the
// server. A second call finds no server and returns.
void FakeGateway::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->server) return;
    // The flag is set under mu, so a waiter cannot test it, miss the wake-up and then sleep on.
    // The lock is let go before the join, because requests still under way need it to finish.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Freed after the join, since the listener thread uses the server through a raw pointer until it
  // ends.
  impl_->server.reset();
  impl_->SaveLocked();
}

// Keeps the last bound port after Stop, so a test can restart the server on the same port with
// Start(port()).
int FakeGateway::port() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->port;
}

std::string FakeGateway::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string FakeGateway::admin_token() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->admin_token;
}

void FakeGateway::SetAdminToken(std::string token) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->admin_token = std::move(token);
}

base::Error FakeGateway::SetStateFile(std::string path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->state.DropTempBlobs();
  // The blob directory is derived before path is moved away on the next line: "s.json" gives
  // "s.json.blobs". MoveBlobsToDir comes last because it needs the new directory to be set.
  impl_->state.blob_dir = path + ".blobs";
  impl_->state_file = std::move(path);
  return impl_->state.MoveBlobsToDir();
}

// Reads a saved state without making the file the place to save to: state_file is not set here, so
// SetStateFile is needed as well if changes are to be written back. Reading and parsing are done
// before the lock is taken.
base::Error FakeGateway::LoadStateFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data.ok()) return data.error();
  Json doc = Json::parse(*data, nullptr, false);
  if (doc.is_discarded()) return base::Error::New(path + ": not valid JSON");
  std::lock_guard<std::mutex> lock(impl_->mu);
  base::Error err = impl_->state.FromJson(doc);
  if (err) return err.Wrap(path);
  impl_->state.DropTempBlobs();
  impl_->state.blob_dir = path + ".blobs";
  return {};
}

void FakeGateway::AddWorkspace(const std::string& id, const std::string& token, const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->state.PutWorkspace(id, token, name);
  impl_->SaveLocked();
}

// An unknown workspace is passed over without an error, as in the other setters here that return
// nothing.
void FakeGateway::AddDevice(const std::string& ws, const std::string& device) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (Json* w = impl_->state.Workspace(ws)) {
    State::AddDevice(*w, device);
    impl_->SaveLocked();
  }
}

void FakeGateway::SetStrictDevices(const std::string& ws, bool strict) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (Json* w = impl_->state.Workspace(ws)) {
    (*w)["strict_devices"] = strict;
    impl_->SaveLocked();
  }
}

base::Result<std::string> FakeGateway::SeedTask(const std::string& ws, const Json& task) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Json* w = impl_->state.Workspace(ws);
  if (!w) return base::Error::New("no workspace " + ws);
  auto id = State::AddTask(*w, task);
  // A refused task changes nothing, so the file is written on success alone.
  if (id.ok()) impl_->SaveLocked();
  return id;
}

// Takes no lock itself, because the overload it hands the parsed task to does.
base::Result<std::string> FakeGateway::SeedTask(const std::string& ws, const std::string& raw_json) {
  Json task = Json::parse(raw_json, nullptr, false);
  if (task.is_discarded()) return base::Error::New("the task is not valid JSON");
  return SeedTask(ws, task);
}

base::Error FakeGateway::AddRecord(const std::string& ws, const std::string& kind, const Json& record) {
  // The kind is used directly as a key in the workspace, so the list of allowed names keeps a
  // misspelt one from creating a stray member.
  if (kind != "employees" && kind != "agent_templates" && kind != "feed" && kind != "runners") {
    return base::Error::New("unknown record kind " + kind);
  }
  if (!record.is_object()) return base::Error::New("a record must be a JSON object");
  std::lock_guard<std::mutex> lock(impl_->mu);
  Json* w = impl_->state.Workspace(ws);
  if (!w) return base::Error::New("no workspace " + ws);
  (*w)[kind].push_back(record);
  impl_->SaveLocked();
  return {};
}

// A null value removes a field and anything else replaces it: {"status": "done", "summary": null}
// sets the status and drops the summary. False means that the workspace or task is unknown or that
// fields is not an object, and then nothing has changed.
bool FakeGateway::PatchTask(const std::string& ws, const std::string& id, const Json& fields) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Json* w = impl_->state.Workspace(ws);
  Json* t = w ? State::Task(*w, id) : nullptr;
  if (!t || !fields.is_object()) return false;
  for (const auto& [key, value] : fields.items()) {
    if (value.is_null()) {
      t->erase(key);
    } else {
      (*t)[key] = value;
    }
  }
  impl_->SaveLocked();
  return true;
}

// Returns a copy, so the caller can read it after the lock is gone while requests go on changing
// the task.
std::optional<Json> FakeGateway::TaskJson(const std::string& ws, const std::string& id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Json* w = impl_->state.Workspace(ws);
  Json* t = w ? State::Task(*w, id) : nullptr;
  if (!t) return std::nullopt;
  return *t;
}

std::optional<Json> FakeGateway::TaskLog(const std::string& ws, const std::string& id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Json* w = impl_->state.Workspace(ws);
  // The task is looked up first, so an unknown id gives no value instead of an empty log.
  if (!w || !State::Task(*w, id)) return std::nullopt;
  return State::TaskLog(*w, id);
}

void FakeGateway::Grant(const std::string& ws, const std::string& device, const std::vector<std::string>& tiers,
                        const std::string& task) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (Json* w = impl_->state.Workspace(ws)) {
    GrantLocked(*w, device, tiers, task);
    impl_->SaveLocked();
  }
}

void FakeGateway::AckBoundary(const std::string& ws, const std::string& device, const std::string& task) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (Json* w = impl_->state.Workspace(ws)) {
    // Sets the same flag as boundary_ack in the grants route, without granting a tier.
    State::TaskPerms(*w, device, task)["boundary_ack"] = true;
    impl_->SaveLocked();
  }
}

void FakeGateway::SetEnvInstructions(const std::string& ws, const Json& instructions) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (Json* w = impl_->state.Workspace(ws)) {
    (*w)["env_instructions"] = instructions;
    impl_->SaveLocked();
  }
}

void FakeGateway::SetEmployees(const std::string& ws, const Json& employees) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (Json* w = impl_->state.Workspace(ws)) {
    (*w)["employees"] = employees;
    impl_->SaveLocked();
  }
}

void FakeGateway::SetCheckpoint(const std::string& ws, const std::string& id, const Json& checkpoint) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Json* w = impl_->state.Workspace(ws);
  if (w && State::Task(*w, id)) {
    State::TaskLog(*w, id)["checkpoint"] = checkpoint;
    impl_->SaveLocked();
  }
}

void FakeGateway::Script(const std::string& method, const std::string& path, std::vector<Answer> answers) {
  // An empty list is ignored, which keeps the rule that a listed ScriptEntry has at least one
  // answer.
  if (answers.empty()) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  // New entries go to the end, so an earlier script for the same path is used up before this one.
  impl_->scripts.push_back(
      ScriptEntry{method, path, std::deque<Answer>(std::make_move_iterator(answers.begin()),
                                                   std::make_move_iterator(answers.end()))});
}

void FakeGateway::ClearScripts() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.clear();
}

void FakeGateway::SetFaults(Faults faults) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->SetFaultsLocked(std::move(faults));
}

Json FakeGateway::FaultCounts() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->fault_counts;
}

// The released requests get no answer: Serve shuts their connections. The notice is sent after the
// lock is let go, so the woken threads can take it straight away.
void FakeGateway::ReleaseHangs() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    ++impl_->hang_epoch;
  }
  impl_->cv.notify_all();
}

std::vector<LoggedRequest> FakeGateway::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

void FakeGateway::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

Json FakeGateway::StateJson() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->state.ToJson();
}

std::optional<std::string> FakeGateway::Blob(const std::string& ws, const std::string& key) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->state.GetBlob(ws, key);
}

// Clears the data but not the setup: the server keeps running, and the admin token and the state
// file's path stay. Requests that are hanging go on hanging until they are released.
void FakeGateway::Reset() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->state.DropTempBlobs();
  // Copied out because assigning a fresh State would wipe it, and later blobs would then no longer
  // go beside the state file.
  const std::string blob_dir = impl_->state.blob_dir;  // beside the state file, when one is kept
  impl_->state = State();
  impl_->state.blob_dir = blob_dir;
  impl_->scripts.clear();
  impl_->SetFaultsLocked({});
  impl_->log.clear();
  // Writes the emptied state over the file, so a later load does not bring the old tasks back.
  impl_->SaveLocked();
}

}  // namespace fakes
