// The settle phase of a turn against the in-process fake gateway, with
// stand-ins of the turn's services: a final change set that leaves out a
// file the walks around the run saw written is told on the terminal and to
// the phone, and the set carries the note.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "changes/reconcile.h"
#include "base/json.h"
#include "changes/scan.h"
#include "executor/test_util.h"
#include "tests/fakes/services/loop_services.h"
#include "turn/turn_state.h"

namespace turn {
namespace {

// The stream is a temporary, so the file is flushed and closed before the call returns and a walk
// right after it sees the whole text. An existing file is truncated, not appended to.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The changes service of the round: its final set lists only `listed`.
class ListedChanges : public executor::TurnChanges {
 public:
  explicit ListedChanges(std::vector<std::string> listed) : listed_(std::move(listed)) {}
  vocab::ChangeSet Changes(const platform::CancelToken&) override {
    vocab::ChangeSet cs;
    // Engages the optional list even when nothing is listed, so an empty set reads as "no files
    // changed" and not as "no list at all"; ObservedChange tells the two apart.
    cs.files.emplace();
    for (const auto& p : listed_) {
      vocab::FileChange f;
      f.path = p;
      f.added = 1;
      cs.files->push_back(std::move(f));
    }
    // Matches the one added line given to each file above, so two listed files sum up as +2 −0.
    cs.added = static_cast<int>(listed_.size());
    return cs;
  }
  void Close() override {}

 private:
  std::vector<std::string> listed_;
};

// The run's activity as far as the final check goes: the workspace walked
// when it is made and again at Finish; a file that moved between the walks
// and that the set does not list is what the check reports.
class WalkingActivity : public TurnActivity {
 public:
  // The first walk happens in the constructor, so the object has to be made after the files that
  // stood in the workspace beforehand and before those the run writes.
  explicit WalkingActivity(std::string dir) : dir_(std::move(dir)), before_(Walk()) {}
  void ObserveLine(std::string_view) override {}
  void Tick() override {}
  void NoteWrites() override {}
  void LookAtFiles() override {}
  void NoteDiff(const vocab::ChangeSet&) override {}
  // The stamps handed over are ignored, because Finish takes its own second walk and compares that
  // with the first.
  void NoteArtifactsAfter(std::shared_ptr<const executor::Scan>,
                          std::shared_ptr<const vocab::StampComparison>) override {}
  // Collects the paths that moved between the two walks and subtracts those the set lists. With
  // listed.txt and unlisted.txt both moved and only listed.txt in the set, the note is made for
  // unlisted.txt alone. Without a set there is nothing to compare against, and the check comes
  // back empty.
  FinalCheck Finish(vocab::ChangeSet* cs) override {
    FinalCheck check;
    if (!cs) return check;
    std::set<std::string> listed;
    // A set without a file list counts as one listing nothing, so every moved path would end up as
    // missing.
    for (const auto& f : cs->files.value_or(std::vector<vocab::FileChange>{})) listed.insert(f.path);
    std::vector<std::string> missing;
    for (const auto& p : changes::MovedPaths(before_, Walk())) {
      if (!listed.count(p)) missing.push_back(p);
    }
    // With nothing missing the note has to be empty, since KeepFinalCheck and ShowFinalChanges
    // take any non-empty reconciliation as a failed check.
    check.reconciliation = changes::ReconciliationNote(std::move(missing));
    return check;
  }
  int64_t Actions() const override { return 0; }
  ActivityEvidence Evidence(std::string_view) override { return {}; }
  void Close() override {}

 private:
  // A failed scan marks the test as failed but still yields an empty table, so the caller can go
  // on. ASSERT_TRUE would not compile here, as it needs a function returning void.
  changes::StampTable Walk() const {
    auto scan = changes::ArtifactScanDir(dir_);
    EXPECT_TRUE(scan.ok());
    return scan.ok() ? std::move(*scan) : changes::StampTable{};
  }
  // Has to stay declared above before_: members are initialised in declaration order, and the walk
  // that fills before_ reads this path.
  std::string dir_;
  changes::StampTable before_;
};

// The turn's services the settle phase does not reach: a call fails the
// test. Only the Runtime's login paths are read (none here).
class OnlyLoginPaths : public RuntimeVerdicts,
                       public RunEnforcement,
                       public RunChangeTracking,
                       public RunToolChannel,
                       public TurnWorkforce {
 public:
  bool HomePerTask(std::string_view) override { return Unexpected(false); }
  std::string RunEvidence(std::string_view, std::string_view, std::string_view, bool) override {
    return Unexpected(std::string());
  }
  std::string NoteRunLimit(const std::string&, const std::string&) override { return Unexpected(std::string()); }
  void ClearCooldown(const std::string&) override { Unexpected(0); }
  std::string SwitchClass(std::string_view) override { return Unexpected(std::string()); }
  SwitchChoice DecideSwitch(const std::string&, int, bool, const executor::LoopContext&) override {
    return Unexpected(SwitchChoice{});
  }

  // The failure is recorded by the call with a dummy value; the error is returned separately
  // because the result type needs one or a real value.
  base::Result<vocab::PermArgs> PermArgs(const runtimes::RuntimeAdapter&, const vocab::ScopedPerms&) override {
    Unexpected(0);
    return base::Error::New("not reached by the settle phase");
  }
  std::vector<executor::RuntimeDenial> DetectDenials(std::string_view, std::string_view, std::string_view) override {
    return Unexpected(std::vector<executor::RuntimeDenial>{});
  }
  // The one service that answers without failing the test: ShowFinalChanges gets here through
  // LoginPathsOf when it sorts out scaffold files and uploads artifacts.
  std::vector<LoginPath> LoginPaths(std::string_view, std::string_view) override { return {}; }
  std::shared_ptr<enforce::ExecGateFolder> ExecGateAhead(const std::string&) override { return Unexpected(nullptr); }
  std::unique_ptr<TurnGate> ExecGate(const platform::CancelToken&, gateway::Client&, executor::Printer&,
                                     const vocab::ScopedPerms&, const std::string&, std::chrono::nanoseconds,
                                     std::shared_ptr<enforce::ExecGateFolder>) override {
    return Unexpected(nullptr);
  }
  std::pair<executor::BoundaryPlan, std::string> BoundaryPlanFor(const vocab::ScopedPerms&, const std::string&,
                                                                 const RunFiles&) override {
    return Unexpected(std::pair<executor::BoundaryPlan, std::string>{});
  }
  executor::BoundaryPlan BoundaryPlanWithFiles(const executor::BoundaryPlan&, const std::string&,
                                               const RunFiles&) override {
    return Unexpected(nullptr);
  }
  enforce::DeletionCoverage DeletionBoundary(const executor::BoundaryPlan&, bool,
                                             const std::vector<vocab::CapabilityNeed>&) override {
    return Unexpected(enforce::DeletionCoverage{});
  }
  executor::DenialOutcome HandleDenials(const platform::CancelToken&, gateway::Client&, executor::Scheduler*,
                                        const front::Config&, executor::Printer&, const executor::DenialRun&) override {
    return Unexpected(executor::DenialOutcome::kAccepted);
  }

  std::unique_ptr<KeptRepoConfig> KeepRepoConfig(const std::string&) override { return Unexpected(nullptr); }
  std::unique_ptr<TurnActivity> Activity(const platform::CancelToken&, gateway::Client&,
                                         const TurnActivityInput&) override {
    return Unexpected(nullptr);
  }

  std::unique_ptr<TurnToolChannel> Open(const platform::CancelToken&, executor::Printer&,
                                        const TurnChannelInput&) override {
    return Unexpected(nullptr);
  }
  bool TaskNeedsIt(const vocab::GrantedTiers&) override { return Unexpected(false); }
  void NoteUsed(const std::string&, const std::string&, const std::vector<std::string>&,
                const std::string&) override {
    Unexpected(0);
  }
  void NoteDropped(const std::string&, const std::string&, const vocab::GrantedTiers&, const std::string&) override {
    Unexpected(0);
  }

  std::optional<EmployeeTemplate> TemplateById(std::string_view) override { return Unexpected(std::nullopt); }
  std::optional<vocab::SkillRequirement> SkillRequirement(std::string_view) override {
    return Unexpected(std::nullopt);
  }
  DeliveryAnswer DeliveryContract(const DeliveryFacts&) override { return Unexpected(DeliveryAnswer{}); }

 private:
  // Records a failure without stopping the test, then hands the value back so the calling override
  // can return something. The value is taken and returned by value, and a nullptr argument
  // converts to the caller's pointer type on return. The failure is reported at this place
  // whichever override was called.
  template <class T>
  static T Unexpected(T value) {
    ADD_FAILURE() << "the settle phase called a service it does not use";
    return value;
  }
};

class TurnSettleTest : public executor::testing::ExecutorTest {
 protected:
  // What the settle phase told of one run that wrote `written` (after
  // `before` stood in the workspace) while the final set lists `listed`.
  struct Told {
    // Empty when the set lists everything that moved.
    std::string reconciliation;               // kept in the change set
    std::vector<base::Json> items;            // progress items posted for it
  };
  // Plays one run in the order the settle phase relies on: earlier files, then the activity with
  // its first walk, then the run's writes, then the two settle calls, and last the reading of what
  // was kept and posted.
  Told Settle(const std::vector<std::string>& before, const std::vector<std::string>& written,
              const std::vector<std::string>& listed) {
    for (const auto& p : before) Write(project + "/" + p, "before\n");
    const std::string id = ClaimedTask("改文件");
    vocab::CommandPayload task;
    task.id = id;
    task.text = "改文件";
    executor::TurnEnv env{ctx, *client, cfg, nullptr, loop_ctx, choice, task, printer, loop};
    TurnState t(env, services);
    t.kind = t.name = "claude";
    // Keeps the read-only check out of the way; without the grant an observed change would be
    // reported as a failed task and SettleFinalChanges would return false.
    t.write_granted = true;
    t.sink.emplace(ctx, *client, printer, id, std::chrono::milliseconds(0));
    // Where the walks cannot tell, ObservedChange goes by whether this set has files, and the note
    // is shown only for an observed change, so a test that expects the note should list at least
    // one file.
    t.changes = std::make_unique<ListedChanges>(listed);
    t.activity = std::make_unique<WalkingActivity>(project);
    // The new text is one byte shorter than the earlier one, so a rewritten file differs in size
    // as well as in content.
    for (const auto& p : written) Write(project + "/" + p, "after\n");

    // Must come first: it fills the change set, the final check and the observed change that
    // SettleFinalChanges reads.
    MakeFinalChanges(t);
    EXPECT_TRUE(SettleFinalChanges(t));
    // Items still waiting in the sink have to be sent before the recorded requests are read below.
    t.sink->Flush();

    Told told;
    EXPECT_TRUE(t.change_set.has_value());
    if (t.change_set) told.reconciliation = t.change_set->reconciliation;
    for (const auto& r : RequestsTo("POST", "/progress")) {
      const base::Json post = *base::ParseJson(r.body);
      for (const auto& l : post["lines"]) {
        // Has to match the headline ShowFinalChanges pushes, word for word. If the two drift apart
        // no item is collected, and a test that expects none can no longer notice one.
        if (l.value("action", "") == "改动清单对账没通过") told.items.push_back(l);
      }
    }
    return told;
  }

  OnlyLoginPaths unused;
  runtimes::LaunchServices launch;
  // One object stands in for all five services, as it implements each interface. It and the launch
  // services are declared above because this initialiser uses them.
  TurnServices services{unused, unused, unused, unused, unused, launch};
  fakes::FakeServices loop_services;
  executor::LoopServices loop = loop_services.Services();
  executor::LoopContext loop_ctx;
  executor::RuntimeChoice choice;
};

// One file is rewritten and listed, another is created and left out of the set; only the second
// may be named, in the set, on the terminal and in the posted item.
TEST_F(TurnSettleTest, AChangeSetThatMissesAWrittenFileIsToldAndPosted) {
  const Told told = Settle({"listed.txt"}, {"listed.txt", "unlisted.txt"}, {"listed.txt"});
  const std::string note = changes::ReconciliationNote({"unlisted.txt"});
  // Guards the comparisons that follow: an empty note would equal an empty reconciliation and
  // prove nothing.
  ASSERT_NE(note.find("unlisted.txt"), std::string::npos) << note;
  EXPECT_EQ(told.reconciliation, note);
  EXPECT_NE(Output().find("  ⚠️ " + note + "\n"), std::string::npos) << Output();
  // Stops the test here if the count is off, since the next lines index the first item.
  ASSERT_EQ(told.items.size(), 1u);
  EXPECT_EQ(told.items[0].value("kind", ""), "diff");
  EXPECT_EQ(told.items[0].value("detail", ""), note + "。屏幕上以最终这份为准。");
}

// The workspace starts empty, so this also covers a file that the run creates and the set does
// list.
TEST_F(TurnSettleTest, ASetThatListsEveryWrittenFileSaysNothing) {
  const Told told = Settle({}, {"listed.txt"}, {"listed.txt"});
  EXPECT_EQ(told.reconciliation, "");
  EXPECT_EQ(Output().find("DIFF_RECONCILIATION_FAILED"), std::string::npos) << Output();
  EXPECT_TRUE(told.items.empty());
}

}  // namespace
}  // namespace turn
