// A Runtime for launcher tests: runs a shell script, reports "P:<kind>:<action>"
// lines as progress items and counts context tokens from "T:<n>" lines.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtimes/adapter.h"
#include "runtimes/launch.h"
#include "runtimes/launch_boundary.h"

namespace runtimes::testing {

// Implements PromptStdinCapable in every case and lets stdin_ give the answer, so one class serves
// both ways of passing a prompt.
class ScriptAdapter : public RuntimeAdapter, public PromptStdinCapable {
 public:
  explicit ScriptAdapter(std::string script, bool stdinPrompt = false, bool stream = true)
      : script_(std::move(script)), stdin_(stdinPrompt), stream_(stream) {}

  CapabilitySet Capabilities() const override { return {}; }
  PreparedCommand Command(const platform::CancelToken& ctx, const RunSpec& spec) const override {
    PreparedCommand c;
    c.program = "sh";
    // sh -c takes the word after the script as $0, so "runtime" fills that place. With Extra empty
    // the prompt is $1; with two extra arguments it is $3.
    c.args = {"-c", script_, "runtime"};
    c.args.insert(c.args.end(), spec.Extra.begin(), spec.Extra.end());
    // An empty prompt adds no argument at all, so it leaves no empty word behind.
    if (!stdin_ && !spec.Text.empty()) c.args.push_back(spec.Text);
    c.dir = spec.Dir;
    c.cancel = ctx;
    return c;
  }
  long long ContextUsedTokens() const override { return tokens_.load(); }
  bool CostObservable() const override { return false; }
  std::string ExplainFailure(std::string_view) const override { return {}; }
  std::vector<std::string> LogHints() const override { return {}; }
  std::string Name() const override { return "script"; }
  OwnedArgs Owned() const override { return {}; }
  ParsedAnswer Parse(std::string_view out) const override { return {std::string(out), {}}; }
  std::string ParseVersion(std::string_view) const override { return {}; }
  ProgressItem Progress(std::string_view line) override {
    // "T:42" stores 42 and also reports it as an item. The text after the prefix must start with a
    // number, since stoll throws otherwise.
    if (line.rfind("T:", 0) == 0) {
      tokens_.store(std::stoll(std::string(line.substr(2))));
      return {"context", "tokens", std::string(line.substr(2))};
    }
    // Any other line gives an empty item, which the launcher drops.
    if (line.rfind("P:", 0) != 0) return {};
    std::string rest(line.substr(2));
    // Splits at the first colon only: "P:edit:a:b" gives kind "edit" and action "a:b". "P:think"
    // has no second colon, so its action is empty and the item is dropped.
    auto colon = rest.find(':');
    if (colon == std::string::npos) return {rest, "", ""};
    return {rest.substr(0, colon), rest.substr(colon + 1), ""};
  }
  bool SupportsResume() const override { return false; }
  bool SupportsStream() const override { return stream_; }
  SystemPromptChannel SystemPromptChannelOf() const override { return {}; }
  UsageInputSemantics UsageInputSemanticsOf() const override { return UsageInputSemantics::kUnstated; }
  std::vector<std::string> VersionArgs() const override { return {"--version"}; }
  bool WebObservable() const override { return false; }
  PermArgs WriteModeArgs(bool) const override { return {}; }
  bool PromptOnStdin() const override { return stdin_; }

 private:
  std::string script_;
  bool stdin_;
  bool stream_;
  // Atomic because Progress() runs while output is being read and ContextUsedTokens() may be
  // called from another thread.
  std::atomic<long long> tokens_{0};
};

// Plain starts whose console lines are dropped.
inline const LaunchServices& QuietLaunch() {
  // Built on first use and kept until the program ends, so the returned reference stays valid. C++
  // makes this initialisation thread-safe.
  static const LaunchServices quiet = [] {
    LaunchServices s;
    s.print = [](const std::string&) {};
    return s;
  }();
  return quiet;
}

// A boundary plan whose answers the test sets; it notes what a start asked
// of it.
class FakePlan : public LaunchPlan, public std::enable_shared_from_this<FakePlan> {
 public:
  std::string kind;
  // Empty: the command unchanged, described as "测试边界".
  std::function<SandboxWrap(const PreparedCommand& cmd)> wrap;
  // Empty: no note, no error.
  std::function<std::pair<std::string, base::Error>(const std::vector<std::string>& env, const std::string& program)>
      preflight;
  // Mutable because ForStart() is const. The plan does not own the gate; null means that the
  // latest start had no active gate, or that none has asked yet.
  mutable const LaunchGate* seenGate = nullptr;
  mutable std::string seenRules;

  std::string RuntimeKind() const override { return kind; }
  std::shared_ptr<const LaunchPlan> ForStart(const LaunchGate* activeGate, const std::string& rulesFile) const override {
    seenGate = activeGate;
    seenRules = rulesFile;
    // Hands back this same object, so the test's functions and notes apply to the start. The plan
    // must be owned by a shared_ptr, or shared_from_this() throws.
    return shared_from_this();
  }
  SandboxWrap Wrap(const platform::CancelToken&, const PreparedCommand& cmd) const override {
    // The null starter leaves starting the process to the launcher.
    return wrap ? wrap(cmd) : SandboxWrap{cmd, "测试边界", nullptr};
  }
  // Returns the bare description; the console prefix seen in the tests is not added here.
  std::string BoundaryLine(const std::string& description) const override { return description; }
  std::pair<std::string, base::Error> AuthPreflight(const platform::CancelToken&, const std::string&,
                                                    const std::vector<std::string>& env,
                                                    const std::string& program) const override {
    // The default pair holds an empty error, which lets the start go on.
    return preflight ? preflight(env, program) : std::pair<std::string, base::Error>{};
  }
};

// An exec gate that adds fixed variables to the environment when active.
class FakeGate : public LaunchGate {
 public:
  explicit FakeGate(bool active, std::vector<std::string> adds = {}) : active_(active), adds_(std::move(adds)) {}
  bool Active() const override { return active_; }
  // Adds the variables whether or not the gate is active, so the caller has to ask Active() first.
  // They go at the end of a copy, and a name already present is not replaced.
  std::vector<std::string> EnvWith(const std::vector<std::string>& env) const override {
    std::vector<std::string> out = env;
    out.insert(out.end(), adds_.begin(), adds_.end());
    return out;
  }
  GateBoundaryPaths BoundaryPaths() const override { return {}; }

 private:
  bool active_;
  std::vector<std::string> adds_;
};

}  // namespace runtimes::testing
