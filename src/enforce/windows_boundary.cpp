/*
 * Wraps a Runtime command so that it starts inside a Windows AppContainer, with access entries on
 * the folders its plan allows. WrapWithAppContainer decides whether a boundary is wanted and
 * supported, obtains the container's SID, writes the entries and hands back a starter that
 * launches the process under that SID. Once the container is known to be supported, a failed step
 * does not fall back to an unconfined run: it leaves an error in the starter, and Start returns
 * it. Entries on system folders are counted across the process, so that runs sharing a profile do
 * not take them from each other.
 */
#include "enforce/windows_boundary.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "enforce/auth_paths.h"
#include "enforce/process_with_after.h"
#include "platform/paths.h"
#include "runtimes/child_env.h"
#include "vocab/text_util.h"
#include "vocab/toolchain_roots.h"

namespace enforce {
namespace {

namespace fs = std::filesystem;

constexpr const char* kForm = "Windows AppContainer";

// The braces fill the platform's entry by position, so mask, mode and inheritance must stay in the
// order that type declares them.
std::vector<platform::AccessEntry> ToPlatform(const std::vector<AcAceEntry>& entries) {
  std::vector<platform::AccessEntry> out;
  for (const auto& e : entries) out.push_back({e.mask, e.mode, e.inheritance});
  return out;
}

// Fills the empty members from the platform's calls, so a caller may replace just some of them.
// The code below invokes them without testing, and an empty std::function throws when called; a
// new member therefore needs a line here and in PlatformAppContainerCalls.
AppContainerCalls WithDefaults(AppContainerCalls c) {
  const AppContainerCalls p = PlatformAppContainerCalls();
  if (!c.probe) c.probe = p.probe;
  if (!c.createProfile) c.createProfile = p.createProfile;
  if (!c.deriveSid) c.deriveSid = p.deriveSid;
  if (!c.checkSids) c.checkSids = p.checkSids;
  if (!c.grant) c.grant = p.grant;
  if (!c.revoke) c.revoke = p.revoke;
  if (!c.start) c.start = p.start;
  if (!c.isDir) c.isDir = p.isDir;
  if (!c.exists) c.exists = p.exists;
  return c;
}

// Entries on system folders held by runs of this process, by SID and
// folder: the last run to end takes them away again.
class SystemGrantLeases {
 public:
  // A function-local static: one table for the whole process, created at first use, which C++
  // makes safe between threads.
  static SystemGrantLeases& Get() {
    static SystemGrantLeases l;
    return l;
  }
  void Take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    ++held_[key];
  }
  // True when this was the last holder.
  bool Drop(const std::string& key) {
    // With two runs holding one key the count is 2: the first Drop lowers it to 1 and returns
    // false, the second reaches 0, erases the key and returns true. A key that is not held also
    // returns false, so nothing is revoked for it.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = held_.find(key);
    if (it == held_.end()) return false;
    if (--it->second > 0) return false;
    held_.erase(it);
    return true;
  }
  // Kept apart from mu_, so that the system calls of a revoke do not hold up the counting.
  std::mutex& revokeMutex() { return revoke_mu_; }

 private:
  std::mutex mu_;
  std::mutex revoke_mu_;
  std::map<std::string, int> held_;
};

// The system-folder entries of one prepared run; released (and revoked
// when no other run holds them) when the last owner lets go.
class SystemGrantLease {
 public:
  SystemGrantLease(std::string sid, std::vector<std::string> paths,
                   std::function<base::Error(const std::string&, const std::string&)> revoke)
      : sid_(std::move(sid)), paths_(std::move(paths)), revoke_(std::move(revoke)) {
    // A folder listed twice is taken twice and dropped twice by the destructor, so the count still
    // comes out even and it is revoked once.
    for (const auto& p : paths_) SystemGrantLeases::Get().Take(Key(p));
  }
  ~SystemGrantLease() {
    for (const auto& p : paths_) {
      // Another lease still needs this entry; the last one to let go revokes it.
      if (!SystemGrantLeases::Get().Drop(Key(p))) continue;
      std::lock_guard<std::mutex> lock(SystemGrantLeases::Get().revokeMutex());
      (void)revoke_(p, sid_);  // a folder that went away has nothing left to revoke
    }
  }
  // A copy would not take holds of its own, yet its destructor would drop them, and the entries
  // would go while a run still needs them.
  SystemGrantLease(const SystemGrantLease&) = delete;
  SystemGrantLease& operator=(const SystemGrantLease&) = delete;

 private:
  // The SID is part of the key because a revoke concerns one SID on one folder, so runs under
  // different profiles are counted apart. The path goes in as AcKeyPath gives it, the same form
  // SameFoldedPath compares.
  std::string Key(const std::string& p) const { return sid_ + "\n" + AcKeyPath(platform::Os::kWindows, p); }
  std::string sid_;
  std::vector<std::string> paths_;
  std::function<base::Error(const std::string&, const std::string&)> revoke_;
};

// Handed out before its set-up is complete: WrapWithAppContainer fills the public fields step by
// step, and Start checks them before it launches anything.
class AppContainerStarter final : public runtimes::SandboxStarter {
 public:
  AppContainerStarter(AppContainerCalls calls, std::function<std::vector<std::string>()> processEnv)
      : calls_(std::move(calls)), processEnv_(std::move(processEnv)) {}
  base::Result<std::unique_ptr<platform::Process>> Start(const platform::CancelToken& ctx,
                                                         const platform::ProcessSpec& spec) override {
    // Comes first, so that a failed set-up reports its own reason and not the missing SID that may
    // follow from it.
    if (setupErr) return setupErr;
    if (sid.empty()) {
      return base::Error::New("AppContainer starter 没有 SID——wrapWithSandbox 没走完就被拿来起进程，这是代码 bug");
    }
    if (ctx.Cancelled()) return ctx.Err();
    // A command without an environment of its own gets this process's,
    // without the agent's own MARROWBAY_* settings (its token among them).
    platform::ProcessSpec s = spec;
    if (!s.env) s.env = runtimes::RuntimeProcEnv(processEnv_ ? processEnv_() : platform::Environ());
    auto p = calls_.start(s, {sid, capabilitySids});
    if (!p.ok()) return p.error();
    // Without system folders there is nothing to give back, so the process is returned as it is.
    if (!lease) return p;
    // The run's system-folder entries last as long as the Runtime.
    return std::unique_ptr<platform::Process>(new ProcessWithAfter(std::move(*p), [held = lease] {}));
  }

  // Set when a set-up step failed; from then on Start returns it and launches nothing.
  base::Error setupErr;
  std::string sid;
  std::vector<std::string> capabilitySids;
  // Shared by this starter and the processes it launches. The callback given to ProcessWithAfter
  // does no work of its own; its capture keeps the lease alive, and the last owner to go triggers
  // the revoke.
  std::shared_ptr<SystemGrantLease> lease;

 private:
  AppContainerCalls calls_;
  std::function<std::vector<std::string>()> processEnv_;
};

std::string Trimmed(const std::string& s) { return std::string(vocab::text::TrimSpace(s)); }

// Compares two paths by their Windows key form, so that differences which that form evens out do
// not count.
bool SameFoldedPath(const std::string& a, const std::string& b) {
  return AcKeyPath(platform::Os::kWindows, a) == AcKeyPath(platform::Os::kWindows, b);
}

}  // namespace

AppContainerCalls PlatformAppContainerCalls() {
  AppContainerCalls c;
  c.probe = [] { return platform::ProbeAppContainer(); };
  c.createProfile = [](const std::string& name, const std::vector<std::string>& caps) {
    return platform::CreateAppContainerProfile(name, kAcProfileDisplayName, kAcProfileDescription, caps);
  };
  c.deriveSid = [](const std::string& name) { return platform::DeriveAppContainerSid(name); };
  c.checkSids = [](const std::vector<std::string>& sids) { return platform::CheckSidTexts(sids); };
  c.grant = [](const std::string& path, const std::string& sid, const std::vector<AcAceEntry>& entries) {
    return platform::GrantAccess(path, sid, ToPlatform(entries));
  };
  c.revoke = [](const std::string& path, const std::string& sid) { return platform::RevokeAccess(path, sid); };
  c.start = [](const platform::ProcessSpec& spec, const platform::AppContainerStart& container) {
    return platform::StartProcessInAppContainer(spec, container);
  };
  // The overload with an error code does not throw for a failed query but gives false. The same
  // holds for `exists` below, where a path that cannot be queried thus ends up among the missing
  // ones.
  c.isDir = [](const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
  };
  c.exists = [](const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
  };
  return c;
}

// Passes on both ways to a SID, creating the profile and deriving the SID from its name.
// IsAlreadyExistsHresult tells which creation failure means that the profile is already there.
// `calls` must have both members set.
base::Result<std::string> EnsureAppContainerSid(const std::string& name, const std::vector<std::string>& capabilitySids,
                                                const AppContainerCalls& calls) {
  return ResolveAppContainerSid([&] { return calls.createProfile(name, capabilitySids); },
                                [&] { return calls.deriveSid(name); }, IsAlreadyExistsHresult);
}

// Works through the grants in order and sorts their paths into applied, missing and advisory. A
// missing path is skipped whatever its level. Any other failure is tolerated at the advisory level
// and otherwise ends the call at once; entries written before it stay in place, and the caller has
// to deal with them.
base::Result<AcApplied> ApplyAppContainerGrants(const std::vector<AcGrant>& grants, const std::string& sid,
                                                const AppContainerCalls& calls) {
  AcApplied out;
  for (const auto& g : grants) {
    base::Error err;
    if (!calls.exists(g.Dir)) {
      err = base::Error::New("path does not exist", "not_found");
    } else {
      // A file and a folder may need different entries, hence the isDir query. When the list comes
      // back empty nothing is written, and the path still counts as applied.
      const auto entries = AcAceEntriesFor(g.Access, g.Deny, calls.isDir(g.Dir));
      if (!entries.empty()) err = calls.grant(g.Dir, sid, entries);
    }
    if (!err) {
      out.applied.push_back(g.Dir);
    } else if (err.Is("not_found")) {
      out.missing.push_back(g.Dir);
    } else if (g.Level == kAcAdvisory) {
      out.advisory.push_back(g.Dir);
    } else {
      return base::Error::New("授权 " + g.Dir + " 失败（" + std::string(AcLevelText(g.Level)) + " · " + g.Why.str() +
                              "）：" + err.message());
    }
  }
  return out;
}

// Builds the one-line description of a run that got its boundary. The capabilities are worked out
// again from the plan's grants, by the same function the wrapper uses, so the text agrees with
// what the starter received.
std::string AppContainerSummary(const AcApplied& a, const SandboxPlan& plan) {
  std::string caps;
  for (const auto& c : AppContainerCapabilities(plan.Granted)) {
    if (!caps.empty()) caps += ' ';
    caps += c;
  }
  return std::string(kForm) + " profile=" + AppContainerProfileName(plan) + " capabilities=[" + caps +
         "] 目录授权=" + std::to_string(a.applied.size()) + "条（advisory 跳过 " + std::to_string(a.advisory.size()) +
         " 条 · 不存在跳过 " + std::to_string(a.missing.size()) + " 条）";
}

// Has no error result of its own: the outcome is in the returned wrap. A null starter means that
// no container is used, and a starter holding an error makes the launch fail.
runtimes::SandboxWrap WrapWithAppContainer(const runtimes::PreparedCommand& cmd, const SandboxPlan* plan,
                                           const WindowsWrapHost& host) {
  runtimes::SandboxWrap w{cmd, {}, nullptr};
  const std::vector<std::string> agentEnv = platform::Environ();
  // The command's own environment counts where it has one, otherwise the agent's. This is a
  // reference, so agentEnv has to live as long as it is used.
  const std::vector<std::string>& env = cmd.env ? *cmd.env : agentEnv;
  // `plan` may be dereferenced only after this check, as the code below does.
  if (!BoundaryWanted(cmd, env, plan, host.boundarySwitch, w)) return w;

  const AppContainerCalls calls = WithDefaults(host.calls);
  const platform::AppContainerSupport support = calls.probe();
  if (!support.available) {
    // A host without this callback counts as not having asked for the boundary explicitly.
    const bool explicitOn = host.boundarySwitch.explicitlyOn && host.boundarySwitch.explicitlyOn(env);
    // Nobody insisted on the boundary, so the command goes on without a starter and the
    // description says why.
    if (!explicitOn) {
      w.description = "无 —— " + support.text;
      return w;
    }
    w.description = std::string(kForm) + " **没套上**：" + support.text + "（MARROWBAY_OS_BOUNDARY=on，这一趟会直接失败，不退化）";
    // The boundary was demanded, so this starter stands in the way of a launch without it.
    w.starter = std::make_shared<FailedBoundaryStarter>(base::Error::New(support.text, kBoundaryRefused));
    return w;
  }

  BoundaryGrantInput in;
  in.os = platform::Os::kWindows;
  in.Plan = *plan;
  in.Env = env;
  // Three sources in turn: the host's value, USERPROFILE from the agent's environment (not the
  // command's), then the system's home folder. If none gives one, the profile stays empty.
  std::string profile = host.userProfile;
  if (profile.empty()) profile = Trimmed(platform::EnvValue(agentEnv, "USERPROFILE", platform::Os::kWindows).value_or(""));
  if (profile.empty()) {
    auto h = platform::HomeDir();
    if (h.ok()) profile = *h;
  }
  in.UserProfile = profile;
  // Both names are looked up in the command's environment, since its temporary folders may differ
  // from the agent's; the system's own folder is added after them.
  for (const char* name : {"TEMP", "TMP"}) {
    const std::string t = Trimmed(AcEnvLookupFold(env, name));
    if (!t.empty()) in.TempDirs.push_back(RealPath(t));
  }
  const std::string sysTemp = Trimmed(host.systemTemp.empty() ? platform::TempDir() : host.systemTemp);
  if (!sysTemp.empty()) in.TempDirs.push_back(RealPath(sysTemp));
  in.RuntimeBin = RealPath(cmd.program);
  in.ToolchainRoots = host.toolchainRoots.empty() ? vocab::ManagedToolchainRootsForLookup() : host.toolchainRoots;
  in.PathListSep = ";";
  in.LookPath = host.lookPath;
  // Works out the list before a profile or a starter exists; no access entry is written until
  // ApplyAppContainerGrants runs.
  const std::vector<AcGrant> grants = BoundaryGrantSet(in);

  auto starter = std::make_shared<AppContainerStarter>(calls, host.processEnv);
  // Put into the wrap before the steps that can fail, so that from here on a failure reaches the
  // launch through this same object.
  w.starter = starter;
  auto refuse = [&](const std::string& reason, const std::string& tail) {
    // The copy of `w` returned below shares this starter, so the error set here travels with it.
    starter->setupErr = base::Error::New(reason, kBoundaryRefused);
    w.description = std::string(kForm) + " **没套上**：" + reason + tail;
    return w;
  };

  std::vector<std::string> capSids;
  for (const auto& [name, sidText] : CapabilitySidTexts(AppContainerCapabilities(plan->Granted))) {
    capSids.push_back(sidText);
  }
  // Checked before the profile is created, so an unusable SID text does not leave a profile
  // behind.
  if (auto err = calls.checkSids(capSids)) {
    return refuse("算 capability SID 失败：" + err.message(), "（这一趟会直接失败，不退化）");
  }
  const std::string name = AppContainerProfileName(*plan);
  auto sid = EnsureAppContainerSid(name, capSids, calls);
  if (!sid.ok()) {
    return refuse("拿不到 AppContainer profile \"" + name + "\" 的 SID：" + sid.error().message() +
                      "——这一趟不许退化成不套边界地跑，直接失败",
                  "");
  }
  // From here on Start no longer refuses for want of a SID, so a later failure has to set
  // setupErr, which `refuse` does.
  starter->sid = *sid;
  starter->capabilitySids = capSids;

  // System folders a sysops run may write: their entries are taken back
  // when the run ends, so they serve no later run.
  std::vector<std::string> systemPaths;
  for (const auto& t : plan->SystemTargets) {
    const std::string p = Trimmed(t);
    // Blank targets are dropped, and a plan without any others gets no lease at all.
    if (!p.empty()) systemPaths.push_back(p);
  }
  // Held from before the first entry is written: another run of the same
  // profile that ends meanwhile does not take them away under this one.
  if (!systemPaths.empty()) starter->lease = std::make_shared<SystemGrantLease>(*sid, systemPaths, calls.revoke);
  auto applied = ApplyAppContainerGrants(grants, *sid, calls);
  if (!applied.ok()) {
    starter->lease.reset();  // what was written on system folders goes again, unless another run holds it
    return refuse("授权目录/文件给 AppContainer 失败：" + applied.error().message() +
                      "——这一趟不许退化成不套边界地跑，直接失败",
                  "");
  }
  w.description = AppContainerSummary(*applied, *plan);
  // If the Runtime's own folder was skipped as missing, the launch is likely to fail with a
  // misleading text, so the description names the cause. For C:\Tools\rt.exe the folder compared
  // is C:\Tools. This is a warning only: the starter stays usable.
  const std::string runtimeDir = AcSplitDir(in.RuntimeBin).first;
  if (!runtimeDir.empty()) {
    for (const auto& m : applied->missing) {
      if (SameFoldedPath(m, runtimeDir)) {
        w.description += "  ⚠️ Runtime 可执行文件所在目录 " + runtimeDir +
                         " 被判成「路径不存在」而跳过授权——这正会导致 CreateProcess 报找不到 Runtime";
        break;
      }
    }
  }
  return w;
}

}  // namespace enforce
