// The workforce library's part of the program: the executor reads the
// employee templates, frames the workspace memory into prompts and writes
// records and checkpoints through the workforce's memory files; finished
// runs are judged by the skill delivery contract.
#include "services.h"

#include "base/build_info.h"

#include "workforce/delivery.h"
#include "workforce/exec_context.h"
#include "workforce/memory_files.h"
#include "workforce/skill_needs.h"
#include "workforce/templates.h"

namespace {

std::optional<turn::EmployeeTemplate> TemplateFor(std::string_view id) {
  std::optional<workforce::EmployeeTemplate> t = workforce::TemplateByID(id);
  if (!t) return std::nullopt;
  turn::EmployeeTemplate out;
  out.id = t->ID;
  out.title_en = t->Name;
  out.description = t->Description;
  for (const auto& s : t->Skills) out.skills.push_back({s.ID, s.Label});
  return out;
}

base::Result<executor::MemorySections> MemoryContext(const std::string& root) {
  workforce::FileRepository repo(root);
  workforce::MemoryLoad load = repo.Load();
  if (load.error) return load.error;
  workforce::ExecutionContextInput in;
  in.Memory = &load.store;
  in.MaxVerifiedFacts = 12;
  in.MaxDecisions = 8;
  in.MaxFailedAttempts = 10;
  in.MaxArtifacts = 20;
  workforce::ExecutionContext ctx = workforce::BuildExecutionContext(in);
  executor::MemorySections out;
  out.verified = std::move(ctx.VerifiedFacts);
  out.decisions = std::move(ctx.Decisions);
  out.failed = std::move(ctx.FailedAttempts);
  return out;
}

// The program's version and commit joined by "/": the binary that wrote a
// memory record.
std::string BuildIdentity() {
  const base::BuildStamps& st = base::Stamps();
  return st.version + "/" + st.commit;
}

// The executor holds the folder's lock (mutex and flock on .memory.lock)
// around this call, so it loads and saves directly rather than through
// FileRepository::Update, whose own flock would wait on the executor's.
executor::MemoryPutResult MemoryPut(const std::string& root, const std::vector<executor::MemoryRecord>& records) {
  executor::MemoryPutResult r;
  workforce::FileRepository repo(root);
  workforce::MemoryLoad load = repo.Load();
  if (load.error) {
    r.load_error = load.error;
    return r;
  }
  for (executor::MemoryRecord rec : records) {
    rec.BuildIdentity = BuildIdentity();
    base::Error err = load.store.Put(rec);
    if (err) r.put_errors.push_back(err);
    if (!err || err.Is(workforce::kErrConflictsWithVerifiedFact)) r.changed = true;
  }
  if (r.changed) r.save_error = repo.Save(load.store, &load.notes);
  return r;
}

// A finished run judged against the delivery contract: a file the task
// named must show in the change set, a build or test it asked for must
// have passed.
turn::DeliveryAnswer JudgeDelivery(const turn::DeliveryFacts& f) {
  workforce::RunDeliveryFacts r;
  r.CommandStatus = f.status;
  if (f.delivered == "yes") r.FilesTouched = true;
  if (f.delivered == "no") r.FilesTouched = false;
  r.Summary = f.answer;
  r.HasArtifactList = f.observed;
  r.Artifacts = f.deliverables;
  r.ArtifactKinds = f.artifact_kinds;
  r.VerifyFinished = f.verify_failed + f.verify_ok;
  r.VerifyPassed = f.verify_ok;
  r.VerifyFailure = f.verify_failed_why;
  r.FileDeliveryIntent = f.delivery_intent;
  r.DeliveredEarlier = f.delivered_earlier;
  r.ExecIntent = f.exec_intent;
  r.ExecVerifiedEarlier = f.exec_verified_earlier;
  r.ExecObserved = f.executed;
  workforce::DeliveryVerdict v = workforce::Deliverable(workforce::RunDeliveryInput(r));
  return {v.State, v.Missing, v.Reason};
}

// The workspace memory store in the project's memory folder.
class MemoryFiles : public executor::WorkspaceMemory {
 public:
  base::Result<executor::MemorySections> Context(const std::string& root) override { return MemoryContext(root); }
  executor::MemoryPutResult Put(const std::string& root, const std::vector<executor::MemoryRecord>& records) override {
    return MemoryPut(root, records);
  }
  base::Error SaveCheckpoint(const std::string& root, const executor::MemoryCheckpoint& cp) override {
    return workforce::FileRepository(root).SaveCheckpoint(cp);
  }
};

// The workforce's templates, skills and delivery contract, for the turn.
class Workforce : public turn::TurnWorkforce {
 public:
  std::optional<turn::EmployeeTemplate> TemplateById(std::string_view id) override { return TemplateFor(id); }
  std::optional<vocab::SkillRequirement> SkillRequirement(std::string_view id) override {
    std::optional<workforce::SkillRequirement> r = workforce::RequirementFor(id);
    if (!r) return std::nullopt;
    return vocab::SkillRequirement{r->Perms, r->Why, r->WebOptional};
  }
  turn::DeliveryAnswer DeliveryContract(const turn::DeliveryFacts& facts) override { return JudgeDelivery(facts); }
};

}  // namespace

std::unique_ptr<executor::WorkspaceMemory> NewWorkspaceMemory() { return std::make_unique<MemoryFiles>(); }

std::unique_ptr<turn::TurnWorkforce> NewTurnWorkforce() { return std::make_unique<Workforce>(); }
