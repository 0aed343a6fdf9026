#include "toolchannel/in_place_write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fd.h"

namespace toolchannel {
namespace {

using base::Fd;
using base::WriteAll;

base::Error PathError(const char* op, const std::string& path, int err) {
  return base::Error::FromErrno(err, std::string(op) + " " + path);
}

// Copies the rest of `from` to `to` (both at their current offsets).
// Returns 0, or the errno of the failing call with `*reading` telling which
// side failed.
int CopyAll(int from, int to, bool* reading) {
  std::vector<char> buf(1u << 16);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *reading = true;
      return errno;
    }
    if (n == 0) return 0;
    if (int e = WriteAll(to, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      *reading = false;
      return e;
    }
  }
}

base::Error WriteNew(const std::string& path, std::string_view data, int mode, int fd_raw) {
  Fd fd(fd_raw);
  int err = 0;
  const char* op = "chmod";
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    err = errno;
  } else if ((err = WriteAll(fd.get(), data)) != 0) {
    op = "write";
  } else if (::fsync(fd.get()) != 0) {
    err = errno;
    op = "sync";
  } else if (fd.Close() != 0) {
    err = errno;
    op = "close";
  }
  if (err == 0) return {};
  // The file was made by this call and holds nothing of anyone's: take it
  // away again where the folder allows that, else leave it empty.
  base::Error e = PathError(op, path, err);
  fd.Close();
  if (::unlink(path.c_str()) == 0) return e;
  int again = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (again >= 0) ::close(again);
  return base::Error::New(e.message() + "（新建的文件删不掉，留下了一个空文件）", e.kind());
}

}  // namespace

base::Error WriteFileInPlace(const std::string& path, std::string_view data, const InPlaceWrite& how) {
  int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (created >= 0) return WriteNew(path, data, how.new_mode, created);
  if (errno != EEXIST) return PathError("open", path, errno);

  // An existing file: its content goes to the keep folder first.
  Fd src(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!src.ok()) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error::New("write " + path + ": 不是普通文件，不覆盖它");
  // Rewriting the inode would change every other name of it too, and those
  // may lie outside the workspace.
  if (st.st_nlink > 1) {
    return base::Error::New("write " + path + ": 这个文件还有别的硬链接（共 " + std::to_string(st.st_nlink) +
                            " 个名字），原地改写会连它们一起改 —— 这次没有写");
  }
  if (how.keep_dir.empty()) {
    return base::Error::New("write " + path + ": 没有能暂存原内容的目录，不原地覆盖它");
  }
  std::string tmpl = how.keep_dir + "/vtrl-keep-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd keep(::mkostemp(name.data(), O_CLOEXEC));
  if (!keep.ok()) {
    return PathError("open", tmpl, errno).Wrap("原内容暂存不了（" + path + " 没动）");
  }
  const std::string kept = name.data();
  auto drop_keep = [&] {
    keep.Close();
    ::unlink(kept.c_str());
  };
  bool reading = false;
  if (int e = CopyAll(src.get(), keep.get(), &reading)) {
    drop_keep();
    return PathError(reading ? "read" : "write", reading ? path : kept, e)
        .Wrap("原内容暂存不了（" + path + " 没动）");
  }
  if (::fsync(keep.get()) != 0) {
    int e = errno;
    drop_keep();
    return PathError("sync", kept, e).Wrap("原内容暂存不了（" + path + " 没动）");
  }
  src.Close();

  // The same inode that was copied, opened for writing.
  Fd dst(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!dst.ok()) {
    int e = errno;
    drop_keep();
    return PathError("open", path, e);
  }
  struct stat now {};
  if (::fstat(dst.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    drop_keep();
    return base::Error::New("write " + path + ": 文件在写入前被换掉了，这次没有写");
  }

  int err = 0;
  const char* op = "truncate";
  if (::ftruncate(dst.get(), 0) != 0) {
    err = errno;
  } else if ((err = WriteAll(dst.get(), data)) != 0) {
    op = "write";
  } else if (::fsync(dst.get()) != 0) {
    err = errno;
    op = "sync";
  }
  if (err == 0) {
    const int closed = dst.Close() == 0 ? 0 : errno;
    drop_keep();
    if (closed != 0) return PathError("close", path, closed);
    return {};
  }

  // Put the old content back through the same inode.
  base::Error failed = PathError(op, path, err);
  bool restored = false;
  if (::ftruncate(dst.get(), 0) == 0 && ::lseek(dst.get(), 0, SEEK_SET) == 0 &&
      ::lseek(keep.get(), 0, SEEK_SET) == 0) {
    bool r = false;
    restored = CopyAll(keep.get(), dst.get(), &r) == 0 && ::fsync(dst.get()) == 0;
  }
  dst.Close();
  if (restored) {
    drop_keep();
    return base::Error::New(failed.message() + "（原内容已恢复）", failed.kind());
  }
  keep.Close();
  return base::Error::New(failed.message() + "（原内容没能写回，完整副本留在 " + kept + "）", failed.kind());
}

}  // namespace toolchannel
