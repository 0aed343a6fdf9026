#include "enforce/exec_gate.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/atomic_file.h"
#include "base/hash.h"
#include "base/offset_span.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "enforce/path_search.h"
#include "enforce/run_temp.h"
#include "enforce/sys_text.h"
#include "platform/entry_ops.h"
#include "platform/file.h"
#include "platform/liveness.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "vocab/scope.h"
#include "vocab/tool_patterns.h"
#include "vocab/shell_segments.h"

namespace enforce {
namespace {

namespace fs = std::filesystem;
using platform::Os;

// How far ahead the gate works out the journal stamps' offset: past it (a
// turn that runs longer) the shims ask the time-zone data again.
constexpr int64_t kStampSpanSec = 8 * 24 * 3600;

std::string Getenv(const GateEnv& env, const std::string& name) {
  if (env.getenv) return env.getenv(name);
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string BaseOf(std::string_view p) {
  auto slash = p.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string ResolveLinks(const std::string& p) {
  auto real = platform::RealPath(p);
  return real.ok() ? std::move(*real) : p;
}

std::string RandomPart() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s += kAlnum[rng() % 36];
  return s;
}

// Creates an empty file exclusively with mode 0600.
base::Error CreateEmpty(const std::string& path) {
  auto f = platform::File::Open(path, platform::OpenMode::kCreateNew, platform::Follow::kLinks, 0600);
  if (!f.ok()) return f.error();
  (void)f->SetMode(0600);
  return {};
}

base::Error MakeDir(const std::string& path) { return platform::MakeDir(path, 0700); }

// The hash of the forwarding program, kept per path, size, time and file.
// The change time is in the key: nothing a program can do to a file keeps
// it, while the modification time can be set back after a write.
struct HashKey {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  uint64_t dev = 0;
  bool operator==(const HashKey&) const = default;
};
std::mutex hash_mu;
std::map<std::string, std::pair<HashKey, std::string>>& HashCache() {
  static auto* m = new std::map<std::string, std::pair<HashKey, std::string>>;
  return *m;
}

base::Result<std::string> ProgramHash(const std::string& path, platform::File& file) {
  auto st = file.Info();
  if (!st.ok()) return st.error();
  HashKey key{static_cast<uint64_t>(st->size), st->mtime_ns, st->ctime_ns, st->inode, st->device};
  {
    std::lock_guard lock(hash_mu);
    auto it = HashCache().find(path);
    if (it != HashCache().end() && it->second.first == key) return it->second.second;
  }
  base::Sha256 h;
  char buf[1 << 16];
  std::int64_t off = 0;
  for (;;) {
    auto n = file.ReadAt(buf, sizeof buf, off);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    h.Update(std::string_view(buf, *n));
    off += static_cast<std::int64_t>(*n);
  }
  std::string hex = h.HexDigest();
  // A file changed within the clock's last tick may change again without
  // its change time moving: such a hash is not kept.
  using std::chrono::floor;
  using std::chrono::seconds;
  const auto now_sec = floor<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto changed_sec = floor<seconds>(std::chrono::nanoseconds(st->ctime_ns)).count();
  if (now_sec - changed_sec < 2) return hex;
  std::lock_guard lock(hash_mu);
  HashCache()[path] = {key, hex};
  return hex;
}

// The extension of the forwarding program: from the last "." of the path
// that no separator follows.
std::string ProgramExt(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = path.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return std::string(ext);
}

base::Error CopyInto(platform::File& from, platform::File& to) {
  char buf[1 << 16];
  std::int64_t off = 0;
  for (;;) {
    auto n = from.ReadAt(buf, sizeof buf, off);
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    if (auto err = to.Write(std::string_view(buf, *n))) return err;
    off += static_cast<std::int64_t>(*n);
  }
}

std::mutex link_mu;
ShimLinkFn& LinkHook() {
  static auto* f = new ShimLinkFn;
  return *f;
}

base::Error HardLink(const std::string& target, const std::string& link) { return platform::HardLink(target, link); }

// The PATH value of an environment list (case folded on Windows).
std::optional<std::string> PathOf(const std::vector<std::string>& env, Os os) {
  return platform::EnvValue(env, "PATH", os);
}

bool IsPathName(std::string_view name, Os os) {
  return os == Os::kWindows ? base::AsciiLower(name) == "path" : name == "PATH";
}

bool IsGateName(std::string_view name, Os os) {
  return os == Os::kWindows ? base::AsciiLower(name) == "marrowbay_exec_gate" : name == "MARROWBAY_EXEC_GATE";
}

bool IsTempName(std::string_view name, Os os) {
  const std::string n = os == Os::kWindows ? base::AsciiLower(name) : std::string(name);
  return os == Os::kWindows ? (n == "tmpdir" || n == "tmp" || n == "temp") : (n == "TMPDIR" || n == "TMP" || n == "TEMP");
}

// The system's temporary folder as the executor's own environment names it.
std::string SystemTempOf(const GateEnv& env) {
  if (!env.getenv) return platform::TempDir();
  static const std::vector<std::string> kPosix = {"TMPDIR"}, kWindows = {"TMP", "TEMP"};
  for (const std::string& n : env.os == Os::kWindows ? kWindows : kPosix) {
    std::string v(base::Trim(Getenv(env, n)));
    if (!v.empty()) return v;
  }
  return env.os == Os::kWindows ? std::string() : std::string("/tmp");
}

// The shim folder in front of a PATH value; no empty element is added (an
// empty element is the current folder for a POSIX lookup).
std::string PrefixPath(const std::string& shim_dir, std::string_view old, Os os) {
  if (old.empty()) return shim_dir;
  return shim_dir + platform::PathListSeparator(os) + std::string(old);
}

}  // namespace

// --- names -----------------------------------------------------------------

std::vector<std::string> ExecGateShimNames() {
  std::set<std::string> names;
  for (auto& h : vocab::DeniedCommandHeads({})) names.insert(h);
  static const char* const kExtra[] = {"python", "python3", "pip",    "pip3",  "ruby",       "perl",  "php",
                                       "go",     "cargo",   "java",   "javac", "mvn",        "make",  "cmake",
                                       "ninja",  "npm",     "npx",    "pnpm",  "yarn",       "bun",   "deno",
                                       "gradle", "gradlew", "xcodebuild", "swift", "adb",    "flutter", "dotnet",
                                       "pytest", "jest",    "vitest", "tox",   "curl",       "wget"};
  for (const char* n : kExtra) names.insert(n);
  for (const char* n : {"env", "node", "npm-cli"}) names.erase(n);
  for (const char* n : {"sh", "bash", "zsh", "dash"}) names.insert(n);
  for (const char* n : {"cmd", "powershell", "pwsh"}) names.erase(n);
  return std::vector<std::string>(names.begin(), names.end());
}

std::string ShimFileName(std::string_view name, Os os) {
  return os == Os::kWindows ? std::string(name) + ".exe" : std::string(name);
}

// --- the forwarding program ------------------------------------------------

std::string ExecGuardSelfBinRejects(std::string_view raw) {
  std::string name = base::AsciiLower(base::Trim(raw));
  if (name.size() > 4 && name.ends_with(".test")) {
    return "当前可执行文件是 " + name +
           "（测试二进制）—— 不装垫片：它没有 exec-guard 这条 dispatch，"
           "装上的垫片会把命令的参数当成它自己的测试参数交给它，把整套测试再跑一遍";
  }
  if (name.rfind("vantrel", 0) == 0 || name.rfind("vtrl", 0) == 0) return {};
  return "当前可执行文件是 " + name +
         "，不是 vantrel 这条产品线上的二进制 —— 不装垫片"
         "（转发给一个不认 exec-guard 的程序会变成它自己调自己）。"
         "要显式指一份的话用 MARROWBAY_EXEC_GUARD_BIN";
}

SelfBin ExecGuardSelfBin(const GateEnv& env) {
  std::string forced(base::Trim(Getenv(env, "MARROWBAY_EXEC_GUARD_BIN")));
  if (!forced.empty()) {
    auto st = platform::StatPath(forced);
    bool ok = st.ok() && st->kind != platform::EntryKind::kDir;
    if (ok && env.os == Os::kWindows) ok = base::AsciiLower(ProgramExt(forced)) == ".exe";
    if (ok && env.os != Os::kWindows) ok = st->kind == platform::EntryKind::kFile && (st->mode & 0111) != 0;
    if (!ok) return {"", "MARROWBAY_EXEC_GUARD_BIN 指的不是一个可执行文件：" + forced};
    return {ResolveLinks(forced), ""};
  }
  std::string self = env.self_exe;
  if (self.empty()) {
    auto exe = platform::ExecutablePath();
    if (!exe.ok()) return {"", "找不到 vantrel 自己在哪，垫片没法转发：" + exe.error().message()};
    self = *exe;
  }
  self = ResolveLinks(self);
  std::string base = BaseOf(self);
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  if (std::string why = ExecGuardSelfBinRejects(base); !why.empty()) return {"", why};
  return {self, ""};
}

SelfBin ExecGuardShimBin(const GateEnv& env) {
  SelfBin main = ExecGuardSelfBin(env);
  if (main.path.empty()) return main;
  const std::string dir = fs::path(main.path).parent_path().string();
  const std::string guard = Join(dir, std::string(kGuardProgramName) + ProgramExt(BaseOf(main.path)));
  auto st = platform::StatPath(guard);
  if (!st.ok() || st->kind != platform::EntryKind::kFile || (env.os != Os::kWindows && (st->mode & 0111) == 0)) {
    return {"", "vantrel 旁边没有 " + std::string(kGuardProgramName) + "（" + guard +
                    "）—— 垫片转发给的就是它，它与 vantrel 一起安装"};
  }
  return {ResolveLinks(guard), ""};
}

namespace {

// A guard copy found in place and checked: its file's identity, which every
// shim link must share.
struct GuardCopy {
  std::string path;
  platform::FileInfo ident;
};

// The file at `path` as a guard copy of the program whose hash is `hash`: a
// regular file of this user, mode 0700, with that very content. Anything
// else (another file put there, a link, a copy written over) is not one.
std::optional<GuardCopy> CheckedCopy(const std::string& path, const std::string& hash) {
  auto f = platform::File::Open(path, platform::OpenMode::kRead, platform::Follow::kNoLinks);
  if (!f.ok()) return std::nullopt;
  auto st = f->Info();
  if (!st.ok() || st->kind != platform::EntryKind::kFile || !StillOursAlone(*st, 0700)) return std::nullopt;
  auto found = ProgramHash(path, *f);
  if (!found.ok() || *found != hash) return std::nullopt;
  return GuardCopy{path, *st};
}

base::Result<GuardCopy> MakeGuardCopy(const std::string& self_bin, const std::string& gate_root) {
  auto self = platform::File::Open(self_bin, platform::OpenMode::kRead);
  if (!self.ok()) return self.error().Wrap("读不了 vantrel 自己（" + self_bin + "）");
  auto hash = ProgramHash(self_bin, *self);
  if (!hash.ok()) return base::Error::New("算不了 vantrel 的指纹：" + hash.error().message());
  const std::string dir = Join(Join(gate_root, "guard"), hash->substr(0, 16));
  const std::string copy = Join(dir, std::string(kGuardProgramName) + ProgramExt(self_bin));
  // Reused only as made: a copy that was replaced or written over would
  // otherwise serve every later run as its shims.
  if (auto found = CheckedCopy(copy, *hash)) return *found;
  if (auto err = platform::MkdirAll(dir, 0700)) return base::Error::New("建不了闸的拷贝目录：" + err.message());
  std::string tmp;
  base::Result<platform::File> out = base::Error::New("no attempt");
  for (int i = 0; i < 100; ++i) {
    tmp = Join(dir, ".copy-" + RandomPart());
    out = platform::File::Open(tmp, platform::OpenMode::kCreateNew, platform::Follow::kLinks, 0700);
    if (out.ok() || !out.error().Is("exists")) break;
  }
  if (!out.ok()) return base::Error::New("建不了闸的拷贝：" + SysText(out.error()));
  if (auto err = CopyInto(*self, *out)) {
    (void)out->Close();
    (void)platform::RemoveFile(tmp);
    return base::Error::New("拷不了 vantrel：" + err.message());
  }
  base::Error done = out->SetMode(0700);
  if (base::Error closed = out->Close(); !done) done = closed;
  if (done) {
    (void)platform::RemoveFile(tmp);
    return done;
  }
  // Put in place only where no good copy stands: two runs that make the
  // copy at the same moment must not swap it under each other's shims.
  if (!platform::HardLink(tmp, copy)) {
    (void)platform::RemoveFile(tmp);
    if (auto found = CheckedCopy(copy, *hash)) return *found;
  } else if (auto found = CheckedCopy(copy, *hash)) {
    (void)platform::RemoveFile(tmp);
    return *found;
  }
  // What stands there is not a good copy (or this file system has no hard
  // links): ours takes its place.
  if (auto err = platform::Replace(tmp, copy)) {
    (void)platform::RemoveFile(tmp);
    if (auto found = CheckedCopy(copy, *hash)) return *found;
    return base::Error::New("放不了闸的拷贝：" + err.message());
  }
  if (auto found = CheckedCopy(copy, *hash)) return *found;
  return base::Error::New("放不了闸的拷贝：" + copy + " 放下之后就被换掉了");
}

// Every shim file is a link to the checked guard copy (a copy swapped
// between the check and the links would leave them leading elsewhere).
base::Error LinksLeadTo(const std::string& shim_dir, const std::vector<std::string>& files, const GuardCopy& copy) {
  for (const auto& file : files) {
    auto st = platform::StatPath(Join(shim_dir, file), platform::Follow::kNoLinks);
    if (!st.ok() || !st->SameFile(copy.ident)) {
      return base::Error::New("垫片 " + file + " 没有链到检查过的闸的拷贝 " + copy.path);
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> ExecGateGuardCopy(const std::string& self_bin, const std::string& gate_root) {
  auto copy = MakeGuardCopy(self_bin, gate_root);
  if (!copy.ok()) return copy.error();
  return copy->path;
}

void SetShimLinkForTest(ShimLinkFn fn) {
  std::lock_guard lock(link_mu);
  LinkHook() = std::move(fn);
}

ShimInstall ExecGateInstallShimsLinked(const std::string& shim_dir, const std::string& self_bin,
                                       const std::vector<std::string>& names, const std::string& gate_root,
                                       Os os) {
  ShimInstall r;
  auto copy = MakeGuardCopy(self_bin, gate_root);
  if (!copy.ok()) {
    r.error = copy.error();
    return r;
  }
  ShimLinkFn link;
  {
    std::lock_guard lock(link_mu);
    link = LinkHook();
  }
  const bool hard = !link;
  if (hard) link = HardLink;
  std::vector<std::string> files;
  for (const auto& n : names) {
    std::string file = ShimFileName(n, os);
    if (auto err = link(copy->path, Join(shim_dir, file))) {
      r.error = base::Error::New("硬链 " + file + " → " + copy->path + "：" + err.message());
      return r;
    }
    files.push_back(std::move(file));
    ++r.made;
  }
  if (hard) {
    if (auto err = LinksLeadTo(shim_dir, files, *copy)) {
      r.error = err;
      return r;
    }
  }
  r.guard_dir = fs::path(copy->path).parent_path().string();
  return r;
}

// --- preparing -------------------------------------------------------------

ExecGateFolder::~ExecGateFolder() {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!own_temp.empty()) DropRunTemp(own_temp);
}

namespace {

std::string GateRootOf(const GateEnv& env) { return env.gate_root.empty() ? vocab::MarrowBayGateRoot() : env.gate_root; }
std::string ExecPathOf(const GateEnv& env) { return env.path ? *env.path : Getenv(env, "PATH"); }

// The file that marks a gate folder made ahead and not yet taken: the pid
// and start identity of the process that made it.
constexpr const char* kSpareMark = ".spare";
// The prefix of the folders that keep the shim folders of ended gates.
constexpr std::string_view kShelfPrefix = "s-";

// Removes the folders made ahead by processes that are gone (an executor
// stopped by a signal leaves its folder behind); a folder that is in use,
// or kept by a process that still runs, has no mark of a dead one.
void SweepDeadSpares(const std::string& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("t-", 0) != 0 && name.rfind(kShelfPrefix, 0) != 0) continue;
    const std::string mark = Join(it->path().string(), kSpareMark);
    std::ifstream in(mark);
    long long pid = 0;
    std::string ident;
    if (!(in >> pid >> ident) || pid <= 0 || pid == platform::CurrentPid()) continue;
    if (platform::SameProcess(static_cast<platform::Pid>(pid), ident)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

// Writes the mark of a folder kept by `owner` for later use, so that the
// folder goes when its process is gone.
bool MarkSpare(const std::string& dir, platform::Pid owner) {
  const std::string mark = Join(dir, kSpareMark);
  std::ofstream out(mark, std::ios::trunc);
  out << owner << ' ' << platform::ProcessStartIdentity(owner) << '\n';
  out.close();
  (void)platform::SetPathMode(mark, 0600);
  return static_cast<bool>(out);
}

// What a shim folder was made for: the gate root, the PATH its shells were
// looked up in and the program its shims are copies of.
struct ShimKey {
  std::string root, exec_path, self_bin;
  platform::Os os = platform::HostOs();
  bool operator==(const ShimKey&) const = default;
};

// The shim folders of gates that have ended, kept for the next gates of
// this process. Some two hundred links made for every gate and removed
// after it cost more of a turn than the rest of its opening, and each link
// made or removed moves the guard copy's change time, so that the copy was
// read and hashed again for every gate. A kept folder waits in a folder
// "s-…" of its own in the gate root, marked like a folder made ahead (so
// that it goes with its process), and is taken only for the same gate
// root, PATH and program, once it is found as made: a folder of this user
// alone, mode 0700, holding as many entries as it was made with, every one
// a link to the guard copy as it is now (checked by its hash). Anything
// else is removed and the gate makes its own links.
class ShimShelf {
 public:
  static constexpr std::size_t kKept = 4;  // one for each parallel slot by default

  ~ShimShelf() {
    if (platform::CurrentPid() != owner_) return;  // a forked copy: they are its owner's
    for (const Kept& k : kept_) RemoveHolder(k.holder);
  }

  // Keeps the shim folder `bin` of an ended gate that had `count` shims of
  // the guard copy in `guard_dir`; false when it could not be kept (the
  // caller removes it with its gate).
  bool Put(const std::string& bin, const ShimKey& key, const std::string& guard_dir, int count) {
    if (bin.empty() || guard_dir.empty() || count <= 0 || platform::CurrentPid() != owner_) return false;
    auto holder = platform::MakeTempDir(key.root, std::string(kShelfPrefix) + "XXXX");
    if (!holder.ok()) return false;
    (void)platform::SetPathMode(*holder, 0700);
    if (!MarkSpare(*holder, owner_) || platform::RenameOver(bin, Join(*holder, "bin"))) {
      RemoveHolder(*holder);
      return false;
    }
    std::string dropped;
    {
      std::lock_guard lock(mu_);
      kept_.push_back({*holder, key, guard_dir, count});
      if (kept_.size() > kKept) {
        dropped = kept_.front().holder;
        kept_.erase(kept_.begin());
      }
    }
    if (!dropped.empty()) RemoveHolder(dropped);
    return true;
  }

  // Moves a kept shim folder for `key` to `bin` when one is there and still
  // as made; `made` is 0 when none was.
  ShimInstall TakeInto(const std::string& bin, const ShimKey& key) {
    ShimInstall r;
    std::optional<Kept> k;
    {
      std::lock_guard lock(mu_);
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->key == key) {
          k = *it;
          kept_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!k) return r;
    const bool moved = !platform::RenameOver(Join(k->holder, "bin"), bin);
    RemoveHolder(k->holder);
    if (!moved) return r;
    if (!AsMade(bin, key, *k)) {
      std::error_code ec;
      fs::remove_all(bin, ec);
      return r;
    }
    r.made = k->count;
    r.guard_dir = k->guard_dir;
    return r;
  }

 private:
  struct Kept {
    std::string holder;
    ShimKey key;
    std::string guard_dir;
    int count = 0;
  };

  static void RemoveHolder(const std::string& holder) {
    std::error_code ec;
    fs::remove_all(holder, ec);
  }

  static bool AsMade(const std::string& bin, const ShimKey& key, const Kept& k) {
    auto st = platform::StatPath(bin, platform::Follow::kNoLinks);
    if (!st.ok() || st->kind != platform::EntryKind::kDir || !StillOursAlone(*st, 0700)) return false;
    auto copy = MakeGuardCopy(key.self_bin, key.root);
    if (!copy.ok() || fs::path(copy->path).parent_path().string() != k.guard_dir) return false;
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(bin, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      files.push_back(it->path().filename().string());
    }
    return !ec && static_cast<int>(files.size()) == k.count && !LinksLeadTo(bin, files, *copy);
  }

  const platform::Pid owner_ = platform::CurrentPid();
  std::mutex mu_;
  std::vector<Kept> kept_;
};

ShimShelf& ShelvedShims() {
  static ShimShelf shelf;
  return shelf;
}

// The folder of a gate without the run's temporary folder: the run folder,
// its shims, verdict folder, journal and request file.
std::shared_ptr<ExecGateFolder> MakeGateFolder(const GateEnv& env) {
  auto f = std::make_shared<ExecGateFolder>();
  f->os = env.os;
  // Until it is complete the folder is removed again with whatever it holds.
  std::string made;
  auto fail = [&](std::string why) {
    if (!made.empty()) {
      std::error_code ec;
      fs::remove_all(made, ec);
    }
    f->reason = std::move(why);
    return f;
  };
  const std::string root = GateRootOf(env);
  if (root.empty()) return fail("建不了闸的目录：不知道用户的主目录在哪");
  if (auto err = platform::MkdirAll(root, 0700)) return fail("建不了闸的目录：" + err.message());

  auto temp = platform::MakeTempDir(root, "t-XXXX");
  if (!temp.ok()) return fail("建不了闸的目录：" + temp.error().message());
  const std::string dir = *temp;
  made = dir;
  (void)platform::SetPathMode(dir, 0700);
  const std::string bin = Join(dir, "bin");
  SelfBin self = ExecGuardShimBin(env);
  if (!self.refusal.empty()) return fail(self.refusal);
  const std::string verdict = Join(dir, "verdict");
  if (auto err = MakeDir(verdict)) return fail("建不了判决通道的投递目录：" + err.message());
  const std::string exec_path = ExecPathOf(env);
  const std::string journal = Join(dir, "journal.jsonl");
  const std::string req = Join(dir, "requests.jsonl");
  if (auto err = CreateEmpty(journal)) return fail("建不了闸的流水文件：" + err.message());
  if (auto err = CreateEmpty(req)) return fail("建不了判决通道的请求文件：" + err.message());

  ShimInstall inst = ShelvedShims().TakeInto(bin, {root, exec_path, self.path, env.os});
  if (inst.made == 0) {
    if (auto err = MakeDir(bin)) return fail("建不了垫片目录：" + err.message());
    // A shim of a shell that is not installed would answer every command
    // with "not found", and Runtimes that look for a shell on PATH would
    // pick it over the one that is there: shells get a shim only when they
    // exist.
    std::vector<std::string> names;
    for (auto& n : ExecGateShimNames()) {
      bool shell = n == "sh" || n == "bash" || n == "zsh" || n == "dash";
      if (shell && !LookPathExcluding(n, exec_path, "", env.os, Getenv(env, "PATHEXT")).ok()) continue;
      names.push_back(std::move(n));
    }
    inst = ExecGateInstallShimsLinked(bin, self.path, names, root, env.os);
  }
  if (inst.error) return fail("垫片装不上：" + inst.error.message());
  if (inst.made == 0) return fail("一个垫片都没装上");

  f->dir = dir;
  f->shim_dir = bin;
  f->verdict_dir = verdict;
  f->journal = journal;
  f->req_path = req;
  f->guard_dir = inst.guard_dir;
  f->self_bin = self.path;
  f->program = ExecGuardSelfBin(env).path;
  f->exec_path = exec_path;
  f->shim_count = inst.made;
  return f;
}

// One gate folder made ahead, for the next run: making a folder of some
// two hundred links costs more than the rest of a turn's opening, and a
// resident executor makes the next one after a turn, while it waits for
// work. The folder serves one run. It is taken only for the same gate root,
// PATH and forwarding program, when it is still as made (same folder, mode
// 0700, ours, journal and request file empty) and its shims still lead to
// the guard copy of the program as it is now; anything else is removed and
// the run makes its own. The one left when this process ends goes with it;
// one left by a process killed outright is swept by the next maker.
class SpareGateFolder {
 public:
  SpareGateFolder() {
    // What the maker uses is set up before this object, so that it is
    // still there while this object's end waits for the maker.
    (void)ExecGateShimNames();
    (void)vocab::MarrowBayGateRoot();
  }
  ~SpareGateFolder() {
    if (platform::CurrentPid() != owner_) {
      // A forked copy that ends: the maker is its owner's, and so is the
      // folder.
      if (maker_.joinable()) maker_.detach();
      if (spare_) spare_->dir.clear();
      return;
    }
    if (maker_.joinable()) maker_.join();
    if (spare_) Remove(*spare_);
  }

  std::shared_ptr<ExecGateFolder> Take(const GateEnv& env) {
    std::shared_ptr<ExecGateFolder> s;
    platform::FileInfo made;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!spare_ || busy_) return nullptr;
      s = std::move(spare_);
      spare_.reset();
      made = made_;
    }
    if (Usable(*s, env, made) && !platform::RemoveFile(Join(s->dir, kSpareMark))) return s;
    Remove(*s);
    return nullptr;
  }

  void MakeAhead(const GateEnv& env, bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (busy_ || platform::CurrentPid() != owner_) return;
    if (spare_ && Key(*spare_) == KeyOf(env)) return;
    if (maker_.joinable()) maker_.join();  // it has ended: busy_ is clear
    busy_ = true;
    if (wait) {
      lock.unlock();
      Make(env);
      return;
    }
    maker_ = std::thread([this, env] { Make(env); });
  }

 private:
  void Make(const GateEnv& env) {
    SweepDeadSpares(GateRootOf(env));
    std::shared_ptr<ExecGateFolder> made = MakeGateFolder(env);
    platform::FileInfo st;
    bool ok = false;
    if (!made->dir.empty()) {
      auto info = platform::StatPath(made->dir, platform::Follow::kNoLinks);
      ok = info.ok();
      if (ok) st = *info;
    }
    if (ok) ok = MarkSpare(made->dir, owner_);
    std::shared_ptr<ExecGateFolder> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = false;
      if (ok) {
        old = std::move(spare_);
        spare_ = std::move(made);
        made_ = st;
      }
    }
    if (old) Remove(*old);
  }

  using GateKey = std::tuple<std::string, std::string, std::string>;
  static GateKey Key(const ExecGateFolder& f) { return {fs::path(f.dir).parent_path().string(), f.exec_path, f.self_bin}; }
  static GateKey KeyOf(const GateEnv& env) { return {GateRootOf(env), ExecPathOf(env), ExecGuardShimBin(env).path}; }
  static void Remove(ExecGateFolder& f) {
    std::error_code ec;
    if (!f.dir.empty()) fs::remove_all(f.dir, ec);
    f.dir.clear();
  }
  static bool EmptyFile(const std::string& p) {
    auto st = platform::StatPath(p, platform::Follow::kNoLinks);
    return st.ok() && st->kind == platform::EntryKind::kFile && st->size == 0;
  }
  static bool Usable(const ExecGateFolder& f, const GateEnv& env, const platform::FileInfo& made) {
    if (f.os != env.os || Key(f) != KeyOf(env)) return false;
    auto st = platform::StatPath(f.dir, platform::Follow::kNoLinks);
    if (!st.ok() || st->kind != platform::EntryKind::kDir || !st->SameFile(made) || !StillOursAlone(*st, 0700)) {
      return false;
    }
    if (!EmptyFile(f.journal) || !EmptyFile(f.req_path)) return false;
    auto copy = MakeGuardCopy(f.self_bin, GateRootOf(env));
    if (!copy.ok() || fs::path(copy->path).parent_path().string() != f.guard_dir) return false;
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(f.shim_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      files.push_back(it->path().filename().string());
    }
    return !ec && static_cast<int>(files.size()) == f.shim_count && !LinksLeadTo(f.shim_dir, files, *copy);
  }

  const platform::Pid owner_ = platform::CurrentPid();
  std::mutex mu_;
  std::shared_ptr<ExecGateFolder> spare_;
  platform::FileInfo made_;
  bool busy_ = false;
  std::thread maker_;
};

SpareGateFolder& Spare() {
  static SpareGateFolder spare;
  return spare;
}

}  // namespace

void MakeExecGateFolderAhead(const GateEnv& env, bool wait) { Spare().MakeAhead(env, wait); }

std::shared_ptr<ExecGateFolder> PrepareExecGateFolder(const GateEnv& env) {
  std::shared_ptr<ExecGateFolder> f = Spare().Take(env);
  if (!f) f = MakeGateFolder(env);
  if (f->dir.empty()) return f;
  // The run's temporary folder is settled before the context is written:
  // the shims and the tool server open that one, never one the Runtime's
  // environment names.
  if (env.own_temp) {
    const std::string parent(base::Trim(env.temp_parent).empty() ? std::string("/tmp") : std::string(base::Trim(env.temp_parent)));
    auto taken = TakeRunTemp(parent);
    if (!taken.ok()) {
      auto failed = std::make_shared<ExecGateFolder>();
      failed->os = f->os;
      failed->reason = "建不了这一趟自己的临时目录（" + parent + "）：" + SysText(taken.error());
      return failed;  // `f` goes, and its folder with it
    }
    f->own_temp = std::move(*taken);
    f->temp_dir = f->own_temp;
  } else {
    f->temp_dir = SystemTempOf(env);
  }
  return f;
}

std::shared_ptr<ExecGate> PrepareExecGate(std::string_view task_id, std::string_view runtime_kind,
                                          std::chrono::nanoseconds wait, const vocab::ScopedPerms& scope,
                                          const GateEnv& env) {
  if (base::Trim(scope.Workspace).empty()) return PrepareExecGate(task_id, runtime_kind, wait, scope, nullptr);
  return PrepareExecGate(task_id, runtime_kind, wait, scope, PrepareExecGateFolder(env));
}

std::shared_ptr<ExecGate> PrepareExecGate(std::string_view task_id, std::string_view runtime_kind,
                                          std::chrono::nanoseconds wait, const vocab::ScopedPerms& scope,
                                          std::shared_ptr<ExecGateFolder> folder) {
  auto gate = std::make_shared<ExecGate>();
  if (folder) gate->os_ = folder->os;
  auto fail = [&](std::string why) {
    gate->reason_ = std::move(why);
    return gate;  // the folder, when made, goes with its last holder
  };
  std::string workspace(base::Trim(scope.Workspace));
  if (workspace.empty()) return fail("不知道这一趟的工作区在哪，闸没法判归属");
  if (!folder) return fail("建不了闸的目录：没有备好闸的目录");
  if (folder->dir.empty()) return fail(folder->reason);

  GateContext ctx;
  ctx.task_id = std::string(task_id);
  ctx.scope_root = vocab::CanonicalPath(workspace);
  for (const auto& [tier, on] : scope.Effective()) ctx.granted[tier] = on;
  ctx.journal = folder->journal;
  ctx.orig_path = folder->exec_path;
  ctx.shim_dir = folder->shim_dir;
  ctx.broker_req = folder->req_path;
  ctx.broker_out = folder->verdict_dir;
  ctx.wait_timeout_sec = wait.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(wait).count() : 0;
  ctx.runtime_kind = std::string(runtime_kind);
  ctx.temp_dir = folder->temp_dir;
  // Every shim stamps its journal line; the offset it would read from the
  // time-zone data is worked out here once for the days ahead. This
  // process's own TZ decides it (a set but empty TZ is left to the shims).
  if (const char* tz = std::getenv("TZ"); tz == nullptr || *tz != '\0') {
    base::OffsetSpan span = base::LocalOffsetSpan(base::Time::NowUTC().unix_sec, kStampSpanSec);
    ctx.stamp_offset_sec = span.offset_sec;
    ctx.stamp_from = span.from;
    ctx.stamp_until = span.until;
    ctx.stamp_tz = tz ? tz : "";
  }
  const std::string ctx_path = Join(folder->dir, "gate.json");
  if (auto err = WriteGateContext(ctx_path, ctx)) return fail("写不了闸的上下文：" + err.message());

  // The gate owns the folder from here on.
  gate->dir_ = std::exchange(folder->dir, std::string());
  gate->ctx_path_ = ctx_path;
  gate->ctx_ = ctx;
  gate->journal_ = ctx.journal;
  gate->shim_dir_ = folder->shim_dir;
  gate->req_path_ = ctx.broker_req;
  gate->verdict_dir_ = folder->verdict_dir;
  gate->guard_dir_ = folder->guard_dir;
  gate->self_bin_ = folder->self_bin;
  gate->program_ = folder->program;
  gate->exec_path_ = folder->exec_path;
  gate->shim_count_ = folder->shim_count;
  gate->own_temp_ = std::exchange(folder->own_temp, std::string());
  return gate;
}

// --- the gate in use -------------------------------------------------------

ExecGate::~ExecGate() { Close(); }

std::vector<std::string> ExecGate::Env(const std::vector<std::string>& env) const {
  if (!Built()) return env;
  const std::string run_temp = own_temp();
  std::vector<std::string> out;
  bool saw_path = false;
  for (const auto& e : env) {
    auto eq = e.find('=');
    std::string_view name = eq == std::string::npos ? std::string_view(e) : std::string_view(e).substr(0, eq);
    if (eq != std::string::npos && IsPathName(name, os_)) {
      saw_path = true;
      out.push_back(std::string(name) + "=" + PrefixPath(shim_dir_, std::string_view(e).substr(eq + 1), os_));
      continue;
    }
    if (eq != std::string::npos && IsGateName(name, os_)) continue;
    if (!run_temp.empty() && IsTempName(name, os_)) continue;
    out.push_back(e);
  }
  if (!saw_path) out.push_back("PATH=" + PrefixPath(shim_dir_, exec_path_, os_));
  if (!run_temp.empty()) {
    for (const char* n : {"TMPDIR", "TMP", "TEMP"}) out.push_back(std::string(n) + "=" + run_temp);
  }
  out.push_back("MARROWBAY_EXEC_GATE=" + ctx_path_);
  return out;
}

std::string ExecGate::temp_dir() const {
  std::lock_guard lock(ctx_mu_);
  return ctx_.temp_dir;
}

std::string ExecGate::own_temp() const {
  std::lock_guard lock(ctx_mu_);
  return own_temp_;
}

std::vector<std::string> ExecGate::ExecAllowPaths() const {
  if (!Built()) return {};
  std::vector<std::string> out{shim_dir_};
  if (!self_bin_.empty()) out.push_back(ResolveLinks(self_bin_));
  // The tool server the Runtime starts is the program itself.
  if (!program_.empty()) out.push_back(ResolveLinks(program_));
  if (!guard_dir_.empty()) out.push_back(guard_dir_);
  return out;
}

runtimes::GateBoundaryPaths ExecGate::BoundaryPaths() const {
  runtimes::GateBoundaryPaths p;
  p.execAllow = ExecAllowPaths();
  p.context = ctx_path_;
  p.journal = journal_;
  p.request = req_path_;
  p.verdictDir = verdict_dir_;
  p.ownTemp = own_temp();
  return p;
}

std::string ExecGate::PathCheck(const std::vector<std::string>& child_env) const {
  if (!Built()) return MissingWhy().empty() ? "闸没有装起来" : MissingWhy();
  const std::string probe = "sh";
  const std::string shim = Join(shim_dir_, ShimFileName(probe, os_));
  std::string path = PathOf(child_env, os_).value_or("");
  std::string pathext = platform::EnvValue(child_env, "PATHEXT", os_).value_or("");
  // The child's own lookup: no folder skipped.
  auto found = LookPathIn(probe, SplitPathList(path, os_), "", platform::CaseInsensitivePaths(os_),
                          ExecPathExts(os_, pathext), os_);
  if (found.ok() && SameExecutableFile(*found, shim)) return {};
  std::string where = found.ok() ? "找到的是 " + *found : "根本找不到";
  return "子进程的 PATH 没有把垫片目录排在最前面（" + probe + " " + where + "，不是 " + shim + "）";
}

std::vector<GateEntry> ExecGate::Drain() {
  std::vector<GateEntry> out;
  if (!Built()) return out;
  std::lock_guard lock(tail_mu_);
  GateEntry e;
  tail_.Each(journal_, [&](std::string_view line, std::string_view buffer) {
    std::string_view t = base::Trim(line);
    if (!t.empty() && DecodeGateEntryLine(t, buffer, &e)) out.push_back(e);
  });
  return out;
}

ExecGateTally ExecGate::Tally() const {
  ExecGateTally t;
  if (!Built()) return t;
  for (const auto& line : ReadAllLines(journal_)) {
    std::string_view s = base::Trim(line);
    if (s.empty()) continue;
    auto e = DecodeGateEntry(s);
    if (!e) continue;
    if (e->scope) {
      ++t.out_of_scope;
      ++t.blocked;
      std::string why(base::Trim(e->why));
      if (why.empty()) why = std::string(base::Trim(e->command));
      if (!why.empty()) t.scope_reasons.push_back(why);
    } else if (e->verdict == "allow") {
      ++t.allowed;
      if (e->approved) ++t.approved;
    } else {
      ++t.blocked;
    }
    t.entries.push_back(std::move(*e));
  }
  return t;
}

base::Error ExecGate::RefreshGranted(const std::map<std::string, bool>& grants, const std::vector<std::string>& rerun) {
  if (!Built() || ctx_path_.empty()) return {};
  std::lock_guard lock(ctx_mu_);
  for (const auto& [tier, on] : grants) {
    if (on) ctx_.granted[tier] = true;
  }
  for (const auto& command : rerun) {
    if (std::find(ctx_.rerun.begin(), ctx_.rerun.end(), command) == ctx_.rerun.end()) ctx_.rerun.push_back(command);
  }
  return WriteGateContext(ctx_path_, ctx_);
}

base::Error ExecGate::NoteConfined(bool confined) {
  if (!Built() || ctx_path_.empty()) return {};
  std::lock_guard lock(ctx_mu_);
  if (ctx_.confined == confined) return {};
  ctx_.confined = confined;
  return WriteGateContext(ctx_path_, ctx_);
}

GateContext ExecGate::Context() const {
  std::lock_guard lock(ctx_mu_);
  return ctx_;
}

std::string ExecGate::MissingWhy() const {
  if (Built()) return {};
  return std::string(base::Trim(reason_));
}

void ExecGate::Close() {
  if (dir_.empty()) return;
  (void)ShelvedShims().Put(shim_dir_, {fs::path(dir_).parent_path().string(), exec_path_, self_bin_, os_}, guard_dir_,
                           shim_count_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
  std::string own;
  {
    std::lock_guard lock(ctx_mu_);
    own = std::exchange(own_temp_, std::string());
  }
  if (!own.empty()) DropRunTemp(own);
}

std::string ExecGateMissingNotice(std::string_view reason) {
  std::string r(base::Trim(reason));
  if (r.empty()) r = "原因不详";
  return "这一趟没有装起 CLI 权限闸（" + r +
         "）—— 内建 Tool Server 会把这一趟的授权压成空集："
         "读文件 / 写文件 / 执行命令这些带副作用的操作**全部会被拒**。";
}

std::string ExecGateNotInForceNotice(std::string_view why) {
  return "CLI 权限闸装上了，但没有生效：" + std::string(base::Trim(why)) +
         " —— 这一趟 Runtime 起的命令不会经过垫片，只剩 Runtime 自己的权限模式在守。";
}

}  // namespace enforce
