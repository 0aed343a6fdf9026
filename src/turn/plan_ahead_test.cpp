#include "turn/plan_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "enforce/sandbox_plan.h"

namespace turn {
namespace {

using Plan = BoundaryPlanAhead::Plan;

// A plan maker that records, in order, the grants each plan was started
// and finished for; each plan names the grants it was made for.
class Planner {
 public:
  BoundaryPlanAhead::PlanFn Fn(std::chrono::milliseconds takes = std::chrono::milliseconds(0)) {
    return [this, takes](const vocab::ScopedPerms& scope) {
      const std::string grants = Grants(scope);
      Note("start " + grants);
      std::this_thread::sleep_for(takes);
      Note("end " + grants);
      auto plan = std::make_shared<enforce::SandboxPlan>();
      plan->RuntimeKind = grants;
      return Plan{std::move(plan), ""};
    };
  }
  static std::string Grants(const vocab::ScopedPerms& s) {
    std::string out = s.TaskID + ":" + s.Workspace + ":";
    for (const auto& [t, on] : s.Device) out += t + (on ? "+" : "-") + " ";
    out += "/";
    for (const auto& [t, on] : s.Task) out += " " + t + (on ? "+" : "-");
    return out;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  void Note(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

vocab::ScopedPerms Scope(const std::string& task, const std::string& ws, vocab::GrantedTiers device,
                         vocab::GrantedTiers task_only = {}) {
  vocab::ScopedPerms s;
  s.TaskID = task;
  s.Workspace = ws;
  s.Device = std::move(device);
  s.Task = std::move(task_only);
  return s;
}

std::optional<vocab::ScopedPerms> Guess(const std::string& task, const std::string& ws) {
  return Scope(task, ws, {});
}

std::string PlanText(std::future<Plan> f) {
  Plan p = f.get();
  return p.first ? p.first->RuntimeKind : std::string("(none)");
}

class BoundaryPlanAheadTest : public ::testing::Test {
 protected:
  void SetUp() override { BoundaryPlanAhead::ForgetAll(); }
  void TearDown() override { BoundaryPlanAhead::ForgetAll(); }
};

// The first turn in a workspace has nothing to go by; the next turn with the
// same grants takes the plan made ahead (made once, for its own task id).
TEST_F(BoundaryPlanAheadTest, TheSameGrantsAsTheLastTurnTakeThePlanMadeAhead) {
  Planner p;
  const vocab::GrantedTiers granted{{"read", true}, {"write", true}};
  {
    BoundaryPlanAhead first(p.Fn(), Guess("t1", "/ws"));
    EXPECT_FALSE(first.StartedAhead());
    EXPECT_EQ(PlanText(first.For(Scope("t1", "/ws", granted))), "t1:/ws:read+ write+ /");
  }
  BoundaryPlanAhead second(p.Fn(), Guess("t2", "/ws"));
  EXPECT_TRUE(second.StartedAhead());
  EXPECT_EQ(PlanText(second.For(Scope("t2", "/ws", granted))), "t2:/ws:read+ write+ /");
  EXPECT_EQ(p.Events(), (std::vector<std::string>{"start t1:/ws:read+ write+ /", "end t1:/ws:read+ write+ /",
                                                  "start t2:/ws:read+ write+ /", "end t2:/ws:read+ write+ /"}));
}

// Grants that differ from the guess in any way get a plan of their own, made
// only after the one ahead is over (no plan for other grants is handed on
// after it); another workspace, or a turn whose role is not known yet, is
// not guessed at.
TEST_F(BoundaryPlanAheadTest, OtherGrantsGetAPlanOfTheirOwnAfterTheOneAhead) {
  const vocab::GrantedTiers granted{{"read", true}};
  struct Case {
    const char* what;
    vocab::ScopedPerms now;
  };
  const std::vector<Case> cases = {
      {"a tier more", Scope("t2", "/ws", {{"read", true}, {"exec", true}})},
      {"a tier refused now", Scope("t2", "/ws", {{"read", false}})},
      {"a tier for this task only", Scope("t2", "/ws", granted, {{"write", true}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundaryPlanAhead::ForgetAll();
    Planner p;
    {
      BoundaryPlanAhead first(p.Fn(), Guess("t1", "/ws"));
      (void)PlanText(first.For(Scope("t1", "/ws", granted)));
    }
    BoundaryPlanAhead second(p.Fn(std::chrono::milliseconds(30)), Guess("t2", "/ws"));
    ASSERT_TRUE(second.StartedAhead());
    const std::string want = Planner::Grants(c.now);
    EXPECT_EQ(PlanText(second.For(c.now)), want);
    const std::vector<std::string> ev = p.Events();
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[2], "start t2:/ws:read+ /");
    EXPECT_EQ(ev[3], "end t2:/ws:read+ /") << "the plan ahead ended before the one for the grants read";
    EXPECT_EQ(ev[4], "start " + want);
    EXPECT_EQ(ev[5], "end " + want);
  }

  Planner p;
  BoundaryPlanAhead elsewhere(p.Fn(), Guess("t3", "/other"));
  EXPECT_FALSE(elsewhere.StartedAhead());
  BoundaryPlanAhead employee(p.Fn(), std::nullopt);
  EXPECT_FALSE(employee.StartedAhead());
}

}  // namespace
}  // namespace turn
