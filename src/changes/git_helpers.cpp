/*
 * Runs git for a folder and turns what it prints into data. Commands that depend on the index go
 * through TbGit, which points git at a private copy of the index; the questions about where a
 * repository lies call RunGit directly. The copies sit in one process-wide store with two mutexes,
 * and a thread that needs both takes mu before live_mu. The parsers further down work on text
 * alone and share no state.
 */
#include "changes/git_helpers.h"


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "base/hash.h"
#include "base/text.h"
#include "base/unicode.h"
#include "changes/safe_fs.h"
#include "platform/paths.h"

namespace changes {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Empty text, a non-digit or a value above 2^40 gives 0. Checking the limit after each digit keeps
// v far from overflow.
int64_t ParseCount(std::string_view s) {
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > (int64_t{1} << 40)) return 0;
  }
  return v;
}

// Who a file is and how it stood: a copy of the index is current while the
// real index keeps all of it.
struct FileStamp {
  // The identity tells apart a new file put in the index's place, even with equal size and times;
  // ctime also shows a rewrite whose mtime was put back.
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime = 0, ctime = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const FsEntry& e) { return {e.Dev, e.Ino, e.Size, e.MTime, e.CTime}; }

// The process-wide private index copies: the current one of each folder,
// and the temporary folders of every copy not yet removed (a copy a task
// round still holds outlives its replacement).
struct IndexCopies {
  struct Current {
    IndexCopyRef copy;
    std::string index;  // the repository's index file
    FileStamp source;   // how it stood when copied
  };
  // Guards copies and failed; live has its own mutex because a copy's destructor needs it at
  // moments when mu may be held.
  std::mutex mu;
  std::map<std::string, Current> copies;  // by folder
  // Folders for which no copy could be made. They stay here until RemoveAll, so git is not asked
  // again on each call.
  std::set<std::string> failed;
  std::mutex live_mu;
  std::set<std::string> live;

  void RemoveAll() {
    std::map<std::string, Current> dropped;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Swapping moves the references out, so the copies' destructors run after mu is released.
      // They must also finish before live_mu is taken below, since each locks it and a std::mutex
      // cannot be locked twice by one thread.
      dropped.swap(copies);
      failed.clear();
    }
    dropped.clear();  // the copies nobody else holds go here
    std::lock_guard<std::mutex> lock(live_mu);
    // What is left belongs to copies somebody still holds. Their files go too, so a holder cannot
    // use its path after this; its destructor later finds nothing left to remove.
    for (const auto& d : live) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
    live.clear();
  }
};

IndexCopies& Copies() {
  // Never deleted, so that a copy released late during exit still finds the mutex and the set.
  // Cleanup removes only the folders.
  static IndexCopies* c = new IndexCopies();
  static struct Cleanup {
    ~Cleanup() { c->RemoveAll(); }
  } cleanup;
  return *c;
}

bool CopyWhole(platform::File& in, const std::string& dst) {
  // The "x" makes the open fail when the file already exists, so nothing is overwritten.
  FILE* out = std::fopen(dst.c_str(), "wbx");
  if (out == nullptr) return false;
  std::vector<char> buf(1 << 16);
  bool ok = true;
  int64_t off = 0;
  for (;;) {
    base::Result<std::size_t> n = in.ReadAt(buf.data(), buf.size(), off);
    if (!n.ok()) {
      ok = false;
      break;
    }
    if (*n == 0) break;
    if (std::fwrite(buf.data(), 1, *n, out) != *n) {
      ok = false;
      break;
    }
    off += static_cast<int64_t>(*n);
  }
  // Buffered bytes may be written only here, so a failing close also means an incomplete copy.
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

}  // namespace

std::string NullDevice(platform::Os os) { return os == platform::Os::kWindows ? "NUL" : "/dev/null"; }
bool IsDevNullPath(std::string_view p) { return p == "NUL" || p == "/dev/null"; }

// Locks live_mu, so the last reference must not be dropped by a thread that holds it. Errors of
// the removal are ignored, and erasing a name that RemoveAll already cleared does nothing.
IndexCopy::~IndexCopy() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  IndexCopies& c = Copies();
  std::lock_guard<std::mutex> lock(c.live_mu);
  c.live.erase(folder_);
}

namespace {

// The repository's index file of `folder`; "" when git cannot say.
std::string IndexFileOf(const GitSetup& setup, const std::string& folder, const std::string& git_dir) {
  std::string gd = git_dir;
  if (gd.empty()) {
    GitRequest req;
    req.dir = folder;
    req.args = {"rev-parse", "--git-dir"};
    req.filter_off = std::vector<std::string>{};
    GitResult r = RunGit(WithTimeout(Ctx{}, std::chrono::seconds(10)), setup, req);
    gd = std::string(base::Trim(r.out));
    if (!r.ok() || gd.empty()) return {};
    // The answer can be relative to the folder git ran in: ".git" for /w becomes /w/.git.
    if (gd[0] != '/') gd = folder + "/" + gd;
  }
  return gd + "/index";
}

// A copy of the index file as it stands now, with how it stood; null when
// it cannot be made.
IndexCopyRef CopyIndex(const std::string& index, FileStamp* source) {
  auto in = OpenRegular(index);
  if (!in.ok()) return nullptr;
  // Taken from the open file, so stamp and bytes belong to the same file even if the path is
  // replaced meanwhile. It is also taken before the copying: an index changed during the copy no
  // longer matches it, and the next call copies again.
  const FileState st = StateOfFile(*in);
  if (!st.regular) return nullptr;
  base::Result<std::string> made = platform::MakeTempDir(platform::TempDir(), "marrowbay-gitindex-");
  if (!made.ok()) return nullptr;
  const std::string& tmpl = *made;
  {
    IndexCopies& c = Copies();
    std::lock_guard<std::mutex> lock(c.live_mu);
    // Entered before the file is written, so that a cleanup at exit also finds a half-made copy.
    c.live.insert(tmpl);
  }
  auto copy = std::make_shared<const IndexCopy>(tmpl, tmpl + "/index");
  if (!CopyWhole(*in, copy->path())) return nullptr;  // its folder goes with it
  *source = StampOf(st.entry);
  return copy;
}

}  // namespace

// An unchanged index gives the copy already held, a changed one a new copy, and a folder that
// failed before gives null. mu is held throughout, even while git is asked, so two callers never
// copy for the same folder at once; the others wait.
IndexCopyRef IndexCopyFor(const GitSetup& setup, const std::string& folder, const std::string& git_dir) {
  IndexCopies& c = Copies();
  // Locals are destroyed in reverse order, so this must stay declared above the lock.
  IndexCopyRef replaced;  // let go of after the lock: its removal takes another
  std::lock_guard<std::mutex> lock(c.mu);
  std::string index;
  if (auto it = c.copies.find(folder); it != c.copies.end()) {
    const FileState now = StateOf(it->second.index);
    if (now.regular && StampOf(now.entry) == it->second.source) return it->second.copy;
    // The path found the first time is used again, without asking git.
    index = it->second.index;
  } else if (c.failed.count(folder)) {
    return nullptr;
  }
  if (index.empty()) index = IndexFileOf(setup, folder, git_dir);
  FileStamp source;
  IndexCopyRef copy = index.empty() ? nullptr : CopyIndex(index, &source);
  if (!copy) {
    if (auto it = c.copies.find(folder); it != c.copies.end()) {
      // The index is gone or being replaced: the copy made before stays.
      return it->second.copy;
    }
    // Reached only when the folder has no earlier copy to fall back on.
    c.failed.insert(folder);
    return nullptr;
  }
  IndexCopies::Current& cur = c.copies[folder];
  // Keeps the old copy alive past the assignment below, which would otherwise destroy it under mu.
  // For a folder seen for the first time it is null.
  replaced = std::move(cur.copy);
  cur = {copy, index, source};
  return copy;
}

// Also forgets the failures, so those folders are tried again.
void ForgetIndexCopies() { Copies().RemoveAll(); }

GitResult TbGit(const Ctx& ctx, const GitSetup& setup, const GitTarget& t, std::vector<std::string> args,
                const std::string& stdin_path, std::size_t max_output) {
  GitRequest req;
  req.dir = t.dir;
  req.args = std::move(args);
  req.env = t.env;
  req.filter_off = t.filter_off;
  req.stdin_path = stdin_path;
  req.max_output = max_output;
  std::string gitDir;
  for (const auto& e : t.env) {
    // Cuts off the 8 characters of "GIT_DIR=", so that the index is looked up in the pinned
    // repository; the last such entry counts.
    if (e.rfind("GIT_DIR=", 0) == 0) gitDir = e.substr(8);
  }
  IndexCopyRef copy = t.index ? t.index : IndexCopyFor(setup, t.dir, gitDir);
  // Without a copy the variable is not set and git falls back on its usual index.
  if (copy) req.env.push_back("GIT_INDEX_FILE=" + copy->path());
  return RunGit(ctx, setup, req);
}

// rev-parse answers in the order of its arguments, so the lines are "true", the git folder, the
// top, the prefix and the commit.
GitLocation LocateGit(const Ctx& ctx, const GitSetup& setup, const std::string& folder) {
  GitRequest req;
  req.dir = folder;
  req.args = {"rev-parse", "--is-inside-work-tree", "--absolute-git-dir", "--show-toplevel", "--show-prefix",
              "--verify", "-q", "HEAD"};
  req.filter_off = std::vector<std::string>{};
  GitResult r = RunGit(WithTimeout(ctx, std::chrono::seconds(10)), setup, req);
  GitLocation loc;
  // Before the first commit HEAD does not verify: git says so by its exit
  // status, after the other answers.
  if (!r.ok() && !r.err.Is("git_exit")) return loc;
  // Empty lines are kept. At the top the prefix is an empty line, and dropping it would put the
  // commit in its place.
  std::vector<std::string> lines;
  std::string_view rest = r.out;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Four lines are enough, since the commit is missing before the first one. Outside a work tree,
  // as in a bare repository, the first line is not "true".
  if (lines.size() < 4 || lines[0] != "true") return loc;
  loc.ok = true;
  loc.git_dir = lines[1];
  loc.top = lines[2];
  loc.prefix = lines[3];
  if (r.ok() && lines.size() >= 5) loc.head = lines[4];
  return loc;
}

// Climbs from the resolved folder to the root. A wrong yes costs only a git run, while a wrong no
// would hide a repository, so doubtful cases answer true.
bool GitMayFindRepository(const std::string& folder) {
  std::string dir = ResolveLinks(folder);
  if (dir.empty() || dir[0] != '/') return true;  // not sure: let git answer
  auto has = [](const std::string& path) { return StateOf(path).exists; };
  for (;;) {
    // Empty at the root, which gives "/.git" instead of "//.git" and also ends the loop.
    const std::string base = dir == "/" ? std::string() : dir;
    // Any kind of entry counts, because a linked work tree or a submodule has a file named .git.
    if (has(base + "/.git")) return true;
    if (has(base + "/HEAD") && has(base + "/objects") && has(base + "/refs")) return true;
    if (base.empty()) return false;
    std::size_t cut = dir.rfind('/');
    dir = cut == 0 ? "/" : dir.substr(0, cut);
  }
}

bool IsGitWorkTree(const Ctx& ctx, const GitSetup& setup, const std::string& folder) {
  GitRequest req;
  req.dir = folder;
  req.args = {"rev-parse", "--is-inside-work-tree"};
  req.filter_off = std::vector<std::string>{};
  return RunGit(WithTimeout(ctx, std::chrono::seconds(10)), setup, req).ok();
}

bool IsTrackedIn(const Ctx& ctx, const GitSetup& setup, const GitTarget& t, const std::string& rel) {
  // --error-unmatch makes git fail for a path the index does not hold, and "--" keeps a name that
  // starts with "-" from being read as an option.
  GitResult r = TbGit(ctx, setup, t, {"ls-files", "--error-unmatch", "--", rel});
  return r.ok() && !base::Trim(r.out).empty();
}

// Undoes git's C-style quoting. Text without surrounding quotes comes back as it is, and one
// malformed escape returns the whole input with its quotes, never a half-decoded path.
std::string UnquoteGitPath(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
  std::string out;
  std::string_view in = s.substr(1, s.size() - 2);
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= in.size()) return std::string(s);
    char e = in[i + 1];
    char v = 0;
    switch (e) {
      case '"': v = '"'; break;
      case '\\': v = '\\'; break;
      case 'a': v = 7; break;
      case 'b': v = 8; break;
      case 'f': v = 12; break;
      case 'n': v = 10; break;
      case 'r': v = 13; break;
      case 't': v = 9; break;
      case 'v': v = 11; break;
      default: break;
    }
    // No letter escape stands for 0, so 0 means none matched and the octal form is tried.
    if (v != 0) {
      out += v;
      ++i;
      continue;
    }
    if (i + 3 < in.size() && IsOctal(e) && IsOctal(in[i + 2]) && IsOctal(in[i + 3])) {
      // Three octal digits make one byte: \303 is 3*64 + 0*8 + 3 = 195. \400 would be 256, does
      // not fit a byte and counts as malformed.
      int val = (e - '0') * 64 + (in[i + 2] - '0') * 8 + (in[i + 3] - '0');
      if (val < 256) {
        out += static_cast<char>(val);
        i += 3;
        continue;
      }
    }
    return std::string(s);
  }
  return out;
}

std::vector<std::string> SplitPaths(std::string_view out) {
  std::vector<std::string> paths;
  std::string_view rest = base::Trim(out);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string p = UnquoteGitPath(rest.substr(0, nl));
    if (!p.empty()) paths.push_back(std::move(p));
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return paths;
}

// With -z git writes names unquoted, so nothing is trimmed or decoded and a newline in a name
// survives. A last name without its NUL still counts.
std::vector<std::string> SplitPathsZ(std::string_view out) {
  std::vector<std::string> paths;
  while (!out.empty()) {
    std::size_t z = out.find('\0');
    std::string_view p = out.substr(0, z);
    if (!p.empty()) paths.emplace_back(p);
    if (z == std::string_view::npos) break;
    out = out.substr(z + 1);
  }
  return paths;
}

namespace {

// One "added\tdeleted\tpath" record; the path unquoted when asked.
void AddNumstatRecord(NumstatTable& t, std::string_view rec, bool unquote) {
  // Only the first two tabs separate fields; a further tab belongs to the path. "3\t1\tsrc/a.c"
  // gives 3 added and 1 deleted.
  std::size_t t1 = rec.find('\t');
  if (t1 == std::string_view::npos) return;
  std::size_t t2 = rec.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return;
  std::string_view a = rec.substr(0, t1), d = rec.substr(t1 + 1, t2 - t1 - 1);
  std::string path = unquote ? UnquoteGitPath(rec.substr(t2 + 1)) : std::string(rec.substr(t2 + 1));
  if (path.empty()) return;
  NumStat n;
  // For a binary file git writes "-" in place of both counts.
  if (a == "-" && d == "-") {
    n.binary = true;
  } else {
    n.added = ParseCount(a);
    n.deleted = ParseCount(d);
  }
  t[std::move(path)] = n;
}

NumstatTable ParseRecords(std::string_view out, char sep, bool unquote) {
  NumstatTable t;
  while (!out.empty()) {
    std::size_t end = out.find(sep);
    AddNumstatRecord(t, out.substr(0, end), unquote);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
  }
  return t;
}

}  // namespace

// The line form carries quoted paths; the NUL form must be taken byte for byte.
NumstatTable ParseNumstat(std::string_view out) { return ParseRecords(base::Trim(out), '\n', true); }
NumstatTable ParseNumstatZ(std::string_view out) { return ParseRecords(out, '\0', false); }

std::string ClipHunk(std::string_view diff) {
  static constexpr std::string_view kHeaders[] = {"diff --git", "index ", "--- ", "+++ ", "new file mode",
                                                  "deleted file mode", "similarity index", "rename from",
                                                  "rename to"};
  std::string joined;
  std::string_view rest = diff;
  bool first = true;
  for (;;) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    bool header = false;
    for (auto h : kHeaders) {
      if (line.substr(0, h.size()) == h) header = true;
    }
    if (!header) {
      // The newline goes between kept lines. The flag is needed because a first kept line may be
      // empty, which joined alone could not tell from no line.
      if (!first) joined += '\n';
      joined.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  std::string_view t = base::Trim(joined);
  if (t.size() <= kHunkClip) return std::string(t);
  // The marker is added after the cut, so the result is longer than kHunkClip.
  return base::ClipBytes(t, kHunkClip) + "\n…（片段过长，已截断）";
}

// Counts only after the first "@@" of a file, so the "---" and "+++" header lines are not taken
// for changes. Inside a hunk, content lines start with a space or a sign, so "diff --git" at the
// start of a line means the next file.
NumStat PatchStats(std::string_view diff) {
  NumStat n;
  bool inHunk = false;
  std::string_view rest = diff;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.rfind("diff --git", 0) == 0) {
      inHunk = false;
      continue;
    }
    if (!inHunk) {
      if (line.rfind("@@", 0) == 0) inHunk = true;
      else if (line.rfind("Binary files ", 0) == 0 || line.rfind("GIT binary patch", 0) == 0) n.binary = true;
      continue;
    }
    if (line.empty()) continue;
    if (line[0] == '+') ++n.added;
    else if (line[0] == '-') ++n.deleted;
  }
  // One binary file clears the counts of the whole diff, including those of text files in it.
  if (n.binary) n.added = n.deleted = 0;
  return n;
}

std::map<std::string, std::string> SplitPatchByFile(std::string_view diff) {
  std::map<std::string, std::string> out;
  // Points into the map; inserting into a std::map does not move its other elements, so it stays
  // valid.
  std::string* cur = nullptr;
  std::string_view rest = diff;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.rfind("diff --git ", 0) == 0) {
      // Cleared first, so a section whose header cannot be read is left out and not appended to
      // the file before it.
      cur = nullptr;
      std::string_view body = line.substr(11);
      if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
      // "a/P b/P" or "\"a/P\" \"b/P\"": two halves of equal length.
      if (body.size() % 2 == 1) {
        // "a/p q b/p q" has 11 bytes, so half is 5 and the byte at 5 is the separating space.
        // Halving finds it even when the name itself contains spaces.
        std::size_t half = (body.size() - 1) / 2;
        std::string a = UnquoteGitPath(body.substr(0, half));
        std::string b = UnquoteGitPath(body.substr(half + 1));
        if (body[half] == ' ' && a.size() > 2 && a.substr(0, 2) == "a/" && b.size() > 2 && b.substr(0, 2) == "b/" &&
            a.substr(2) == b.substr(2)) {
          cur = &out[a.substr(2)];
        }
      }
    }
    if (cur != nullptr) cur->append(line);
  }
  return out;
}

// Hashes the text it is given; no file is opened.
std::string HashPath(std::string_view text) { return base::Sha256Hex(text); }

base::Result<std::string> FileSHA(const std::string& path) {
  auto fd = OpenRegular(path);
  if (!fd.ok()) return fd.error();
  return Sha256File(*fd);
}

namespace {

// Git names a blob by the hash of "blob <size>", a NUL and the content. The size is hashed first,
// so a file that turns out longer or shorter than that gives no name.
template <class Hash>
std::optional<std::string> BlobName(platform::File& file, int64_t size) {
  Hash h;
  std::string head = "blob " + std::to_string(size);
  // Appended as a character, because a NUL inside a string literal would end the text there.
  head += '\0';
  h.Update(head);
  // As large as the blob and a byte, within 64 KiB and 1 MiB; not cleared
  // first (only what is read into it is hashed).
  const std::size_t bufSize = std::clamp<std::size_t>(static_cast<std::size_t>(std::max<int64_t>(size, 0)) + 1,
                                                      64 * 1024, 1 << 20);
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(bufSize);
  int64_t got = 0;
  for (;;) {
    base::Result<std::size_t> n = file.ReadAt(buf.get(), bufSize, got);
    if (!n.ok()) return std::nullopt;
    if (*n == 0) break;
    got += static_cast<int64_t>(*n);
    // Checked on each read, so a file that keeps growing is not followed.
    if (got > size) return std::nullopt;
    h.Update(std::string_view(buf.get(), *n));
  }
  if (got != size) return std::nullopt;
  return h.HexDigest();
}

}  // namespace

std::optional<std::string> GitBlobName(platform::File& file, std::size_t hex_len) {
  FileState st = StateOfFile(file);
  if (!st.regular) return std::nullopt;
  if (hex_len == 40) return BlobName<base::Sha1>(file, st.entry.Size);
  if (hex_len == 64) return BlobName<base::Sha256>(file, st.entry.Size);
  return std::nullopt;
}

// Asks in batches to keep each command line short: 150 short paths take runs of 64, 64 and 22. An
// empty list starts no git at all, which matters because ls-files without paths would list the
// whole index.
std::map<std::string, std::string> IndexObjectNames(const Ctx& ctx, const GitSetup& setup, const GitTarget& t,
                                                    const std::vector<std::string>& rels) {
  constexpr std::size_t kBatch = 64, kBatchArgBytes = 256 * 1024;
  std::map<std::string, std::string> out;
  for (std::size_t at = 0; at < rels.size();) {
    std::vector<std::string> args = {"ls-files", "-s", "-z", "--"};
    std::size_t bytes = 0, n = 0;
    // The byte limit is checked before a path is added, so even a very long path gets into a run
    // and the loop always advances.
    for (; at < rels.size() && n < kBatch && bytes < kBatchArgBytes; ++at, ++n) {
      args.push_back(rels[at]);
      bytes += rels[at].size() + 1;
    }
    GitResult r = TbGit(ctx, setup, t, std::move(args));
    // The index at has already moved on, so a failed run loses only its own batch.
    if (!r.ok()) continue;
    // "<mode> <name> <stage>\t<path>" records; the first stage of a path
    // in conflict counts.
    std::string_view rest = r.out;
    while (!rest.empty()) {
      std::size_t end = rest.find('\0');
      std::string_view rec = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // In "100644 abc 0\tsrc/a.c" the spaces are at 6 and 10 and the tab at 12, which gives abc
      // for src/a.c. The tab must come after both spaces, since the path may contain spaces too.
      std::size_t tab = rec.find('\t'), sp1 = rec.find(' ');
      if (tab == std::string_view::npos || sp1 == std::string_view::npos || sp1 > tab) continue;
      std::size_t sp2 = rec.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || sp2 > tab) continue;
      // emplace leaves an existing entry alone, which is what keeps the first stage.
      out.emplace(std::string(rec.substr(tab + 1)), std::string(rec.substr(sp1 + 1, sp2 - sp1 - 1)));
    }
  }
  return out;
}

}  // namespace changes
