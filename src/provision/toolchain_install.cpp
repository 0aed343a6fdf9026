/*
 * Installs a pinned toolchain archive into a folder of its own under the managed root, and can
 * judge or move aside one that is already there. InstallManagedToolchain lets the given fetcher
 * write into a FileSink, compares the hash with the pin, unpacks into a staging folder and moves
 * the result into place as the last change on disk but for the bin link. Staging, partial file and
 * target share one root, so a finished tree is moved, not rebuilt. A partial file outlives the
 * call after a broken connection or a cancel, and the next call goes on from it.
 * ManagedInstallUsable and SetAsideBrokenToolchain serve a caller that must replace an install
 * that does not run.
 */
#include "provision/toolchain_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "platform/atomic_file.h"
#include "base/hash.h"
#include "base/quote.h"
#include "platform/file_lock.h"
#include "provision/probe.h"
#include "provision/registry.h"
#include "provision/toolchain_roots.h"
#include "vocab/text_util.h"

namespace provision {
namespace {

namespace fs = std::filesystem;

// Stands in when the caller passes no fetcher, so the install ends with a clear error and not with
// a call through an empty function.
base::Error NoFetcher(const platform::CancelToken&, const std::string&, FetchSink&) {
  return base::Error::New(
      "这个二进制没有注入取字节的实现 —— 安装核心只管契约与解压，网络在执行机那一侧。要装自管工具链的调用方必须递上"
      "取字节的实现");
}

// Keeps the kind of the inner error, so a caller can still tell a transport failure from others
// after the text has grown.
base::Error Wrap(const std::string& text, const base::Error& e) {
  base::Error w = base::Error::New(text + e.message(), e.kind());
  return w;
}

// A single folder name: not blank, no separator, not "." or "..".
bool PlainName(const std::string& s) {
  // A backslash is refused on every system, since it separates folders on Windows, and a zero byte
  // because C file calls would cut the name there.
  if (vocab::text::TrimSpace(s).empty() || s == "." || s == "..") return false;
  return s.find('/') == std::string::npos && s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

// Writes the archive at the end of a file that may hold the start of it
// already (from a download that broke off); the hash covers the whole file.
class FileSink : public FetchSink {
 public:
  // The descriptor stays the caller's: the sink does not close it.
  FileSink(int fd, int64_t max) : fd_(fd), max_(max) {}
  // Takes the bytes the file holds into the hash; a file over the cap, or
  // one that does not read, starts over empty.
  base::Error Open() {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes means the end of the file, with all of it hashed and the offset left at the
      // end, so Write appends. With a cap of 100, a file of 100 bytes is kept and one of 101
      // starts over.
      if (n <= 0 || bytes_ + n > max_) return n == 0 ? base::Error() : Rewind();
      hash_.Update(std::string_view(buf, static_cast<std::size_t>(n)));
      bytes_ += n;
    }
  }
  int64_t Held() const override { return bytes_; }
  base::Error Rewind() override {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      return base::Error::FromErrno(errno, std::string("truncate artifact: ") + std::strerror(errno));
    }
    hash_.HexDigest();  // starts a new hash
    bytes_ = 0;
    return {};
  }
  // A negative size means none was announced. The size counts what is still to come, so with 40
  // bytes held, 70 announced and a cap of 100, the sum of 110 is refused before anything arrives.
  base::Error Begin(int64_t announced) override {
    // Set before the size check, so a refusal here is reported as a broken transfer and not as one
    // that did not start.
    begun_ = true;
    if (announced >= 0 && bytes_ + announced > max_) {
      return base::Error::New("对方宣布的大小 " + std::to_string(bytes_ + announced) + " 字节超过上限 " +
                              std::to_string(max_) + " 字节");
    }
    return {};
  }
  base::Error Write(std::string_view b) override {
    // The cap is checked again on real bytes, as the announced size may be missing or wrong. A
    // block that would cross it is refused whole.
    if (bytes_ + static_cast<int64_t>(b.size()) > max_) {
      return base::Error::New("下载超过上限 " + std::to_string(max_) + " 字节");
    }
    hash_.Update(b);
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno(errno, std::string("write artifact: ") + std::strerror(errno));
      }
      // A write may take part of the block; the rest goes round again, and bytes_ counts what
      // reached the file.
      b.remove_prefix(static_cast<std::size_t>(n));
      bytes_ += n;
    }
    return {};
  }
  bool begun() const { return begun_; }
  int64_t bytes() const { return bytes_; }
  // Reading the digest starts a new hash, so call it once, after the last write.
  std::string digest() { return hash_.HexDigest(); }

 private:
  int fd_;
  int64_t max_;
  bool begun_ = false;
  int64_t bytes_ = 0;
  base::Sha256 hash_;
};

// UTC in a form like 20250102T030405Z, without colons, so that it can be part of a folder name on
// Windows too.
std::string Stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Where a download of this artifact keeps what arrived until it completes:
// named by the tool, the address and the pin. Partial downloads of the
// tool's other artifacts are removed.
std::string PartialDownload(const std::string& root, const std::string& tool, const ToolchainArtifact& a) {
  const std::string prefix = ".partial-" + tool + "-";
  // The pin is part of the hashed text, so a changed SHA-256 gives another name and bytes fetched
  // for the old pin are not continued. The first 16 hex digits are used.
  const std::string name = prefix + base::Sha256Hex(a.URL + "\n" + a.SHA256).substr(0, 16);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(prefix) && n != name) fs::remove(e.path(), ec);
  }
  return (fs::path(root) / name).string();
}

// A download that broke off: the connection, or the user stopping it.
bool BrokeOff(const base::Error& e, const platform::CancelToken& ctx) {
  // In these cases the bytes held are a good start of the file. After other errors the caller
  // drops them.
  return e.kind() == "transport" || ctx.Cancelled();
}

// A missing or unreadable folder counts as empty, so the install goes ahead.
bool NonEmptyDir(const std::string& p) {
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace

// Works in an order that keeps the old folder until the new tree is ready: check names, fetch,
// compare the hash, unpack, check the bin folder, and only then remove and replace. The result
// carries tool and version even on failure, plus whatever was filled in by then.
std::pair<ManagedInstallResult, base::Error> InstallManagedToolchain(const platform::CancelToken& ctx,
                                                                     const std::string& rootIn,
                                                                     const ArtifactFetcher& fetcherIn,
                                                                     const ToolchainRelease& release,
                                                                     const ToolchainArtifact& artifact,
                                                                     const ManagedInstallLimits& limits) {
  const auto start = std::chrono::steady_clock::now();
  ManagedInstallResult res;
  res.Tool = release.Tool;
  res.Version = release.Version;
  auto fail = [&](base::Error e) { return std::make_pair(res, std::move(e)); };
  if (auto e = artifact.Validate(release.Tool)) return fail(e);
  // The tool name becomes a folder under the root: only a registry tool's
  // plain name is accepted, whatever a manifest says.
  if (!PlainName(release.Tool) || !LookupEnvEntry(release.Tool) || IsRuntimeEnvEntry(release.Tool)) {
    return fail(base::Error::New("未知工具链: " + release.Tool + " —— 清单里的工具不在本机的工具注册表里，不装", "unknown_tool"));
  }
  std::string root = rootIn.empty() ? ManagedToolchainsRoot() : rootIn;
  if (root.empty()) return fail(base::Error::New("自管工具链根目录算不出来（取不到用户目录）—— 不猜一个位置"));
  // A root that is not a full path of this system (a Windows path seen from
  // elsewhere) would land relative to whatever folder the agent runs in.
  if (!fs::path(root).is_absolute()) {
    return fail(base::Error::New("自管工具链根目录不是本机的绝对路径: " + base::Quote(root) + " —— 不猜一个位置"));
  }
  ArtifactFetcher fetcher = fetcherIn ? fetcherIn : ArtifactFetcher(NoFetcher);
  const std::string toolDir = (fs::path(root) / release.Tool).string();
  const std::string binDir = (fs::path(toolDir) / "bin").string();
  res.BinDir = binDir;
  // A bin folder with anything in it ends the call as a success before any download, with Bytes
  // and SHA256 not filled in. To replace such an install, the caller moves it away first, as
  // SetAsideBrokenToolchain does.
  if (NonEmptyDir(binDir)) {
    res.Elapsed = std::chrono::steady_clock::now() - start;
    return {res, base::Error()};
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(base::Error::New("建自管工具链根失败: mkdir " + root + ": " + ec.message()));

  std::string staging;
  {
    std::random_device rd;
    std::mt19937_64 rng(rd());
    for (int i = 0; i < 100 && staging.empty(); ++i) {
      // Staging lies under the root so that the final move stays on one file system.
      std::string cand = (fs::path(root) / (".staging-" + release.Tool + "-" + std::to_string(rng() % 10000000000ULL))).string();
      // mkdir both tests and claims the name. A taken name leads to another try, up to 100, while
      // any other error ends the loop.
      if (::mkdir(cand.c_str(), 0755) == 0) staging = cand;
      else if (errno != EEXIST) break;
    }
    if (staging.empty()) {
      return fail(base::Error::FromErrno(errno, std::string("建临时目录失败: ") + std::strerror(errno)));
    }
  }
  // Removes the staging folder on every way out. After a success the unpacked tree has already
  // been moved out of it.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{staging};

  // Two installs of one artifact at once take turns on its partial file.
  const std::string file = PartialDownload(root, release.Tool, artifact);
  // Held until the function returns. It is declared before partial, so the partial file is removed
  // while the lock is still held.
  platform::FileLock turn(file);
  if (turn.error()) return fail(turn.error());
  struct Partial {
    std::string path;
    // False by default, so the file goes after a finished install and after a wrong hash; only the
    // broken-off case below sets it.
    bool keep = false;
    ~Partial() {
      if (!keep) ::unlink(path.c_str());
    }
  } partial{file};
  // No O_TRUNC, because the bytes of an earlier try are wanted: sink.Open reads them into the hash
  // first.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(base::Error::FromErrno(errno, "open " + file + ": " + std::strerror(errno)));
  FileSink sink(fd, limits.maxDownloadBytes);
  base::Error ferr = sink.Open();
  const int64_t resumedFrom = sink.Held();
  if (!ferr) ferr = fetcher(ctx, artifact.URL, sink);
  if (ferr) {
    ::close(fd);
    // An empty file is not worth keeping, and after an error such as an exceeded cap the same
    // bytes would lead there again.
    partial.keep = sink.Held() > 0 && BrokeOff(ferr, ctx);
    if (!sink.begun()) return fail(Wrap("下载 " + artifact.URL + " 失败: ", ferr));
    return fail(Wrap("下载 " + artifact.URL + " 中断（已收 " + std::to_string(sink.bytes() - resumedFrom) + " 字节）: ", ferr));
  }
  // close can report a write error that was delayed until then, so its result is checked before
  // the file is used.
  if (::close(fd) != 0) return fail(base::Error::FromErrno(errno, "close " + file + ": " + std::strerror(errno)));
  res.Bytes = sink.bytes();
  res.SHA256 = sink.digest();
  // Compared before unpacking, so bytes that do not match the pin do not reach the extractors. The
  // partial file is dropped, and the next try downloads from the beginning.
  if (res.SHA256 != artifact.SHA256) {
    return fail(base::Error::New(release.Tool + " 的 SHA-256 对不上：清单说 " + artifact.SHA256 + "，实际取到 " + res.SHA256 +
                                     " —— 整趟作废，一个字节都不落地（留半份比什么都没有更坏：probe 会说「装了」）",
                                 "digest"));
  }
  // A folder inside staging, so that it can be moved away while the staging folder stays for the
  // cleanup.
  const std::string x = (fs::path(staging) / "x").string();
  if (::mkdir(x.c_str(), 0755) != 0) return fail(base::Error::FromErrno(errno, "mkdir " + x + ": " + std::strerror(errno)));
  base::Error xerr;
  if (artifact.Archive == kArchiveZip) {
    xerr = ExtractZip(file, x, artifact.StripComponents, limits.extract);
  } else if (artifact.Archive == kArchiveTarGz) {
    xerr = ExtractTarGz(file, x, artifact.StripComponents, limits.extract);
  } else {
    xerr = base::Error::New("认不出的封装格式 " + base::Quote(artifact.Archive));
  }
  if (xerr) return fail(Wrap("解压 " + release.Tool + " 失败: ", xerr));

  std::string sub(vocab::text::TrimSpace(artifact.BinSubdir));
  // Normalising settles inner dots: "./bin/" becomes "bin/" and then "bin", and "a/../.." becomes
  // "..". A lone "." means the top of the archive, the same as an empty value.
  std::string clean = sub.empty() ? "" : fs::path(sub).lexically_normal().generic_string();
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  if (clean == ".") clean.clear();
  // After normalising, a path that leaves the tree shows it at its start, so looking there is
  // enough. A name such as "..x" is still allowed.
  if (!clean.empty() && (clean[0] == '/' || clean == ".." || clean.rfind("../", 0) == 0)) {
    return fail(base::Error::New(release.Tool + " 的 bin_subdir " + base::Quote(artifact.BinSubdir) +
                                 " 指到解压目录之外 —— 不装"));
  }
  const std::string checkDir = clean.empty() ? x : (fs::path(x) / clean).string();
  struct stat st{};
  // lstat does not follow a link in the last part, so a bin folder that is itself a symbolic link
  // is refused. The old tool folder is still in place at this point.
  if (::lstat(checkDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(base::Error::New(release.Tool + " 解压后没有 " + base::Quote(artifact.BinSubdir) +
                                 " 这个目录 —— 清单里的 bin_subdir 与这份包的真实布局对不上（这正是「装完了 probe 说没装」的样子）"));
  }
  // The first step that touches the old folder; an error from here on can leave the tool without
  // an install.
  fs::remove_all(toolDir, ec);
  if (ec) return fail(base::Error::New("remove " + toolDir + ": " + ec.message()));
  // Here the unpacked tree already has bin at its top and can become the tool folder as it is.
  if (clean == "bin") {
    fs::create_directories(fs::path(toolDir).parent_path(), ec);
    if (ec) return fail(base::Error::New("mkdir: " + ec.message()));
    if (auto e = platform::Replace(x, toolDir)) return fail(Wrap("落地失败: ", e));
  } else {
    fs::create_directories(toolDir, ec);
    if (ec) return fail(base::Error::New("mkdir " + toolDir + ": " + ec.message()));
    // Other layouts go whole into "dist", so programs keep the files beside them, and "bin" is
    // made to lead there. For a subfolder "go/bin" the real folder is dist/go/bin; for an empty
    // one it is dist itself.
    const std::string dist = (fs::path(toolDir) / "dist").string();
    if (auto e = platform::Replace(x, dist)) return fail(Wrap("落地失败: ", e));
    const std::string realBin = clean.empty() ? dist : (fs::path(dist) / clean).string();
    if (!SamePathForOS(realBin, binDir, platform::HostOs())) {
      if (auto e = LinkOrCopyDir(realBin, binDir)) return fail(e);
    }
  }
  ForgetToolchainSearchDirs();
  // Starts the program once in its final place, since a correct hash does not show that it runs on
  // this machine.
  if (auto e = VerifyManagedBinaryRuns(release.Tool, binDir)) return fail(e);
  res.Elapsed = std::chrono::steady_clock::now() - start;
  return {res, base::Error()};
}

// The first value says whether the program ran, the second whether one was found. {false, true} is
// a broken install, while {false, false} also covers a tool with no program names or no version
// flag to try.
std::pair<bool, bool> ManagedInstallUsable(const std::string& tool, const std::string& binFolder) {
  auto e = LookupEnvEntry(tool);
  if (!e || e->ProbeBinaries.empty() || e->VersionFlag.empty()) return {false, false};
  for (const auto& name : e->ProbeBinaries) {
    for (const std::string& cand : {(fs::path(binFolder) / name).string(), (fs::path(binFolder) / (name + ".exe")).string()}) {
      struct stat st{};
      if (::stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // The first file found decides; later names are not tried if it fails to run.
        return {RunVersionCommandChecked(cand, *e).ok, true};
      }
    }
  }
  return {false, false};
}

// Gives the new path, or an empty string when there was nothing to move. "/r/node/" ends up as
// "/r/node.broken-" plus the time stamp; the trailing slash is cut first, or the new name would
// lie inside the folder being moved.
base::Result<std::string> SetAsideBrokenToolchain(const std::string& toolFolder) {
  if (vocab::text::TrimSpace(toolFolder).empty()) return base::Error::New("要挪开的目录是空路径 —— 不猜一个位置");
  struct stat st{};
  // lstat sees a dangling link as present, so it is moved out of the way as well.
  if (::lstat(toolFolder.c_str(), &st) != 0) return std::string();
  std::string dest = toolFolder;
  while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
  dest += ".broken-" + Stamp();
  if (auto e = platform::Replace(toolFolder, dest)) {
    return Wrap("装着的那一份跑不起来，想挪开重装却挪不动（" + toolFolder + "）: ", e);
  }
  ForgetToolchainSearchDirs();
  return dest;
}

}  // namespace provision
