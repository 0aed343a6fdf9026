/*
 * Unpacks tar.gz and zip archives into a folder, giving up on the whole archive at the first entry
 * that could land outside it, and also copies or links folder trees. Extract reads the archive
 * once: a name is tested by IsTraversal, cut by StrippedComponents and written through the folder
 * descriptors that Tree holds. Symbolic links from a tar are queued, created after all other
 * entries, and then followed by ResolvesInside. An error returns at once and leaves what was
 * already written, so the caller has to treat the folder as incomplete.
 */
#include "provision/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "platform/core/lazy_library.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "vocab/command_env.h"

namespace provision {
namespace {

// libarchive, opened on the first extraction: the program's other commands
// do not load it (and the compression and XML libraries it brings).
struct ArchiveApi {
  // decltype takes the signature from libarchive's header without using the function itself, so
  // these members create no link-time need for the library.
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_mode) entry_mode = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_open_filename) read_open_filename = nullptr;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_gnutar) read_support_format_gnutar = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_support_format_zip) read_support_format_zip = nullptr;
  // Why extraction cannot run here; empty when libarchive is loaded.
  std::string unavailable;
};

// The static initializer runs once, even with several threads, and its outcome is kept for the
// life of the process. A failed load is therefore not tried again.
const ArchiveApi& Arc() {
  static const ArchiveApi api = [] {
    // Static, so that it outlives the lambda along with the function pointers taken from it.
    static platform::LazyLibrary lib("libarchive.so.13");
    ArchiveApi api;
    // The chain stops at the first function that cannot be found, leaving the later pointers null.
    // The text set in unavailable then keeps Extract from calling through them.
    bool ok = lib.Load("archive_entry_filetype", api.entry_filetype) &&
              lib.Load("archive_entry_hardlink", api.entry_hardlink) &&
              lib.Load("archive_entry_mode", api.entry_mode) &&
              lib.Load("archive_entry_pathname", api.entry_pathname) &&
              lib.Load("archive_entry_perm", api.entry_perm) &&
              lib.Load("archive_entry_symlink", api.entry_symlink) &&
              lib.Load("archive_error_string", api.error_string) &&
              lib.Load("archive_read_data_block", api.read_data_block) &&
              lib.Load("archive_read_free", api.read_free) &&
              lib.Load("archive_read_new", api.read_new) &&
              lib.Load("archive_read_next_header", api.read_next_header) &&
              lib.Load("archive_read_open_filename", api.read_open_filename) &&
              lib.Load("archive_read_support_filter_gzip", api.read_support_filter_gzip) &&
              lib.Load("archive_read_support_format_gnutar", api.read_support_format_gnutar) &&
              lib.Load("archive_read_support_format_tar", api.read_support_format_tar) &&
              lib.Load("archive_read_support_format_zip", api.read_support_format_zip);
    // Tested before ok, so the library's own problem is reported in preference to the general text
    // about missing functions.
    if (!lib.Problem().empty()) {
      api.unavailable = "解不了归档：" + lib.Problem();
    } else if (!ok) {
      api.unavailable = std::string("解不了归档：") + lib.soname() + " 缺少要用的函数";
    }
    return api;
  }();
  return api;
}

namespace fs = std::filesystem;

std::string Q(std::string_view s) { return base::Quote(s); }

// Reads errno, so it has to be called directly after the system call that failed.
base::Error Sys(const std::string& what) { return base::Error::FromErrno(errno, what + ": " + std::strerror(errno)); }

// "\" → "/", a leading "/", then lexically cleaned; the components after
// the leading "/".
std::vector<std::string> CleanComponents(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string c = s.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      // At the top there is nothing to drop, so the result cannot climb: "a/../b" gives {b} and
      // "../../a" gives {a}.
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(c);
    }
    i = j + 1;
  }
  return out;
}

// Normalizing keeps a trailing slash, as in "/a/b/"; it is cut here so that callers can compare
// prefixes after adding exactly one. A lone "/" stays.
std::string CleanSlash(const std::string& p) {
  std::string c = fs::path(p).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

bool HasDrivePrefix(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
}

// Entry components after the strip, or none (see SafeJoin).
std::optional<std::vector<std::string>> StrippedComponents(std::string_view name, int64_t strip) {
  std::vector<std::string> comps = CleanComponents(name);
  if (strip < 0) strip = 0;
  // An entry must have more components than are stripped. With strip 1, "pkg/bin/x" becomes {bin,
  // x}, while the top folder "pkg" has nothing left and gives none.
  if (static_cast<uint64_t>(strip) >= comps.size()) return std::nullopt;
  comps.erase(comps.begin(), comps.begin() + strip);
  for (const auto& c : comps) {
    if (c.empty() || c == "." || c == "..") return std::nullopt;
  }
  return comps;
}

// A destination tree written through directory descriptors opened without
// following links, so that no entry can land outside it.
class Tree {
 public:
  // Takes over rootfd: the destructor closes it, so the caller must not.
  explicit Tree(int rootfd) : root_(rootfd) {}
  ~Tree() {
    for (auto& [k, fd] : dirs_) ::close(fd);
    ::close(root_);
  }

  // The descriptor of the folder holding the last component; folders are
  // created (0755) when `create`. A link anywhere in the parents refuses.
  base::Result<int> Parent(const std::vector<std::string>& comps, bool create) {
    // The descriptor returned stays owned by the tree and is not for the caller to close. A path
    // of a single component skips the loop and gives the root itself.
    int fd = root_;
    std::string key;
    for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
      // The key grows with the walk, "/a" and then "/a/b", so folders opened for earlier entries
      // are found again without another open.
      key += "/" + comps[i];
      if (auto it = dirs_.find(key); it != dirs_.end()) {
        fd = it->second;
        continue;
      }
      // O_NOFOLLOW guards only the last component of a path. That is why each folder is opened
      // singly from its parent's descriptor: a joined path would let the system follow links in
      // the middle.
      int next = ::openat(fd, comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        // A folder that has appeared in the meantime is accepted, since the open that follows uses
        // the same flags and still refuses a link or a file.
        if (::mkdirat(fd, comps[i].c_str(), 0755) != 0 && errno != EEXIST) return Sys("mkdir " + key.substr(1));
        next = ::openat(fd, comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        // What the open reports when the component is a symbolic link or something else that is
        // not a folder.
        if (errno == ELOOP || errno == ENOTDIR) {
          return base::Error::New("归档里的路径 " + Q(key.substr(1)) +
                                  " 是一条符号链接或文件，而后面的条目要穿过它写入 —— 拒绝解压整个包",
                                  "archive_link");
        }
        return Sys("open " + key.substr(1));
      }
      if (dirs_.size() >= 1024) {
        for (auto& [k, d] : dirs_) ::close(d);
        dirs_.clear();
      }
      dirs_[key] = next;
      fd = next;
    }
    return fd;
  }

  base::Error Mkdir(const std::vector<std::string>& comps) {
    std::vector<std::string> withLeaf = comps;
    withLeaf.push_back(".");  // makes every real component a parent
    auto p = Parent(withLeaf, true);
    return p.ok() ? base::Error() : p.error();
  }

  int root() const { return root_; }

 private:
  int root_;
  std::map<std::string, int> dirs_;
};

std::string JoinComps(const std::vector<std::string>& c) {
  std::string s;
  for (const auto& x : c) s += (s.empty() ? "" : "/") + x;
  return s;
}

// Resolves a path inside the root as the system would, following links but
// never above the root: true when it stays inside (a missing tail counts as
// inside when its text does).
bool ResolvesInside(int rootfd, std::vector<std::string> path) {
  // stack holds the path resolved so far and queue the components still to come, reversed so that
  // pop_back gives the next. If bin/x links to "../lib/y", the stack goes from {bin, x} to {bin},
  // then to {} and finally {lib, y}: inside. With "../../y" the second ".." meets an empty stack,
  // which means outside.
  std::vector<std::string> stack;
  std::vector<std::string> queue(path.rbegin(), path.rend());
  int hops = 0;
  bool missing = false;
  while (!queue.empty()) {
    std::string c = std::move(queue.back());
    queue.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(c);
    if (missing) continue;
    // Links are taken off the stack and replaced by their targets, so the parents in this path
    // have already been seen not to be links, and the last component is not followed.
    std::string rel = JoinComps(stack);
    struct stat st{};
    if (::fstatat(rootfd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      missing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    // Ends loops such as a → b → a, which would otherwise never empty the queue.
    if (++hops > 40) return false;
    char buf[4096];
    ssize_t n = ::readlinkat(rootfd, rel.c_str(), buf, sizeof buf - 1);
    if (n < 0) return false;
    // readlinkat writes no terminating zero, so the length has to come from its result.
    std::string target(buf, static_cast<std::size_t>(n));
    // An absolute target is refused even if it would point back into the root.
    if (target.empty() || target[0] == '/' || target[0] == '\\' || HasDrivePrefix(target)) return false;
    // A target is relative to the folder that holds the link, so the link's own name comes off
    // before the target's parts are queued.
    stack.pop_back();
    std::vector<std::string> parts;
    std::size_t i = 0;
    for (char& ch : target) {
      if (ch == '\\') ch = '/';
    }
    while (i <= target.size()) {
      std::size_t j = target.find('/', i);
      if (j == std::string::npos) j = target.size();
      parts.push_back(target.substr(i, j - i));
      i = j + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) queue.push_back(*it);
  }
  return true;
}

// A symbolic link waiting for the end of the extraction: comps is its place after the strip, while
// name and target keep the archive's own text for messages and for creating the link.
struct PendingLink {
  std::vector<std::string> comps;
  std::string name, target;
};

// Copies the current entry's data blocks to fd. The running total belongs to the caller and
// carries on from entry to entry, so the size limit covers the archive as a whole.
base::Error WriteData(archive* a, int fd, const std::string& name, uint64_t* total, const ExtractLimits& limits) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t pos = 0;
  for (;;) {
    int r = Arc().read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Warnings rank above this threshold and the block is still used; only worse results end the
    // read.
    if (r < ARCHIVE_WARN) {
      return base::Error::New("归档读不下去（" + name + "）：" + std::string(Arc().error_string(a) ? Arc().error_string(a) : "?"),
                              "archive");
    }
    // Blocks of a sparse file can leave gaps. After 100 bytes at offset 0, a block at 4096 makes
    // this seek ahead, and the gap reads as zeros.
    if (offset != pos) {
      if (::lseek(fd, offset, SEEK_SET) < 0) return Sys("seek " + name);
      pos = offset;
    }
    *total += size;
    // Counts the unpacked bytes as they arrive, not a size the archive claims, and is checked
    // before the block is written.
    if (*total > limits.maxTotalBytes) {
      return base::Error::New("解压出的内容超过 " + std::to_string(limits.maxTotalBytes) +
                                  " 字节 —— 不像一份工具链（疑似压缩炸弹），拒绝解压整个包",
                              "archive_too_large");
    }
    const char* p = static_cast<const char*>(buf);
    size_t left = size;
    while (left > 0) {
      // A write may take fewer bytes than asked, so the loop goes on from where it stopped; an
      // interrupted call is simply repeated.
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Sys("write " + name);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    pos += static_cast<la_int64_t>(size);
  }
  // Seeking alone does not lengthen a file. If the last block is empty and sits at offset 8192,
  // this call is what brings the file to 8192 bytes.
  if (pos > 0 && ::ftruncate(fd, pos) != 0) return Sys("truncate " + name);
  return {};
}

base::Error Extract(const std::string& archivePath, const std::string& root, int64_t strip, bool zip,
                    const ExtractLimits& limits) {
  // Beyond this test all the function pointers are set, which the code below relies on.
  if (!Arc().unavailable.empty()) return base::Error::New(Arc().unavailable, "archive");
  // The folder must already exist. It is opened without O_NOFOLLOW, so the root itself may be a
  // link; the ban on links starts below it.
  int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return Sys("open " + root);
  Tree tree(rootfd);

  struct ArchiveCloser {
    void operator()(archive* a) const { Arc().read_free(a); }
  };
  std::unique_ptr<archive, ArchiveCloser> a(Arc().read_new());
  if (zip) {
    Arc().read_support_format_zip(a.get());
  } else {
    Arc().read_support_filter_gzip(a.get());
    Arc().read_support_format_tar(a.get());
    Arc().read_support_format_gnutar(a.get());
  }
  if (Arc().read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return base::Error::New("打不开归档 " + archivePath + "：" +
                                std::string(Arc().error_string(a.get()) ? Arc().error_string(a.get()) : "?"),
                            "archive");
  }
  uint64_t entries = 0, total = 0;
  std::vector<PendingLink> links;
  for (;;) {
    archive_entry* e = nullptr;
    int r = Arc().read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return base::Error::New("归档读不下去：" + std::string(Arc().error_string(a.get()) ? Arc().error_string(a.get()) : "?"),
                              "archive");
    }
    // Counted before anything is skipped, so entries that the strip drops count as well. With a
    // limit of 3, the fourth header refuses the archive.
    if (++entries > limits.maxEntries) {
      return base::Error::New("归档里的条目超过 " + std::to_string(limits.maxEntries) +
                                  " 条 —— 不像一份工具链，拒绝解压整个包",
                              "archive_too_large");
    }
    const char* cname = Arc().entry_pathname(e);
    if (!cname) return base::Error::New("归档里有一条读不出名字的条目 —— 拒绝解压整个包", "archive");
    const std::string name = cname;
    // Has to look at the full name before it is cleaned, because cleaning would quietly turn
    // "a/../../x" into "x" and hide the attempt to climb.
    if (IsTraversal(name)) return base::Error::New("归档里有一条越界路径 " + Q(name) + " —— 拒绝解压整个包", "archive_traversal");
    auto comps = StrippedComponents(name, strip);
    if (!comps) continue;
    const mode_t type = Arc().entry_filetype(e);
    const mode_t mode = Arc().entry_perm(e) | (Arc().entry_mode(e) & 07000);
    const char* hard = Arc().entry_hardlink(e);
    // A hard link is recognized by having a target, not by its type, so this comes before the
    // tests on type.
    if (hard) {
      if (IsTraversal(hard)) {
        return base::Error::New("归档里有一条越界硬链接 " + Q(name) + " → " + Q(hard) + " —— 拒绝解压整个包",
                                "archive_traversal");
      }
      // The target is a name inside the archive, so it needs the same strip as the entry: with
      // strip 1, "pkg/a" is found as "a".
      auto tcomps = StrippedComponents(hard, strip);
      if (!tcomps) {
        return base::Error::New("归档里的硬链接 " + Q(name) + " 指向解压范围之外的 " + Q(hard) + " —— 拒绝解压整个包",
                                "archive_traversal");
      }
      auto tp = tree.Parent(*tcomps, false);
      if (!tp.ok()) return tp.error();
      struct stat st{};
      // The last component is not followed, so a link, a folder or a file that comes later in the
      // archive does not qualify as a target.
      if (::fstatat(*tp, tcomps->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return base::Error::New("归档里的硬链接 " + Q(name) + " 指向的 " + Q(hard) + " 不是先解出来的普通文件 —— 拒绝解压整个包",
                                "archive_link");
      }
      auto pp = tree.Parent(*comps, true);
      if (!pp.ok()) return pp.error();
      if (::linkat(*tp, tcomps->back().c_str(), *pp, comps->back().c_str(), 0) != 0) return Sys("link " + name);
      continue;
    }
    if (type == AE_IFDIR) {
      if (auto err = tree.Mkdir(*comps)) return err;
      continue;
    }
    if (type == AE_IFLNK && !zip) {
      const char* target = Arc().entry_symlink(e);
      std::string t = target ? target : "";
      const std::string linkPath = root + "/" + JoinComps(*comps);
      // Only the text can be judged now, as other links on the way may not have been read yet. The
      // check after all links exist covers those.
      if (!LinkStaysInside(root, linkPath, t)) {
        return base::Error::New("归档里有一条越界符号链接 " + Q(name) + " → " + Q(t) + " —— 拒绝解压整个包",
                                "archive_traversal");
      }
      links.push_back({*comps, name, t});
      continue;
    }
    if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK) {
      return base::Error::New("归档里的 " + Q(name) + " 是设备、管道之类的特殊文件 —— 工具链里不该有，拒绝解压整个包",
                              "archive_special");
    }
    // Other types are passed over without an error. A symbolic link from a zip continues below and
    // is stored as a file.
    if (type != AE_IFREG && !(type == AE_IFLNK && zip)) continue;
    if (mode & 07000) {
      return base::Error::New("归档里的 " + Q(name) + " 带 setuid / setgid / sticky 位 —— 拒绝解压整个包",
                              "archive_mode");
    }
    mode_t perm = mode & 0777;
    // A zip entry may carry no Unix permissions at all; without a default the file would be
    // unreadable.
    if (zip && perm == 0) perm = 0644;
    auto pp = tree.Parent(*comps, true);
    if (!pp.ok()) return pp.error();
    // A later entry with the same name overwrites the earlier file.
    int fd = ::openat(*pp, comps->back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd < 0) {
      // O_NOFOLLOW makes the open fail this way on a link. Since links from the archive are
      // created only after this loop, such a link was in the folder beforehand.
      if (errno == ELOOP) {
        return base::Error::New("归档里的 " + Q(name) + " 要写到一条已有的符号链接上 —— 拒绝解压整个包", "archive_link");
      }
      return Sys("create " + name);
    }
    base::Error err;
    if (type == AE_IFLNK) {
      // A link stored in a zip becomes a file holding the link's text.
      const char* target = Arc().entry_symlink(e);
      std::string t = target ? target : "";
      if (::write(fd, t.data(), t.size()) != static_cast<ssize_t>(t.size())) err = Sys("write " + name);
    } else {
      err = WriteData(a.get(), fd, name, &total, limits);
    }
    // The mode given to openat is cut by the umask and ignored for an existing file. With umask
    // 077 a 0755 program would be left at 0700 without this.
    if (!err && ::fchmod(fd, perm) != 0) err = Sys("chmod " + name);
    // Closing comes first in the condition so that it happens even after an error. Its own failure
    // is reported only if nothing failed earlier.
    if (::close(fd) != 0 && !err) err = Sys("close " + name);
    if (err) return err;
  }
  // Links last: nothing is ever written through one, and each must resolve
  // inside the tree once the tree is complete.
  for (const auto& l : links) {
    auto pp = tree.Parent(l.comps, true);
    if (!pp.ok()) return pp.error();
    struct stat st{};
    // Any existing entry of that name refuses the archive, a second link with the same name
    // included.
    if (::fstatat(*pp, l.comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return base::Error::New("归档里的符号链接 " + Q(l.name) + " 与同名的另一条目冲突 —— 拒绝解压整个包", "archive_link");
    }
    if (::symlinkat(l.target.c_str(), *pp, l.comps.back().c_str()) != 0) return Sys("symlink " + l.name);
  }
  for (const auto& l : links) {
    // Catches chains that pass the check on text. If p/q/l links to "../..", it leads to the root;
    // a link m to "p/q/l/.." then reads as p/q but really leads above the root. This needs a loop
    // of its own because a link may pass through one created after it.
    if (!ResolvesInside(tree.root(), l.comps)) {
      return base::Error::New("归档里有一条越界符号链接 " + Q(l.name) + " → " + Q(l.target) +
                                  "（经由其他链接指到解压目录之外）—— 拒绝解压整个包",
                              "archive_traversal");
    }
  }
  return {};
}

}  // namespace

base::Error ExtractTarGz(const std::string& archive, const std::string& root, int64_t strip,
                         const ExtractLimits& limits) {
  return Extract(archive, root, strip, false, limits);
}

base::Error ExtractZip(const std::string& archive, const std::string& root, int64_t strip,
                       const ExtractLimits& limits) {
  return Extract(archive, root, strip, true, limits);
}

// Works on text alone and does not touch the disk. With root "/opt/t" and strip 1, "pkg/bin/x"
// gives "/opt/t/bin/x". Leading ".." parts are folded away, not refused; IsTraversal is the test
// that refuses them.
std::optional<std::string> SafeJoin(const std::string& root, std::string_view name, int64_t strip) {
  auto comps = StrippedComponents(name, strip);
  if (!comps) return std::nullopt;
  std::string p = CleanSlash(root + "/" + JoinComps(*comps));
  std::string r = CleanSlash(root);
  // The slash added to both sides keeps "/opt/t2" from passing as a path inside "/opt/t".
  if ((p + "/").rfind(r + "/", 0) != 0) return std::nullopt;
  return p;
}

// Stricter than asking where the path ends up: "a/b/.." is refused although it stays inside. A
// name such as "a..b" passes, because only a whole component counts. Backslashes are treated as
// slashes, so "\x" is absolute.
bool IsTraversal(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (!s.empty() && s[0] == '/') return true;
  if (HasDrivePrefix(s)) return true;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (s.compare(i, j - i, "..") == 0 && j - i == 2) return true;
    i = j + 1;
  }
  return false;
}

// Joins the target to the link's folder and compares text, following no links. For root "/r" and
// link "/r/a/l", the target "../b" gives "/r/b" and passes, while "../../b" gives "/b" and fails.
bool LinkStaysInside(const std::string& root, const std::string& linkPath, std::string_view target) {
  if (target.empty() || target[0] == '/' || target[0] == '\\' || HasDrivePrefix(target)) return false;
  std::string t(target);
  for (char& c : t) {
    if (c == '\\') c = '/';
  }
  std::string dir = fs::path(linkPath).parent_path().string();
  std::string resolved = CleanSlash(dir + "/" + t);
  std::string r = CleanSlash(root);
  return (resolved + "/").rfind(r + "/", 0) == 0;
}

base::Error CopyTree(const std::string& src, const std::string& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return base::Error::New("mkdir " + dst + ": " + ec.message());
  std::vector<fs::path> items;
  for (fs::recursive_directory_iterator it(src, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    items.push_back(it->path());
  }
  if (ec) return base::Error::New("walk " + src + ": " + ec.message());
  // A folder sorts before its contents, so each target folder exists before anything is copied
  // into it.
  std::sort(items.begin(), items.end());
  for (const auto& p : items) {
    fs::path rel = p.lexically_relative(src);
    fs::path target = fs::path(dst) / rel;
    // Does not follow links, so a link is recreated with the same text instead of copying what it
    // points to.
    auto st = fs::symlink_status(p, ec);
    if (ec) return base::Error::New("stat " + p.string() + ": " + ec.message());
    if (fs::is_symlink(st)) {
      fs::path text = fs::read_symlink(p, ec);
      if (!ec) fs::create_symlink(text, target, ec);
    } else if (fs::is_directory(st)) {
      fs::create_directories(target, ec);
      // The owner's rights are added so that a read-only folder can still be filled by the items
      // after it; the copy keeps these extra rights.
      if (!ec) fs::permissions(target, st.permissions() | fs::perms::owner_all, ec);
    } else {
      fs::copy_file(p, target, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::permissions(target, st.permissions(), ec);
    }
    if (ec) return base::Error::New("copy " + p.string() + ": " + ec.message());
  }
  return {};
}

base::Error LinkOrCopyDir(const std::string& src, const std::string& dst) {
  std::error_code ec;
  fs::create_directories(fs::path(dst).parent_path(), ec);
  if (ec) return base::Error::New("mkdir " + fs::path(dst).parent_path().string() + ": " + ec.message());
  // A link cannot be created over an existing name. If dst is itself a link, only the link is
  // removed and not the folder behind it.
  fs::remove_all(dst, ec);
  fs::create_directory_symlink(src, dst, ec);
  if (!ec) return {};
  // Reached where the link could not be created; the result is then a separate copy that does not
  // follow later changes in src.
  return CopyTree(src, dst);
}

// Compares by the rules of the system passed in, which need not be the one running: letter case is
// ignored only where that system's paths ignore it.
bool SamePathForOS(std::string_view a, std::string_view b, platform::Os os) {
  std::string ca = vocab::CleanPath(a, os), cb = vocab::CleanPath(b, os);
  if (platform::CaseInsensitivePaths(os)) return base::ToLower(ca) == base::ToLower(cb);
  return ca == cb;
}

}  // namespace provision
