// The path gate and the read, write and edit tools.
#include <filesystem>
#include <functional>

#include "platform/atomic_file.h"
#include "base/unicode.h"
#include "platform/file.h"
#include "toolchannel/in_place_write.h"
#include "toolchannel/server.h"
#include "toolchannel/unified_diff.h"
#include "vocab/command_env.h"
#include "vocab/credential_roots.h"
#include "vocab/credential_root_set.h"
#include "vocab/text_util.h"

namespace toolchannel {
namespace {

// Both refusal texts are openings: the tools append " —— " and perms_reason_ when a reason is set,
// so a change of wording also changes what the tests match as a prefix.
constexpr std::string_view kReadRefusal = "未授权「读取」这一档";
constexpr std::string_view kWriteRefusal = "未授权「写入文件」这一档";

// Builds the decision for a refused path. `scope_violation` steers the callers afterwards: true
// makes them refuse before they look at the grant, false lets a missing grant be reported first.
// The verdict set here reaches the journal only in the first case, because DenyPath replaces it
// otherwise.
vocab::Decision Refused(std::string subject, std::string why, bool scope_violation) {
  vocab::Decision d;
  d.verdict = vocab::verdict::kNeverGranted;
  d.subject = std::move(subject);
  d.why = std::move(why);
  d.scope_violation = scope_violation;
  return d;
}

bool IsAbsolute(std::string_view p, platform::Os os) {
  if (os == platform::Os::kWindows) {
    // The size test guards p[1] and p[2]. "C:\x", "C:/x" and "\\host\share" count as absolute;
    // "C:x" does not.
    return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) || p.substr(0, 2) == "\\\\";
  }
  return !p.empty() && p.front() == '/';
}

// `path` relative to `root`, lexically, "/"-separated; empty when none.
std::string RelativeTo(const std::string& root, const std::string& path) {
  // Works on the text of both paths and never touches the disk, so links are not followed. With
  // root "/w", "/w/src/a" gives "src/a" and "/etc/x" gives "../etc/x": a result alone does not
  // prove that the path lies inside.
  std::filesystem::path rel = std::filesystem::path(path).lexically_relative(std::filesystem::path(root));
  std::string s = rel.generic_string();
  return s;
}

// Whether a "/"-separated relative path has a ".git" element.
bool HasGitElement(std::string_view rel, bool fold) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    // Whole elements are compared, so "sub/.git/info" matches at its second element while
    // ".gitignore" does not match. With `fold`, ".GIT" matches too.
    std::string_view el = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (el == ".git" || (fold && base::EqualFold(el, ".git"))) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

// Places a relative path under root_, keeps an absolute one, and removes "." and ".." elements.
// The result can still lie outside the workspace ("../x" climbs out of it); judging that is left
// to ClassifyPath.
std::string ToolServer::CleanJoined(std::string_view path) const {
  // A Windows path is placed as the system places it: "\x" on the
  // workspace's drive, "D:x" nowhere.
  if (env_.os == platform::Os::kWindows) return vocab::JoinFor(env_.os, root_, path);
  std::string joined = IsAbsolute(path, env_.os) ? std::string(path)
                                                 : root_ + std::string(1, platform::PathSeparator(env_.os)) +
                                                       std::string(path);
  return vocab::CleanPath(joined, env_.os);
}

// Decides whether a path may be touched at all; whether the tool's tier is granted is checked by
// the callers. The first refusal wins, so the order of the checks matters: credentials and the
// agent's own state must be ruled out before the workspace check can allow a path. `clean` is the
// cleaned path that callers go on to use, and it stays unset for an empty path or one with a NUL.
ToolServer::Classified ToolServer::ClassifyPath(std::string_view path, bool for_write) const {
  Classified c;
  if (path.empty()) {
    // Not a scope violation: an empty path names no place. A caller without the tier therefore
    // reports the missing grant instead of this text.
    c.decision = Refused("", "缺少 path", false);
    return c;
  }
  // A string_view carries its length, but system calls stop at the first NUL. Without this check
  // "a\0b" would be judged as one name and opened as "a".
  if (path.find('\0') != std::string_view::npos) {
    c.decision = Refused("", "路径里有 NUL 字节，这不是一个能用的文件名 —— 拒绝", true);
    return c;
  }
  c.clean = CleanJoined(path);
  // The path's elements are walked once (links followed); the credential
  // check, the scope check and the .git check all use the result.
  const std::string real = vocab::CanonicalPathIn(c.clean, {}, env_.os);
  // `real` follows the rules of env_.os. Where that differs from the host, the root lists below
  // are matched against the path as the host resolves it.
  const std::string host_real = env_.os == platform::HostOs() ? real : vocab::CanonicalPath(c.clean);
  // Credential roots come first: a workspace that holds the home folder (or
  // lies above it) must not open ~/.ssh or the agent's own token store.
  if (vocab::UnderCanonicalRoots(host_real, cred_read_roots_) || vocab::IsCredentialPath(host_real) ||
      (for_write && vocab::UnderCanonicalRoots(host_real, cred_write_roots_))) {
    // cred_write_roots_ counts for writes alone, so a path matched by that list and nothing else
    // can still be read. The scope flag makes this refusal come ahead of the grant check.
    c.decision = Refused(c.clean,
                         "凭据拒绝：" + c.clean +
                             " 落在凭据 deny 根之下 —— Credential deny 优先于普通 READ scope，任何档位都不豁免它",
                         true);
    return c;
  }
  // The agent's own state is written by the agent alone, even where it
  // lies inside the workspace (a workspace that is the home folder): the
  // run's gate.json, the Runtime registry, kept-service records, journals.
  if (for_write && vocab::UnderCanonicalRoots(host_real, own_state_roots_)) {
    c.decision = Refused(c.clean,
                         "不能写执行体自己的状态（" + c.clean +
                             "）：配置、授权上下文、判决通道、流水与服务记录只归执行体写 —— 和 .git 一样，"
                             "改它们等于绕过权限闸",
                         true);
    return c;
  }
  // Covers a scope root and a path that both have Windows form while env_.os is another system.
  // Such a path is judged by its cleaned text through scope_.Contains, not by `real`.
  const bool win_shaped = env_.os != platform::Os::kWindows && vocab::WinPathTokenish(scope_.root) &&
                          vocab::WinAbsPathShaped(c.clean);
  // A blank scope root or a path that did not resolve is never in scope; the root itself is.
  // Because `real` has its links followed, a link in the workspace that points outside counts as
  // outside.
  const bool in_scope = win_shaped ? scope_.Contains(c.clean)
                                   : !vocab::text::TrimSpace(scope_.root).empty() && !real.empty() &&
                                         (real == scope_.root || vocab::PathUnder(scope_.root, real, env_.os));
  if (in_scope) {
    if (for_write) {
      const bool fold = platform::CaseInsensitivePaths(env_.os);
      // Both forms are needed. The cleaned path catches ".git/x" even where .git is itself a link
      // to another name; the resolved path catches a link "g" to ".git", where "g/hooks/x" becomes
      // ".git/hooks/x".
      if (HasGitElement(RelativeTo(root_, c.clean), fold) || HasGitElement(RelativeTo(scope_.root, real), fold)) {
        c.decision = Refused(c.clean,
                             "不能写 .git 里的东西（" + c.clean +
                                 "）：执行体会在工作区外面跑 git，改它的钩子、配置或属性等于绕过权限闸 —— "
                                 "只改工作区里的文件",
                             true);
        return c;
      }
    }
    c.decision.verdict = vocab::verdict::kAllow;
    c.decision.subject = c.clean;
    c.decision.why = "在本任务的工作区内";
    return c;
  }
  vocab::GrantedTiers granted(granted_.begin(), granted_.end());
  vocab::Decision general = vocab::DecidePathInScopeGranted(c.clean, granted, scope_);
  // Outside the workspace a path passes only through the sysops tier. A general decision that
  // allows it under another tier still ends in the refusal below.
  if (general.Allowed() && general.tier.str() == vocab::tier::kSysops) {
    c.decision = general;
    c.decision.subject = c.clean;
    return c;
  }
  c.decision = Refused(c.clean, "越界：" + c.clean + " 不在工作区 " + root_ + " 内", true);
  return c;
}

// Classifies as for reading, so the refusals for .git and for the agent's own state do not apply,
// and no grant is checked. Success means the path is acceptable, not that a tool may run on it.
base::Result<std::string> ToolServer::ResolvePath(std::string_view path) const {
  Classified c = ClassifyPath(path);
  if (c.decision.Allowed()) return c.clean;
  return base::Error::New(c.decision.why, "denied");
}

// Ends a call with a refusal and records it if there is a journal. `path_arg` is stored as the
// caller gave it, not cleaned. `d` may be an allowing decision, since a path in scope whose tier
// is not granted also ends here.
ToolResult ToolServer::DenyPath(std::string_view tool, std::string_view path_arg, std::string_view tier,
                                std::string_view why, const vocab::Decision& d) {
  if (!journal_.empty()) {
    ToolJournalEntry e;
    e.tool = tool;
    e.path = path_arg;
    e.exit_code = kDeniedExitCode;
    e.tier = tier;
    e.ok = false;
    e.err = why;
    e.denied = true;
    // For "ok.txt" without the write tier, d.verdict says allow; the entry must say need_grant
    // instead. A scope violation keeps its own verdict, which no grant would change.
    e.verdict = d.scope_violation ? d.verdict : std::string(vocab::verdict::kNeedGrant);
    e.scope_violation = d.scope_violation;
    AppendToolJournal(journal_, std::move(e));
  }
  return {std::string(why), true};
}

// Records the outcome of a write or edit. Call it after the attempt: the "after" image is taken
// here, from the disk. `before` must have been taken earlier, and is empty when there was no file
// or none could be read.
void ToolServer::JournalWrite(std::string_view tool, const std::string& clean, const std::optional<ImageOf>& before,
                              const std::string& err) {
  if (journal_.empty()) return;
  ToolJournalEntry e;
  e.tool = tool;
  std::string rel = RelativeTo(root_, clean);
  e.path = rel.empty() ? clean : rel;
  if (before) e.before = before->image;
  // Taken on failure as well, so the entry shows what the failed attempt left behind.
  auto after = ToolJournalImageOf(clean);
  if (after) e.after = after->image;
  if (!err.empty()) {
    e.ok = false;
    e.err = err;
  } else {
    e.ok = true;
    // A diff needs the bytes of both sides. When an image exists without its bytes, the entry
    // keeps the images and has no hunk.
    if (before && after && before->has_bytes && after->has_bytes) {
      DiffText d = UnifiedDiff(before->bytes, after->bytes, 8192);
      e.hunk = std::move(d.hunk);
      e.truncated = d.truncated;
    } else if (!before && after && after->has_bytes) {
      // A file that did not exist is compared with empty text, so its whole content shows up as
      // added lines.
      DiffText d = UnifiedDiff({}, after->bytes, 8192);
      e.hunk = std::move(d.hunk);
      e.truncated = d.truncated;
    }
  }
  AppendToolJournal(journal_, std::move(e));
}

// Reads a byte range; a `length` of 0 means up to the end. Refusals by path or grant go through
// DenyPath and are journaled, while successful reads and later errors are not.
ToolResult ToolServer::DoRead(std::string_view path, int64_t offset, int64_t length) {
  Classified c = ClassifyPath(path);
  // Comes before the grant check so that a path out of scope is recorded as a scope violation even
  // when reading is not granted either.
  if (c.decision.scope_violation) return DenyPath("read", path, "read", c.decision.why, c.decision);
  if (!Granted(vocab::tier::kRead)) {
    std::string why(kReadRefusal);
    if (!perms_reason_.empty()) why += " —— " + perms_reason_;
    return DenyPath("read", path, "read", why, c.decision);
  }
  if (!c.decision.Allowed()) return DenyPath("read", path, "read", c.decision.why, c.decision);
  if (offset < 0 || length < 0) return {"offset 和 length 不能是负数", true};
  const std::string file = c.clean;
  auto opened = platform::File::Open(file, platform::OpenMode::kRead);
  if (!opened.ok()) return {opened.error().message(), true};
  platform::File& f = *opened;
  // Asks the opened file, not the path, so kind and size belong to the very file that is read
  // below.
  auto info = f.Info();
  if (!info.ok()) return {info.error().message(), true};
  if (info->kind == platform::EntryKind::kDir) return {"read " + file + ": is a directory", true};
  if (info->kind != platform::EntryKind::kFile) {
    return {file + " 不是普通文件（管道、设备之类），marrowbay_read 不读它", true};
  }
  const int64_t size = info->size;
  const int64_t max = limits().max_read;
  // For a file of 16 bytes, offset 10 and length 0 want 6 bytes, and offset 100 wants 0. An
  // explicit length is held against the limit before it is clipped to the file, so an oversized
  // one is refused even on a tiny file.
  int64_t want = length > 0 ? length : std::max<int64_t>(0, size - offset);
  if (want > max) {
    std::string msg = length > 0 ? "一次最多读 " + std::to_string(max) + " 字节，length=" + std::to_string(length) +
                                       " 超了 —— 把 length 调小，分段读"
                                 : file + " 有 " + std::to_string(size) + " 字节，超过一次读取的上限 " +
                                       std::to_string(max) + " 字节 —— 用 offset 和 length 分段读（每段不超过上限）";
    return {msg, true};
  }
  std::string out;
  // An offset at or past the end is not an error: the reply is empty text.
  if (offset < size) {
    out.resize(static_cast<std::size_t>(std::min(want, size - offset)));
    std::size_t got = 0;
    // One ReadAt may deliver less than asked, so the loop continues from `got`. Zero bytes mean
    // the file ended earlier than its size said; the resize after the loop then drops the unfilled
    // tail.
    while (got < out.size()) {
      auto n = f.ReadAt(out.data() + got, out.size() - got, offset + static_cast<int64_t>(got));
      if (!n.ok()) return {n.error().message(), true};
      if (*n == 0) break;
      got += *n;
    }
    out.resize(got);
  }
  return {std::move(out), false};
}

namespace {

// What tells a file apart from a changed or replaced one.
struct FileStamp {
  platform::EntryKind kind = platform::EntryKind::kOther;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  uint32_t mode = 0;
  bool regular() const { return kind == platform::EntryKind::kFile; }
  // Compares every field: a file swapped in by rename differs in inode, an appended one in size,
  // and one whose permissions changed in mode.
  bool operator==(const FileStamp&) const = default;
};

// Empty for any failed lookup, not just a missing file. DoWrite then goes on as for a new file,
// while RewriteFile refuses to store.
std::optional<FileStamp> StampOf(const std::string& path) {
  auto info = platform::StatPath(path);
  if (!info.ok()) return std::nullopt;
  return FileStamp{info->kind, info->device, info->inode, info->size, info->mtime_ns, info->mode};
}

}  // namespace

// Stores the content in one of two ways: a whole replacement, which gives the name a new inode, or
// a rewrite through the existing inode with keep_dir_ handed over. Callers pass a path with links
// already followed, so that a link itself is not replaced.
base::Error ToolServer::Store(const std::string& target, std::string_view data, int mode) {
  if (!in_place_) return platform::WriteFileAtomic(target, data, mode);
  InPlaceWrite how;
  how.keep_dir = keep_dir_;
  how.new_mode = mode;
  return WriteFileInPlace(target, data, how);
}

ToolResult ToolServer::DoWrite(std::string_view path, std::string_view content) {
  Classified c = ClassifyPath(path, true);
  if (c.decision.scope_violation) return DenyPath("write", path, "write", c.decision.why, c.decision);
  if (!Granted(vocab::tier::kWrite)) {
    std::string why(kWriteRefusal);
    if (!perms_reason_.empty()) why += " —— " + perms_reason_;
    return DenyPath("write", path, "write", why, c.decision);
  }
  if (!c.decision.Allowed()) return DenyPath("write", path, "write", c.decision.why, c.decision);
  const std::string file = c.clean;
  std::string parent = std::filesystem::path(file).parent_path().string();
  if (!parent.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(parent, ec)) {
      // Runs before anything is journaled, so a parent that cannot be made returns an error and
      // leaves no entry.
      if (auto err = platform::MkdirAll(parent, 0755)) return {err.message(), true};
    }
  }
  // The file is replaced whole where it really lies (a link inside the
  // workspace is written through, not replaced by a file).
  const std::string target = vocab::CanonicalPathIn(file, {}, env_.os);
  // Image and stamp must be taken before Store, which destroys the old content.
  auto before = ToolJournalImageOf(target);
  auto stamp = StampOf(target);
  // An existing file keeps its permissions, so a 0755 script stays executable; a new one gets
  // 0644.
  int mode = stamp ? static_cast<int>(stamp->mode) : 0644;
  std::string err;
  if (stamp && !stamp->regular()) {
    err = "write " + file + ": 不是普通文件，不覆盖它";
  } else if (auto e = Store(target, content, mode)) {
    err = e.message();
  }
  // Journaled under the name the caller used, not the link's target; reading the "after" image
  // through the link still finds the new content.
  JournalWrite("write", file, before, err);
  if (!err.empty()) return {err, true};
  return {"已写入 " + file + "（" + std::to_string(content.size()) + " 字节）", false};
}

// Replaces the first occurrence of `old_text` and leaves later ones: "x" to "y" turns "x-x-x" into
// "y-x-x". An empty `old_text` is found at position 0, so `new_text` is inserted at the start. The
// disk work is RewriteFile's.
ToolResult ToolServer::DoEdit(std::string_view path, std::string_view old_text, std::string_view new_text) {
  Classified c = ClassifyPath(path, true);
  if (c.decision.scope_violation) return DenyPath("edit", path, "write", c.decision.why, c.decision);
  if (!Granted(vocab::tier::kWrite)) {
    std::string why(kWriteRefusal);
    if (!perms_reason_.empty()) why += " —— " + perms_reason_;
    return DenyPath("edit", path, "write", why, c.decision);
  }
  if (!c.decision.Allowed()) return DenyPath("edit", path, "write", c.decision.why, c.decision);
  return RewriteFile("edit", c.clean, "已编辑 " + c.clean, [&](const std::string& text) {
    Rewrite r;
    std::size_t at = text.find(old_text);
    if (at == std::string::npos) {
      // The journal gets a trimmed text of at most 900 runes plus an ellipsis; the caller gets
      // `old_text` back in full.
      std::string shown(vocab::text::TrimSpace(old_text));
      if (base::RuneCount(shown) > 900) shown = base::ClipRunes(shown, 900) + "…";
      r.journal_error = "没找到要替换的内容：" + shown;
      r.error = "没找到要替换的内容：" + std::string(old_text);
      return r;
    }
    // The subtraction cannot wrap: `old_text` was found in `text`, so it is no longer than it.
    r.text.reserve(text.size() - old_text.size() + new_text.size());
    r.text.append(text, 0, at);
    r.text.append(new_text);
    r.text.append(text, at + old_text.size(), std::string::npos);
    return r;
  });
}

// Reads the file, lets `change` compute the new text, and stores it only if the file is still the
// one that was read. `change` works on memory alone and reports failure through `error`.
ToolResult ToolServer::RewriteFile(std::string_view tool, const std::string& file, const std::string& done,
                                   const std::function<Rewrite(const std::string& text)>& change) {
  const std::string target = vocab::CanonicalPathIn(file, {}, env_.os);
  // Taken before the content is read, so that a change made during the read also shows in the
  // later comparison.
  auto stamp = StampOf(target);
  // Checked on the stamp, before the content is loaded into memory.
  if (stamp && stamp->regular() && stamp->size > limits().max_edit) {
    std::string msg = file + " 有 " + std::to_string(stamp->size) + " 字节，marrowbay_" + std::string(tool) + " 只改 " +
                      std::to_string(limits().max_edit) + " 字节以内的文件";
    JournalWrite(tool, file, std::nullopt, msg);
    return {msg, true};
  }
  auto image = ToolJournalImageOf(target);
  if (!image || !image->has_bytes) {
    // Tells the two causes apart: a path that cannot be looked up yields the system's own message,
    // an existing file whose bytes were not obtained a general one.
    auto there = platform::StatPath(file);
    std::string msg = there.ok() ? "读不到 " + file : there.error().message();
    JournalWrite(tool, file, std::nullopt, msg);
    return {msg, true};
  }
  Rewrite r = change(image->bytes);
  if (!r.error.empty()) {
    // `change` decides whether its failure is recorded: with an empty journal_error the caller
    // still gets the error, but no entry is written.
    if (!r.journal_error.empty()) JournalWrite(tool, file, image, r.journal_error);
    return {r.error, true};
  }
  std::string err;
  // Runs after the new text is computed and before the second stamp, so a change made by this hook
  // is noticed.
  if (env_.before_replace) env_.before_replace(target);
  auto now = StampOf(target);
  // A file that vanished, was replaced or was modified since the first stamp is left alone,
  // because storing r.text would discard the other writer's work.
  if (!now || !stamp || !(*now == *stamp) || !now->regular()) {
    err = file + " 在编辑期间被别的程序改动了，这次没有写入 —— 重新读一遍再改";
  } else if (auto e = Store(target, r.text, static_cast<int>(now->mode))) {
    err = e.message();
  }
  JournalWrite(tool, file, image, err);
  if (!err.empty()) return {err, true};
  return {done, false};
}

}  // namespace toolchannel
