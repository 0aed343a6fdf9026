// A stand-in for the gateway's HTTP JSON API on 127.0.0.1, for tests and for
// trying the agent by hand. It keeps workspaces, tasks, permissions, progress,
// change sets, blobs and the rest in memory (optionally in a state file), and
// lets a test script the next answers of any route and read the request log.
//
// Thread-safe: every public call may be made while the server runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace fakes {

using Json = nlohmann::ordered_json;

// One scripted answer for the next request that matches a script.
struct Answer {
  enum class Kind {
    kRespond,       // answer `status` with `body`
    kPass,          // after `delay`, let the fake answer as it normally would
    kHang,          // never answer; the connection closes when the server stops
                    // or ReleaseHangs() is called
    kResetMidBody,  // headers with Content-Length `declared_length`, then
                    // `body` only, then the connection closes
    kClose,         // close the connection without answering
    kDropAnswer,    // handle the request as usual (it takes effect), then
                    // close the connection without answering: the answer
                    // is lost after the gateway acted
  };
  Kind kind = Kind::kRespond;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::size_t declared_length = 0;  // kResetMidBody; 0 = body size + 100

  static Answer Status(int status, std::string body = "");
  static Answer WithJson(int status, const Json& body);
  static Answer Error(int status, const std::string& message);  // {"error": message}
  static Answer Pass(std::chrono::milliseconds delay = {});
  static Answer Hang();
  static Answer ResetMidBody(std::string partial_body, std::size_t declared_length = 0);
  static Answer Close();
  static Answer DropAnswer();

  Json ToJson() const;
  static base::Result<Answer> FromJson(const Json& j);
};

// One request as the fake received it.
struct LoggedRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as it came; for a blob upload only its size and SHA-256 are
  // kept (the bytes are in the blob store).
  std::string body;
  std::size_t body_size = 0;
  std::string body_sha256;  // blob uploads only
  int status = 0;  // status answered; 0 while pending, or when the connection
                   // was closed, reset or left hanging
  int64_t at_us = 0;  // when it was received: microseconds since the epoch

  // The first header of that name (case-insensitive); empty when absent.
  std::string Header(const std::string& name) const;
  Json ToJson() const;
};

class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();  // stops the server
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // Listens on 127.0.0.1 at `port` (0 picks a free one) in a thread of its own.
  base::Error Start(int port = 0);
  // Ends hanging and delayed answers, closes the listener and joins every
  // server thread. Safe to call twice.
  void Stop();
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // The /__fake/ routes need the header "X-Fake-Admin: <token>". A random
  // token is made at construction; in-process calls need none.
  std::string admin_token() const;
  void SetAdminToken(std::string token);

  // Keeps the state in `path`: written (mode 0600) after every change.
  // Blobs are files in the folder `path` + ".blobs", written as they come
  // and never part of the state file (blobs of an older state file loaded
  // before move there). Load it first with LoadStateFile, which reads the
  // blobs from that folder too, and set it before any blob arrives. Without
  // a state file, blobs are files of a temporary folder removed with the
  // fake.
  base::Error SetStateFile(std::string path);
  base::Error LoadStateFile(const std::string& path);

  // --- seeding -----------------------------------------------------------
  // Adds (or replaces the token and name of) a workspace.
  void AddWorkspace(const std::string& id, const std::string& token, const std::string& name = "");
  // Registers a device; with strict devices on, only registered devices may
  // call the workspace's routes (others get 403). Off by default: devices are
  // registered on their first authenticated call.
  void AddDevice(const std::string& ws, const std::string& device);
  void SetStrictDevices(const std::string& ws, bool strict);
  // Adds a task given as a raw task record (text or JSON). Missing id, status
  // ("pending"), workspace_id, issued_at and queued_at are filled in.
  // Returns the task id.
  base::Result<std::string> SeedTask(const std::string& ws, const Json& task);
  base::Result<std::string> SeedTask(const std::string& ws, const std::string& raw_json);
  // The task record as the gateway holds it now.
  std::optional<Json> TaskJson(const std::string& ws, const std::string& id) const;
  // Sets the fields of a task record in place (null removes one), as the
  // admin route ".../tasks/{id}/patch" does; false when there is no such task.
  bool PatchTask(const std::string& ws, const std::string& id, const Json& fields);
  // What the fake kept beside a task: progress, activity, changes, results,
  // releases, permission and boundary requests.
  std::optional<Json> TaskLog(const std::string& ws, const std::string& id) const;
  // Grants tiers to a device, for good or (with `task`) for one task, and
  // takes them off the pending lists: what the user does on the phone.
  void Grant(const std::string& ws, const std::string& device, const std::vector<std::string>& tiers,
             const std::string& task = "");
  void AckBoundary(const std::string& ws, const std::string& device, const std::string& task);
  // The answer to POST /env/instructions of the workspace.
  void SetEnvInstructions(const std::string& ws, const Json& instructions);
  // The workspace's employee list (GET .../employees answers it).
  void SetEmployees(const std::string& ws, const Json& employees);
  // The answer to GET /commands/{id}/checkpoint (otherwise one is derived
  // from the task's progress and change set).
  void SetCheckpoint(const std::string& ws, const std::string& id, const Json& checkpoint);

  // Appends a raw record to one of the workspace's workforce lists:
  // "employees", "agent_templates" (an `acceptance_tests` list of {id, text}
  // in a template is what an acceptance run queues), "feed" (items waiting
  // for the user) or "runners" ({device_id, seconds_ago}, listed before the
  // devices that polled).
  base::Error AddRecord(const std::string& ws, const std::string& kind, const Json& record);

  // --- scripting ---------------------------------------------------------
  // The next requests of `method` ("GET", ..., or "*" for any) to `path` get
  // these answers, one each, in order; then the fake answers normally again.
  // `path` is exact ("/api/healthz"), may hold {name} segments
  // ("/api/workspaces/{ws}/commands/{id}/claim") or end in "*" (a prefix).
  // Scripts are tried in the order they were added.
  void Script(const std::string& method, const std::string& path, std::vector<Answer> answers);
  void ClearScripts();
  // Random faults: each later request of `method` to `path` that no script
  // answers fails, with probability `rate`, with one of `answers` (drawn
  // uniformly; a 503 when empty). The draws follow `seed`, so a run can be
  // played again. Replaces the faults set before; a rate of 0 ends them.
  struct Faults {
    double rate = 0;
    std::uint64_t seed = 1;
    std::string method = "*";
    std::string path = "/api/*";
    std::vector<Answer> answers;
  };
  void SetFaults(Faults faults);
  // How many faults were injected, by request ("METHOD /path" with task ids
  // and other {name} segments as they came).
  Json FaultCounts() const;
  // Ends every hanging answer now (their connections close).
  void ReleaseHangs();

  // --- observing ---------------------------------------------------------
  // Every request except those to /__fake/, in arrival order.
  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();
  // The whole state as one JSON document (blobs are files: only those of an
  // older state file not yet moved there are in it, as base64).
  Json StateJson() const;
  // The bytes stored under a blob key of a workspace.
  std::optional<std::string> Blob(const std::string& ws, const std::string& key) const;
  // Forgets everything: state, scripts and the request log.
  void Reset();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
