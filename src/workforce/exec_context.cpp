#include "workforce/exec_context.h"

#include <algorithm>

#include "workforce/text.h"

namespace workforce {

int RelevanceScore(std::string_view statement, std::string_view query) {
  if (TrimSpace(query).empty()) return 0;
  int score = 0;
  for (std::string_view word : Fields(query)) {
    if (word.size() < 2) continue;
    if (statement.find(word) != std::string_view::npos) ++score;
  }
  return score;
}

std::vector<std::string> RankedStatements(const std::vector<MemoryRecord>& records, std::string_view query) {
  struct Scored {
    const MemoryRecord* rec;
    int score;
  };
  std::vector<Scored> s;
  s.reserve(records.size());
  for (const auto& r : records) s.push_back({&r, RelevanceScore(r.Statement, query)});
  std::stable_sort(s.begin(), s.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return b.rec->CreatedAt.Before(a.rec->CreatedAt);
  });
  std::vector<std::string> out;
  out.reserve(s.size());
  for (const auto& e : s) out.push_back(e.rec->Statement);
  return out;
}

ExecutionContext BuildExecutionContext(const ExecutionContextInput& in) {
  int caps[3] = {in.MaxVerifiedFacts, in.MaxDecisions, in.MaxFailedAttempts};
  int max_artifacts = in.MaxArtifacts;
  if (caps[0] == 0 && caps[1] == 0 && caps[2] == 0) {
    caps[0] = 12;
    caps[1] = 8;
    caps[2] = 10;
    max_artifacts = 20;
  }
  ExecutionContext out;
  out.Goal = in.Goal;
  auto cut = [&](std::vector<std::string>* list, int cap, const char* key) {
    if (cap > 0 && list->size() > static_cast<size_t>(cap)) {
      out.Dropped[key] = static_cast<int>(list->size()) - cap;
      list->resize(static_cast<size_t>(cap));
    }
  };
  if (in.Memory != nullptr) {
    std::string query = in.Goal;
    for (const auto& q : in.QueryTexts) query += " " + q;
    struct Section {
      const char* key;
      const char* type;
      std::vector<std::string>* list;
    };
    const Section sections[] = {{"verified_facts", kVerifiedFact, &out.VerifiedFacts},
                                {"decisions", kDecision, &out.Decisions},
                                {"failed_attempts", kFailedAttempt, &out.FailedAttempts}};
    for (int i = 0; i < 3; ++i) {
      const Section& s = sections[i];
      const auto& want = in.ContextRequirements;
      if (!want.empty() && std::find(want.begin(), want.end(), s.key) == want.end()) continue;
      *s.list = RankedStatements(in.Memory->ByType(s.type), query);
      cut(s.list, caps[i], s.key);
    }
  }
  out.Artifacts = in.Artifacts;
  cut(&out.Artifacts, max_artifacts, "artifacts");
  return out;
}

namespace {

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool ContainsSecret(std::string_view text) {
  // Unicode lower case: a few other letters (the Kelvin sign) fold onto ASCII.
  std::string lower = base::ToLower(text);
  static const char* const kMarkers[] = {"-----begin",   "private key", "password=",
                                         "passwd=",      "api_key=",    "apikey=",
                                         "authorization: bearer ", "access_token=", "secret="};
  for (const char* m : kMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  // Vendor token prefixes: a model provider's API keys, a code host's
  // personal-access and OAuth tokens, a team chat's bot and user tokens, a
  // cloud provider's access key ids.
  static const std::string_view kPrefixes[] = {"sk-", "ghp_", "gho_", "xoxb-", "xoxp-", "akia"};
  size_t i = 0;
  while (i < lower.size()) {
    if (!WordChar(lower[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lower.size() && WordChar(lower[j])) ++j;
    std::string_view word(lower.data() + i, j - i);
    for (auto p : kPrefixes) {
      if (word.size() > p.size() && word.substr(0, p.size()) == p) return true;
    }
    i = j;
  }
  return false;
}

}  // namespace workforce
