/*
 * Answers the executor's scheduling questions from one configured Runtime. The start-up choice,
 * the verdict on a task and the plan for its run all come from the same private lookup, so they
 * agree as long as the remembered detection stands; the task itself is not looked at. Detection
 * runs when first needed and its answer is reused until ForgetAvailability drops it. Employees and
 * automatic installation get empty answers.
 */
#include "executor/scheduler.h"

#include "runtimes/lookup.h"
#include "runtimes/registry.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

class ConfiguredOnly : public Scheduler {
 public:
  ConfiguredOnly(const front::Config& cfg, std::shared_ptr<runtimes::RuntimeAdapter> adapter, std::string program)
      : adapter_(std::move(adapter)), program_(std::move(program)) {
    // Reads the members, since the adapter and program parameters have already been moved from.
    kind_ = CanonicalKindOf(cfg.runtime_kind, program_, adapter_.get());
  }

  RuntimeChoice InitialChoice(const platform::CancelToken&) override { return Choice(); }

  LocalVerdict Verdict(const platform::CancelToken&, gateway::Client&, const vocab::CommandPayload&) override {
    LocalVerdict v;
    RuntimeChoice c = Choice();
    if (!c.unavailable) {
      v.now_kind = c.kind;
    } else {
      v.blocked_detail = c.detail;
      v.skipped.push_back(SkipReason{kind_, "detect", "runtime_missing", c.detail, std::nullopt, ""});
    }
    // Listed even when the Runtime is missing, so a blocked verdict still names its candidate.
    if (!kind_.empty()) v.candidate_kinds.push_back(kind_);
    return v;
  }

  std::string DescribeVerdict(const std::string&, const LocalVerdict&) override { return {}; }

  RuntimeChoice Plan(const platform::CancelToken&, gateway::Client&, const vocab::CommandPayload&) override {
    return Choice();
  }

  // Drops the answer whatever kind is named, as there is only one; the next question detects
  // again.
  void ForgetAvailability(const std::string&) override { found_.reset(); }

  std::optional<Employee> FindEmployee(const platform::CancelToken&, gateway::Client&, const std::string&) override {
    return std::nullopt;
  }
  int HiredCount(const platform::CancelToken&, gateway::Client&) override { return 0; }
  AutoInstallOutcome AutoInstallRuntime(const platform::CancelToken&, gateway::Client&, const std::string&,
                                        const std::vector<std::string>&) override {
    return {};
  }

 private:
  // When the Runtime is unavailable, the choice carries the kind and a reason, while adapter and
  // program are left unset.
  RuntimeChoice Choice() {
    RuntimeChoice c;
    c.kind = kind_;
    if (program_.empty()) {
      c.unavailable = true;
      c.detail = "这个执行体没有配置 Runtime（--runtime / MARROWBAY_RUNTIME），而按任务挑 Runtime 的调度模块在本构建里还没接上";
      return c;
    }
    // A failed detection is kept as well, so a Runtime installed later goes unnoticed until
    // ForgetAvailability.
    if (!found_) found_ = runtimes::DetectRuntime(program_);
    if (!found_->ok()) {
      c.unavailable = true;
      c.detail = "配置的 Runtime " + program_ + " 用不了：" + found_->error().message();
      return c;
    }
    c.adapter = adapter_;
    c.program = found_->value();
    c.why = "配置里指定的那一家（调度模块未接上：只用它，不挑别家）";
    return c;
  }

  std::shared_ptr<runtimes::RuntimeAdapter> adapter_;
  std::string program_;
  std::string kind_;
  std::optional<base::Result<std::string>> found_;
};

}  // namespace

std::string CanonicalKindOf(const std::string& configured_kind, const std::string& program,
                            const runtimes::RuntimeAdapter* adapter) {
  std::string k = vocab::text::AsciiLower(vocab::text::TrimSpace(configured_kind));
  // A non-blank configured kind settles it, even one the registry does not know: " FOO " then
  // gives "foo", and the program is not consulted.
  if (!k.empty()) {
    if (auto d = runtimes::LookupDescriptorByKind(k)) return d->Kind;
    return k;
  }
  if (!program.empty()) {
    if (auto d = runtimes::LookupDescriptorByBin(program)) return d->Kind;
  }
  return adapter ? adapter->Name() : std::string();
}

std::unique_ptr<Scheduler> NewConfiguredOnlyScheduler(const front::Config& cfg,
                                                      std::shared_ptr<runtimes::RuntimeAdapter> configured,
                                                      const std::string& program) {
  return std::make_unique<ConfiguredOnly>(cfg, std::move(configured), program);
}

}  // namespace executor
