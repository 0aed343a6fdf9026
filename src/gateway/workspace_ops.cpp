/*
 * Turns each workspace-level call into one JSON request to the gateway and turns the answer into a
 * typed result. Reads go through ReadObject, which uses the client's retrying GET, while writes
 * and questions go through Post, whose caller states whether the request may be resent. Both build
 * the address from a path relative to the workspace, so an empty path means the workspace itself.
 * Answers are checked before use: a wrong shape or member comes back as an error, not as a
 * half-filled result. No state is kept here between calls.
 */
#include "gateway/workspace_ops.h"

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace gateway {

using Json = nlohmann::ordered_json;

namespace {

// The label goes to the retrying GET along with the size cap, which the caller picks to suit the
// answer it expects. Valid JSON that is not an object, such as a list, is still an error, so
// callers can look up members without checking the shape again.
base::Result<Json> ReadObject(Client& c, const platform::CancelToken& ctx, const std::string& path,
                              std::string_view label, std::size_t cap) {
  auto url = c.Url(path);
  if (!url.ok()) return url.error();
  Json answer;
  if (base::Error e = c.GetWithTransportRetry(ctx, label, *url, &answer, cap)) return e;
  if (!answer.is_object()) return base::JsonShapeError("", "对象", answer);
  return answer;
}

// Whether the transport may send a post twice (Resend): the resume, the
// agent record, the manifest and the environment report replace what the
// gateway holds, and the environment instructions are a question; a
// conflict report raises conflicts and may not be repeated.
base::Error Post(Client& c, const platform::CancelToken& ctx, Resend resend, const std::string& path,
                 const Json& body, Json* out = nullptr, std::size_t cap = kSmallAnswerCap) {
  auto url = c.Url(path);
  if (!url.ok()) return url.error();
  return c.DoJson(Ctx{ctx, std::nullopt, resend}, "POST", *url, &body, out, cap);
}

// Reads one integer from an answer, such as the 1 in {"raised":1}. The reader's error is rebuilt
// with kJsonKind, so that a bad member is told apart by kind from a failed request.
base::Result<int64_t> IntMember(const Json& answer, const char* key) {
  if (!answer.is_object()) return base::JsonShapeError("", "对象", answer);
  base::JsonIn in(answer, "answer");
  int64_t v = 0;
  in.Int(key, &v);
  if (in.error()) return base::Error::New(in.error().message(), std::string(kJsonKind));
  return v;
}

}  // namespace

base::Result<Json> Workspace(Client& c, const platform::CancelToken& ctx) {
  return ReadObject(c, ctx, "", "读取工作区信息", kRecordAnswerCap);
}

base::Result<Json> Agents(Client& c, const platform::CancelToken& ctx) {
  return ReadObject(c, ctx, "/agents", "读取本工作区的执行体清单", kRecordAnswerCap);
}

base::Error Resume(Client& c, const platform::CancelToken& ctx) {
  return Post(c, ctx, Resend::kAllowed, "/resume", Json::object());
}

base::Error PutAgent(Client& c, const platform::CancelToken& ctx, const AgentState& agent) {
  return Post(c, ctx, Resend::kAllowed, "/agents", ToJson(agent));
}

base::Result<int64_t> PutManifest(Client& c, const platform::CancelToken& ctx,
                                  const vocab::FileManifestPayload& manifest) {
  Json answer;
  if (base::Error e = Post(c, ctx, Resend::kAllowed, "/files/manifest", vocab::ToJson(manifest), &answer)) return e;
  return IntMember(answer, "shards");
}

base::Result<ManifestAnswer> GetManifest(Client& c, const platform::CancelToken& ctx, const std::string& device) {
  std::string path = "/files/manifest";
  // The device goes into a query string, so it is escaped: "cli-other host" is sent as
  // device=cli-other+host.
  if (!device.empty()) path += "?device=" + QueryEscape(device);
  auto answer = ReadObject(c, ctx, path, "读取远端文件清单", kManifestAnswerCap);
  if (!answer.ok()) return answer.error();
  ManifestAnswer r;
  base::JsonIn in(*answer, "manifestAnswer");
  in.Str("source_device", &r.source_device);
  if (in.error()) return base::Error::New(in.error().message(), std::string(kJsonKind));
  const Json* m = in.Find("manifest");
  // An absent or null manifest is a normal answer and leaves r.manifest unset; only a manifest
  // that is present but malformed is an error.
  if (m != nullptr && !m->is_null()) {
    vocab::FileManifestPayload payload;
    if (base::Error e = vocab::FromJson(*m, &payload)) return base::Error::New(e.message(), std::string(kJsonKind));
    r.manifest = std::move(payload);
  }
  return r;
}

base::Result<int64_t> ReportConflicts(Client& c, const platform::CancelToken& ctx, const std::string& source_device,
                                      const std::vector<vocab::FileConflict>& conflicts) {
  if (conflicts.empty()) return int64_t{0};
  base::JsonOut out;
  out.Str("source_device", source_device);
  out.List("conflicts", conflicts, [](const vocab::FileConflict& f) { return vocab::ToJson(f); });
  Json answer;
  // SortKeys puts "conflicts" ahead of "source_device" in the body, although they were added the
  // other way round.
  if (base::Error e = Post(c, ctx, Resend::kNever, "/conflicts", base::SortKeys(out.take()), &answer)) return e;
  return IntMember(answer, "raised");
}

base::Error ReportEnv(Client& c, const platform::CancelToken& ctx, const Json& report) {
  return Post(c, ctx, Resend::kAllowed, "/env/report", report);
}

base::Result<EnvInstructions> GetEnvInstructions(Client& c, const platform::CancelToken& ctx,
                                                 const std::string& device_id) {
  Json body = Json::object();
  body["device_id"] = device_id;
  Json answer;
  if (base::Error e = Post(c, ctx, Resend::kAllowed, "/env/instructions", body, &answer, kListAnswerCap)) return e;
  if (!answer.is_object()) return base::JsonShapeError("", "对象", answer);
  EnvInstructions r;
  base::JsonIn in(answer, "envInstructionsResponse");
  in.StrList("warnings", &r.warnings);
  if (in.error()) return base::Error::New(in.error().message(), std::string(kJsonKind));
  // Both lists follow the same rules: absent or null means empty, and any other non-array is an
  // error that names the key. The elements are copied as they came, without a look at their shape.
  for (const char* key : {"instructions", "deferred"}) {
    const Json* v = in.Find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_array()) {
      return base::JsonShapeError(key, "列表", *v);
    }
    auto& dst = std::string_view(key) == "instructions" ? r.instructions : r.deferred;
    for (const auto& e : *v) dst.push_back(e);
  }
  return r;
}

}  // namespace gateway
