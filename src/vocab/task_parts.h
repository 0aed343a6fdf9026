// Records that travel inside or beside the task record: refused actions,
// per-attempt usage, offered actions, the result summary, the outer-boundary
// fact and permission needs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "base/timefmt.h"
#include "vocab/perm.h"

namespace vocab {

// One action the permission layer refused.
struct BlockedAction {
  std::string action;
  std::string tool;
  std::string verdict;  // "need_grant" or "never_granted"
  bool scope_violation = false;
  std::string tier;
  std::string why;
  bool required_intent = false;
};

// Usage of one attempt, kept by the gateway.
struct AttemptUsage {
  int attempt = 0;
  std::string runtime;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  int64_t tokens_cache_read = 0;
  int64_t tokens_cache_write = 0;
  double cost_usd = 0;
  int64_t duration_ms = 0;
  bool usage_observable = false;
  std::string outcome;
  base::Time at;
};

// An action or choice offered to the user; carried, never interpreted.
struct NextAction {
  std::string id;
  std::string label_key;
  std::string label;
  std::string endpoint;
  std::map<std::string, std::string> args;
};

struct ResultSummary {
  std::string did;
  std::vector<std::string> did_kinds;
  std::string outcome;
  std::string verdict;
  std::vector<std::string> changes;
  std::string test;
  bool tested = false;
  std::string blocker;
  std::string blocker_kind;
  std::string next_step;
};

// The outer boundary around a Runtime, sent as "boundary" in a boundary request.
struct HardBoundaryFact {
  bool present = false;
  std::string summary;
  bool tool_channel_confined = false;
};

// One permission need read from task text or from a Runtime's refusal.
struct CapabilityNeed {
  PermKey perm;
  CommandClass klass;  // JSON "class"
  std::string evidence;
  std::string why;
  std::string target;
  bool in_flight = false;
};

base::Json ToJson(const BlockedAction& v);
base::Json ToJson(const AttemptUsage& v);
base::Json ToJson(const NextAction& v);
base::Json ToJson(const ResultSummary& v);
base::Json ToJson(const HardBoundaryFact& v);
base::Json ToJson(const CapabilityNeed& v);
base::Error FromJson(base::JsonView j, BlockedAction* out);
base::Error FromJson(base::JsonView j, AttemptUsage* out);
base::Error FromJson(base::JsonView j, NextAction* out);
base::Error FromJson(base::JsonView j, ResultSummary* out);
base::Error FromJson(base::JsonView j, HardBoundaryFact* out);
base::Error FromJson(base::JsonView j, CapabilityNeed* out);

}  // namespace vocab
