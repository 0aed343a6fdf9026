/*
 * Chooses the Runtime that runs a task, or reports why none can. Plan has Verdict gather candidate
 * kinds, set aside the unsuitable ones with a recorded skip and rank the rest; ChoiceOf then turns
 * that verdict into an adapter and program. InitialChoice picks without looking at a task, and
 * ExecCapableAlternative looks for a replacement for the current kind. Employees, availability,
 * task permissions, parity rows and per-kind facts are cached under mu_, which is released while a
 * service is asked; cv_ wakes callers waiting for an answer already on its way.
 */
#include "selection/scheduler.h"
#include "selection/provider_catalog.h"

#include <algorithm>
#include <thread>

#include "runtimes/credentials.h"
#include "runtimes/enforcement_class.h"
#include "runtimes/packages.h"
#include "runtimes/provider_facts.h"
#include "runtimes/registry.h"
#include "runtimes/registry_generation.h"
#include "selection/capability_contract.h"
#include "selection/explain.h"
#include "selection/kinds.h"
#include "vocab/needs.h"
#include "vocab/text_util.h"

namespace selection {

namespace {

using base::Time;

// An answer that is not Available() is reused for one minute, so a login or an install made
// meanwhile is seen by the first request after that. A good answer is kept for 30 minutes.
constexpr auto kSoftFresh = std::chrono::seconds(60);
constexpr auto kAvailableFresh = std::chrono::minutes(30);

using vocab::text::Join;

// Equal in ASCII case folding, without building either folded string.
bool SameKind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// Compares exactly, unlike SameKind, so both the list and the kind must already be folded.
bool Contains(const std::vector<std::string>& list, std::string_view kind) {
  return std::find(list.begin(), list.end(), kind) != list.end();
}

// The limit itself is already stale: an unavailable answer aged 59 seconds is reused, one aged 60
// seconds is probed again.
bool Fresh(const Availability& a, const Time& at, const Time& now) {
  const auto age = now.Sub(at);
  return age < (a.Available() ? std::chrono::nanoseconds(kAvailableFresh) : std::chrono::nanoseconds(kSoftFresh));
}

// The capable kinds without a skip, in their order and without repeats. The preference steps call
// this afresh, so a skip added by one step narrows what the next one works on.
std::vector<std::string> ReadyKinds(const LocalVerdict& v) {
  std::vector<std::string> out;
  for (const auto& k : v.capable) {
    bool skipped = false;
    for (const auto& s : v.skips) skipped = skipped || SameKind(s.Kind, k);
    if (!skipped && !Contains(out, k)) out.push_back(k);
  }
  return out;
}

bool HasSkip(const LocalVerdict& v, std::string_view kind) {
  for (const auto& s : v.skips) {
    if (SameKind(s.Kind, kind)) return true;
  }
  return false;
}

// Gives the first row for the kind, whether or not the exclusion still applies;
// RuntimeStillExcluded answers that. The pointer leads into the task and must not outlive it.
const vocab::RuntimeExclusion* ExclusionFor(std::string_view kind, const vocab::CommandPayload& task) {
  for (const auto& row : task.runtime_exclusions) {
    if (SameKind(row.runtime, kind)) return &row;
  }
  return nullptr;
}

// Translates local skips into the router's vocabulary. The recovery condition is the skip's own if
// it has one, stays empty if a retry time is given, and otherwise falls back to the one for its
// class. A skip of class "auth" with neither becomes auth_required, to be lifted by
// credentials_changed.
std::vector<RouteSkip> SkipsToRouter(const std::vector<SkipReason>& skips) {
  std::vector<RouteSkip> out;
  for (const auto& s : skips) {
    RouteSkip r;
    r.RuntimeID = s.Kind;
    r.Detail = s.Detail;
    r.RetryAfter = s.RetryAfter;
    r.Stage = s.Stage == "capability" ? "capability" : "eligibility";
    std::string fallback;
    if (s.Class == "auth") {
      r.FailureClass = "auth_required";
      fallback = "credentials_changed";
    } else if (s.Class == "quota") {
      // No fallback condition here: the quota skips made below carry the end of the cooldown, and
      // that time is what lifts them.
      r.FailureClass = "quota_exhausted";
    } else if (s.Class == "tried") {
      r.FailureClass = "runtime_bug";
      fallback = "permission_version_changed";
    } else if (s.Class == "permission_incompatible") {
      r.FailureClass = "permission_incompatible";
      fallback = "permission_version_changed";
    } else {
      // Takes in "missing" as well as the tool channel classes. The latter bring their own
      // recovery condition, so the runtime_installed fallback does not reach them.
      r.FailureClass = "capability_missing";
      fallback = "runtime_installed";
    }
    if (!s.Recovery.empty()) {
      r.RecoveryCondition = s.Recovery;
    } else if (!s.RetryAfter) {
      r.RecoveryCondition = fallback;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The ranking row of a kind, from its permission wire per tier (in
// vocab::AllPermKeys order).
std::optional<RuntimeCapability> LocalCapabilityOf(const std::string& kind, const std::string& platform,
                                                   const std::vector<runtimes::PermissionEnforcement>& enforcement) {
  // A kind without a registry row has no ranking row either, and RankLocally leaves it out.
  auto row = runtimes::LookupDescriptorByKind(kind);
  if (!row) return std::nullopt;
  const runtimes::RuntimeProviderFacts facts =
      runtimes::ProviderFactsFor(runtimes::CredentialSpecFor(*row, ProviderCatalogFactsOf));
  RuntimeCapability c;
  c.RuntimeID = kind;
  c.Provider = facts.Provider;
  c.ModelFamily = facts.ModelFamily;
  c.Platforms = {platform};
  c.Coding = c.Reasoning = c.Research = 50;
  c.Why = {{"coding", "没有实测来源：全仓没有一处测过各家的编码水平，所以给中性值让排序由其它维度决定，而不是由编出来的分数决定"},
           {"provider", facts.ProviderWhy},
           {"model_family", facts.ModelFamilyWhy}};
  const auto tiers = vocab::AllPermKeys();
  // Bounded by both lengths, because the two lists are matched by position; a tier without an
  // enforcement entry stays absent from the map.
  for (std::size_t i = 0; i < tiers.size() && i < enforcement.size(); ++i) {
    const std::string& mode = enforcement[i].Class;
    c.PermissionEnforcement[tiers[i].str()] = mode == runtimes::kRuntimeEnforced       ? "enforced"
                                              : mode == runtimes::kRuntimeSelfGoverned ? "expressed"
                                                                                       : "unsupported";
  }
  for (const auto& key : KnownCapabilityKeys()) c.Task[key] = "unknown";
  return c;
}

// The platform word of this host in the ranking's terms.
const std::string& HostPlatform() {
  static const std::string p = runtimes::PlatformProfileFor(platform::HostOsWord()).first;
  return p;
}

}  // namespace

std::string DescribeChoice(const RuntimeChoice& c) {
  if (c.Blocked) return "  ✗ runtime_unavailable：" + c.BlockedWhy;
  return "  ↳ Runtime " + c.Kind + "（" + c.Why + "）";
}

std::vector<std::string> NonEmptyLower(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    std::string k = FoldKind(e);
    if (!k.empty()) out.push_back(std::move(k));
  }
  return out;
}

// The preferred kind comes first, but only if the eligible list contains it; the rest follow in
// list order without repeats. Preferred "codex" with eligible "Claude, codex, claude" gives codex,
// claude. Preferred "kimi" with the same list gives claude, codex. With an empty eligible list the
// preferred kind stands alone.
std::vector<std::string> CandidateRuntimes(std::string_view preferred, const std::vector<std::string>& eligible) {
  const std::string p = FoldKind(preferred);
  const std::vector<std::string> e = NonEmptyLower(eligible);
  if (e.empty()) return p.empty() ? std::vector<std::string>{} : std::vector<std::string>{p};
  std::vector<std::string> out;
  if (!p.empty() && Contains(e, p)) out.push_back(p);
  for (const auto& k : e) {
    if (!Contains(out, k)) out.push_back(k);
  }
  return out;
}

namespace {

// Follow-ups count as part of the request, so a permission first needed in a later message is
// found too. RequiredPermsOf uses the same text as its cache key, which makes a new follow-up a
// new entry.
std::string RequestText(const vocab::CommandPayload& task) {
  std::string text = task.text;
  for (const auto& f : task.follow_ups) {
    text += '\n';
    text += f;
  }
  return text;
}

std::vector<vocab::PermKey> RequiredPermsOfText(const std::string& text) {
  std::vector<vocab::PermKey> out;
  for (const auto& need : vocab::RequiredCapabilities(text)) {
    // A need that names no permission is passed over, and a permission found twice is kept once,
    // at its first position.
    if (need.perm.empty()) continue;
    if (std::find(out.begin(), out.end(), need.perm) == out.end()) out.push_back(need.perm);
  }
  return out;
}

}  // namespace

std::vector<vocab::PermKey> RequiredPerms(const vocab::CommandPayload& task) {
  return RequiredPermsOfText(RequestText(task));
}

// The research words are tried before the office words, so a text with both "调研" and "报告" is
// research. Follow-ups are not looked at, and a text without a match gives an empty type.
std::string TaskTypeOf(const vocab::CommandPayload& task) {
  const std::string t = vocab::text::AsciiLower(task.text);
  for (std::string_view w : {"调研", "查一下", "search", "research"}) {
    if (t.find(w) != std::string::npos) return "research";
  }
  for (std::string_view w : {"报告", "文档", "pptx", "docx"}) {
    if (t.find(w) != std::string::npos) return "office";
  }
  return "";
}

RuntimeScheduler::RuntimeScheduler(const front::Config& cfg, std::shared_ptr<runtimes::RuntimeAdapter> def,
                                   std::string defBin, SchedulerServices services)
    : cfg_(cfg), def_(std::move(def)), defBin_(std::move(defBin)), svc_(WithDefaults(std::move(services))) {
  // The configured kind wins over the one derived from the program. If neither yields a kind,
  // defKind_ stays empty, which OwnProgramChoice reads as a program outside the registry.
  defKind_ = CanonicalRuntimeKind(cfg_.runtime_kind);
  if (defKind_.empty() && !vocab::text::TrimSpace(defBin_).empty()) {
    if (auto row = runtimes::LookupDescriptorByBin(defBin_)) defKind_ = row->Kind;
  }
}

// ---- Employees ------------------------------------------------------------

void RuntimeScheduler::LoadEmployees(const platform::CancelToken& ctx, gateway::Client* client) {
  std::unique_lock<std::mutex> lock(mu_);
  // A caller arriving during a fetch waits here; otherwise it would see loaded_ set and read a map
  // that is not filled yet.
  cv_.wait(lock, [&] { return !loading_; });
  if (loaded_) return;
  // Set before the fetch and left set if it fails, so the employee list is requested at most once
  // per scheduler.
  loaded_ = true;
  if (!client) return;
  loading_ = true;
  lock.unlock();
  auto got = svc_.employees(ctx, *client);
  lock.lock();
  loading_ = false;
  if (got.ok()) {
    for (auto& e : *got) employees_[e.id] = std::move(e);
  }
  cv_.notify_all();
}

// No value means either that the id is not in the list or that the list could not be read. The
// copy lets the caller use the employee after the lock is gone.
std::optional<Employee> RuntimeScheduler::FindEmployee(const platform::CancelToken& ctx, gateway::Client* client,
                                                       const std::string& id) {
  LoadEmployees(ctx, client);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = employees_.find(id);
  if (it == employees_.end()) return std::nullopt;
  return it->second;
}

int RuntimeScheduler::HiredCount(const platform::CancelToken& ctx, gateway::Client* client) {
  if (!client) return 0;
  LoadEmployees(ctx, client);
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(employees_.size());
}

// ---- Availability -----------------------------------------------------------

std::optional<CooldownRow> RuntimeScheduler::Cooling(std::string_view kind, const Time& now) const {
  return svc_.cooling(kind, now);
}

// A cooldown is looked up before the cache and never stored in it, so it takes effect at once and
// ends without waiting for an entry to age. After that comes a fresh cached answer, then the
// result of a probe already running, and last a new probe. One kind is never probed twice at the
// same time.
Availability RuntimeScheduler::AvailabilityOf(const platform::CancelToken& ctx, const std::string& kind) {
  if (auto row = Cooling(kind, svc_.now())) {
    Availability a;
    a.Kind = kind;
    a.Hard = true;
    a.Why = "这一轮的额度用完了（" + LocalClock(row->At) + " 报的），" + "冷却到 " + LocalClock(row->Until) +
            " 再试。原话：" + row->Reason;
    return a;
  }
  std::unique_lock<std::mutex> lock(mu_);
  // The condition variable is shared with the employee and permission loads, so a wake-up may
  // concern something else; cache and in-flight mark are therefore read again after each wait.
  for (;;) {
    auto it = avail_.find(kind);
    if (it != avail_.end() && Fresh(it->second.avail, it->second.at, svc_.now())) return it->second.avail;
    if (!probing_.contains(kind)) break;
    cv_.wait(lock);
  }
  probing_.insert(kind);
  lock.unlock();
  // The configured kind is probed through the configured program: that is
  // what a run of it starts.
  const bool configured = !defKind_.empty() && SameKind(kind, defKind_) && !vocab::text::TrimSpace(defBin_).empty();
  Availability a = svc_.probe(ctx, kind, configured ? std::string_view(defBin_) : std::string_view());
  lock.lock();
  // The mark goes and the result is stored under one hold of the lock, before the wake-up. Waiters
  // thus find the new entry instead of starting a probe of their own.
  probing_.erase(kind);
  avail_[kind] = Cached{a, svc_.now()};
  cv_.notify_all();
  return a;
}

// Drops the cached availability and facts of one kind, so that the next question probes it again
// and rebuilds its facts. The name is made canonical first; one that has no canonical form changes
// nothing.
void RuntimeScheduler::ForgetAvailability(std::string_view kind) {
  const std::string k = CanonicalRuntimeKind(kind);
  if (k.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  avail_.erase(k);
  facts_.erase(k);
}

// ---- What the adapters declare ----------------------------------------------

std::vector<vocab::PermKey> RuntimeScheduler::RequiredPermsOf(const vocab::CommandPayload& task) {
  std::string text = RequestText(task);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = required_.find(text); it != required_.end()) return it->second;
  }
  std::vector<vocab::PermKey> out = RequiredPermsOfText(text);
  std::lock_guard<std::mutex> lock(mu_);
  // Two threads may both have worked out the same text. The result depends on the text alone, so
  // keeping the first entry loses nothing.
  required_.emplace(std::move(text), out);
  return out;
}

// Returns the per-kind facts from the cache or builds them without holding the lock. The shared
// pointer keeps a caller's facts alive even if another thread empties the map after a registry
// change.
std::shared_ptr<const RuntimeScheduler::KindFacts> RuntimeScheduler::FactsOf(const std::string& kind) {
  // The generation is read before the facts are made: a registry replaced
  // meanwhile leaves them unkept.
  const uint64_t gen = runtimes::RuntimeRegistryGeneration();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (factsGeneration_ != gen) {
      facts_.clear();
      factsGeneration_ = gen;
    }
    if (auto it = facts_.find(kind); it != facts_.end()) return it->second;
  }
  auto f = std::make_shared<KindFacts>();
  for (const auto& tier : vocab::AllPermKeys()) {
    // The order of AllPermKeys matters: EnforcementOf uses a tier's rank as the index into this
    // list, and LocalCapabilityOf pairs the two by position.
    f->enforcement.push_back(runtimes::PermissionEnforcementFor(kind, tier.str()));
  }
  f->contract = CapabilityContractOf(kind, svc_.osBoundary);
  f->capability = LocalCapabilityOf(kind, HostPlatform(), f->enforcement);
  std::lock_guard<std::mutex> lock(mu_);
  if (factsGeneration_ == gen) facts_.emplace(kind, f);
  return f;
}

// The result refers into `f`, so the caller has to keep the facts alive while reading it.
const runtimes::PermissionEnforcement& RuntimeScheduler::EnforcementOf(const KindFacts& f, std::string_view tier) {
  const int rank = vocab::PermRank(tier);
  if (rank >= 0 && static_cast<std::size_t>(rank) < f.enforcement.size()) return f.enforcement[rank];
  // Not a tier word: unsupported, whatever the kind.
  static const runtimes::PermissionEnforcement unknown = runtimes::PermissionEnforcementFor("", "?");
  return unknown;
}

// ---- Initial choice and choices --------------------------------------------

std::optional<RuntimeChoice> RuntimeScheduler::OwnProgramChoice(const platform::CancelToken& ctx,
                                                                std::string_view why_tail) {
  // Applies when the program has no known kind or is declared generic. No value sends the caller
  // on to its usual selection among registered kinds.
  if (!(defKind_.empty() || defKind_ == "generic") || vocab::text::TrimSpace(defBin_).empty() || !def_) {
    return std::nullopt;
  }
  RuntimeChoice c;
  c.Kind = defKind_;
  if (defKind_.empty()) {
    c.Adapter = def_;
    c.Bin = defBin_;
    // The bracket opened here is closed by `why_tail`, so the text a caller passes has to end with
    // the closing one.
    c.Why = "你显式指定了 --runtime " + defBin_ + "（" + std::string(why_tail);
    return c;
  }
  // The kind generic names the program outright: one that cannot be found
  // blocks the task with the reason.
  const Availability a = AvailabilityOf(ctx, defKind_);
  if (a.Hard) {
    c.Blocked = true;
    c.Why = "指定的 generic Runtime 起不来";
    c.BlockedWhy = a.Why;
    return c;
  }
  c.Adapter = def_;
  c.Bin = defBin_;
  c.Why = "你显式指定了 --runtime " + defBin_ + " --runtime-kind generic（按 generic 适配器跑你自己的程序；" +
          "它表达不了任何权限档，边界由 CLI 闸与外层沙箱接管）";
  return c;
}

// Tries the user's own program, then the configured kind, then the registry in its order. No task
// is involved, so exclusions and required permissions play no part.
RuntimeChoice RuntimeScheduler::InitialChoice(const platform::CancelToken& ctx) {
  RuntimeChoice c;
  if (auto own = OwnProgramChoice(ctx, "它不是已登记的 Runtime，按 generic 适配器跑；它表达不了任何权限档，边界由 CLI 闸与外层沙箱接管）")) {
    return *own;
  }
  // Hard alone rules out the configured kind. A Soft answer, such as a missing login, still leaves
  // it chosen, whereas the registry scan below passes over Soft kinds too.
  if (!defKind_.empty() && !AvailabilityOf(ctx, defKind_).Hard) {
    c.Adapter = def_;
    c.Bin = defBin_;
    c.Kind = defKind_;
    c.Why = "用户/配置指定默认 " + defKind_;
    if (!c.Adapter) {
      auto a = AvailabilityOf(ctx, defKind_);
      return ChoiceFor(defKind_, a, c.Why);
    }
    return c;
  }
  for (const auto& row : *runtimes::RuntimeRegistry()) {
    Availability a = AvailabilityOf(ctx, row.Kind);
    if (a.Hard || a.Soft) continue;
    // An availability without a factory is turned into an empty result, so the scan moves on to
    // the next row instead of calling an empty function.
    auto made = a.New ? a.New() : base::Result<std::unique_ptr<runtimes::RuntimeAdapter>>(nullptr);
    if (!made.ok() || !*made) continue;
    c.Adapter = std::shared_ptr<runtimes::RuntimeAdapter>(std::move(*made));
    c.Bin = a.Bin;
    c.Kind = a.Kind;
    c.Why = "eligible pool 里最佳可用：" + row.Kind;
    return c;
  }
  c.Blocked = true;
  c.BlockedWhy = "没有一家可用 Runtime（都缺额度/未登录/未安装）";
  return c;
}

// The configured kind reuses the adapter and program handed to the constructor; another kind gets
// a new adapter from its availability. The factory must be callable by then, which ChoiceOf makes
// sure of by checking CanStart() first.
RuntimeChoice RuntimeScheduler::ChoiceFor(const std::string& kind, const Availability& a, std::string why) {
  RuntimeChoice c;
  c.Why = std::move(why);
  if (!defKind_.empty() && SameKind(kind, defKind_) && !defBin_.empty() && def_) {
    c.Adapter = def_;
    c.Bin = defBin_;
    c.Kind = defKind_;
    return c;
  }
  auto made = a.New();
  if (made.ok() && *made) c.Adapter = std::shared_ptr<runtimes::RuntimeAdapter>(std::move(*made));
  c.Bin = a.Bin;
  c.Kind = a.Kind;
  return c;
}

// Builds the sentence shown to the user: where the task landed and why, which kinds stepped aside,
// then the notes that did not block it. An employee who could not be read is mentioned first,
// since the whole registry was considered in that case.
static std::string ChosenWhy(const std::string& kind, const std::vector<std::string>& reasons,
                             const LocalVerdict& v) {
  std::string out = "落到 " + kind;
  if (v.employeeUnknown) out = "读不到这条任务的员工配置（不知道 ≠ 不合格），按全注册表选：" + out;
  if (!reasons.empty()) out += "（" + Join(reasons, "；") + "）";
  if (!v.skips.empty()) {
    std::vector<std::string> s;
    for (const auto& k : v.skips) s.push_back(SkipString(k));
    out += "；让开的：" + Join(s, "；");
  }
  if (!v.execPermsNote.empty()) out += "；" + v.execPermsNote;
  if (!v.notes.empty()) out += "；记账（不挡路）：" + Join(v.notes, "；");
  return out;
}

// Works down from the ranking's first choice to the first eligible kind and then to one that
// merely lacks a login. Availability is asked again at each step, because a kind may have stopped
// being startable since the verdict was made.
RuntimeChoice RuntimeScheduler::ChoiceOf(const platform::CancelToken& ctx, const LocalVerdict& v) {
  if (auto own = OwnProgramChoice(ctx, "不是已登记的 Runtime，按 generic 跑）")) return *own;
  if (const RoutingCandidate* p = v.ranking.Primary()) {
    Availability a = AvailabilityOf(ctx, p->RuntimeID);
    if (a.CanStart()) return ChoiceFor(p->RuntimeID, a, ChosenWhy(p->RuntimeID, p->Reasons, v));
  }
  if (!v.pick.empty()) {
    Availability a = AvailabilityOf(ctx, v.pick);
    if (a.CanStart()) return ChoiceFor(v.pick, a, ChosenWhy(v.pick, {}, v));
  }
  if (!v.authBlocked.empty()) {
    Availability a = AvailabilityOf(ctx, v.authBlocked);
    if (a.CanStart()) {
      return ChoiceFor(v.authBlocked, a,
                       "候选里没有一家鉴权是通的，退而选 " + v.authBlocked +
                           "；让它跑到模型那一步失败，Runtime 自己那句话比我们代说有用");
    }
  }
  RuntimeChoice c;
  c.Blocked = true;
  // A blocked choice names all candidates joined by commas here, so Kind is not a single kind in
  // this case.
  c.Kind = Join(v.candidates, ",");
  // A permission conflict is reported ahead of the general reason and sets its own flag, so the
  // caller can tell it from Runtimes that do not start.
  if (auto text = PermissionIncompatible(v)) {
    c.PermIncompatible = true;
    c.Why = "候选 Runtime 表达不了这条任务的权限契约";
    c.BlockedWhy = "runtime_permission_incompatible: " + *text;
    return c;
  }
  c.Why = "候选 Runtime 在本机一家都起不来";
  c.BlockedWhy = BlockedDetail(v);
  return c;
}

RuntimeChoice RuntimeScheduler::Plan(const platform::CancelToken& ctx, gateway::Client* client,
                                     const vocab::CommandPayload& task) {
  return ChoiceOf(ctx, Verdict(ctx, client, task));
}

// ---- Verdict ----------------------------------------------------------------

RuntimeScheduler::Candidates RuntimeScheduler::CandidatesFor(const platform::CancelToken& ctx,
                                                             gateway::Client* client,
                                                             const vocab::CommandPayload& task) {
  if (!task.employee_id.empty()) {
    if (auto e = FindEmployee(ctx, client, task.employee_id)) {
      auto list = CandidateRuntimes(e->preferred_runtime, e->eligible_runtimes);
      // Pinned means exactly one eligible entry. An employee with just a preferred Runtime also
      // gives a list of one, but is not pinned.
      if (!list.empty()) return {list, NonEmptyLower(e->eligible_runtimes).size() == 1};
    }
  }
  // Reached without an employee, with one that cannot be found, or with one that names no Runtime.
  // The configured kind leads and the registry follows in its order, without naming that kind
  // twice.
  Candidates c;
  if (!defKind_.empty()) c.kinds.push_back(defKind_);
  for (const auto& row : *runtimes::RuntimeRegistry()) {
    if (row.Kind != defKind_) c.kinds.push_back(row.Kind);
  }
  return c;
}

// Reads the permissions of one task. The ok flag and reason let callers tell "could not be read"
// from "nothing granted", which would otherwise both look like an empty set.
RuntimeScheduler::TaskPerms RuntimeScheduler::TaskPermissions(const platform::CancelToken& ctx,
                                                              gateway::Client* client, const std::string& taskID) {
  if (!client) return {{}, false, "这一步没有客户端可问"};
  if (vocab::text::TrimSpace(taskID).empty()) return {{}, false, "这条命令没有 id，问不出任务级权限"};
  std::unique_lock<std::mutex> lock(mu_);
  // Waits only for a request about the same task; requests for other tasks go on side by side.
  cv_.wait(lock, [&] { return !permsLoading_.contains(taskID); });
  if (auto it = taskPerms_.find(taskID); it != taskPerms_.end()) return it->second;
  permsLoading_.insert(taskID);
  lock.unlock();
  gateway::PermsResult r = svc_.permissions(ctx, *client, taskID);
  TaskPerms got{r.perms, !r.error, r.error ? r.error.message() : ""};
  lock.lock();
  permsLoading_.erase(taskID);
  // Failures are stored as well, so the exec step and the tool channel step of a verdict share one
  // request per task whatever its outcome.
  taskPerms_[taskID] = got;
  cv_.notify_all();
  return got;
}

// Returns the first gap between the required tiers and what the kind can hold, or nothing. The
// parity row is consulted first and the adapter's own declaration after it. The gap's class
// decides the wording of the note in NoteCapabilityGaps.
std::optional<RuntimeScheduler::Gap> RuntimeScheduler::CapabilityMiss(const std::string& kind,
                                                                       const std::vector<vocab::PermKey>& tiers) {
  std::optional<ParityRow> parity;
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = parity_.find(kind);
    if (it != parity_.end()) {
      parity = it->second;
    } else {
      lock.unlock();
      parity = svc_.parityFor(kind);
      lock.lock();
      parity_[kind] = parity;
    }
  }
  if (parity) {
    for (const auto& t : tiers) {
      const std::string& tier = t.str();
      // Tiers outside these five, such as sysops, are not judged by their parity entry and are
      // left to the adapter's declaration below.
      if (tier != "write" && tier != "exec" && tier != "web" && tier != "push" && tier != "danger") continue;
      auto v = parity->Tiers.find(tier);
      if (v == parity->Tiers.end() || v->second.By == "marrowbay") continue;
      return Gap{"enforcement_unprovable",
                 "「" + tier + "」这一档在这一家上**证不出**被拦住（" + v->second.By + "）：" + v->second.Why +
                     " —— 如实记账，**不挡路**；这一档的边界由 Tool Server 的 perms.Effective、" +
                     "exec_guard 垫片与 scope 判决守（凭据外泄、越界写工作区外仍是硬阻断）"};
    }
    // Reached when none of the required tiers was found unprovable, so the more specific reason
    // above takes precedence over the overall status.
    if (parity->Status != "SUPPORTED") return Gap{"permission_incompatible", "六档没落全（" + parity->Reason + "）"};
  }
  const auto facts = FactsOf(kind);
  for (const auto& t : tiers) {
    const auto& e = EnforcementOf(*facts, t.str());
    if (e.Class != runtimes::kEnforcementUnsupported) continue;
    // Sysops can be served through the tool channel, so a kind that supports the channel has no
    // gap here even if its command line cannot express the tier.
    if (t.str() == "sysops" && svc_.toolChannelSupported(kind)) continue;
    return Gap{"permission_incompatible", "表达不了「" + t.str() + "」这一档：" + e.Why};
  }
  return std::nullopt;
}

std::optional<SkipReason> RuntimeScheduler::UnavailableSkip(const platform::CancelToken& ctx, const std::string& kind,
                                                            const Time& now) {
  const Availability a = AvailabilityOf(ctx, kind);
  if (!a.Hard) return std::nullopt;
  // AvailabilityOf reports a cooldown as Hard too. Without this check a kind that is out of quota
  // would be listed as missing and lose its retry time. Soft answers give no skip here;
  // SkipIneligible handles them.
  if (auto row = Cooling(kind, now)) return SkipReason{kind, "eligibility", "quota", "额度用完了", row->Until, ""};
  return SkipReason{kind, "capability", "missing", a.Why, std::nullopt, ""};
}

// Only an exclusion for an incompatible tool channel can be lifted early, and only by a proof that
// counts from the time of the exclusion. Exclusions of another class stand until they lapse.
bool RuntimeScheduler::ToolChannelExclusionOverturned(std::string_view kind, const vocab::CommandPayload& task) {
  const vocab::RuntimeExclusion* row = ExclusionFor(kind, task);
  return row && row->klass == "tool_channel_incompatible" && svc_.toolChannelProvenSince(kind, row->at);
}

// The steps build on each other, so their order matters. Candidates become capable kinds, capable
// kinds gain skips, and the two preference steps compare those still without one. Ranking comes
// last, because a skip added after it would not be taken into account.
LocalVerdict RuntimeScheduler::Verdict(const platform::CancelToken& ctx, gateway::Client* client,
                                       const vocab::CommandPayload& task) {
  LocalVerdict v;
  Candidates cands = CandidatesFor(ctx, client, task);
  v.pinnedOnly = cands.pinned;
  ProbeUnknownKinds(ctx, cands.kinds);
  PlanCandidates(task, cands.kinds, v);
  SetPreferred(ctx, client, task, v);

  // The steps below share this one instant, so a cooldown or exclusion that ends midway is not
  // judged differently by two of them.
  const Time now = svc_.now();
  v.required = RequiredPermsOf(task);
  // Danger is handled apart from the other tiers: NoteCapabilityGaps leaves it out, and
  // PreferDenyListHolders acts on it.
  const bool danger = std::any_of(v.required.begin(), v.required.end(),
                                  [](const vocab::PermKey& t) { return t.str() == "danger"; });
  NoteCapabilityGaps(ctx, now, v);
  if (danger && !v.capable.empty()) PreferDenyListHolders(ctx, task, now, v);
  SkipIneligible(ctx, task, now, v);
  PreferExecHolders(ctx, client, task, v);
  PreferToolChannel(ctx, client, task, v);

  v.ranking = RankLocally(now, task, v);
  // The ranking overrides the pick made by the earlier steps, which remains as the fallback if
  // nothing could be ranked.
  if (const RoutingCandidate* p = v.ranking.Primary()) v.pick = p->RuntimeID;
  return v;
}

void RuntimeScheduler::ProbeUnknownKinds(const platform::CancelToken& ctx, const std::vector<std::string>& kinds) {
  // Probe every candidate not yet known side by side: a first round with
  // several hanging programs then costs one probe limit, not their sum.
  std::vector<std::string> unknown;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& k : kinds) {
      if (!avail_.contains(k) && !probing_.contains(k)) unknown.push_back(k);
    }
  }
  // A single unknown kind needs no thread; the first step that asks about it runs the probe.
  if (unknown.size() <= 1) return;
  std::vector<std::thread> probes;
  // The threads share `ctx` by reference and use this scheduler, so they must be joined before
  // returning. Their return values are dropped because AvailabilityOf leaves the answers in the
  // cache.
  for (const auto& k : unknown) probes.emplace_back([this, &ctx, k] { AvailabilityOf(ctx, k); });
  for (auto& t : probes) t.join();
}

void RuntimeScheduler::PlanCandidates(const vocab::CommandPayload& task, const std::vector<std::string>& kinds,
                                      LocalVerdict& v) {
  const Time now = svc_.now();
  std::vector<std::string> excluded;
  for (const auto& k : kinds) {
    if (task.RuntimeStillExcluded(k, now)) excluded.push_back(k);
  }
  // The callback supplies the contract for each kind asked about; a blank kind gets an empty
  // contract and does not reach the facts cache.
  v.candidates = PlanFallback(kinds, excluded, [this](std::string_view k) {
    const std::string kind = FoldKind(k);
    return kind.empty() ? CapabilityContract{} : FactsOf(kind)->contract;
  });
}

void RuntimeScheduler::SetPreferred(const platform::CancelToken& ctx, gateway::Client* client,
                                    const vocab::CommandPayload& task, LocalVerdict& v) {
  // The configured kind is the starting value, and an employee's own preference replaces it if it
  // is not blank. An employee who cannot be found is flagged, so the final explanation can say
  // that the settings were unknown.
  v.preferred = FoldKind(defKind_);
  if (task.employee_id.empty()) return;
  if (auto e = FindEmployee(ctx, client, task.employee_id)) {
    if (std::string p = FoldKind(e->preferred_runtime); !p.empty()) v.preferred = p;
  } else {
    v.employeeUnknown = true;
  }
}

void RuntimeScheduler::NoteCapabilityGaps(const platform::CancelToken& ctx, const Time& now, LocalVerdict& v) {
  std::vector<vocab::PermKey> others;
  for (const auto& t : v.required) {
    if (t.str() != "danger") others.push_back(t);
  }
  // Permission contract: a gap is noted, never a reason to sit out.
  for (const auto& kind : v.candidates) {
    // A kind without a gap goes on with no availability check, since SkipIneligible makes one for
    // the capable kinds. A kind with a gap is checked right away, so one that cannot start gets
    // that as its skip and no note about permissions.
    auto gap = CapabilityMiss(kind, others);
    if (!gap) {
      v.capable.push_back(kind);
      continue;
    }
    if (auto skip = UnavailableSkip(ctx, kind, now)) {
      v.skips.push_back(*skip);
      continue;
    }
    v.noted.push_back(kind);
    v.notes.push_back(kind + "：" + gap->detail +
                      (gap->klass == "enforcement_unprovable"
                           ? "（enforcement NOT_PROVEN：只记账，照常参与派发 —— 能干活优先；真正的硬阻断只有凭据外泄与越界写工作区外两类）"
                           : "（R20：只记账，照常参与派发；边界由 Tool Server + exec_guard 守）"));
    v.capable.push_back(kind);
  }
}

void RuntimeScheduler::PreferDenyListHolders(const platform::CancelToken& ctx, const vocab::CommandPayload& task,
                                             const Time& now, LocalVerdict& v) {
  // A deletion goes to a Runtime that can hold a deny list, when one can.
  auto holdsDenyList = [this](const std::string& kind) {
    return EnforcementOf(*FactsOf(kind), "danger").Class != runtimes::kEnforcementUnsupported;
  };
  std::vector<std::string> usable;
  // Usable means more than holding the list: the kind must also be free of exclusions, logged in
  // and not cooling. Otherwise the others could step aside for a kind that cannot take the task.
  for (const auto& kind : v.capable) {
    if (!holdsDenyList(kind)) continue;
    if (task.RuntimeStillExcluded(kind, now)) continue;
    const Availability a = AvailabilityOf(ctx, kind);
    if (a.Hard || a.Soft || Cooling(kind, now)) continue;
    usable.push_back(kind);
  }
  // With no usable holder the task keeps its full choice, and if every capable kind is usable
  // there is nobody to set aside. With A, B and C capable and A alone usable, capable becomes just
  // A.
  if (usable.empty() || usable.size() == v.capable.size()) return;
  for (const auto& kind : v.capable) {
    if (holdsDenyList(kind)) continue;
    v.skips.push_back({kind, "capability", "permission_incompatible",
                       "这条任务要删东西，而它在命令行上表达不了拒绝清单 —— 删除/迁移数据这条边界在它那一趟上拦不住",
                       std::nullopt, "runtime_installed"});
  }
  v.capable = usable;
}

void RuntimeScheduler::SkipIneligible(const platform::CancelToken& ctx, const vocab::CommandPayload& task,
                                      const Time& now, LocalVerdict& v) {
  for (const auto& kind : v.capable) {
    // Keeps one reason per kind: the first skip recorded stands.
    if (HasSkip(v, kind)) continue;
    // The exclusion is judged before availability, so a kind that already failed this task is
    // reported as tried, with its own retry time and recovery condition, even if it is also
    // unavailable now.
    if (task.RuntimeStillExcluded(kind, now) && !ToolChannelExclusionOverturned(kind, task)) {
      const vocab::RuntimeExclusion* row = ExclusionFor(kind, task);
      v.skips.push_back({kind, "eligibility", "tried", ExcludedWhy(kind, task),
                         row ? row->retry_after : std::nullopt, row ? row->recovery_condition : ""});
      continue;
    }
    if (auto skip = UnavailableSkip(ctx, kind, now)) {
      v.skips.push_back(*skip);
      continue;
    }
    const Availability a = AvailabilityOf(ctx, kind);
    if (a.Soft) {
      // Remembers the first kind that lacks nothing but a login. ChoiceOf falls back to it if no
      // other kind can start.
      if (v.authBlocked.empty()) v.authBlocked = kind;
      v.skips.push_back({kind, "eligibility", "auth", a.Why, std::nullopt, ""});
      continue;
    }
    if (auto row = Cooling(kind, now)) {
      v.skips.push_back({kind, "eligibility", "quota", "额度用完了", row->Until, ""});
      continue;
    }
    // The first kind to pass the checks is kept, so without a ranking the candidate order decides.
    if (v.pick.empty()) v.pick = kind;
  }
}

void RuntimeScheduler::PreferExecHolders(const platform::CancelToken& ctx, gateway::Client* client,
                                         const vocab::CommandPayload& task, LocalVerdict& v) {
  // Exec granted: prefer the Runtimes that can hold the exec tier.
  const auto ready = ReadyKinds(v);
  // With one ready kind or none there is nothing to prefer, and returning here also avoids asking
  // for the task's permissions.
  if (ready.size() <= 1) return;
  std::vector<std::string> holds, cannot;
  for (const auto& k : ready) {
    // A kind without a registered contract is put with the holders, so missing knowledge alone
    // does not make it step aside.
    const CapabilityContract& c = FactsOf(k)->contract;
    (!c.registered || c.caps.execEnforceable ? holds : cannot).push_back(k);
  }
  // Both groups must have members. If no ready kind could hold exec, setting them aside would
  // leave the task without a Runtime.
  if (holds.empty() || cannot.empty()) return;
  TaskPerms p = TaskPermissions(ctx, client, task.id);
  if (!p.ok) {
    v.execPermsNote = "没读到这条任务的权限（" + p.why + "），exec 那一档按未授权排";
    return;
  }
  // Without an exec grant the difference between the groups does not matter to this task, so no
  // kind is skipped. Permissions that could not be read are treated alike, except that a note is
  // left.
  if (!vocab::IsGranted(vocab::GrantedTiers(p.perms.effective.begin(), p.perms.effective.end()), "exec")) return;
  for (const auto& k : cannot) {
    v.skips.push_back({k, "capability", "permission_incompatible",
                       "exec 已授权而它在命令行上表达不了这一档——先交给能表达的", std::nullopt,
                       "permission_version_changed"});
  }
  if (!Contains(holds, v.pick)) v.pick = holds.front();
}

void RuntimeScheduler::PreferToolChannel(const platform::CancelToken& ctx, gateway::Client* client,
                                         const vocab::CommandPayload& task, LocalVerdict& v) {
  // The controlled tool channel, when the task needs it.
  const auto ready = ReadyKinds(v);
  if (ready.empty()) return;
  std::vector<std::string> reach, without;
  // Reaching the channel takes two things: the kind can carry the tool server, and its credential
  // boundary is proven closed.
  for (const auto& k : ready) {
    (svc_.toolChannelSupported(k) && CredentialBoundaryClosedFor(k).closed ? reach : without).push_back(k);
  }
  // If no kind reaches the channel, the ready ones all stay as they are and none is penalised for
  // lacking it.
  if (reach.empty()) return;
  TaskPerms p = TaskPermissions(ctx, client, task.id);
  const vocab::GrantedTiers eff(p.perms.effective.begin(), p.perms.effective.end());
  if (!p.ok || !TaskNeedsToolChannel(eff, svc_.osBoundary)) return;
  // The named kind has to be moved into `reach` first, because the next call gives a skip to
  // whatever is still in `without`.
  KeepPreferredWithoutBoundary(without, reach, v);
  SkipWithoutToolChannel(without, v);
  DropToolChannelIncompatible(eff, reach, v);
  if (!reach.empty() && !Contains(reach, v.pick)) v.pick = reach.front();
}

void RuntimeScheduler::KeepPreferredWithoutBoundary(std::vector<std::string>& without, std::vector<std::string>& reach,
                                                    LocalVerdict& v) {
  // The kind the user or the configuration named keeps its place when it
  // reaches the tool server and only its credential boundary is unproven.
  std::vector<std::string> rest;
  for (const auto& k : without) {
    const bool supported = svc_.toolChannelSupported(k);
    const BoundaryClosed closed = CredentialBoundaryClosedFor(k);
    const std::string pref = FoldKind(v.preferred);
    if (!pref.empty() && pref == FoldKind(k) && supported && !closed.closed) {
      v.notes.push_back(k + "：接得上内建 Tool Server，但凭据边界证不出：" + closed.reason +
                        "（用户/配置点名的就是它：只记账，不让开 —— 边界由 Tool Server 的 perms.Effective + exec_guard 守）");
      // Added behind the kinds whose boundary is closed. It still keeps the pick if it had it,
      // since PreferToolChannel replaces only a pick that is absent from `reach`.
      reach.push_back(k);
    } else {
      rest.push_back(k);
    }
  }
  without = std::move(rest);
}

void RuntimeScheduler::SkipWithoutToolChannel(const std::vector<std::string>& without, LocalVerdict& v) {
  for (const auto& k : without) {
    const BoundaryClosed closed = CredentialBoundaryClosedFor(k);
    std::string detail;
    // Three causes are told apart in the skip text: an unproven credential boundary, a channel
    // withheld for this round, and no way to connect at all.
    if (!closed.closed && svc_.toolChannelSupported(k)) {
      detail = "接得上内建 Tool Server，但**凭据边界证不出**：" + closed.reason + "——需要读的任务先交给证得出的那几家";
    } else if (std::string w = svc_.toolChannelWithheldReason(k); !w.empty()) {
      detail = "受控通道**接得上**，是我们本轮**没接线**：" + w + "——先交给已经接好线的那几家";
    } else {
      detail = "命令行上接不了内建 Tool Server（MCP）——写/改文件统一走 Tool Server，先交给接得上的";
    }
    // The recovery condition is set explicitly; otherwise SkipsToRouter would fill in
    // runtime_installed, although the kind is already installed.
    v.skips.push_back({k, "capability", "tool_channel_unavailable", detail, std::nullopt, "version_changed"});
  }
}

void RuntimeScheduler::DropToolChannelIncompatible(const vocab::GrantedTiers& eff, std::vector<std::string>& reach,
                                                   LocalVerdict& v) {
  // The probe's verdict: a kind it proved unable to use the tool server
  // steps aside when any other kind is left.
  std::vector<std::string> capable, other, incompatible, defect;
  std::map<std::string, std::string> why;
  for (const auto& k : reach) {
    const ToolChannelVerdict tv = svc_.toolChannelCached(k, eff);
    why[k] = tv.Why;
    if (tv.State == "CAPABLE") {
      capable.push_back(k);
    } else if (tv.State == "TOOL_CHANNEL_INCOMPATIBLE") {
      incompatible.push_back(k);
    } else if (tv.State == "MARROWBAY_TOOL_CHANNEL_DEFECT") {
      defect.push_back(k);
    } else {
      // A verdict with none of the three known states lands here. It counts neither as proof nor
      // as a refusal, so such a kind stays in the running.
      other.push_back(k);
    }
  }
  // If every reachable kind is incompatible, none is dropped and `reach` keeps its order.
  if (incompatible.empty() || capable.size() + other.size() + defect.size() == 0) return;
  for (const auto& k : incompatible) {
    v.skips.push_back({k, "capability", "tool_channel_incompatible",
                       "派任务前的 Tool Channel 探针证明它用不了内建 Tool Server：" + why[k] +
                           "——写/改文件只走受控通道，先交给验过的",
                       std::nullopt, "version_changed"});
  }
  // Rebuilds the list with proven kinds first, then undecided ones, then those with a defect.
  // PreferToolChannel takes the front when it needs a new pick, so a proven kind is preferred
  // there.
  reach = capable;
  reach.insert(reach.end(), other.begin(), other.end());
  reach.insert(reach.end(), defect.begin(), defect.end());
}

// ---- Ranking bridge ---------------------------------------------------------

bool RuntimeScheduler::HoldsSessionFor(std::string_view kind, const vocab::CommandPayload& task) {
  if (task.id.empty()) return false;
  // Sessions are looked up by owner and task. The owner is the assigned employee, or this device
  // if the task has none.
  std::string owner(vocab::text::TrimSpace(task.employee_id));
  if (owner.empty()) owner = cfg_.device;
  return svc_.holdsSession(cfg_, kind, owner, task.id);
}

std::optional<RuntimeState> RuntimeScheduler::RuntimeStateOf(const std::string& kind, const Time& now) {
  const Availability a = AvailabilityOf(platform::CancelToken(), kind);
  if (a.Kind.empty()) return std::nullopt;
  RuntimeState s;
  s.RuntimeID = kind;
  s.DeviceID = cfg_.device;
  // Hard does not change this word; it shows up as Installed being false.
  s.Status = a.Soft ? "AUTH_REQUIRED" : "READY";
  s.Installed = !a.Hard;
  s.Enabled = true;
  s.Authenticated = !a.Soft;
  s.ExecutablePath = a.Bin;
  s.QuotaHeadroom = -1;
  s.CircuitState = "CLOSED";
  s.GeneratedAt = now;
  // Comes last because a running cooldown has to replace whichever status was set above.
  if (auto row = Cooling(kind, now)) {
    s.CooldownUntil = row->Until;
    s.Status = "COOLDOWN";
  }
  return s;
}

// Ranks the kinds that are still ready, passing the skipped ones along with their reasons.
// Permissions found in the task text become mandatory needs.
RoutingDecision RuntimeScheduler::RankLocally(const Time& now, const vocab::CommandPayload& task,
                                              const LocalVerdict& v) {
  const std::string& platform = HostPlatform();
  ExecutionRequirements req;
  req.TaskID = task.id;
  req.ExecutionID = task.execution_id;
  req.TaskType = TaskTypeOf(task);
  req.Platform = req.OS = platform;
  req.CreatedAt = now;
  for (const auto& t : v.required) {
    RouteNeed n;
    n.Perm = t.str();
    n.Mandatory = true;
    n.Source = "task_text";
    n.Why = "preflight 从用户原话里逐字截出了要这一档的证据";
    req.AddNeed(n);
  }
  const std::vector<std::string> ready = ReadyKinds(v);
  std::vector<std::shared_ptr<const KindFacts>> facts;  // the rows below point into these
  std::vector<RuntimeState> states;
  // The candidates hold pointers into `states`, so the space must be reserved up front; a vector
  // growing in the loop would move the entries and leave earlier pointers dangling. The facts are
  // held by shared pointer, so a cleared cache cannot free them during ranking.
  facts.reserve(ready.size());
  states.reserve(ready.size());
  std::vector<Candidate> cands;
  for (const auto& k : ready) {
    auto state = RuntimeStateOf(k, now);
    auto f = FactsOf(k);
    // A kind without a state or a capability row is not ranked, but it can still be used through
    // the verdict's pick.
    if (!state || !f->capability) continue;
    states.push_back(std::move(*state));
    facts.push_back(std::move(f));
    Candidate c;
    c.Capability = &*facts.back()->capability;
    c.State = &states.back();
    c.HoldsSession = HoldsSessionFor(k, task);
    c.Preferred = SameKind(k, v.preferred);
    c.SuccessRate = -1;
    cands.push_back(c);
  }
  RoutingDecision d = Rank(&req, cands, SkipsToRouter(v.skips), now, 0, base::Duration(0));
  d.Requirements = nullptr;  // the requirements do not outlive this call
  return d;
}

// ---- Alternatives -------------------------------------------------------------

std::optional<RuntimeScheduler::Alternative> RuntimeScheduler::ScanAlternative(
    const platform::CancelToken& ctx, gateway::Client* client, std::string_view current,
    const vocab::GrantedTiers& tiers, const std::function<bool(const std::string&, const Availability&)>& filter,
    const vocab::CommandPayload& task) {
  const Time now = svc_.now();
  const bool needsChannel = TaskNeedsToolChannel(tiers, svc_.osBoundary);
  // The passes loosen step by step: kProven takes kinds verified as CAPABLE, kUnrefused takes
  // supporting kinds not found incompatible, and kOpen drops the demand for tool channel support.
  enum Pass { kProven, kUnrefused, kOpen };
  std::vector<Pass> passes;
  if (needsChannel) passes = {kProven, kUnrefused};
  passes.push_back(kOpen);
  const std::vector<std::string> kinds = CandidatesFor(ctx, client, task).kinds;
  // Passes form the outer loop, so proof outweighs list position. If A comes first but is
  // undecided and B is CAPABLE, B is returned in the first pass.
  for (Pass pass : passes) {
    for (const auto& k : kinds) {
      if (SameKind(k, current) || task.RuntimeStillExcluded(k, now)) continue;
      Availability a = AvailabilityOf(ctx, k);
      if (a.Hard || a.Soft || !a.CanStart()) continue;
      if (filter && !filter(k, a)) continue;
      if (pass != kOpen && !svc_.toolChannelSupported(k)) continue;
      // A task that needs the channel avoids kinds known to be incompatible even in the open pass.
      if (pass != kOpen || needsChannel) {
        const ToolChannelVerdict tv = svc_.toolChannelCached(k, tiers);
        if (tv.State == "TOOL_CHANNEL_INCOMPATIBLE") continue;
        if (pass == kProven && tv.State != "CAPABLE") continue;
      }
      // The flag tells the caller that the task needed the channel but this alternative was found
      // without requiring it.
      return Alternative{a, needsChannel && pass == kOpen};
    }
  }
  return std::nullopt;
}

std::optional<RuntimeChoice> RuntimeScheduler::ExecCapableAlternative(const platform::CancelToken& ctx,
                                                                      gateway::Client* client,
                                                                      std::string_view current,
                                                                      const vocab::GrantedTiers& tiers,
                                                                      const vocab::CommandPayload& task) {
  auto alt = ScanAlternative(
      ctx, client, current, tiers,
      [](const std::string&, const Availability& a) {
        // The adapter built here serves just to ask whether exec can be enforced and is then
        // discarded; the chosen alternative gets a new one below.
        auto made = a.New();
        return made.ok() && *made && ExecEnforceableFor(**made);
      },
      task);
  if (!alt) return std::nullopt;
  RuntimeChoice c;
  auto made = alt->avail.New();
  if (made.ok() && *made) c.Adapter = std::shared_ptr<runtimes::RuntimeAdapter>(std::move(*made));
  c.Bin = alt->avail.Bin;
  c.Kind = alt->avail.Kind;
  c.NoToolServer = alt->noToolServer;
  return c;
}

}  // namespace selection
