/*
 * Compares two versions of a file with git and returns line counts and a clipped hunk, without any
 * repository taking part. DiffSides handles one pair: a missing side is counted and rendered here,
 * while two real files go to "git diff --no-index" in an empty folder. DiffManySides gathers pairs
 * as numbered files in a scratch folder, runs git once per group and splits the patch by number,
 * handing to DiffSides what it cannot group. Outcomes keep the order of the pairs, and their flags
 * tell unreadable, oversized and unavailable cases from compared ones.
 */
#include "changes/file_diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/fd.h"
#include "platform/paths.h"

namespace changes {
namespace {

// An empty private folder in which git compares files, so that no
// repository (and none of its configuration or attributes) is found.
const std::string& NoRepoDir() {
  // The folder is made once per process and removed at normal exit by the static Cleanup. The
  // string itself is never freed, so that destructor can still read it.
  static std::once_flag once;
  static std::string* dir = new std::string();
  static struct Cleanup {
    ~Cleanup() {
      if (!dir->empty()) {
        std::error_code ec;
        std::filesystem::remove_all(*dir, ec);
      }
    }
  } cleanup;
  std::call_once(once, [] {
    std::string tmpl = platform::TempDir() + "/marrowbay-diff-XXXXXX";
    // mkdtemp writes the final name into tmpl itself. On failure the string stays empty, and
    // callers take that as the sign to use the temporary folder instead.
    if (::mkdtemp(tmpl.data()) != nullptr) *dir = tmpl;
  });
  return *dir;
}

std::string ParentOf(const std::string& p) {
  std::size_t slash = p.rfind('/');
  // "/tmp/x" gives "/tmp"; both "/x" and a name without a slash give "/".
  return slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
}


// Copies everything readable from `src` into a new file `dst` (mode 0600).
bool CopyAll(int src, const std::string& dst) {
  // O_EXCL makes an existing dst an error, so nothing already there is overwritten or written
  // through a link.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return false;
  off_t off = 0;
  for (;;) {
    // Passing &off leaves the position of src alone and counts the copied bytes. If the call gives
    // up midway, pread goes on from off while the output continues at its own position, so no byte
    // is lost or doubled.
    ssize_t n = ::copy_file_range(src, &off, out.get(), nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // read and write below
    // The result of close counts as well, since a delayed write error may only show up there.
    if (n == 0) return ::close(out.release()) == 0;
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t r = ::pread(src, buf.data(), buf.size(), off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return ::close(out.release()) == 0;
    if (platform::WriteAll(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(r))) != 0) return false;
    off += r;
  }
}

// A private folder below `parent` removed with everything in it when the
// value goes.
class ScratchDir {
 public:
  // If the folder cannot be made, path() stays empty and the destructor does nothing, so users
  // must test for an empty path.
  explicit ScratchDir(const std::string& parent) {
    std::string tmpl = parent + "/batch-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would own the same folder, and the first of the two to go would remove it under the
  // other.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The per-file parts of a patch of "o" against "n" whose files are named by
// their index: "diff --git a/o/K b/n/K" starts the part of pair K.
std::map<std::size_t, std::string_view> SplitNumberedPatch(std::string_view out) {
  // The parts are views into `out`, so the patch text has to outlive the map.
  std::map<std::size_t, std::string_view> parts;
  constexpr std::string_view kHead = "diff --git a/o/";
  std::size_t at = 0, cur = std::string_view::npos, curStart = 0;
  auto close = [&](std::size_t end) {
    if (cur != std::string_view::npos) parts[cur] = out.substr(curStart, end - curStart);
  };
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    std::size_t next = nl == std::string_view::npos ? out.size() : nl + 1;
    std::string_view line = out.substr(at, next - at);
    // Lines of file content cannot be taken for a header, because within a hunk each of them
    // starts with a space, "+", "-" or a backslash.
    if (line.substr(0, kHead.size()) == kHead) {
      close(at);
      cur = std::string_view::npos;
      std::size_t k = 0, i = kHead.size();
      bool digits = false;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        // Builds the index digit by digit: for "diff --git a/o/12 b/n/12" k goes 1, then 1 * 10 +
        // 2 = 12.
        k = k * 10 + static_cast<std::size_t>(line[i] - '0');
        ++i;
        digits = true;
      }
      if (digits) {
        cur = k;
        curStart = at;
      }
    }
    at = next;
  }
  // No header follows the last part, so the end of the text closes it.
  close(out.size());
  return parts;
}

}  // namespace

base::Result<Fd> DiffSide::Open() const {
  switch (kind) {
    // Only a workspace path is relative and is opened through its root; the other kinds carry a
    // path that is used as it is.
    case Kind::kWorkspace: return OpenBeneath(root, path);
    case Kind::kOurs:
    case Kind::kOutside: return OpenRegular(path);
    case Kind::kNull: break;
  }
  return base::Error::New("null device");
}

std::string NullSideHunk(int fd, int64_t lines, bool removed) {
  if (lines <= 0) return {};
  // Three added lines give "@@ -0,0 +1,3 @@", and one removed line gives "@@ -1 +0,0 @@": a count
  // of one is left out, as unified diffs allow.
  std::string out = removed ? "@@ -1" : "@@ -0,0 +1";
  if (lines != 1) {
    out += ',';
    out += std::to_string(lines);
  }
  if (removed) out += " +0,0";
  out += " @@\n";
  const char mark = removed ? '-' : '+';
  std::vector<char> buf(1 << 16);
  off_t off = 0;
  bool atLineStart = true;
  char last = '\n';
  bool eof = false;
  // Stopping a little past the clip keeps a large file from being read whole, while a text over
  // the limit still reaches ClipHunk longer than kHunkClip.
  while (out.size() <= kHunkClip + 64) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    for (ssize_t i = 0; i < n && out.size() <= kHunkClip + 64; ++i) {
      // atLineStart lives across reads, so a line split between two buffers gets its mark only
      // once.
      if (atLineStart) out += mark;
      out += buf[static_cast<std::size_t>(i)];
      atLineStart = buf[static_cast<std::size_t>(i)] == '\n';
      last = buf[static_cast<std::size_t>(i)];
    }
    off += n;
  }
  // The note is only right if the end of the file was reached. After stopping at the limit, last
  // is merely the last byte copied.
  if (eof && last != '\n') out += "\n\\ No newline at end of file";
  return ClipHunk(out);
}

DiffOutcome DiffSides(const Ctx& ctx, const GitSetup& setup, const DiffSide& old_side, const DiffSide& new_side,
                      bool want_hunk) {
  DiffOutcome res;
  if (old_side.null() && new_side.null()) return res;
  if (old_side.null() || new_side.null()) {
    const DiffSide& file = old_side.null() ? new_side : old_side;
    auto fd = file.Open();
    if (!fd.ok()) {
      res.unreadable = true;
      return res;
    }
    FileState st = StateOfFd(fd->get());
    // Size is tested before counting, so a huge file is refused without reading it through.
    if (st.entry.Size > kMaxDiffBytes) {
      res.too_big = true;
      return res;
    }
    LineCount lc = CountLinesFd(fd->get());
    if (!lc.ok) {
      res.unreadable = true;
      return res;
    }
    res.compared = true;
    res.stat.binary = lc.binary;
    // Without an old side all lines are added, without a new side all are deleted: a new file of 5
    // lines gives added = 5 and leaves deleted alone.
    int64_t& count = old_side.null() ? res.stat.added : res.stat.deleted;
    count = lc.lines;
    if (want_hunk && !lc.binary) res.hunk = NullSideHunk(fd->get(), lc.lines, new_side.null());
    return res;
  }
  // Two files: git reads the new side from standard input (our descriptor,
  // opened without following links) and the old side by its path.
  auto nfd = new_side.Open();
  if (!nfd.ok()) {
    res.unreadable = true;
    return res;
  }
  std::string oldPath = old_side.path;
  // git runs in another folder, so a path relative to the workspace root would not be found there.
  if (old_side.kind == DiffSide::Kind::kWorkspace) oldPath = old_side.root + "/" + old_side.path;
  FileState ost = StateOf(oldPath), nst = StateOfFd(nfd->get());
  if (!ost.regular) {
    res.unreadable = true;
    return res;
  }
  if (ost.entry.Size > kMaxDiffBytes || nst.entry.Size > kMaxDiffBytes) {
    res.too_big = true;
    return res;
  }
  GitRequest req;
  req.dir = NoRepoDir().empty() ? platform::TempDir() : NoRepoDir();
  // Keeps git from searching for a repository in the parent of the working folder and above.
  req.env = {"GIT_CEILING_DIRECTORIES=" + ParentOf(req.dir)};
  req.filter_off = std::vector<std::string>{};
  req.args = {"diff", "--no-index", "-U2", "--", oldPath, "-"};
  // The path names our open descriptor, so nfd must stay open until the last run below is over.
  req.stdin_path = "/proc/self/fd/" + std::to_string(nfd->get());
  req.max_output = 32u << 20;
  GitResult r = RunGit(ctx, setup, req);
  if (GitUnavailable(r.err)) {
    res.unavailable = true;
    return res;
  }
  // Exit status 1 means the sides differ; anything else without output is
  // a failure, except 0 (the same content).
  bool differ = r.err.Is("git_exit") && r.err.message().find("exit status 1") != std::string::npos;
  // A failed run leaves `compared` false, which tells it apart from a run that found no
  // difference.
  if (!r.ok() && !differ) return res;
  // Counting a cut-off patch would give too few lines. The second run asks for the totals only,
  // while the hunk still comes from the start of the first output.
  if (r.truncated) {
    req.args = {"diff", "--no-index", "--numstat", "--", oldPath, "-"};
    req.max_output = 1u << 20;
    GitResult n = RunGit(ctx, setup, req);
    NumstatTable t = ParseNumstat(n.out);
    if (t.empty()) return res;
    res.stat = t.begin()->second;
  } else {
    res.stat = PatchStats(r.out);
  }
  res.compared = true;
  if (want_hunk && !res.stat.binary) res.hunk = ClipHunk(r.out);
  return res;
}

std::vector<DiffOutcome> DiffManySides(const Ctx& ctx, const GitSetup& setup, const std::vector<DiffPair>& pairs) {
  std::vector<DiffOutcome> res(pairs.size());
  // One git run compares at most this many pairs and bytes; a pair larger
  // than that alone is compared on its own.
  constexpr std::size_t kGroupPairs = 512;
  constexpr int64_t kGroupBytes = 16ll << 20;
  const std::string& parent = NoRepoDir().empty() ? platform::TempDir() : NoRepoDir();
  // The group being gathered: both sides of each pair are placed in its
  // folder as "o/K" and "n/K" at once, so no descriptor stays open.
  std::unique_ptr<ScratchDir> scratch;
  bool scratchOK = false;
  // group[k] is an index into pairs, and placed[k] tells whether that pair lies in the folder as
  // "o/k" and "n/k". Files are numbered by k, not by pair, so both vectors must grow together.
  std::vector<std::size_t> group;
  std::vector<bool> placed;
  int64_t groupBytes = 0;

  auto oneByOne = [&](std::size_t i) { res[i] = DiffSides(ctx, setup, pairs[i].old_side, pairs[i].new_side, true); };
  auto runGroup = [&] {
    if (group.empty()) return;
    // The gathered state is moved out first, so each way out of here leaves an empty group and a
    // null scratch for the next pair. dir removes the folder when this call ends.
    std::vector<std::size_t> g = std::move(group);
    std::vector<bool> in = std::move(placed);
    std::unique_ptr<ScratchDir> dir = std::move(scratch);
    const bool made = scratchOK;
    group.clear();
    placed.clear();
    groupBytes = 0;
    scratchOK = false;
    std::size_t inGit = 0;
    for (std::size_t k = 0; k < g.size(); ++k) inGit += in[k] ? 1 : 0;
    GitResult r;
    // A group run pays off from two placed pairs on; a single one goes to DiffSides like the
    // unplaced ones.
    if (made && inGit > 1) {
      GitRequest req;
      req.dir = dir->path();
      req.env = {"GIT_CEILING_DIRECTORIES=" + parent};
      req.filter_off = std::vector<std::string>{};
      req.args = {"diff", "--no-index", "-U2", "--", "o", "n"};
      req.max_output = 64u << 20;
      r = RunGit(ctx, setup, req);
      if (GitUnavailable(r.err)) {
        for (std::size_t k = 0; k < g.size(); ++k) {
          if (in[k]) res[g[k]].unavailable = true;
          else oneByOne(g[k]);
        }
        return;
      }
    }
    // Exit status 1: some pairs differ; 0: none does.
    bool differ = r.err.Is("git_exit") && r.err.message().find("exit status 1") != std::string::npos;
    // A truncated patch must not be used: pairs cut off at its end would be missing from parts and
    // pass for equal content.
    bool usable = made && inGit > 1 && !r.truncated && (r.ok() || differ);
    auto parts = usable ? SplitNumberedPatch(r.out) : std::map<std::size_t, std::string_view>{};
    for (std::size_t k = 0; k < g.size(); ++k) {
      if (!usable || !in[k]) {
        oneByOne(g[k]);
        continue;
      }
      DiffOutcome& d = res[g[k]];
      d.compared = true;
      auto it = parts.find(k);
      if (it == parts.end()) continue;  // the same content
      d.stat = PatchStats(it->second);
      if (!d.stat.binary) d.hunk = ClipHunk(it->second);
    }
  };

  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const DiffPair& p = pairs[i];
    if (p.old_side.null() || p.new_side.null()) {
      oneByOne(i);
      continue;
    }
    // The checks DiffSides makes before starting git.
    auto nfd = p.new_side.Open();
    if (!nfd.ok()) {
      res[i].unreadable = true;
      continue;
    }
    std::string oldPath = p.old_side.path;
    if (p.old_side.kind == DiffSide::Kind::kWorkspace) oldPath = p.old_side.root + "/" + p.old_side.path;
    FileState ost = StateOf(oldPath), nst = StateOfFd(nfd->get());
    if (!ost.regular) {
      res[i].unreadable = true;
      continue;
    }
    if (ost.entry.Size > kMaxDiffBytes || nst.entry.Size > kMaxDiffBytes) {
      res[i].too_big = true;
      continue;
    }
    int64_t bytes = ost.entry.Size + nst.entry.Size;
    if (bytes > kGroupBytes) {
      oneByOne(i);
      continue;
    }
    // The group is run before it would overflow: with 10 MiB gathered, a pair of 7 MiB makes 17,
    // over the limit of 16, and so starts a new group. Larger single pairs were sent off above, so
    // a pair fits into an empty group.
    if (groupBytes + bytes > kGroupBytes || group.size() >= kGroupPairs) runGroup();
    if (!scratch) {
      scratch = std::make_unique<ScratchDir>(parent);
      const std::string& d = scratch->path();
      // If either subfolder fails, the pairs are still gathered but marked as not placed, and
      // runGroup compares them one by one.
      scratchOK = !d.empty() && ::mkdir((d + "/o").c_str(), 0700) == 0 && ::mkdir((d + "/n").c_str(), 0700) == 0;
    }
    bool ok = false;
    if (scratchOK) {
      // The size before push_back is the index the pair is about to get, which ties the file name
      // to group[k].
      const std::string k = std::to_string(group.size());
      const std::string o = scratch->path() + "/o/" + k, n = scratch->path() + "/n/" + k;
      // Our own snapshot is linked rather than copied when it can be.
      if (p.old_side.kind == DiffSide::Kind::kOurs && ::link(oldPath.c_str(), o.c_str()) == 0) {
        ok = true;
      } else if (auto ofd = p.old_side.Open(); ofd.ok()) {
        ok = CopyAll(ofd->get(), o);
      }
      ok = ok && CopyAll(nfd->get(), n);
      // Half a pair left behind would turn up in the patch as an added or deleted file and use up
      // its output limit.
      if (!ok) {
        ::unlink(o.c_str());
        ::unlink(n.c_str());
      }
    }
    // Unplaced pairs are entered too, as runGroup is what gives them their outcome.
    group.push_back(i);
    placed.push_back(ok);
    groupBytes += bytes;
  }
  // The loop runs a group only when the next pair does not fit, so the last one is still waiting
  // here.
  runGroup();
  return res;
}

std::string HumanBytes(int64_t n) {
  char buf[64];
  // Units are steps of 1024 with one decimal: 1536 gives "1.5 KB". Below 1024, negative values
  // included, the plain byte count is printed. The unit is chosen before rounding, so 1048575
  // reads "1024.0 KB".
  if (n > 1073741823) std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(n) / 1073741824.0);
  else if (n > 1048575) std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  else if (n < 1024) std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  else std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
  return buf;
}

}  // namespace changes
