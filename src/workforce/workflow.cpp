/*
 * Turns a goal, the hired roles and an optional list of assignments into a graph of workflow
 * nodes, and checks, prints and converts such graphs. Plan hands the input to a Planner, which
 * indexes the hired roles and collects keyword candidates, then builds either one node or one per
 * assignment with a join and an optional synthesis. An approval node may follow, and the finished
 * graph goes through Validate before it is returned. Validate is a separate method because a plan
 * read with FromJson has not been through the Planner; reading alone does not check the graph.
 */
#include "workforce/workflow.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/json_record.h"
#include "base/quote.h"
#include "workforce/builtin_skills.h"
#include "workforce/text.h"

namespace workforce {
namespace {

// Fixed openings of the error messages. Err puts the details of the case behind them, while the
// kind passed alongside identifies the error, so callers can test for it whatever the details say.
constexpr char kTextNoMatchingSkill[] = "zovadu1: 这个目标没有匹配到任何员工技能";
constexpr char kTextCycle[] = "zovadu1: 工作流里有环 —— 那会让所有节点永远等下去";
constexpr char kTextDuplicateText[] = "zovadu1: 两份分工的正文一模一样 —— 那不是拆解，是复制";
constexpr char kTextWithoutText[] = "zovadu1: 分工缺正文 —— 每一条必须写清「这一条要做的事」";
constexpr char kTextSynthesisTwo[] = "zovadu1: 综合节点要等至少两条工作节点 —— 只有一条时它没有可综合的东西";
constexpr char kTextUnknownAfter[] = "zovadu1: 分工的 after 引用了同一份请求里不存在的分工 id";
constexpr char kTextDuplicateID[] = "zovadu1: 两条分工用了同一个 id —— after 引用会指不清是哪一条";

// The kind's text with `tail` appended as it is.
base::Error Err(const char* kind, const char* text, const std::string& tail = "") {
  return base::Error::New(std::string(text) + tail, kind);
}

// The role must be a canonical key, because it is looked up directly among the Planner's hired
// roles.
struct KeywordRow {
  const char* role;
  std::vector<std::string> words;
};

// Row order decides: candidates are collected in this order, and the first one gets the work when
// there are no assignments. Words match anywhere in the lower-cased goal, not as whole words, so
// "bug" also hits "debugging".
const std::vector<KeywordRow>& GoalKeywords() {
  static const std::vector<KeywordRow> rows = {
      {"ai_developer", {"代码", "实现", "修复", "bug", "重构", "接口", "编译", "测试"}},
      {"ai_researcher", {"调研", "研究", "报告", "综述", "行业", "分析报告"}},
      {"ai_security_officer", {"安全", "漏洞", "风险审查", "渗透", "合规检查"}},
      {"ai_lawyer", {"合同", "法务", "条款", "协议"}},
      {"ai_sales", {"销售", "跟进", "客户拓展", "outreach"}},
      {"ai_customer_service", {"工单", "客服", "投诉"}},
      {"ai_investment_analyst", {"投资", "尽调", "估值", "ic"}},
      {"ai_executive_assistant", {"简报", "纪要", "安排", "汇总"}},
  };
  return rows;
}

// Serves one Plan call. It keeps a reference to the input, which must outlive it, and does not
// change the hired index after construction.
class Planner {
 public:
  explicit Planner(const PlanInput& in) : in_(in) {
    for (const auto& h : in.Hired) {
      std::string text = TrimLower(h);
      if (text.empty()) continue;
      std::string key = CanonicalRoleKey(text);
      auto it = hired_.find(key);
      // Two hired texts can share a canonical key. The one that equals the key wins in either
      // order: with ai_sre and ai_security_officer hired, the entry ends up as
      // ai_security_officer. Among other spellings the later one replaces the earlier.
      if (it != hired_.end() && it->second == key) continue;
      hired_[key] = text;
    }
  }

  // Candidates come first because Single picks from them; with assignments given they are a hint
  // and do not shape the nodes. A role that is not hired is not suggested, even if its words
  // appear in the goal.
  base::Result<WorkflowPlan> Run() {
    WorkflowPlan p;
    p.Goal = in_.Goal;
    std::string goal = base::ToLower(in_.Goal);
    for (const auto& row : GoalKeywords()) {
      auto h = hired_.find(row.role);
      if (h == hired_.end()) continue;
      bool hit = std::any_of(row.words.begin(), row.words.end(),
                             [&](const std::string& w) { return goal.find(base::ToLower(w)) != std::string::npos; });
      if (hit && std::find(p.Candidates.begin(), p.Candidates.end(), h->second) == p.Candidates.end()) {
        p.Candidates.push_back(h->second);
      }
    }
    base::Error err = in_.Assignments.empty() ? Single(&p) : Split(&p);
    if (err) return err;
    if (in_.RequireApproval) {
      WorkflowNode a;
      a.ID = "approval";
      a.Kind = kNodeApproval;
      a.Text = "等人过目";
      // The last node is the one that finishes the plan: the single work node, the join, or the
      // synthesis. This has to run after the graph is built, which leaves at least one node on
      // success.
      a.DependsOn = {p.Nodes.back().ID};
      a.HumanReview = true;
      p.Nodes.push_back(std::move(a));
    }
    // Assignments may refer to each other in any direction, so a cycle can still be present at
    // this point; this check is what refuses it.
    if (base::Error verr = p.Validate()) return verr;
    return p;
  }

 private:
  // Finds the hired employee for a role and fills a work node from the first skill the registry
  // returns, copying its delivery contract. A role that is not hired and one that has no skill are
  // both failures, unless unassigned work is allowed; then both become an open node. Dependencies
  // and assignment id are left to the caller.
  base::Result<WorkflowNode> Node(const std::string& role, const std::string& id, const std::string& text) {
    std::string key = CanonicalRoleKey(role);
    auto h = hired_.find(key);
    base::Error err;
    if (h != hired_.end()) {
      auto skills = in_.Registry->ForEmployee(h->second);
      if (!skills.empty()) {
        const SkillDefinition& s = skills.front();
        WorkflowNode n;
        n.ID = id;
        n.Kind = kNodeWork;
        n.EmployeeRole = h->second;
        n.SkillID = s.SkillID;
        n.SkillVersion = s.Version;
        n.Text = text;
        n.RequiredArtifacts = s.Delivery.RequiredArtifacts;
        n.RequiredValidators = s.Delivery.RequiredValidators;
        n.HumanReview = s.Delivery.HumanReview;
        return n;
      }
      err = Err(kErrNoMatchingSkill, kTextNoMatchingSkill, "：角色 " + base::Quote(h->second) + " 手上没有注册任何技能");
    } else {
      err = Err(kErrNoMatchingSkill, kTextNoMatchingSkill, "：角色 " + base::Quote(role) + " 在这个工作区里没有雇");
    }
    // With unassigned work allowed, the error prepared above is dropped and the node is built
    // without skill or contract.
    if (!in_.AllowUnassigned) return err;
    WorkflowNode n;
    n.ID = id;
    n.Kind = kNodeWork;
    n.Unassigned = true;
    // Carries the canonical key, since there may be no hired text to use. The role as the caller
    // passed it goes into the text instead, ahead of the task.
    n.EmployeeRole = key;
    n.Text = "角色：" + std::string(TrimSpace(role)) + "\n" + text;
    return n;
  }

  // Takes the first candidate, or without one the first hired role in table order that has a
  // skill. Example: with developer and lawyer hired, a goal containing both 修复 and 合同 matches
  // both, and ai_developer gets the node because its row comes first.
  base::Error Single(WorkflowPlan* p) {
    std::string role;
    if (!p->Candidates.empty()) {
      role = p->Candidates.front();
    } else {
      for (const auto& row : GoalKeywords()) {
        auto h = hired_.find(row.role);
        if (h != hired_.end() && !in_.Registry->ForEmployee(h->second).empty()) {
          role = h->second;
          break;
        }
      }
    }
    // Returned before Node is reached, so allowing unassigned work does not help here: there is no
    // role to name on an open node.
    if (role.empty()) return Err(kErrNoMatchingSkill, kTextNoMatchingSkill);
    auto node = Node(role, "n1-" + role, in_.Goal);
    if (!node.ok()) return node.error();
    // Checked after Node, so a role without a skill is reported ahead of this error.
    if (in_.Synthesis) return Err(kErrSynthesisNeedsTwoNodes, kTextSynthesisTwo);
    // The same id that Split gives to a first assignment without one.
    node->AssignmentID = "1";
    p->Nodes.push_back(std::move(node).value());
    p->Shape = "single";
    p->Why = "没有给分工，所以不拆：一个员工能干完的活就一个节点 —— 不为了展示多人而硬拆";
    return {};
  }

  // Works in two passes: the first creates a node per assignment and records its id, the second
  // resolves the after references. That lets an assignment refer to one that comes later in the
  // list.
  base::Error Split(WorkflowPlan* p) {
    std::map<std::string, std::string> node_of_text, node_of_id;
    std::vector<std::string> work_ids;
    for (size_t i = 0; i < in_.Assignments.size(); ++i) {
      const Assignment& a = in_.Assignments[i];
      const std::string j = std::to_string(i + 1);
      std::string text(TrimSpace(a.Text));
      if (text.empty()) {
        return Err(kErrAssignmentWithoutText, kTextWithoutText, "（第 " + j + " 条，角色 " + base::Quote(a.Role) + "）");
      }
      if (auto it = node_of_text.find(text); it != node_of_text.end()) {
        return Err(kErrDuplicateAssignmentText, kTextDuplicateText, "（第 " + j + " 条与 " + it->second + "）");
      }
      std::string id(TrimSpace(a.ID));
      // A blank id becomes the position, counted from 1. It shares one namespace with given ids:
      // if the first has none and the second is called "1", the second is refused as a duplicate.
      if (id.empty()) id = j;
      if (auto it = node_of_id.find(id); it != node_of_id.end()) {
        return Err(kErrDuplicateAssignmentID, kTextDuplicateID,
                   "（id " + base::Quote(id) + "：第 " + j + " 条与 " + it->second + "）");
      }
      // The node id combines position and role, such as n2-ai_lawyer, so two assignments for the
      // same role still get different node ids.
      std::string role = TrimLower(a.Role);
      auto node = Node(role, "n" + j + "-" + role, text);
      if (!node.ok()) return node.error();
      node->AssignmentID = id;
      node_of_text[text] = node->ID;
      node_of_id[id] = node->ID;
      work_ids.push_back(node->ID);
      // The move comes last because the lines above still read the node's id. One node is added
      // per assignment, so Nodes and Assignments share their indexes until the join is added; the
      // second pass relies on that.
      p->Nodes.push_back(std::move(node).value());
    }
    bool staged = false;
    for (size_t i = 0; i < in_.Assignments.size(); ++i) {
      for (const auto& raw : in_.Assignments[i].After) {
        std::string ref(TrimSpace(raw));
        if (ref.empty()) continue;
        auto it = node_of_id.find(ref);
        if (it == node_of_id.end()) {
          return Err(kErrUnknownAfter, kTextUnknownAfter,
                     "（第 " + std::to_string(i + 1) + " 条的 after 引用了 " + base::Quote(ref) + "）");
        }
        auto& deps = p->Nodes[i].DependsOn;
        // The same reference given twice adds one dependency. An assignment that names itself is
        // accepted here and refused later by Validate as a cycle.
        if (std::find(deps.begin(), deps.end(), it->second) == deps.end()) {
          deps.push_back(it->second);
          staged = true;
        }
      }
    }
    // One work node leaves nothing to join and nothing to combine, so the join is skipped and a
    // requested synthesis is an error.
    if (work_ids.size() == 1) {
      if (in_.Synthesis) return Err(kErrSynthesisNeedsTwoNodes, kTextSynthesisTwo);
      p->Shape = "single";
      p->Why = "只给了一条分工，所以只有一个节点";
      return {};
    }
    WorkflowNode join;
    join.ID = "join";
    join.Kind = kNodeJoin;
    join.Text = "汇合：等上面几条都完成";
    // Waits for each work node directly, including those that others already depend on, so the
    // whole list of what is pending can be read from this node.
    join.DependsOn = work_ids;
    p->Nodes.push_back(std::move(join));
    if (staged) {
      p->Shape = "staged+join";
      p->Why = "分工里有几条写了 after，先后按依赖来；没写的几条并行；汇合点让「在等什么」看得见";
    } else {
      p->Shape = "parallel+join";
      p->Why = "分工里有几条彼此没有先后的活，所以并行；汇合点让「在等什么」看得见";
    }
    if (in_.Synthesis) {
      const Assignment& s = *in_.Synthesis;
      std::string text(TrimSpace(s.Text));
      if (text.empty()) {
        return Err(kErrAssignmentWithoutText, kTextWithoutText, "（综合节点，角色 " + base::Quote(s.Role) + "）");
      }
      std::string role = TrimLower(s.Role);
      auto node = Node(role, "synthesis-" + role, text);
      if (!node.ok()) return node.error();
      // Depends on the work nodes themselves and not on the join, so its inputs are named
      // directly. Being added last, it is also the node that a later approval waits for.
      node->DependsOn = work_ids;
      node->AssignmentID = "synthesis";
      p->Nodes.push_back(std::move(node).value());
      p->Shape += "+synthesis";
      p->Why += "；综合节点等全部工作节点，把几条交付合回主线";
    }
    return {};
  }

  const PlanInput& in_;
  std::map<std::string, std::string> hired_;  // canonical role key -> hired text
};

}  // namespace

base::Result<WorkflowPlan> Plan(const PlanInput& in) {
  // Node and Single use the registry without a check of their own, so a null one has to be stopped
  // here.
  if (in.Registry == nullptr) return base::Error::New("zovadu1: 编排缺少 Registry");
  return Planner(in).Run();
}

// Checks unique ids, then that each dependency exists, then that there is no cycle, and returns
// the first problem found. The order matters, since each step builds on the one before. An empty
// plan passes.
base::Error WorkflowPlan::Validate() const {
  std::map<std::string, const WorkflowNode*> by_id;
  for (const auto& n : Nodes) {
    if (!by_id.emplace(n.ID, &n).second) return base::Error::New("zovadu1: 节点 id 重复：" + n.ID);
  }
  // Must finish before the walk: there, looking up an unknown id would insert a null node pointer
  // and then follow it.
  for (const auto& n : Nodes) {
    for (const auto& d : n.DependsOn) {
      if (by_id.count(d) == 0) return base::Error::New("zovadu1: 节点 " + n.ID + " 依赖一个不存在的节点 " + d);
    }
  }
  // Iterative depth-first walk: a hostile plan from the gateway may be long.
  enum State { kNew, kInProgress, kDone };
  // A node seen for the first time gets the zero value, which is kNew because that enumerator
  // comes first.
  std::map<std::string, State> state;
  for (const auto& [start, node] : by_id) {
    if (state[start] == kDone) continue;
    // Each entry holds a node and the index of its next dependency, so the walk resumes where it
    // left off after a branch is finished.
    std::vector<std::pair<const WorkflowNode*, size_t>> stack = {{node, 0}};
    state[start] = kInProgress;
    while (!stack.empty()) {
      auto& [cur, next] = stack.back();
      if (next == cur->DependsOn.size()) {
        state[cur->ID] = kDone;
        stack.pop_back();
        continue;
      }
      // The index is advanced before anything is pushed: growing the stack can move its entries
      // and leave cur and next dangling. dep refers into the node itself and stays valid.
      const std::string& dep = cur->DependsOn[next++];
      State s = state[dep];
      // A dependency still in progress lies on the current path, so the path closes on itself.
      // With a waiting for b and b for a, the walk starts at a, enters b and finds a in progress.
      // A finished one is skipped, so no node is expanded twice.
      if (s == kInProgress) return Err(kErrWorkflowCycle, kTextCycle, ": 经过 " + dep);
      if (s == kNew) {
        state[dep] = kInProgress;
        stack.emplace_back(by_id[dep], 0);
      }
    }
  }
  return {};
}

// Prints the plan for people to read: a header, then a block per node in stored order, which need
// not be the order of execution. The arrow lists what a node waits for.
std::string WorkflowPlan::Render() const {
  std::string b = "Goal : " + Goal + "\n";
  b += "Shape: " + Shape + " —— " + Why + "\n";
  if (!Candidates.empty()) b += "候选 : " + Join(Candidates, ", ") + "（goalKeywords 认出来的角色，只是提示）\n";
  b += "\n";
  for (const auto& n : Nodes) {
    b += "  [" + n.Kind + "] " + n.ID;
    if (!n.EmployeeRole.empty()) {
      if (n.Unassigned) {
        b += "  " + n.EmployeeRole + "（没雇这个角色，不指派：谁空闲谁接）";
      } else {
        b += "  " + n.EmployeeRole + " / " + n.SkillID + "@" + n.SkillVersion;
      }
    }
    if (!n.DependsOn.empty()) b += "  ← " + Join(n.DependsOn, ", ");
    b += "\n";
    // Synthesis is a work node too, so its text is printed; join and approval carry fixed texts
    // that would add nothing.
    if (n.Kind == kNodeWork && !n.Text.empty()) b += "        正文: " + n.Text + "\n";
    if (!n.RequiredArtifacts.empty()) b += "        产物: " + Join(n.RequiredArtifacts, ", ") + "\n";
    if (!n.RequiredValidators.empty()) b += "        校验: " + Join(n.RequiredValidators, ", ") + "\n";
    if (n.HumanReview) b += "        ⚠️ 交付必须有人过目\n";
  }
  return b;
}

base::Json ToJson(const Assignment& a) {
  base::JsonOut out;
  out.Str("id", a.ID, true);
  out.Str("role", a.Role);
  out.Str("text", a.Text);
  out.StrList("after", a.After, true);
  return out.take();
}

// The keys must match those written by ToJson above. The error is asked for once, after the last
// field, so use *out only when none is returned.
base::Error FromJson(const base::Json& j, Assignment* out) {
  base::JsonIn in(j, "Assignment");
  in.Str("id", &out->ID);
  in.Str("role", &out->Role);
  in.Str("text", &out->Text);
  in.StrList("after", &out->After);
  return in.error();
}

// The keys are read back by the lambda in the plan's FromJson; a new node field has to be added in
// both places.
base::Json ToJson(const WorkflowNode& n) {
  base::JsonOut out;
  out.Str("id", n.ID);
  out.Str("kind", n.Kind);
  out.Str("employee_role", n.EmployeeRole, true);
  out.Str("skill_id", n.SkillID, true);
  out.Str("skill_version", n.SkillVersion, true);
  out.Str("text", n.Text, true);
  out.StrList("depends_on", n.DependsOn, true);
  out.StrList("required_artifacts", n.RequiredArtifacts, true);
  out.StrList("required_validators", n.RequiredValidators, true);
  out.Bool("human_review", n.HumanReview, true);
  out.Str("assignment_id", n.AssignmentID, true);
  out.Bool("unassigned", n.Unassigned, true);
  return out.take();
}

base::Json ToJson(const WorkflowPlan& p) {
  base::JsonOut out;
  out.Str("goal", p.Goal);
  out.List("nodes", p.Nodes, [](const WorkflowNode& n) { return ToJson(n); });
  out.Str("shape", p.Shape);
  out.Str("why", p.Why);
  out.StrList("candidates", p.Candidates, true);
  return out.take();
}

// Reads the fields without judging the graph: duplicate ids, unknown dependencies and cycles get
// through. Call Validate on the result before following its dependencies.
base::Error FromJson(const base::Json& j, WorkflowPlan* out) {
  base::JsonIn in(j, "WorkflowPlan");
  in.Str("goal", &out->Goal);
  in.List("nodes", "WorkflowNode", &out->Nodes, [](base::JsonIn& n, WorkflowNode* w) {
    n.Str("id", &w->ID);
    n.Str("kind", &w->Kind);
    n.Str("employee_role", &w->EmployeeRole);
    n.Str("skill_id", &w->SkillID);
    n.Str("skill_version", &w->SkillVersion);
    n.Str("text", &w->Text);
    n.StrList("depends_on", &w->DependsOn);
    n.StrList("required_artifacts", &w->RequiredArtifacts);
    n.StrList("required_validators", &w->RequiredValidators);
    n.Bool("human_review", &w->HumanReview);
    n.Str("assignment_id", &w->AssignmentID);
    n.Bool("unassigned", &w->Unassigned);
  });
  in.Str("shape", &out->Shape);
  in.Str("why", &out->Why);
  in.StrList("candidates", &out->Candidates);
  return in.error();
}

}  // namespace workforce
