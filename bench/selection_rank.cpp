// Candidate ranking: rankings per second of the thirteen built-in Runtime
// kinds with fresh states (the per-task work of the scheduler), beside a
// plain sort of the same thirteen entries by one number.
//
// Usage: vt_bench_selection_rank [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "selection/rank.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures on the steady clock, so a change of the system time during a run can't distort the
// result.
double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200000;
  const std::vector<std::string> kinds = {"claude", "codex", "gemini", "qwen", "kimi", "opencode", "mimo",
                                          "codebuddy", "agy", "pi", "ohmypi", "acp", "mcp"};
  const base::Time now = base::Time::NowUTC();
  std::vector<selection::RuntimeCapability> caps(kinds.size());
  std::vector<selection::RuntimeState> states(kinds.size());
  std::vector<selection::Candidate> cands;
  for (size_t i = 0; i < kinds.size(); ++i) {
    caps[i].RuntimeID = kinds[i];
    // Spreads the scores over 40 to 89 without repeats: index 7 gets 40 + 49 = 89, index 8 wraps
    // to 40 + 56 % 50 = 46.
    caps[i].Coding = 40 + static_cast<int>(i * 7 % 50);
    caps[i].Reasoning = 50;
    caps[i].Research = 30 + static_cast<int>(i * 3 % 40);
    caps[i].Task = {{"web", "yes"}, {"pdf", i % 2 ? "yes" : "no"}, {"search", "unknown"}};
    states[i].RuntimeID = kinds[i];
    states[i].DeviceID = "cli-bench";
    states[i].Health = i % 3 ? "ready" : "";
    // The moduli 3, 4 and 5 fall out of step, so the candidates mix these values differently;
    // index 0 gets the empty health, -1 and 0.1 together.
    states[i].QuotaHeadroom = i % 4 ? 0.5 : -1;
    states[i].ErrorRate = i % 5 ? 0 : 0.1;
    states[i].GeneratedAt = now.Add(-std::chrono::seconds(static_cast<int>(i)));
    // Counted from the same now that Rank receives, so this cooldown stays ten minutes ahead
    // however long the loop runs.
    if (i == 4) states[i].CooldownUntil = now.Add(std::chrono::minutes(10));
    // Candidates point into caps and states. Both were sized before the loop and must not grow
    // afterwards, or these pointers would dangle.
    cands.push_back({&caps[i], &states[i], i == 1, i == 2, i % 2 ? 0.8 : -1});
  }
  selection::ExecutionRequirements req;
  req.TaskID = "t-bench";
  req.TaskType = "coding";

  size_t kept = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    // Rank gets identical input each time; the clock is read once, outside the timed loop.
    auto d = selection::Rank(&req, cands, {}, now, 2, std::chrono::seconds(90));
    kept += d.Candidates.size();
  }
  const double rankSec = Seconds(t0);

  struct Entry {
    std::string id;
    double score;
  };
  size_t sorted = 0;
  t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    // Built anew each round, so copying the thirteen strings counts towards the sort's time.
    std::vector<Entry> e;
    e.reserve(kinds.size());
    for (size_t k = 0; k < kinds.size(); ++k) e.push_back({kinds[k], static_cast<double>(caps[k].Coding)});
    std::stable_sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.score > b.score; });
    // The front entry is codebuddy with 89, so each round adds 9. Printing the sum keeps the
    // sorting from being optimised away.
    sorted += e.front().id.size();
  }
  const double sortSec = Seconds(t0);

  std::printf("ranking of %zu candidates, %d times\n", kinds.size(), iterations);
  std::printf("  Rank (score, explain, order, skips):  %10.0f rankings/s  %12.0f candidates/s  %7.2f us/ranking\n",
              iterations / rankSec, iterations * kinds.size() / rankSec, rankSec * 1e6 / iterations);
  std::printf("  reference: plain stable sort by one number: %10.0f sorts/s  %7.2f us/sort\n", iterations / sortSec,
              sortSec * 1e6 / iterations);
  // Identical rankings make the quotient the number of candidates kept per ranking.
  std::printf("  (kept %zu, checksum %zu)\n", kept / iterations, sorted % 7);
  return 0;
}
