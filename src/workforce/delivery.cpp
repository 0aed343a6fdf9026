/*
 * Turns observations about a run into a delivery state. A ValidatorRegistry maps ids to
 * validators, and Run produces one ValidationResult per requested id from a ValidationInput.
 * Deliverable runs no validators: it reads Results that the caller filled beforehand and walks a
 * chain of early returns in which the first rule that applies decides. RunDeliveryInput is a
 * second way in, building the whole DeliveryInput, results included, from executor facts without
 * the registry.
 */
#include "workforce/delivery.h"

#include <algorithm>

#include "base/json_record.h"
#include "base/unicode.h"
#include "workforce/text.h"

namespace workforce {

base::Json ToJson(const ValidationResult& r) {
  base::JsonOut out;
  out.Str("validator", r.Validator);
  out.Str("status", r.Status);
  out.Str("why", r.Why);
  return out.take();
}

namespace {

class Base : public Validator {
 public:
  explicit Base(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }

 protected:
  // Stamps the validator's own id on the result; Run sorts by it and Deliverable matches required
  // validators against it.
  ValidationResult R(const char* status, std::string why) const { return {id_, status, std::move(why)}; }

 private:
  std::string id_;
};

class CommandSucceededV : public Base {
 public:
  using Base::Base;
  ValidationResult Validate(const ValidationInput& in) const override {
    if (in.CommandStatus.empty()) return R(kUnverified, "还没有终态，判不了");
    // Exact comparison: any non-empty status other than "done" counts as a terminal failure.
    if (in.CommandStatus == "done") return R(kPass, "已有 Task 的终态是 done");
    return R(kFail, "已有 Task 的终态是 " + in.CommandStatus);
  }
};

class FilesChangedV : public Base {
 public:
  using Base::Base;
  ValidationResult Validate(const ValidationInput& in) const override {
    // Three states: no value means the device could not tell, which is UNVERIFIED; a present
    // `false` is evidence that nothing changed, which is FAIL.
    if (!in.FilesTouched) {
      return R(kUnverified, "设备侧没提供目录指纹信号（并发窗口里算不清也会是这样），判不了");
    }
    if (*in.FilesTouched) return R(kPass, "目录指纹显示工作目录确实变了");
    return R(kFail, "目录指纹显示一个文件都没改 —— 「脚本写好了」不算交付");
  }
};

// Looks for `want_` as a whole entry, ignoring case, in either list: "DIFF" satisfies "diff",
// while "diff.txt" does not. If neither has it, one supplied list, even an empty one, is enough
// for FAIL; with both absent the answer is UNVERIFIED.
class ArtifactExistsV : public Base {
 public:
  ArtifactExistsV(std::string id, std::string want) : Base(std::move(id)), want_(std::move(want)) {}
  ValidationResult Validate(const ValidationInput& in) const override {
    auto has = [&](const std::optional<std::vector<std::string>>& list) {
      return list && std::any_of(list->begin(), list->end(),
                                 [&](const std::string& a) { return base::EqualFold(a, want_); });
    };
    if (has(in.ArtifactKinds) || has(in.Artifacts)) return R(kPass, "产物 " + want_ + " 在清单里");
    if (in.ArtifactKinds || in.Artifacts) return R(kFail, "说好要交 " + want_ + "，而产物清单里没有它");
    return R(kUnverified, "这一趟没有产物清单（设备侧没提供），判不了 " + want_ + " 在不在");
  }

 private:
  std::string want_;
};

class ContentPresentV : public Base {
 public:
  ContentPresentV(std::string id, int min) : Base(std::move(id)), min_(min) {}
  ValidationResult Validate(const ValidationInput& in) const override {
    std::string_view body = TrimSpace(in.TestReport);
    if (body.empty()) return R(kUnverified, "产物正文没有被带上来，判不了它是不是空的");
    // Counts characters, not bytes: 199 Chinese characters take 597 bytes in UTF-8 and still fall
    // short of a minimum of 200. Exactly 200 passes.
    size_t n = base::RuneCount(body);
    // A negative minimum is raised to 0 first, since the cast to size_t would turn it into a huge
    // number.
    if (n < static_cast<size_t>(std::max(min_, 0))) {
      return R(kFail, "产物正文只有 " + std::to_string(n) + " 个字 —— 不足以算一份交付");
    }
    return R(kPass, "产物正文有 " + std::to_string(n) + " 个字");
  }

 private:
  int min_;
};

class NoPlaceholderV : public Base {
 public:
  using Base::Base;
  ValidationResult Validate(const ValidationInput& in) const override {
    static const char* const kMarkers[] = {"todo",      "tbd",         "待补充",      "待填写", "此处省略",
                                           "xxx占位", "lorem ipsum", "placeholder", "（略）", "…略…"};
    if (TrimSpace(in.TestReport).empty()) return R(kUnverified, "产物正文没有被带上来，判不了有没有占位符");
    std::string lower = base::ToLower(in.TestReport);
    for (const char* m : kMarkers) {
      if (lower.find(base::ToLower(m)) != std::string::npos) {
        return R(kFail, std::string("产物里还留着占位符「") + m + "」—— 那不是交付，是半成品");
      }
    }
    return R(kPass, "没有发现占位符");
  }
};

}  // namespace

std::unique_ptr<Validator> CommandSucceeded(std::string id) { return std::make_unique<CommandSucceededV>(std::move(id)); }
std::unique_ptr<Validator> FilesActuallyChanged(std::string id) { return std::make_unique<FilesChangedV>(std::move(id)); }
std::unique_ptr<Validator> ArtifactExists(std::string id, std::string want) {
  return std::make_unique<ArtifactExistsV>(std::move(id), std::move(want));
}
std::unique_ptr<Validator> ContentPresent(std::string id, int min_runes) {
  return std::make_unique<ContentPresentV>(std::move(id), min_runes);
}
std::unique_ptr<Validator> NoPlaceholder(std::string id) { return std::make_unique<NoPlaceholderV>(std::move(id)); }

// `v` must not be null, as its id is read at once. On a duplicate id the earlier validator stays
// and the new one is destroyed with the argument.
base::Error ValidatorRegistry::Register(std::unique_ptr<Validator> v) {
  std::string id = v->ID();
  if (by_id_.count(id) != 0) return KindError(kErrValidatorRegistered, "zovadu1: 这个 validator id 已经注册过了", id);
  by_id_.emplace(std::move(id), std::move(v));
  return {};
}

std::map<std::string, bool> ValidatorRegistry::Available() const {
  std::map<std::string, bool> out;
  for (const auto& [id, v] : by_id_) out[id] = true;
  return out;
}

// Gives one result per entry of `ids`, repeated ids included. An empty list yields no results and
// `true`, so the flag alone does not show that anything was checked.
std::pair<std::vector<ValidationResult>, bool> ValidatorRegistry::Run(const std::vector<std::string>& ids,
                                                                      const ValidationInput& in) const {
  std::vector<ValidationResult> out;
  bool all = true;
  for (const auto& id : ids) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) {
      out.push_back({id, kUnverified, "这个 validator 没有实现 —— 判不了，不许当成过"});
    } else {
      out.push_back(it->second->Validate(in));
    }
    if (out.back().Status != kPass) all = false;
  }
  // Sorted after the loop, because the loop reads the newest result through back(). Being stable,
  // the sort keeps repeated ids in the order asked.
  std::stable_sort(out.begin(), out.end(),
                   [](const ValidationResult& a, const ValidationResult& b) { return a.Validator < b.Validator; });
  return {std::move(out), all};
}

// The id does not tell which fact is judged: "build_check" looks at the task's final status and
// "test_check" at the directory fingerprint; neither runs anything.
ValidatorRegistry DefaultValidatorRegistry() {
  ValidatorRegistry r;
  // The ids are distinct: none of these can fail.
  (void)r.Register(CommandSucceeded("build_check"));
  (void)r.Register(FilesActuallyChanged("test_check"));
  (void)r.Register(ArtifactExists("diff_exists", "diff"));
  (void)r.Register(ArtifactExists("report_exists", "report"));
  (void)r.Register(ContentPresent("content_present", 200));
  (void)r.Register(NoPlaceholder("no_placeholder"));
  return r;
}

// The order of the rules is the contract. Plan and upstream come first, as results mean little
// without them; then lack of evidence, failures, unverified items, approval and capability
// evidence. Moving a rule changes the state reported when several apply.
DeliveryVerdict Deliverable(const DeliveryInput& in) {
  const auto& status = in.Plan.ResolutionStatus;
  if (ResolutionBlocked(status)) {
    DeliveryVerdict v{kDeliveryBlocked, {}, "技能解析就没通过（" + status + "），谈不上交付"};
    for (const auto& r : in.Plan.BlockingRequirements) v.Missing.push_back(r.Kind + ":" + r.What);
    return v;
  }
  if (!in.DependenciesDone) return {kDeliveryWaitingDependency, {}, "上游还没完成 —— 这一条不该先跑出结论"};
  const ValidationInput& val = in.Validation;
  if (val.CommandStatus.empty()) return {kDeliveryValidating, {}, "还没有候选结果（已有 Task 还没到终态）"};
  const auto& required = in.Contract.RequiredArtifacts;
  // Applies when both lists are absent. A list that is present but empty goes on to the comparison
  // below and ends as REVISING, since it does say that nothing was delivered.
  if (!val.Artifacts && !val.ArtifactKinds && !required.empty()) {
    return {kDeliveryValidating, required,
            "这一趟没有产物清单（设备侧没提供），判不了产物在不在 —— 判不了就不许交付"};
  }

  std::vector<std::string> supplied;
  // Both lists are pooled and lowercased, so a required "Diff" is met by "diff" in either one.
  for (const auto* list : {&val.ArtifactKinds, &val.Artifacts}) {
    if (*list) {
      for (const auto& a : **list) supplied.push_back(base::ToLower(a));
    }
  }
  std::vector<std::string> missing, unverified;
  for (const auto& kind : required) {
    if (std::find(supplied.begin(), supplied.end(), base::ToLower(kind)) == supplied.end()) {
      missing.push_back("artifact:" + kind);
    }
  }
  // Every result counts here, also one whose validator the contract does not require.
  for (const auto& r : in.Results) {
    if (r.Status == kFail) missing.push_back("validator:" + r.Validator);
    if (r.Status == kUnverified) unverified.push_back("validator:" + r.Validator);
  }
  // A required validator without a result is unverified, so forgetting to run it cannot lead to
  // DELIVERED.
  for (const auto& id : in.Contract.RequiredValidators) {
    bool ran = std::any_of(in.Results.begin(), in.Results.end(),
                           [&](const ValidationResult& r) { return r.Validator == id; });
    if (!ran) unverified.push_back("validator:" + id + "(没跑)");
  }
  // Known failures go before unverified items: a run with one of each has to be revised whatever
  // the open check would say.
  if (!missing.empty()) {
    return {kDeliveryRevising, missing, "说好要交的东西没交齐，或者校验判红了 —— 它得回去改，不是重跑一遍"};
  }
  if (!unverified.empty()) {
    // The list was filled in two passes, by results and by validators not run; sorting makes its
    // order independent of that.
    std::sort(unverified.begin(), unverified.end());
    return {kDeliveryValidating, unverified, "有校验判不了 —— 判不了就是判不了，不许当成过"};
  }
  if (in.Contract.HumanReview && !in.Approved) {
    return {kDeliveryWaitingApproval, {}, "这个技能的交付必须有人过目，而还没有人点头"};
  }
  const auto& min = in.Contract.MinEvidenceLevel;
  // An empty minimum means "yes". Any other value skips this rule altogether instead of comparing
  // against a lower level. The first item below "yes" ends the check and is the one reported.
  if (min.empty() || min == kEvidenceYes) {
    for (const auto& e : in.Plan.Evidence) {
      if (e.EvidenceLevel != kEvidenceYes) {
        return {kDeliveryBlocked,
                {"evidence:" + e.Capability + "=" + e.EvidenceLevel},
                "交付要求能力证据到 yes，而 " + e.Capability + " 只有 " + e.EvidenceLevel};
      }
    }
  }
  return {kDelivered, {}, "候选已出 · 产物齐 · 校验全过 · 证据达标 · 该点的头都点了"};
}

// Plan, upstream and approval are preset to their passing values, so the verdict rests on the
// command status, the artifacts and the results added here.
DeliveryInput RunDeliveryInput(const RunDeliveryFacts& f) {
  DeliveryInput in;
  in.Plan.ResolutionStatus = kReady;
  in.DependenciesDone = true;
  in.Approved = true;
  in.Validation.CommandStatus = f.CommandStatus;
  in.Validation.FilesTouched = f.FilesTouched;
  in.Validation.Summary = f.Summary;
  // Without a list the optionals stay empty, which Deliverable reads as "cannot tell" rather than
  // "nothing delivered".
  if (f.HasArtifactList) {
    in.Validation.Artifacts = f.Artifacts;
    in.Validation.ArtifactKinds = f.ArtifactKinds;
  }
  if (f.FileDeliveryIntent && !f.DeliveredEarlier) in.Contract.RequiredArtifacts = {"diff"};

  // One passed verification is enough: 3 finished with 1 passed gives PASS. With 2 finished and
  // none passed the result is FAIL if the task asked to run something, otherwise UNVERIFIED. With
  // no verification at all, a result is added only if running was asked for and had not succeeded
  // earlier.
  if (f.VerifyFinished >= 1 && f.VerifyPassed == 0) {
    std::string why = "这一趟的构建 / 测试收场了 " + std::to_string(f.VerifyFinished) + " 次，一次都没通过";
    if (!f.VerifyFailure.empty()) why += "：" + f.VerifyFailure;
    in.Results.push_back({"build_test", f.ExecIntent ? kFail : kUnverified, why});
  } else if (f.VerifyPassed > 0) {
    in.Results.push_back({"build_test", kPass, "这一趟有 " + std::to_string(f.VerifyPassed) + " 次核验通过"});
  } else if (f.ExecIntent && !f.ExecVerifiedEarlier) {
    in.Results.push_back({"build_test", kUnverified, "任务点名要跑构建 / 测试，而这一趟一次核验收场都没观测到"});
  }
  // Missing evidence is never FAIL here, because the run may have happened without being
  // observable.
  if (f.ExecIntent) {
    if (f.ExecObserved) {
      in.Results.push_back({"exec_evidence", kPass, "这一趟有可观测的执行证据"});
    } else if (f.ExecVerifiedEarlier) {
      in.Results.push_back({"exec_evidence", kPass,
                            "这一趟没有再跑，而原话要跑的东西更早一轮已经跑通（之后没再动过文件、没再红过）"});
    } else {
      in.Results.push_back({"exec_evidence", kUnverified,
                            "任务点名要跑东西，而这一趟没有任何可观测的执行证据（这一家 Runtime 的流可能读不懂）"});
    }
  }
  // Mirrors the results into the contract, so each required validator has its result and the "not
  // run" entry does not arise on this path.
  for (const auto& r : in.Results) in.Contract.RequiredValidators.push_back(r.Validator);
  return in;
}

}  // namespace workforce
