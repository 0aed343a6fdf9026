// The compressed view of workspace memory that goes into a prompt: per
// section the most relevant records, newest first among equals, cut to a cap
// with a count of what was left out. And the credential detector that keeps
// secrets out of memory files and prompts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "workforce/memory_store.h"

namespace workforce {

struct ExecutionContextInput {
  std::string Goal;
  std::vector<std::string> QueryTexts;
  // verified_facts, decisions, failed_attempts; empty means all three.
  std::vector<std::string> ContextRequirements;
  const MemoryStore* Memory = nullptr;
  int MaxVerifiedFacts = 0;
  int MaxDecisions = 0;
  int MaxFailedAttempts = 0;
  int MaxArtifacts = 0;
  std::vector<std::string> Artifacts;
};

struct ExecutionContext {
  std::string Goal;
  std::vector<std::string> VerifiedFacts;
  std::vector<std::string> Decisions;
  std::vector<std::string> FailedAttempts;
  std::vector<std::string> Artifacts;
  // Items left out per section; only counts above zero; empty when none.
  std::map<std::string, int> Dropped;
};

ExecutionContext BuildExecutionContext(const ExecutionContextInput& in);

// The statements in ranking order: higher score first, then later creation
// time, then the given order.
std::vector<std::string> RankedStatements(const std::vector<MemoryRecord>& records, std::string_view query);
// How many words of the query (two bytes or longer, repeats counted) occur
// in the statement, byte for byte.
int RelevanceScore(std::string_view statement, std::string_view query);

// Whether the text carries a credential: a marker such as "password=" or a
// PEM armour line, or a word that starts with a known vendor token prefix.
bool ContainsSecret(std::string_view text);

}  // namespace workforce
