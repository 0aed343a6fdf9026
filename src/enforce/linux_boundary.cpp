#include "enforce/linux_boundary.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/atomic_file.h"
#include "enforce/model_ports.h"
#include "enforce/run_temp.h"
#include "enforce/sys_text.h"
#include "platform/beneath.h"
#include "platform/dir_list.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "vocab/text_util.h"
#include "vocab/toolchain_roots.h"

namespace enforce {
namespace {

namespace fs = std::filesystem;
using platform::FsRule;

constexpr std::size_t kMaxCarvedEntries = 20000;

bool Under(const std::string& path, const std::string& root) {
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}
bool SameOrUnder(const std::string& path, const std::string& root) { return path == root || Under(path, root); }

// `t` with symbolic links resolved, or `t` itself when it does not exist;
// `found` tells which.
std::string CanonicalOrSelf(const std::string& t, bool* found) {
  std::error_code ec;
  fs::path c = fs::canonical(t, ec);
  *found = !ec;
  return ec ? t : c.string();
}

// The path with symbolic links resolved, its trailing separators dropped;
// a path that does not exist stays as written.
std::string ResolveNow(const std::string& p) {
  std::string t(vocab::text::TrimRightChars(vocab::text::TrimSpace(p), "/"));
  if (t.empty()) return p.empty() ? p : "/";
  bool found = false;
  return CanonicalOrSelf(t, &found);
}

// ResolveNow for the paths of one boundary being built: the same few
// folders (home, workspace, credential roots and their parents) are asked
// for again and again within it, and resolving a path from scratch costs
// the system a lookup per component. A path is resolved as its resolved
// parent plus its last name: when that name is there and no link, that is
// the whole answer; anything else is resolved from scratch. Only paths
// that exist are remembered: one made meanwhile (the Runtime's state
// folder) is looked up again.
class Resolver {
 public:
  explicit Resolver(bool remember = true) : remember_(remember) {}
  std::string operator()(const std::string& p) {
    std::string t(vocab::text::TrimRightChars(vocab::text::TrimSpace(p), "/"));
    if (!remember_ || t.empty()) return ResolveNow(p);
    bool found = false;
    return Lookup(t, &found);
  }

 private:
  std::string Lookup(const std::string& t, bool* found) {
    if (auto it = memo_.find(t); it != memo_.end()) {
      *found = true;
      return it->second;
    }
    std::string r = Fresh(t, found);
    if (*found) memo_.emplace(t, r);
    return r;
  }

  std::string Fresh(const std::string& t, bool* found) {
    *found = false;
    const std::size_t slash = t.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view() : std::string_view(t).substr(slash + 1);
    if (t.front() != '/' || slash == 0 || name.empty() || name == "." || name == ".." ||
        t.find("//") != std::string::npos) {
      return CanonicalOrSelf(t, found);
    }
    bool parent_found = false;
    const std::string parent = Lookup(t.substr(0, slash), &parent_found);
    if (!parent_found) return t;  // nothing under a missing parent exists
    std::string joined = parent == "/" ? "/" : parent + "/";
    joined += name;
    auto st = platform::StatPath(joined, platform::Follow::kNoLinks);
    if (!st.ok()) return t;
    if (st->kind == platform::EntryKind::kLink) {
      std::string r = CanonicalOrSelf(joined, found);
      return *found ? r : t;  // a dangling link: as written
    }
    *found = true;
    return joined;
  }

  bool remember_;
  std::map<std::string, std::string> memo_;
};

base::Result<std::vector<std::string>> RealListDir(const std::string& dir) {
  auto d = platform::OpenDir::Open(dir, platform::Follow::kLinks);
  if (!d.ok()) return d.error().Wrap("list " + dir);
  std::vector<platform::DirEntry> entries;
  if (auto err = d->List(&entries)) return err.Wrap("list " + dir);
  std::vector<std::string> out;
  for (auto& e : entries) {
    if (e.kind != platform::EntryKind::kLink) out.push_back(std::move(e.name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writing a tree takes removing names in it: an atomic save writes a
// temporary file and renames it over the target, and Landlock counts both
// the source's and the replaced target's names as removed. Without that
// right a granted write fails half-done (the temporary file stays, the
// target is never written), so a writable tree is a removable one here.
// Deleting through a command is still held back by the exec gate and the
// tool server until the danger tier is granted.
unsigned AllowRights(const AcAccess& a) {
  unsigned r = 0;
  if (a.Read) r |= platform::kFsRead;
  if (a.Write) r |= platform::kFsWrite | platform::kFsMake | platform::kFsRemove;
  if (a.Delete) r |= platform::kFsRemove;
  if (a.Exec) r |= platform::kFsRead | platform::kFsExec;
  return r;
}

unsigned DeniedRights(const AcAccess& a) {
  unsigned r = 0;
  if (a.Read) r |= platform::kFsRead | platform::kFsExec;
  if (a.Write) r |= platform::kFsWrite | platform::kFsMake | platform::kFsRemove;
  if (a.Delete) r |= platform::kFsRemove;
  return r;
}

struct Deny {
  std::string path;  // resolved
  unsigned take;
  bool credential;  // reading is denied too: nothing more specific opens it
};

struct Carver {
  const ListDirFn& list;
  std::vector<FsRule>& out;
  std::size_t listed = 0;

  // Emits `rights` over `dir` less what the denies strictly under it take.
  base::Error Emit(const std::string& dir, unsigned rights, const std::vector<const Deny*>& under) {
    if (rights == 0) return {};
    if (under.empty()) {
      out.push_back({dir, rights});
      return {};
    }
    auto entries = list(dir);
    if (!entries.ok()) {
      // A folder that is not there opens nothing (the Runtime cannot make
      // it either); a file has nothing under it to cut out.
      const base::Error& e = entries.error();
      if (e.sys_errno() == ENOENT || e.Is("not_found")) return {};
      if (e.sys_errno() == ENOTDIR || e.Is("not_dir")) {
        out.push_back({dir, rights});
        return {};
      }
      return entries.error();
    }
    listed += entries->size();
    if (listed > kMaxCarvedEntries) {
      return base::Error::New("要从允许的目录里挖掉的凭据路径旁边条目太多（超过 " + std::to_string(kMaxCarvedEntries) +
                              " 个）——拒绝套这个边界");
    }
    for (const auto& name : *entries) {
      const std::string child = dir == "/" ? "/" + name : dir + "/" + name;
      unsigned r = rights;
      std::vector<const Deny*> below;
      for (const Deny* d : under) {
        if (d->path == child) r &= ~d->take;
        if (Under(d->path, child)) below.push_back(d);
      }
      if (auto err = Emit(child, r, below)) return err;
    }
    return {};
  }
};

bool HasLineBreak(const std::string& s) { return s.find_first_of("\n\r") != std::string::npos || s.find('\0') != std::string::npos; }

}  // namespace

std::vector<FsRule> LinuxSystemRules(const std::string& home) {
  using namespace platform;
  // The same paths for every run: what is found there is kept from one
  // rule set to the next (see FsBoundary::Prepare).
  constexpr bool kept = true;
  std::vector<FsRule> r;
  for (const char* p : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/opt", "/snap", "/nix"}) {
    r.push_back({p, kFsRead | kFsExec, kept});
  }
  for (const char* p : {"/etc", "/sys", "/run/systemd/resolve", "/run/resolvconf"}) {
    r.push_back({p, kFsRead, kept});
  }
  // Of the system's /proc the machine-wide views only: the entries of other
  // processes (the agent's own command line and memory among them) stay
  // closed; a confined process may list them. A Runtime with a /proc of
  // its own reads that one instead, where its tree is all there is; else
  // its first process reads its own entry (FsBoundaryOptions::own_proc).
  r.push_back({"/proc", kFsList, kept});
  for (const char* p : {"/proc/cpuinfo", "/proc/meminfo", "/proc/stat", "/proc/uptime", "/proc/loadavg",
                        "/proc/version", "/proc/filesystems", "/proc/swaps", "/proc/cgroups", "/proc/sys",
                        "/proc/pressure"}) {
    r.push_back({p, kFsRead, kept});
  }
  for (const char* p : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty", "/dev/ptmx",
                        "/dev/pts"}) {
    r.push_back({p, kFsRead | kFsWrite | kFsDevice, kept});
  }
  r.push_back({"/dev/shm", kFsRead | kFsWrite | kFsMake | kFsRemove, kept});
  const std::string h(vocab::text::TrimRightChars(vocab::text::TrimSpace(home), "/"));
  if (!h.empty()) {
    for (const char* f : {".gitconfig", ".gitattributes", ".gitignore_global", ".profile", ".bashrc", ".bash_profile",
                          ".zshrc", ".zshenv", ".inputrc", ".editorconfig", ".vimrc", ".tool-versions"}) {
      r.push_back({h + "/" + f, kFsRead, kept});
    }
  }
  return r;
}

namespace {

base::Result<std::vector<FsRule>> RulesFromGrants(const std::vector<AcGrant>& grants, const LinuxBoundaryFacts& facts,
                                                  Resolver& Resolve) {
  const std::string home = facts.home.empty() ? std::string() : Resolve(facts.home);
  for (const auto& g : grants) {
    if (HasLineBreak(g.Dir)) {
      return base::Error::New("边界计划里有带换行的路径 \"" + vocab::text::Join(vocab::text::Split(g.Dir, '\n'), "\\n") +
                                  "\"——拒绝套这个边界，这一趟不跑",
                              "invalid");
    }
  }
  for (const auto& p : facts.protectedRoots) {
    if (HasLineBreak(p)) return base::Error::New("受保护的路径里有换行——拒绝套这个边界，这一趟不跑", "invalid");
  }

  // The workspace: a folder of its own, outside every protected root and
  // holding none of them.
  const std::string ws = Resolve(facts.workspace);
  if (ws.empty() || ws.front() != '/') {
    return base::Error::New("工作区路径不是绝对路径（\"" + facts.workspace + "\"）——拒绝套这个边界", "invalid");
  }
  if (!platform::IsFolder(ws)) {
    return base::Error::New("工作区 " + ws + " 不存在或不是目录——拒绝套这个边界", "invalid");
  }
  if (ws == "/" || (!home.empty() && SameOrUnder(home, ws))) {
    return base::Error::New("工作区 " + ws + " 是根目录、家目录或家目录的上级——放开它就等于放开整个家目录，拒绝套这个边界",
                            "invalid");
  }
  for (const auto& raw : facts.protectedRoots) {
    const std::string p = Resolve(raw);
    if (p.empty() || p.front() != '/') continue;
    if (SameOrUnder(ws, p)) {
      return base::Error::New("工作区 " + ws + " 在受保护的 " + p + " 里面（凭据或 MarrowBay 自己的状态）——拒绝套这个边界",
                              "invalid");
    }
    if (Under(p, ws)) {
      return base::Error::New("工作区 " + ws + " 里装着受保护的 " + p + "（凭据或 MarrowBay 自己的状态）——拒绝套这个边界",
                              "invalid");
    }
  }

  std::vector<Deny> denies;
  struct Allow {
    std::string path;
    unsigned rights;
  };
  std::vector<Allow> allows;
  for (const auto& g : grants) {
    const std::string trimmed(vocab::text::TrimSpace(g.Dir));
    if (trimmed.empty() || trimmed.front() != '/') continue;  // patterns and other systems' paths
    const std::string p = Resolve(trimmed);
    if (g.Deny) {
      const unsigned take = DeniedRights(g.Access);
      if (take != 0) denies.push_back({p, take, g.Access.Read});
      continue;
    }
    unsigned r = AllowRights(g.Access);
    if (r == 0) continue;  // pass-through only: Landlock does not check the walk
    if (facts.execGranted && (r & platform::kFsRead)) r |= platform::kFsExec;
    if (p == "/" || (!home.empty() && SameOrUnder(home, p))) {
      return base::Error::New("边界计划要把 " + p + " 整个放开（" + g.Why.str() + "）——这比这一趟该有的范围宽，拒绝套这个边界",
                              "invalid");
    }
    // A writable tree above the workspace would open the projects beside
    // it and write access the run's tiers may not give.
    if ((r & (platform::kFsWrite | platform::kFsMake | platform::kFsRemove)) != 0 && Under(ws, p)) {
      return base::Error::New("边界计划要把工作区的上级 " + p + " 放开写（" + g.Why.str() +
                                  "）——那会连带放开工作区旁边的项目，也越过这一趟批到的档，拒绝套这个边界",
                              "invalid");
    }
    allows.push_back({p, r});
  }

  std::vector<FsRule> out;
  const ListDirFn list = facts.listDir ? facts.listDir : ListDirFn(RealListDir);
  Carver carver{list, out};
  for (const auto& a : allows) {
    unsigned r = a.rights;
    std::vector<const Deny*> under;
    for (const auto& d : denies) {
      if (d.path == a.path) r &= ~d.take;
      else if (Under(d.path, a.path)) under.push_back(&d);
      // A tree inside a credential root loses what the root denies; inside
      // the agent's own state, the more specific grant holds (the run's home,
      // its build bucket and the gate files live there).
      else if (d.credential && Under(a.path, d.path)) r &= ~d.take;
    }
    if (auto err = carver.Emit(a.path, r, under)) return err;
  }
  return out;
}

}  // namespace

base::Result<std::vector<FsRule>> LinuxRulesFromGrants(const std::vector<AcGrant>& grants,
                                                       const LinuxBoundaryFacts& facts) {
  Resolver resolve;
  return RulesFromGrants(grants, facts, resolve);
}

namespace {


// Starts the child inside the boundary. A temporary folder the wrap made
// (`tmpParent` not empty) belongs to the start: it goes when the child's
// tree has ended, also when this process is gone by then (a service kept
// past the run, an executor that crashed); the one the run's exec gate
// made lasts as long as the gate.
class LandlockStarter final : public runtimes::SandboxStarter {
 public:
  LandlockStarter(std::shared_ptr<platform::FsBoundary> b, std::string tmp, std::string tmpParent)
      : boundary_(std::move(b)), tmp_(std::move(tmp)), tmp_parent_(std::move(tmpParent)) {}
  ~LandlockStarter() override {
    if (!started_ && !tmp_parent_.empty()) DropRunTemp(tmp_);
  }
  base::Result<std::unique_ptr<platform::Process>> Start(const platform::CancelToken& ctx,
                                                         const platform::ProcessSpec& spec) override {
    if (started_) return base::Error::New("Landlock starter 只能用一次——这是代码 bug");
    if (ctx.Cancelled()) return ctx.Err();
    platform::ProcessSpec s = spec;
    s.child_steps.push_back(boundary_);
    if (!tmp_parent_.empty()) s.owned_folder = tmp_;
    auto p = platform::StartProcess(s);
    if (!p.ok()) return p.error().Wrap("Landlock 边界内起进程失败");
    started_ = true;
    if (!tmp_parent_.empty()) MakeRunTempAhead(tmp_parent_);
    return std::move(*p);
  }

 private:
  std::shared_ptr<platform::FsBoundary> boundary_;
  std::string tmp_, tmp_parent_;
  bool started_ = false;
};

void SetEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
  env.push_back(name + "=" + value);
}

}  // namespace

std::vector<std::pair<std::string, base::Error>> MakeOwnStateDirs(const std::vector<std::string>& dirs,
                                                                   const std::string& home) {
  std::vector<std::pair<std::string, base::Error>> failed;
  const std::string h(vocab::text::TrimRightChars(vocab::text::TrimSpace(home), "/"));
  if (h.empty() || h.front() != '/' || dirs.empty()) return failed;
  auto root = platform::Beneath::Open(h);
  for (const auto& d : dirs) {
    base::Error err;
    if (!root.ok()) {
      err = root.error();
    } else if (!Under(d, h) || HasLineBreak(d)) {
      err = base::Error::New(d + " 不在家目录 " + h + " 里", "outside");
    } else {
      err = root->MakeFolders(std::string_view(d).substr(h.size() + 1), 0700);
    }
    if (err) failed.emplace_back(d, std::move(err));
  }
  return failed;
}

namespace {

// The tiers' TCP: without web only the model traffic's ports; without exec
// and sysops no listening.
void NetworkFor(const runtimes::PreparedCommand& cmd, const SandboxPlan& plan, const std::string& home,
                LinuxRunRules& out) {
  if (!vocab::IsGranted(plan.Granted, vocab::tier::kWeb)) {
    std::vector<std::string> configs;
    for (const auto& f : RuntimeConfigFiles(home, out.childEnv)) {
      std::error_code ec;
      if (!fs::is_regular_file(f, ec) || fs::file_size(f, ec) > (1u << 20) || ec) continue;
      if (auto text = platform::ReadFile(f); text.ok()) configs.push_back(std::move(*text));
    }
    out.tcpConnect = ModelTrafficPorts(out.childEnv, cmd.args, configs);
  }
  if (!vocab::IsGranted(plan.Granted, vocab::tier::kExec) && !vocab::IsGranted(plan.Granted, vocab::tier::kSysops)) {
    out.tcpBind = std::vector<std::uint16_t>{};
  }
}

}  // namespace

bool BoundaryWanted(const runtimes::PreparedCommand& cmd, const std::vector<std::string>& env,
                    const SandboxPlan* plan, const BoundarySwitch& sw, runtimes::SandboxWrap& w) {
  auto [on, why] = sw.On(env);
  if (!on) {
    w.description = "无 —— " + why;
    return false;
  }
  return plan != nullptr && !cmd.program.empty();
}

base::Result<LinuxRunRules> LinuxRulesForRun(const runtimes::PreparedCommand& cmd, const SandboxPlan& plan,
                                             const std::vector<std::string>& env,
                                             const std::vector<std::string>& agentEnv, const std::string& home,
                                             const std::string& tmp, const LinuxWrapHost& host) {
  Resolver Resolve(host.rememberResolved);
  LinuxRunRules out;
  out.childEnv = env;
  for (const char* n : {"TMPDIR", "TMP", "TEMP"}) SetEnv(out.childEnv, n, tmp);

  BoundaryGrantInput in;
  in.os = platform::Os::kLinux;
  in.Plan = plan;
  // The run has a temporary folder of its own; the shared one the plan
  // took from the environment (the agent's or the child's) is not opened.
  for (const std::vector<std::string>* from : {&env, &agentEnv}) {
    for (const char* n : {"TMPDIR", "TMP", "TEMP"}) {
      const std::string shared = platform::EnvValue(*from, n, platform::Os::kLinux).value_or("");
      if (vocab::text::TrimSpace(shared).empty()) continue;
      const std::string real = Resolve(shared);
      std::erase_if(in.Plan.StateDirs, [&](const std::string& d) { return Resolve(d) == real; });
    }
  }
  // A plain absolute program path goes through the wrap's resolver (the
  // folders above it are mostly resolved already); anything else as before.
  const bool plainProgram = !cmd.program.empty() && cmd.program.front() == '/' && cmd.program.back() != '/' &&
                            vocab::text::TrimSpace(cmd.program).size() == cmd.program.size();
  in.RuntimeBin = plainProgram ? Resolve(cmd.program) : RealPath(cmd.program);
  out.runtimeBin = in.RuntimeBin;
  in.Env = out.childEnv;
  in.TempDirs = {tmp};
  in.ToolchainRoots = host.toolchainRoots.empty() ? vocab::ManagedToolchainRootsForLookup() : host.toolchainRoots;
  in.UserProfile = home;
  in.PathListSep = ":";
  // Inside the boundary the Runtime could not make its own state folders
  // (a first start, or one after they were removed), and would fail or
  // lose its sessions: they are made here.
  MakeOwnStateDirs(plan.OwnStateDirs, plan.Home);
  const std::vector<AcGrant> grants = BoundaryGrantSet(in);

  LinuxBoundaryFacts facts;
  facts.home = home;
  facts.workspace = plan.Workspace;
  facts.execGranted = vocab::IsGranted(plan.Granted, vocab::tier::kExec);
  facts.protectedRoots = plan.CredentialDenyRead;
  for (const auto& r : plan.AgentStateDenyWrite) facts.protectedRoots.push_back(r);
  auto rules = RulesFromGrants(grants, facts, Resolve);
  if (!rules.ok()) return rules.error();
  // The toolchain roots are the same for every run, like the system's trees.
  for (const auto& root : in.ToolchainRoots) {
    if (vocab::text::TrimSpace(root).empty()) continue;
    const std::string real = Resolve(root);
    for (auto& r : *rules) r.kept = r.kept || r.path == real;
  }
  out.rules = LinuxSystemRules(home);
  out.rules.insert(out.rules.end(), rules->begin(), rules->end());
  NetworkFor(cmd, plan, home, out);
  return out;
}

namespace {

std::string NetworkLine(const LinuxRunRules& run, const platform::FsBoundary& b) {
  if (!run.tcpConnect && !run.tcpBind) return "网络不限";
  if (!b.ScopesTcp()) return "网络不限（内核没有 Landlock 网络规则）";
  std::string line;
  if (run.tcpConnect) {
    std::string ports;
    for (auto p : *run.tcpConnect) ports += (ports.empty() ? "" : "、") + std::to_string(p);
    line = "TCP 只连得到 " + ports + " 端口（没批「访问互联网」）";
  } else {
    line = "TCP 出站不限";
  }
  line += run.tcpBind ? " · 不许监听 TCP 端口" : " · 可监听 TCP 端口";
  return line;
}

}  // namespace

namespace {

// What a probe keeps of a rule: reading, listing and running; device files
// (/dev/null, terminals) keep their use.
FsRule WithoutWrites(FsRule r) {
  if ((r.rights & platform::kFsDevice) == 0) {
    r.rights &= ~static_cast<unsigned>(platform::kFsWrite | platform::kFsMake | platform::kFsRemove);
  }
  return r;
}

// The read-only form of `run` for a probe whose own temporary folder is
// `tmp`: nothing written but that folder, nothing listening.
void MakeReadOnly(LinuxRunRules& run, const std::string& tmp) {
  for (FsRule& r : run.rules) r = WithoutWrites(r);
  run.rules.push_back({tmp, platform::kFsRead | platform::kFsWrite | platform::kFsMake | platform::kFsRemove});
  run.tcpBind = std::vector<std::uint16_t>{};
}

// The wrap of one start; `probe`: the read-only form, whose workspace,
// working folder and only writable place is its own temporary folder.
runtimes::SandboxWrap Wrap(const runtimes::PreparedCommand& cmd, const SandboxPlan* plan, const LinuxWrapHost& host,
                           bool probe) {
  runtimes::SandboxWrap w{cmd, {}, nullptr};
  // Of the agent's own environment the wrap needs the whole only for a
  // command without one of its own, and otherwise its temp folder names.
  std::vector<std::string> agentEnv;
  if (cmd.env) {
    for (const char* n : {"TMPDIR", "TMP", "TEMP"}) {
      if (const char* v = std::getenv(n)) agentEnv.push_back(std::string(n) + "=" + v);
    }
  } else {
    agentEnv = platform::Environ();
  }
  const std::vector<std::string>& env = cmd.env ? *cmd.env : agentEnv;
  if (!BoundaryWanted(cmd, env, plan, host.boundarySwitch, w)) return w;

  auto fail = [&](const std::string& reason, const std::string& tail) {
    w.description = "Linux Landlock **没套上**：" + reason + tail;
    w.starter = std::make_shared<FailedBoundaryStarter>(base::Error::New(reason, kBoundaryRefused));
    return w;
  };
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) {
    const bool explicitOn = host.boundarySwitch.explicitlyOn && host.boundarySwitch.explicitlyOn(env);
    if (!explicitOn) {
      w.description = "无 —— " + support.text;
      return w;
    }
    return fail(support.text, "（MARROWBAY_OS_BOUNDARY=on，这一趟会直接失败，不退化）");
  }

  std::string home = host.home;
  if (home.empty()) {
    auto h = platform::HomeDir();
    if (h.ok()) home = *h;
  }
  // The run's own temporary folder: other programs' files in the shared
  // one stay out of reach. The one the run's exec gate made (and named to
  // the shims) serves every start of the run; otherwise each start makes
  // one, removed after it.
  const bool gateTemp = !probe && !plan->RunTemp.empty();
  const std::string tmpParent =
      gateTemp ? std::string() : host.tempParent.empty() ? std::string("/tmp") : host.tempParent;
  auto taken = gateTemp ? base::Result<std::string>(plan->RunTemp) : TakeRunTemp(tmpParent);
  if (!taken.ok()) {
    return fail("建这一趟自己的临时目录失败：" + SysText(taken.error()), "——这一趟不许退化成不套边界地跑，直接失败");
  }
  const std::string tmp = std::move(*taken);
  auto dropTemp = [&] {
    if (!gateTemp) DropRunTemp(tmp);
  };
  SandboxPlan probePlan;
  if (probe) {
    probePlan = *plan;
    probePlan.Workspace = tmp;
    w.cmd.dir = tmp;
  }
  auto run = LinuxRulesForRun(cmd, probe ? probePlan : *plan, env, agentEnv, home, tmp, host);
  if (!run.ok()) {
    dropTemp();
    return fail(run.error().message(), "");
  }
  if (probe) MakeReadOnly(*run, tmp);
  w.cmd.env = run->childEnv;
  const std::vector<platform::FsRule>& all = run->rules;
  const platform::PrivateProcSupport& ownProc = host.privateProc ? host.privateProc() : platform::ProbePrivateProc();
  platform::FsBoundaryOptions options;
  options.own_proc = true;
  options.private_proc = ownProc.available;
  options.tcp_connect = run->tcpConnect;
  options.tcp_bind = run->tcpBind;
  auto boundary = platform::FsBoundary::Prepare(all, options);
  if (!boundary.ok()) {
    dropTemp();
    return fail("建 Landlock 规则集失败：" + boundary.error().message(), "——这一趟不许退化成不套边界地跑，直接失败");
  }
  const auto& b = **boundary;
  w.description = std::string(probe ? "只读 " : "") + "Linux Landlock ABI " + std::to_string(b.Abi()) + " · 规则 " +
                  std::to_string(b.RuleCount()) + " 条（不存在跳过 " + std::to_string(b.Missing().size()) + " 条）· " +
                  (b.ScopesIpc() ? "信号与抽象套接字出不了边界" : "信号与抽象套接字不隔离（内核太老）") + " · " +
                  NetworkLine(*run, b) + " · " + ownProc.text;
  const std::string runtimeDir = AcSplitDir(run->runtimeBin).first;
  if (!runtimeDir.empty() && std::find(b.Missing().begin(), b.Missing().end(), runtimeDir) != b.Missing().end()) {
    w.description += "  ⚠️ Runtime 可执行文件所在目录 " + runtimeDir + " 被判成「路径不存在」而跳过授权——这正会导致起不来";
  }
  w.starter = std::make_shared<LandlockStarter>(*boundary, tmp, tmpParent);
  return w;
}

}  // namespace

runtimes::SandboxWrap WrapWithLandlock(const runtimes::PreparedCommand& cmd, const SandboxPlan* plan,
                                       const LinuxWrapHost& host) {
  return Wrap(cmd, plan, host, false);
}

runtimes::SandboxWrap WrapProbeWithLandlock(const runtimes::PreparedCommand& cmd, const SandboxPlan* readPlan,
                                            const LinuxWrapHost& host) {
  return Wrap(cmd, readPlan, host, true);
}

}  // namespace enforce
