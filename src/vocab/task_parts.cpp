/*
 * Converts the small records that sit inside larger ones to JSON and back. Each ToJson writes some
 * members always and leaves others out when empty or false, and which ones differs by type. Each
 * FromJson fills a local record, asks the reader for its error once at the end, and only then
 * replaces the caller's record. The task decoder uses four of these pairs, on its fast and its
 * slow path alike, so a change here affects both.
 */
#include "vocab/task_parts.h"

#include <nlohmann/json.hpp>

#include "vocab/json_fields.h"

namespace vocab {

// Only action and verdict are written when empty. A flag is sent only when true, so a missing key
// is what stands for false.
base::Json ToJson(const BlockedAction& v) {
  base::Json j = base::Json::object();
  j["action"] = v.action;
  if (!v.tool.empty()) j["tool"] = v.tool;
  j["verdict"] = v.verdict;
  if (v.scope_violation) j["scope_violation"] = true;
  if (!v.tier.empty()) j["tier"] = v.tier;
  if (!v.why.empty()) j["why"] = v.why;
  if (v.required_intent) j["required_intent"] = true;
  return j;
}

base::Error FromJson(base::JsonView j, BlockedAction* out) {
  BlockedAction v;
  jf::Reader r(j, "BlockedAction");
  r.Str("action", &v.action);
  r.Str("tool", &v.tool);
  r.Str("verdict", &v.verdict);
  r.Bool("scope_violation", &v.scope_violation);
  r.Str("tier", &v.tier);
  r.Str("why", &v.why);
  r.Bool("required_intent", &v.required_intent);
  // Must come before the move below: it is what keeps the caller's record unchanged when any
  // member fails to read.
  if (r.error()) return r.error();
  *out = std::move(v);
  return {};
}

// Only an empty runtime is left out. Zero counts, a zero cost and a false usage_observable are all
// written, so a reader can tell a reported zero from a missing number.
base::Json ToJson(const AttemptUsage& v) {
  base::Json j = base::Json::object();
  j["attempt"] = v.attempt;
  if (!v.runtime.empty()) j["runtime"] = v.runtime;
  j["tokens_in"] = v.tokens_in;
  j["tokens_out"] = v.tokens_out;
  j["tokens_cache_read"] = v.tokens_cache_read;
  j["tokens_cache_write"] = v.tokens_cache_write;
  j["cost_usd"] = v.cost_usd;
  j["duration_ms"] = v.duration_ms;
  j["usage_observable"] = v.usage_observable;
  j["outcome"] = v.outcome;
  j["at"] = jf::TimeJson(v.at);
  return j;
}

base::Error FromJson(base::JsonView j, AttemptUsage* out) {
  AttemptUsage v;
  jf::Reader r(j, "AttemptUsage");
  r.Int("attempt", &v.attempt);
  r.Str("runtime", &v.runtime);
  r.Int("tokens_in", &v.tokens_in);
  r.Int("tokens_out", &v.tokens_out);
  r.Int("tokens_cache_read", &v.tokens_cache_read);
  r.Int("tokens_cache_write", &v.tokens_cache_write);
  r.Float("cost_usd", &v.cost_usd);
  r.Int("duration_ms", &v.duration_ms);
  r.Bool("usage_observable", &v.usage_observable);
  r.Str("outcome", &v.outcome);
  r.Time("at", &v.at);
  if (r.error()) return r.error();
  *out = std::move(v);
  return {};
}

base::Json ToJson(const NextAction& v) {
  base::Json j = base::Json::object();
  j["id"] = v.id;
  if (!v.label_key.empty()) j["label_key"] = v.label_key;
  j["label"] = v.label;
  if (!v.endpoint.empty()) j["endpoint"] = v.endpoint;
  // No arguments means no key, not an empty object.
  if (!v.args.empty()) {
    base::Json m = base::Json::object();
    for (const auto& [k, val] : v.args) m[k] = val;  // std::map: sorted keys
    j["args"] = std::move(m);
  }
  return j;
}

// Reads the entries of both next_actions and choices in a task record, so a change here affects
// both lists.
base::Error FromJson(base::JsonView j, NextAction* out) {
  NextAction v;
  jf::Reader r(j, "NextAction");
  r.Str("id", &v.id);
  r.Str("label_key", &v.label_key);
  r.Str("label", &v.label);
  r.Str("endpoint", &v.endpoint);
  r.StrMap("args", &v.args);
  if (r.error()) return r.error();
  *out = std::move(v);
  return {};
}

// Every member is optional here, so a summary with nothing set becomes {}. The task record still
// writes that object when it has a summary.
base::Json ToJson(const ResultSummary& v) {
  base::Json j = base::Json::object();
  if (!v.did.empty()) j["did"] = v.did;
  if (!v.did_kinds.empty()) j["did_kinds"] = jf::StrList(v.did_kinds);
  if (!v.outcome.empty()) j["outcome"] = v.outcome;
  if (!v.verdict.empty()) j["verdict"] = v.verdict;
  if (!v.changes.empty()) j["changes"] = jf::StrList(v.changes);
  if (!v.test.empty()) j["test"] = v.test;
  if (v.tested) j["tested"] = true;
  if (!v.blocker.empty()) j["blocker"] = v.blocker;
  if (!v.blocker_kind.empty()) j["blocker_kind"] = v.blocker_kind;
  if (!v.next_step.empty()) j["next_step"] = v.next_step;
  return j;
}

base::Error FromJson(base::JsonView j, ResultSummary* out) {
  ResultSummary v;
  jf::Reader r(j, "ResultSummary");
  r.Str("did", &v.did);
  r.StrList("did_kinds", &v.did_kinds);
  r.Str("outcome", &v.outcome);
  r.Str("verdict", &v.verdict);
  r.StrList("changes", &v.changes);
  r.Str("test", &v.test);
  r.Bool("tested", &v.tested);
  r.Str("blocker", &v.blocker);
  r.Str("blocker_kind", &v.blocker_kind);
  r.Str("next_step", &v.next_step);
  if (r.error()) return r.error();
  *out = std::move(v);
  return {};
}

base::Json ToJson(const HardBoundaryFact& v) {
  base::Json j = base::Json::object();
  // Written even when false, unlike tool_channel_confined, so the fact itself is always stated.
  j["present"] = v.present;
  if (!v.summary.empty()) j["summary"] = v.summary;
  if (v.tool_channel_confined) j["tool_channel_confined"] = true;
  return j;
}

base::Error FromJson(base::JsonView j, HardBoundaryFact* out) {
  HardBoundaryFact v;
  jf::Reader r(j, "HardBoundaryFact");
  r.Bool("present", &v.present);
  r.Str("summary", &v.summary);
  r.Bool("tool_channel_confined", &v.tool_channel_confined);
  if (r.error()) return r.error();
  *out = std::move(v);
  return {};
}

base::Json ToJson(const CapabilityNeed& v) {
  base::Json j = base::Json::object();
  j["perm"] = v.perm.str();
  // The member is klass because class is a C++ keyword; the JSON key stays "class", and FromJson
  // must read that same key.
  j["class"] = v.klass.str();
  // Evidence and why are written even when empty; target and in_flight are left out when unset.
  j["evidence"] = v.evidence;
  j["why"] = v.why;
  if (!v.target.empty()) j["target"] = v.target;
  if (v.in_flight) j["in_flight"] = true;
  return j;
}

base::Error FromJson(base::JsonView j, CapabilityNeed* out) {
  CapabilityNeed v;
  jf::Reader r(j, "CapabilityNeed");
  // These two members have types of their own, so they are read as plain text first and wrapped
  // only after the error check.
  std::string perm, klass;
  r.Str("perm", &perm);
  r.Str("class", &klass);
  r.Str("evidence", &v.evidence);
  r.Str("why", &v.why);
  r.Str("target", &v.target);
  r.Bool("in_flight", &v.in_flight);
  if (r.error()) return r.error();
  v.perm = PermKey(std::move(perm));
  v.klass = CommandClass(std::move(klass));
  *out = std::move(v);
  return {};
}

}  // namespace vocab
