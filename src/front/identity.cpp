/*
 * Moves the config file and the workspaces folder from the configuration root into the protected
 * root and tells the user on io.err what happened. EnsureProtectedStore is the way in: it holds
 * back while an executor is alive, creates the protected folder, and sends each item through a
 * type check and MigrateOne. That function renames, falls back to copying, or, when both places
 * have the item, compares them with SamePathContent. Only copies that differ or cannot be compared
 * make the result false; other failures are reported and the program goes on with the old place. A
 * set of handled roots keeps this to one pass per process.
 */
#include "front/identity.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>

#include "platform/atomic_file.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "front/config.h"
#include "front/console.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "front/runlock.h"
#include "front/usage.h"

namespace front {
namespace {

namespace fs = std::filesystem;

std::mutex g_mu;  // held for the whole of EnsureProtectedStore
// The roots this process has handled. Made on first use (under g_mu): a
// global one would be set up, and its page touched, at every start of the
// program, also where it only runs as a command shim.
std::set<std::string>& HandledByThisProcess() {
  static std::set<std::string> s;
  return s;
}

using platform::EntryKind;
using platform::FileInfo;

// False for a failed stat of whatever cause, so a path that cannot be examined counts as absent.
bool Exists(const std::string& p) { return platform::StatPath(p).ok(); }

base::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return base::Error::New("读目录 " + dir + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Error::New("读目录 " + dir + ": " + ec.message());
    names.push_back(it->path().filename().string());
  }
  // A directory is listed in no fixed order; sorting makes copies and comparisons go through it
  // the same way each time.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

std::string LocalTimeText(int64_t mtime_ns) {
  // Nanoseconds are cut to whole seconds: 1500000000 becomes 1.
  return base::FormatRFC3339(base::Time::FromUnix(mtime_ns / 1000000000, 0).Local());
}

// Used for the conflict text, so a path that cannot be read becomes part of the sentence instead
// of an error.
std::string Describe(const std::string& p) {
  auto st = platform::StatPath(p);
  if (!st.ok()) return p + "（读不出来：" + st.error().message() + "）";
  if (st->kind == EntryKind::kDir) {
    auto names = ListNames(p);
    size_t n = names.ok() ? names->size() : 0;
    return p + "（目录，" + std::to_string(n) + " 项，改于 " + LocalTimeText(st->mtime_ns) + "）";
  }
  return p + "（" + std::to_string(st->size) + " 字节，改于 " + LocalTimeText(st->mtime_ns) + "）";
}

// A path that does not exist is no error, so this can also clear away leftovers that may not be
// there. An empty error means success.
base::Error RemoveAll(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return base::Error::New("删除 " + p + ": " + ec.message());
  return {};
}

base::Error CopyFilePreservingMode(const std::string& from, const std::string& to, uint32_t perm) {
  auto in = platform::File::Open(from, platform::OpenMode::kRead);
  if (!in.ok()) return in.error();
  // The copy holds a token: private until it is complete, then the source's mode.
  auto out = platform::File::Open(to, platform::OpenMode::kTruncate);
  if (!out.ok()) return out.error();
  base::Error err;
  char buf[65536];
  for (;;) {
    // A read of 0 bytes is the end of the file.
    auto n = in->Read(buf, sizeof buf);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if ((err = out->Write(std::string_view(buf, *n)))) break;
  }
  if (!err) err = out->SetMode(perm);
  // The caller deletes the source after a successful copy, so the data is flushed to disk before
  // success is reported.
  if (!err) err = out->Sync();
  // Closed on failure as well, but its error counts only if nothing went wrong earlier, so the
  // first cause is the one reported.
  if (base::Error closed = out->Close(); !err) err = closed;
  return err;
}

base::Error NotRegular(const std::string& p, const FileInfo& st) {
  return base::Error::New(p + " 不是普通文件，而是" + platform::FileTypeWords(st), "not_regular");
}

// Copies a file or, by calling itself, a whole folder. It stops at the first error and leaves what
// it has copied so far; MigrateOne clears that away.
base::Error CopyPathPreservingMode(const std::string& from, const std::string& to, const FileInfo& st) {
  // Opening a FIFO for reading can block, so other kinds are refused before being opened. One such
  // entry inside a folder makes the whole copy fail.
  if (st.kind != EntryKind::kDir && st.kind != EntryKind::kFile) return NotRegular(from, st);
  if (st.kind == EntryKind::kFile) return CopyFilePreservingMode(from, to, st.mode);
  if (auto err = platform::MakeDir(to, st.mode); err && !err.Is("exists")) return err;
  auto names = ListNames(from);
  if (!names.ok()) return names.error();
  for (const auto& name : *names) {
    auto child = platform::StatPath(Join(from, name));
    if (!child.ok()) return child.error();
    if (auto err = CopyPathPreservingMode(Join(from, name), Join(to, name), *child)) return err;
  }
  return {};
}

// Compares two regular files block by block (they may be large: whatever a
// Runtime put there).
base::Result<bool> SameFileBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa) return base::Error::FromErrno(errno, "open " + a);
  if (!fb) return base::Error::FromErrno(errno, "open " + b);
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    std::streamsize na = fa.gcount(), nb = fb.gcount();
    if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
    // A file of exactly 65536 bytes fills the first block without reaching the end; the second
    // round reads 0 bytes from both, both are at the end, and the answer is true.
    if (na == 0 || fa.eof() || fb.eof()) return fa.eof() == fb.eof();
    if (fa.bad()) return base::Error::New("read " + a);
    if (fb.bad()) return base::Error::New("read " + b);
  }
}

std::string LastElement(const std::string& p) { return fs::path(p).filename().string(); }

// Only writes text. Neither copy is touched, as the choice is left to the user.
void Conflict(const std::string& old_path, const std::string& new_path, Io& io) {
  io.err << "⛔︎ MarrowBay：两个位置各有一份**不同**的身份凭据，我不替你选。\n   老位置：" << Describe(old_path)
         << "\n"
         << "   受保护：" << Describe(new_path) << "\n"
         << "   这两份里有工作区令牌。挑错一份的后果是：连到一个你以为已经换掉的\n"
         << "   工作区，而屏幕上一切正常。\n"
         << "   下一步：确认哪一份是现在要用的，把另一份删掉（或改名备份），再跑一次。\n"
         << "   拿不准的话留受保护目录那一份，然后 `" << ProgName() << " workspaces` 核一下工作区对不对。\n";
}

// Moves one item. Returns false on a conflict (text already written).
bool MigrateOne(const std::string& old_path, const std::string& new_path, const MoveRenameFn& rename, Io& io) {
  // Not yet in the protected root: try a rename, then a copy. The case where it is already there
  // is handled below this block.
  if (!Exists(new_path)) {
    auto st = platform::StatPath(old_path);
    // Neither place has the item, which is normal before the first pairing.
    if (!st.ok()) return true;
    // A rename function from the caller replaces the platform's, here and for the last step of the
    // copy, so both failures can be brought about on purpose.
    base::Error rename_err = rename ? rename(old_path, new_path) : platform::Replace(old_path, new_path);
    if (!rename_err) {
      io.err << "🔐 MarrowBay：" << LastElement(new_path) << " 已挪进受保护目录（Runtime 碰不到）→ " << new_path << "\n";
      return true;
    }
    // Another start-up moved it in the meantime: nothing is wrong.
    if (!Exists(old_path) && Exists(new_path)) return true;
    // Copy under a temporary name first, so that a copy cut short never
    // stands in the protected root as if it were the item.
    std::string tmp = new_path + ".moving-" + std::to_string(platform::CurrentPid());
    (void)RemoveAll(tmp);
    // A rename cannot cross file systems, a copy can. The temporary name lies next to the target,
    // so the final step is a rename within one folder, and the pid in it keeps two processes from
    // writing to the same copy.
    base::Error copy_err = CopyPathPreservingMode(old_path, tmp, *st);
    if (!copy_err) {
      copy_err = rename ? rename(tmp, new_path) : platform::Replace(tmp, new_path);
    }
    // The old item has not been touched up to here, so giving up loses nothing and the result is
    // still true.
    if (copy_err) {
      (void)RemoveAll(tmp);
      if (!Exists(old_path) && Exists(new_path)) return true;  // moved by another start-up
      io.err << "⚠️ MarrowBay：" << old_path << " 搬不进受保护目录（" << copy_err.message()
             << "）——这一趟仍然读老位置，令牌还在 Runtime 可写的树里。\n";
      return true;
    }
    // The old item goes only after the new one has its final name. A stop in between leaves two
    // equal copies, which a later start settles in the branch below.
    if (auto err = RemoveAll(old_path)) {
      io.err << "⚠️ MarrowBay：" << old_path << " 已复制到 " << new_path << "，但**老文件删不掉**（" << err.message()
             << "）。它里面有令牌，而那棵树 Runtime 写得动 —— 请手工删掉它。\n";
      return true;
    }
    io.err << "🔐 MarrowBay：" << LastElement(new_path) << " 已挪进受保护目录（Runtime 碰不到）→ " << new_path << "\n";
    return true;
  }
  if (!Exists(old_path)) return true;
  auto same = SamePathContent(old_path, new_path);
  // A comparison that failed is treated like a difference: without proof that the copies are
  // equal, neither is deleted.
  if (!same.ok() || !*same) {
    Conflict(old_path, new_path, io);
    return false;
  }
  if (auto err = RemoveAll(old_path)) {
    io.err << "⚠️ MarrowBay：" << old_path << " 与受保护目录里那份内容相同，但老的删不掉（" << err.message()
           << "）—— 它里面有令牌，而那棵树 Runtime 写得动，请手工删掉它。\n";
    return true;
  }
  io.err << "🔐 MarrowBay：" << LastElement(new_path) << " 早已在受保护目录里（内容相同），老位置那份已清掉 → " << new_path
         << "\n";
  return true;
}

// config.json must be a regular file and the archive a folder. Anything else
// in their place (a FIFO would block every reader for ever) is named on
// io.err; true when that happened.
bool WarnWrongType(const std::string& item, const std::string& p, Io& io) {
  auto st = platform::StatPath(p);
  // A missing item is not a wrong type; MigrateOne deals with it.
  if (!st.ok()) return false;
  bool want_dir = item == kWorkspacesDirName;
  if (st->kind == (want_dir ? EntryKind::kDir : EntryKind::kFile)) return false;
  io.err << "⚠️ MarrowBay：" << p << " 应该是" << (want_dir ? "目录" : "普通文件") << "，却是"
         << platform::FileTypeWords(*st) << " —— 不搬、也不读它；里面不会有令牌，请把它删掉。\n";
  return true;
}

}  // namespace

std::optional<LiveExecutor> LiveExecutorOwner(const std::string& config_root) {
  LiveRunOwnerInfo o = LiveRunOwnerIn(runlock::Dir(config_root));
  // A pid of 0 or below means that no live owner was found.
  if (o.pid <= 0) return std::nullopt;
  return LiveExecutor{static_cast<long>(o.pid), o.binary};
}

bool RootParentExists(const std::string& root) {
  // Trailing slashes must go first: the parent path of "/a/b/" is "/a/b", while that of "/a/b" is
  // "/a".
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  std::string parent = fs::path(r).parent_path().string();
  if (parent.empty()) return true;  // relative to the working folder
  auto st = platform::StatPath(parent);
  return st.ok() && st->kind == EntryKind::kDir;
}

std::vector<std::string> ProtectedStoreItems() {
  return {std::string(kConfigFileName), std::string(kWorkspacesDirName)};
}

std::vector<std::string> PendingProtectedMigration(const std::string& config_root,
                                                   const std::string& protected_root) {
  std::vector<std::string> out;
  for (const auto& item : ProtectedStoreItems()) {
    // An item present in both places is not pending. It is not held back by a live executor and
    // goes on to be compared.
    if (Exists(Join(config_root, item)) && !Exists(Join(protected_root, item))) out.push_back(item);
  }
  return out;
}

// Returns false only on a conflict; true also covers "nothing to do" and "could not move", after
// which the old place is still in use.
bool EnsureProtectedStore(Io& io, const ProtectedStoreMove& how) {
  auto [root, prot] = CurrentIdentityRoots();
  if (root.empty() || prot.empty()) return true;
  std::lock_guard<std::mutex> lock(g_mu);
  // A caller may bring its own set, which makes its passes independent of what this process has
  // already handled.
  std::set<std::string>& handled = how.handled ? *how.handled : HandledByThisProcess();
  if (handled.count(prot)) return true;
  const LiveExecutorProbe& live = how.live;
  auto pending = PendingProtectedMigration(root, prot);
  if (!pending.empty()) {
    // Without a probe nobody is taken to be alive. With one, the return below leaves the root
    // unmarked, so a later call tries again.
    if (auto owner = live ? live(root) : std::nullopt) {
      std::string items;
      for (size_t i = 0; i < pending.size(); ++i) items += (i ? "、" : "") + pending[i];
      io.err << "⚠️ MarrowBay：这台机器上有执行体正在跑（pid " << owner->pid << "，"
             << base::NeutralizeControls(owner->binary) << "），所以**这一趟不迁移身份凭据**。\n"
             << "   老执行体读的是 " << Join(root, std::string(kConfigFileName))
             << "，现在搬走会让它当场变成「还没配对」。\n"
             << "   正确顺序：装新二进制 → 停掉执行体 → 跑一次 `" << ProgName()
             << " status`（触发迁移）→ 重启执行体。\n"
             << "   待搬：" << items << "\n";
      return true;
    }
  }
  // A home folder that is not there (HOME pointing nowhere) holds no
  // identity to protect; nothing is created in its place.
  if (!RootParentExists(root)) return true;
  // 0700 lets only the owner in. A failure also returns before the root is marked as handled.
  if (auto err = platform::MkdirAll(prot, 0700)) {
    io.err << "⚠️ MarrowBay：建不了受保护目录 " << prot << "（" << err.message() << "）——这一趟回落到 " << root
           << "，令牌仍然躺在 Runtime 可写的树里。\n";
    return true;
  }
  // Marked only now that the folder exists, so the early returns above do not use up the one pass.
  handled.insert(prot);
  for (const auto& item : ProtectedStoreItems()) {
    std::string old_path = Join(root, item), new_path = Join(prot, item);
    if (WarnWrongType(item, old_path, io)) continue;  // left where it is, unread
    // The first conflict ends the pass; items after it stay where they are.
    if (!MigrateOne(old_path, new_path, how.rename, io)) return false;
    // Covers a wrong type that was already in the protected root. It is only reported, and the
    // pass goes on.
    WarnWrongType(item, new_path, io);
  }
  return true;
}

// Compares kinds, names and bytes, but not modes or times: copies that differ only in those count
// as the same.
base::Result<bool> SamePathContent(const std::string& a, const std::string& b) {
  auto sa = platform::StatPath(a);
  if (!sa.ok()) return sa.error();
  auto sb = platform::StatPath(b);
  if (!sb.ok()) return sb.error();
  bool da = sa->kind == EntryKind::kDir, db = sb->kind == EntryKind::kDir;
  if (da != db) return false;
  if (!da) {
    // An error rather than false, because the contents of such an entry cannot be compared by
    // reading it.
    if (sa->kind != EntryKind::kFile) return NotRegular(a, *sa);
    if (sb->kind != EntryKind::kFile) return NotRegular(b, *sb);
    // Different sizes settle it without reading either file.
    if (sa->size != sb->size) return false;
    return SameFileBytes(a, b);
  }
  auto la = ListNames(a);
  if (!la.ok()) return la.error();
  auto lb = ListNames(b);
  if (!lb.ok()) return lb.error();
  // Names within a folder are unique, so equal counts plus every name of one found in the other
  // means the same set. All names are checked before the first content is read.
  if (la->size() != lb->size()) return false;
  std::set<std::string> names_b(lb->begin(), lb->end());
  for (const auto& n : *la) {
    if (!names_b.count(n)) return false;
  }
  for (const auto& n : *la) {
    auto same = SamePathContent(Join(a, n), Join(b, n));
    if (!same.ok()) return same.error();
    if (!*same) return false;
  }
  return true;
}

}  // namespace front
