#include "changes/file_diff.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/paths.h"

namespace changes {
namespace {

// An empty private folder in which git compares files, so that no
// repository (and none of its configuration or attributes) is found.
const std::string& NoRepoDir() {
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
    if (::mkdtemp(tmpl.data()) != nullptr) *dir = tmpl;
  });
  return *dir;
}

std::string ParentOf(const std::string& p) {
  std::size_t slash = p.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
}

}  // namespace

base::Result<Fd> DiffSide::Open() const {
  switch (kind) {
    case Kind::kWorkspace: return OpenBeneath(root, path);
    case Kind::kOurs:
    case Kind::kOutside: return OpenRegular(path);
    case Kind::kNull: break;
  }
  return base::Error::New("null device");
}

std::string NullSideHunk(int fd, int64_t lines, bool removed) {
  if (lines <= 0) return {};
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
  while (out.size() <= kHunkClip + 64) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    for (ssize_t i = 0; i < n && out.size() <= kHunkClip + 64; ++i) {
      if (atLineStart) out += mark;
      out += buf[static_cast<std::size_t>(i)];
      atLineStart = buf[static_cast<std::size_t>(i)] == '\n';
      last = buf[static_cast<std::size_t>(i)];
    }
    off += n;
  }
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
  req.env = {"GIT_CEILING_DIRECTORIES=" + ParentOf(req.dir)};
  req.filter_off = std::vector<std::string>{};
  req.args = {"diff", "--no-index", "-U2", "--", oldPath, "-"};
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
  if (!r.ok() && !differ) return res;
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

std::string HumanBytes(int64_t n) {
  char buf[64];
  if (n > 1073741823) std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(n) / 1073741824.0);
  else if (n > 1048575) std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  else if (n < 1024) std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  else std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
  return buf;
}

}  // namespace changes
