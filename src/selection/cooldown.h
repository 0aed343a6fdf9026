// The cooldown ledger: a Runtime kind that ran out of quota or was rate
// limited sits out every task on this machine until its cooldown ends, in
// this process and in every other agent process that shares the
// configuration root. The ledger is runtime_cooldown.json there (one row
// per kind), guarded by a mutex inside the process and a lock file across
// processes, and always replaced whole.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"

namespace selection {

struct CooldownRow {
  std::string Kind;
  std::string Reason;  // the quota line or the rate-limit evidence
  base::Time At;
  base::Time Until;
  base::Time ProviderUntil;  // zero when the reason named no time
  std::string UntilSource;   // provider, default_30min, past_ignored, capped_24h, floored_1min
  // Keys this build does not know (a newer agent wrote them), kept as read
  // and written back after the known ones.
  base::Json Extra = base::Json::object();
};

struct CooldownEnd {
  base::Time Until;
  base::Time ProviderUntil;
  std::string Source;
};
// The end of a cooldown noted at `at` for `reason`: the provider's retry
// time held between 1 minute and 24 hours ahead, else 30 minutes.
CooldownEnd CooldownUntil(std::string_view reason, const base::Time& at);

// The ledger's path: the configuration root joined with
// runtime_cooldown.json (the bare name, in the working folder, without one).
std::string CooldownPath();

// JSON of the rows (one-space indentation, no line end); rows sorted by kind.
std::string EncodeCooldowns(const std::map<std::string, CooldownRow>& rows);

struct LedgerOptions {
  std::string path;  // empty: CooldownPath() at construction
  std::chrono::milliseconds lockWait{2000};
  // A lock file whose holder cannot be named (no readable process id) is
  // taken over after this long without change.
  std::chrono::seconds staleAfter{10};
  std::size_t maxBytes = 4u << 20;  // a larger ledger is not read (and kept aside)
  // Receives each warning without its "  ⚠️ " prefix; empty: standard error.
  std::function<void(const std::string&)> warn;
};

class CooldownLedger {
 public:
  explicit CooldownLedger(LedgerOptions o = {});
  const std::string& Path() const { return o_.path; }

  // Notes a cooldown of `kind` for `reason` at `at` (replacing any earlier
  // row of the kind) and returns the row written.
  CooldownRow Note(std::string_view kind, std::string_view reason, const base::Time& at);
  // The kind's row while it cools down at `now`; an expired row is removed.
  std::optional<CooldownRow> CoolingDown(std::string_view kind, const base::Time& now);
  // Removes the kind's row (a clean run).
  void Clear(std::string_view kind);

  // The ledger as read now (empty on any failure, with a warning).
  std::map<std::string, CooldownRow> Load();

 private:
  struct Loaded {
    std::map<std::string, CooldownRow> rows;
    bool keepAside = false;  // the file exists but could not be used
  };
  Loaded LoadFile();
  void Save(const std::map<std::string, CooldownRow>& rows, bool keepAside);
  std::function<void()> LockFile();
  void Warn(const std::string& msg) const;

  LedgerOptions o_;
};

// The process's ledger under the configuration root.
CooldownLedger& HostCooldownLedger();

// A used-up quota, else a rate limit, in the evidence of a failed run of
// `kind`, noted in `ledger` at `now`: the terminal line that says until when
// the kind cools down and quotes the Runtime; empty (nothing noted) when the
// evidence holds neither.
std::string NoteRunLimit(CooldownLedger& ledger, std::string_view kind, std::string_view evidence, const base::Time& now);

}  // namespace selection
