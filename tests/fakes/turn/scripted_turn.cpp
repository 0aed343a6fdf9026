/*
 * Plays out a turn whose course is written in the task's own text, as lines of the form "key:
 * value". The scheduler reads those directives to say whether a task can be taken and with which
 * runtime, and the turn reads the same text again to pace its progress, wait, ask for another turn
 * or conclude. The scheduler keeps no state between calls, since each decision parses the text
 * afresh. What lasts from one turn to the next lies in the session store and in the loop state
 * carried by the turn's environment.
 */
#include "tests/fakes/turn/scripted_turn.h"

#include <filesystem>
#include <map>

#include "base/duration.h"
#include "executor/delivery.h"
#include "executor/handback.h"
#include "executor/loop_services.h"
#include "executor/memory.h"
#include "executor/progress_sink.h"
#include "turn/session_store.h"
#include "executor/terminal_plain.h"
#include "runtimes/adapter.h"
#include "vocab/text_util.h"

namespace scripted {
namespace {

using Directives = std::map<std::string, std::string>;

// Splits each line at its first colon, so "wait_file: /tmp/a:b" keeps "/tmp/a:b" whole. A key with
// a space inside is taken for prose and dropped, and of two lines with the same key the later
// wins.
Directives Parse(const std::string& text) {
  Directives d;
  std::size_t start = 0;
  // The bound includes size() so that empty text, or text ending in a newline, gives one last
  // empty line; substr accepts a start equal to the size, and the npos check then ends the loop.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key(vocab::text::TrimSpace(line.substr(0, colon)));
      std::string value(vocab::text::TrimSpace(line.substr(colon + 1)));
      if (!key.empty() && key.find(' ') == std::string::npos) d[key] = value;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return d;
}

// The fallback covers only an absent key: a bare "status:" line yields an empty string, not
// "done".
std::string Get(const Directives& d, const std::string& key, const std::string& fallback = "") {
  auto it = d.find(key);
  return it == d.end() ? fallback : it->second;
}

class Scheduler : public executor::Scheduler {
 public:
  executor::RuntimeChoice InitialChoice(const platform::CancelToken&) override {
    executor::RuntimeChoice c;
    c.kind = "claude";
    c.adapter = runtimes::AdapterFor("", "claude");
    c.why = "脚本化的调度";
    return c;
  }
  // A cooldown takes precedence over "unavailable", and the kind is listed as a candidate in all
  // three cases. Only the free case sets now_kind.
  executor::LocalVerdict Verdict(const platform::CancelToken&, gateway::Client&,
                                 const vocab::CommandPayload& task) override {
    Directives d = Parse(task.text);
    executor::LocalVerdict v;
    std::string kind = Get(d, "kind", "claude");
    if (Get(d, "cooldown") == "yes") {
      executor::SkipReason s;
      s.kind = kind;
      s.klass = "quota_exhausted";
      // An absolute time, one hour from the moment of the call, so repeated verdicts keep moving
      // it forward.
      s.retry_after = base::Time::NowUTC().Add(std::chrono::hours(1));
      v.skipped.push_back(s);
    } else if (Get(d, "unavailable").empty()) {
      v.now_kind = kind;
    } else {
      v.blocked_detail = Get(d, "unavailable");
    }
    v.candidate_kinds = {kind};
    return v;
  }
  std::string DescribeVerdict(const std::string& task_id, const executor::LocalVerdict& v) override {
    if (v.skipped.empty()) return {};
    return "  ⏻ " + executor::ClipID(task_id) + " 先不认领：" + v.skipped[0].kind + " 在冷却";
  }
  // Ignores "cooldown", which only Verdict looks at. An unavailable choice returns before an
  // adapter or program is set; Turn reports its detail and stops there.
  executor::RuntimeChoice Plan(const platform::CancelToken&, gateway::Client&,
                               const vocab::CommandPayload& task) override {
    Directives d = Parse(task.text);
    executor::RuntimeChoice c;
    c.kind = Get(d, "kind", "claude");
    if (!Get(d, "unavailable").empty()) {
      c.unavailable = true;
      c.detail = Get(d, "unavailable");
      return c;
    }
    c.adapter = runtimes::AdapterFor("", c.kind);
    c.program = "/bin/true";
    c.why = "脚本指定";
    return c;
  }
  void ForgetAvailability(const std::string&) override {}
  std::optional<executor::Employee> FindEmployee(const platform::CancelToken&, gateway::Client&,
                                                 const std::string&) override {
    return std::nullopt;
  }
  int HiredCount(const platform::CancelToken&, gateway::Client&) override { return 0; }
  executor::AutoInstallOutcome AutoInstallRuntime(const platform::CancelToken&, gateway::Client&, const std::string&,
                                                  const std::vector<std::string>&) override {
    return {};
  }
};

}  // namespace

std::unique_ptr<executor::Scheduler> NewScheduler(const front::Config&, std::shared_ptr<runtimes::RuntimeAdapter>,
                                                  const std::string&) {
  return std::make_unique<Scheduler>();
}

// An empty result asks for no other turn, so each path that ends the task returns one; only the
// "turns" branch sets another.
executor::TurnResult Turn(executor::TurnEnv& env) {
  using executor::Safe;
  const vocab::CommandPayload& task = env.task;
  Directives d = Parse(task.text);
  env.out.Line("\n▶ " + executor::ClipID(task.id) + "  " + Safe(vocab::text::TrimSpace(task.GoalText()).substr(0, 200)));
  env.out.Line(executor::DescribeChoice(env.choice));
  executor::SettleEnvPreCheck(env);
  if (env.choice.unavailable) {
    executor::Conclusion k;
    k.status = "runtime_unavailable";
    k.error = "runtime_unavailable: " + env.choice.detail;
    k.ran_runtime = env.choice.kind;
    executor::ReportWith(env.services.memory, env.client, env.out, task.id, k);
    return {};
  }
  // This name is the key for the session store calls below, so loading and saving must both use
  // it.
  std::string name = env.choice.adapter ? env.choice.adapter->Name() : env.choice.kind;
  turn::SessionStore store = turn::ProcessSessionStore(env.cfg);
  std::string resume = store.LoadSession(name, task.employee_id);
  if (task.attempts > 1) resume = store.ContinuationResume(env.choice.adapter.get(), env.cfg.no_resume,
                                                          task.employee_id, task.id, resume);

  executor::ProgressSink sink(env.ctx, env.client, env.out, task.id, std::chrono::milliseconds(800));
  // Numbering goes on from the loop's count, and a turn that asks for another hands back NextSeq()
  // for the same purpose.
  sink.ResumeSeq(env.loop.progress_seq);
  int progress = std::atoi(Get(d, "progress", "0").c_str());
  for (int i = 1; i <= progress; ++i) sink.Push("edit", "脚本第 " + std::to_string(i) + " 步");
  // A duration that doesn't parse counts as no sleep. WaitFor returns true when the wait is cut
  // short by cancellation, and only then is the task handed back.
  auto sleep = base::ParseDuration(Get(d, "sleep", "0s"));
  if (sleep.ok() && sleep->count() > 0 &&
      env.ctx.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(*sleep))) {
    sink.Flush();
    // True means the task did not get back to the queue, so it is concluded as failed here.
    if (executor::HandBackOnShutdown(env, env.choice.kind, nullptr, std::nullopt)) {
      executor::Conclusion k;
      k.status = "failed";
      k.error = "执行体退出时没能把这条任务交还队列";
      executor::ReportWith(env.services.memory, env.client, env.out, task.id, k);
    }
    return {};
  }
  // wait_file: the turn goes on once the file exists (a test's signal).
  const std::string wait_file = Get(d, "wait_file");
  // Polls every 100 ms with no time limit of its own; only the file or a cancellation ends the
  // wait.
  while (!wait_file.empty() && !std::filesystem::exists(wait_file)) {
    if (env.ctx.WaitFor(std::chrono::milliseconds(100))) {
      sink.Flush();
      (void)executor::HandBackOnShutdown(env, env.choice.kind, nullptr, std::nullopt);
      return {};
    }
  }
  // memory: yes — the turn frames the workspace memory as the real turn
  // does (printed here for the test) and writes its record after the result.
  const bool memory = Get(d, "memory") == "yes";
  if (memory) env.out.Line("  记忆框：" + Safe(executor::InjectWorkspaceMemory(env.services.memory, env.cfg.path, ""), true));
  std::string session = Get(d, "session");
  if (!session.empty()) (void)store.SaveTaskSession(name, task.employee_id, task.id, session);

  int turns = std::atoi(Get(d, "turns", "1").c_str());
  // With "turns: 3", state.turns of 0 and 1 ask for another turn, while 2 gives 3 < 3 and falls
  // through to the conclusion. No conclusion is reported on this branch.
  if (env.loop.state.turns + 1 < turns) {
    sink.Flush();
    executor::TurnResult r;
    r.another = true;
    r.code = executor::kContinue;
    r.verdict = "PARTIAL_SUCCESS";
    r.summary = "还差一点";
    r.evidence_actions = 1;
    r.progress_seq = sink.NextSeq();
    r.session_id = session;
    return r;
  }
  std::string status = Get(d, "status", "done");
  // Only a done task that names a session leaves one for the employee's next task to load; any
  // other ending removes the stored one.
  if (status == "done" && !session.empty()) {
    (void)store.SaveSessionOf(name, task.employee_id, session, task.id);
  } else {
    (void)store.RemoveSession(name, task.employee_id);
  }
  // Pending progress goes out before the conclusion is reported.
  sink.Flush();
  executor::Conclusion k;
  k.status = status;
  // The suffix lets a test see which session was picked up, as in "resumed=s1", or "resumed=none"
  // for a fresh start.
  k.summary = Get(d, "answer", "完成") + " resumed=" + (resume.empty() ? "none" : resume);
  k.verdict = status == "done" ? "SUCCESS" : "FAILED";
  k.ran_runtime = env.choice.kind;
  env.out.Line((status == "done" ? "  ✓ " : "  ✗ ") + Safe(k.summary));
  executor::ReportWith(env.services.memory, env.client, env.out, task.id, k);
  if (memory) executor::SaveWorkspaceMemory(env.services.memory, env.cfg, env.out, task.id, status, k.summary, "", {});
  return {};
}

}  // namespace scripted
