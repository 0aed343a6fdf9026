// The authenticated gateway client of one command: the address form, JSON
// requests with the device and bearer headers, reads with transport retry,
// and the memory of execution ids that claims return. One client is shared
// by every thread of the command.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_fast.h"
#include "front/config.h"
#include "gateway/clock.h"
#include "gateway/http_error.h"
#include "gateway/retry.h"
#include "gateway/transport.h"
#include "platform/cancel.h"

namespace gateway {

// The largest answer each kind of call takes (a hostile or broken gateway
// cannot make a command read without end); a larger answer fails the call
// with an error of kind "body_too_large".
inline constexpr std::size_t kSmallAnswerCap = 1u << 20;      // claims, posts, permissions
inline constexpr std::size_t kRecordAnswerCap = 8u << 20;     // one task, a checkpoint, the workspace, agents
inline constexpr std::size_t kListAnswerCap = 32u << 20;      // change sets, progress, feeds, agents, employees
inline constexpr std::size_t kManifestAnswerCap = 128u << 20; // file manifests
// Task lists, whichever form and whoever reads them: the whole queue of a
// busy workspace (100,000 tasks come to some 50 MB).
inline constexpr std::size_t kTaskListAnswerCap = 128u << 20;

struct ClientOptions {
  // Limit of one request when no shorter budget applies.
  std::chrono::milliseconds request_limit{60000};
  // Overall budget of a read with retry; for a large document, the longest
  // silence of the gateway (see ReadBound).
  Duration read_budget = std::chrono::seconds(15);
  // Limit of one request for a large document while bytes keep arriving.
  std::chrono::milliseconds document_limit{10 * 60 * 1000};
  // Largest answer body accepted by any call (blobs included); each call
  // may ask for a smaller cap.
  std::size_t max_body = 256u << 20;
  Clock* clock = nullptr;       // RealClock() when null
  std::ostream* out = nullptr;  // standard output when null
};

class Client {
 public:
  // `cfg` is shared, not copied: a new address set through SetApi is used by
  // every later request.
  explicit Client(front::Config& cfg, ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The gateway address, read whole under the client's lock.
  std::string Api() const;
  // Replaces the address (cfg.api too); requests in flight keep the old one.
  void SetApi(std::string api);
  const front::Config& config() const { return cfg_; }

  // API + "/api/workspaces/" + workspace id + path. Fails when the workspace
  // id is not safe as one path element.
  base::Result<std::string> Url(std::string_view path) const;

  // One JSON request. `body` null sends no body; `out_body` receives the
  // whole 2xx answer body. Non-2xx answers come back as HTTP errors.
  // `failed`, when given, receives the HTTP error's parts. `cap` limits the
  // answer (0: kRecordAnswerCap).
  base::Error Do(const Ctx& ctx, std::string_view method, const std::string& url, const nlohmann::ordered_json* body,
                 std::string* out_body, HttpError* failed = nullptr, std::size_t cap = 0);
  // Do and decode the 2xx answer as JSON into `out` (an empty or non-JSON
  // body gives an error of kind "json").
  base::Error DoJson(const Ctx& ctx, std::string_view method, const std::string& url,
                     const nlohmann::ordered_json* body, nlohmann::ordered_json* out, std::size_t cap = 0);
  // DoJson reading the answer with the fast reader (base/json_fast.h), for
  // large answers that are read once.
  base::Error DoDoc(const Ctx& ctx, std::string_view method, const std::string& url,
                    const nlohmann::ordered_json* body, base::JsonDoc* out, std::size_t cap = 0);

  // A GET with transport retry, each attempt ending with the read budget,
  // decoding into `out`.
  base::Error GetWithTransportRetry(const platform::CancelToken& ctx, std::string_view label, const std::string& url,
                                    nlohmann::ordered_json* out, std::size_t cap = 0);
  // The same read with the fast reader, for large documents read once. By
  // default an attempt lasts while bytes keep arriving (ReadBound::kProgress):
  // a poll of the run loop passes ReadBound::kBudget.
  base::Error GetDocWithTransportRetry(const platform::CancelToken& ctx, std::string_view label,
                                       const std::string& url, base::JsonDoc* out, std::size_t cap = 0,
                                       ReadBound bound = ReadBound::kProgress);
  base::Error Retry(const platform::CancelToken& ctx, std::string_view label, Duration budget,
                    const std::function<base::Error(const Ctx&)>& attempt, ReadBound bound = ReadBound::kBudget);

  // Raw exchange with the client's headers (blobs). `cap` limits the answer
  // (0: the client's max_body).
  base::Result<HttpResponse> Exchange(const Ctx& ctx, std::string_view method, const std::string& url,
                                      std::string_view content_type, const std::string* body, bool partial_ok,
                                      std::size_t cap = 0);

  void RememberExecution(const std::string& task_id, const std::string& execution_id);
  std::string ExecutionOf(const std::string& task_id) const;
  // Adds "execution_id" to a body when one is known for the task.
  void WithExecution(nlohmann::ordered_json& body, const std::string& task_id) const;

  Clock& clock() { return *clock_; }
  std::ostream& out() { return *out_; }
  const ClientOptions& options() const { return opts_; }
  Transport& transport() { return transport_; }

 private:
  front::Config& cfg_;
  ClientOptions opts_;
  Clock* clock_;
  std::ostream* out_;
  Transport transport_;
  mutable std::mutex api_mu_;
  mutable std::mutex exec_mu_;
  std::map<std::string, std::string> executions_;
};

// The escaped form of a query value (a blank becomes "+").
std::string QueryEscape(std::string_view s);
// The escaped form of one path segment.
std::string PathEscape(std::string_view s);
// Checks a task id before it becomes part of an address.
base::Error CheckTaskID(std::string_view id);

}  // namespace gateway
