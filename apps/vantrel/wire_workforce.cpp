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

std::optional<executor::EmployeeTemplate> TemplateFor(std::string_view id) {
  std::optional<workforce::EmployeeTemplate> t = workforce::TemplateByID(id);
  if (!t) return std::nullopt;
  executor::EmployeeTemplate out;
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

workforce::MemoryRecord ToWorkforce(const executor::MemoryRecord& r) {
  workforce::MemoryRecord out;
  out.ID = r.id;
  out.Type = r.type;
  out.Subject = r.subject;
  out.Statement = r.statement;
  out.Authority = r.authority;
  out.SourceID = r.source_id;
  out.EvidenceRef = r.evidence_ref;
  out.BuildIdentity = BuildIdentity();
  out.CreatedAt = r.created_at;
  out.VerifiedAt = r.verified_at;
  out.Status = r.status;
  return out;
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
  for (const auto& rec : records) {
    base::Error err = load.store.Put(ToWorkforce(rec));
    if (err) r.put_errors.push_back(err);
    if (!err || err.Is(workforce::kErrConflictsWithVerifiedFact)) r.changed = true;
  }
  if (r.changed) r.save_error = repo.Save(load.store, &load.notes);
  return r;
}

base::Error SaveCheckpoint(const std::string& root, const executor::MemoryCheckpoint& c) {
  workforce::Checkpoint cp;
  cp.TaskID = c.task_id;
  cp.Phase = c.phase;
  cp.SourceRevision = c.source_revision;
  cp.BuildIdentity = c.build_identity;
  cp.Completed = c.completed;
  cp.Remaining = c.remaining;
  cp.Blockers = c.blockers;
  cp.Artifacts = c.artifacts;
  cp.NextAction = c.next_action;
  cp.CreatedAt = c.created_at;
  return workforce::FileRepository(root).SaveCheckpoint(std::move(cp));
}

// A finished run judged against the delivery contract: a file the task
// named must show in the change set, a build or test it asked for must
// have passed.
executor::DeliveryAnswer DeliveryContract(const executor::DeliveryFacts& f) {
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

}  // namespace

void WireWorkforceServices(executor::Hooks& h) {
  h.template_by_id = TemplateFor;
  h.skill_requirement = [](std::string_view id) -> std::optional<vocab::SkillRequirement> {
    std::optional<workforce::SkillRequirement> r = workforce::RequirementFor(id);
    if (!r) return std::nullopt;
    return vocab::SkillRequirement{r->Perms, r->Why, r->WebOptional};
  };
  h.memory_context = MemoryContext;
  h.memory_put = MemoryPut;
  h.save_checkpoint = SaveCheckpoint;
  h.delivery_contract = DeliveryContract;
}
